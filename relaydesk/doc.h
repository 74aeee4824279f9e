// The document of a compose form: what its windows show of the message
// (TO, CC, BCC, Subject, Mail Text), kept in a message file (.eml). Every
// window of a document shows the same text; an edit in one reaches the others
// and marks the document modified until it is saved. Closing a modified
// document, its last window, the main window or the program asks first.
#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include "message_file.h"

class CSmtpView;

class CSmtpDoc : public QObject {
  Q_OBJECT
 public:
  explicit CSmtpDoc(QObject* parent = nullptr);
  ~CSmtpDoc() override;

  bool OnNewDocument();
  // Reads the message file into the document, not modified. A file that
  // cannot be read is reported with the framework's message and gives false.
  bool OnOpenDocument(const QString& path);
  // Writes the document as a message file (the old file stays whole until
  // the new one is complete) and clears the modified flag. A failure is
  // reported and gives false.
  bool OnSaveDocument(const QString& path);
  bool IsModified() const { return m_bModified; }
  void SetModifiedFlag(bool modified = true) { m_bModified = modified; }

  const relaydesk::MessageDraft& draft() const { return m_draft; }
  // The form of that window changed: it becomes the document's, and its
  // other windows show it.
  void UpdateFromView(CSmtpView* view);

  // Asks "Save changes to <title>?" with Save, Discard and Cancel when the
  // document is modified. true when it may close: not modified, saved, or
  // Discard (the flag stays for the caller to clear); false on Cancel or a
  // save that did not happen.
  bool SaveModified();

  const QString& GetTitle() const { return m_strTitle; }
  void SetTitle(const QString& title);
  const QString& GetPathName() const { return m_strPathName; }
  // Sets the path, the title (the file's name) and adds the file to the
  // recent-file list.
  void SetPathName(const QString& path);

  const QList<CSmtpView*>& GetViews() const { return m_views; }
  void AddView(CSmtpView* view);
  // The document closes when its last view goes.
  void RemoveView(CSmtpView* view);

  // The command map: Close, Save, Save As.
  bool OnCmdMsg(int id);
  bool HasHandler(int id) const;
  void OnFileClose();
  void OnFileSave();
  void OnFileSaveAs();
  // Saves under the path, or asks for one when it is empty (a mail message,
  // .eml unless another suffix is typed).
  bool DoSave(QString path);

 private:
  // The child windows' captions: the title, and ":n" after it while the
  // document has more than one window.
  void UpdateFrameCounts();

  QString m_strTitle;
  QString m_strPathName;
  QList<CSmtpView*> m_views;
  relaydesk::MessageDraft m_draft;
  bool m_bModified = false;
};
