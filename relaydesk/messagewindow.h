// A message as its reader sees it: decoded From, To, Cc, Subject and Date,
// the text (an HTML-only message as plain text), the attachments with Save
// As..., and the raw message on demand; Reply and Forward ask for a new form.
#pragma once

#include <QWidget>
#include <string>

#include "mime_message.h"

class QAction;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;

// The sender of replies and forwards: the identity of Setup.
relaydesk::MailAddress CurrentIdentity();

// A date for a table or a header line: the local time of the Date field
// when it reads as a time, else the field as written.
QString DisplayDate(const relaydesk::MimeView& view);

class MessageWindow : public QWidget {
  Q_OBJECT
 public:
  explicit MessageWindow(std::string raw, QWidget* parent = nullptr);

  const relaydesk::MimeView& message() const { return view_; }
  QLineEdit* field(const char* name) const;  // "from", "to", "cc", "subject", "date"
  QPlainTextEdit* text() const { return text_; }
  QListWidget* attachments() const { return attachments_; }
  QAction* replyAction() const { return reply_; }
  QAction* forwardAction() const { return forward_; }
  QAction* sourceAction() const { return source_; }
  QAction* saveAttachmentAction() const { return save_; }

  // Writes attachment `index` to `path`; false with a box when it cannot.
  bool SaveAttachment(int index, const QString& path);

 signals:
  void composeRequested(const relaydesk::MimeDraft& draft);

 private:
  void ShowSource(bool source);
  void SaveSelectedAttachment();

  std::string raw_;
  relaydesk::MimeView view_;
  QPlainTextEdit* text_;
  QListWidget* attachments_;
  QAction* reply_;
  QAction* forward_;
  QAction* source_;
  QAction* save_;
};
