// The compose form of an MDI child window (dialog 101): TO, CC, BCC, Subject,
// Mail Text and the Log. The view only moves data between its controls and
// its fields; the Mail commands work on the fields.
#pragma once

#include <QScrollArea>
#include <string>

#include "mail_commands.h"
#include "message_file.h"

class CSmtpDoc;
class QLineEdit;
class QPainter;
class QPlainTextEdit;
class QPrinter;

// The twelve fields (m_strBcc ... m_strPop3Passwd, in their declaration
// order) come from relaydesk::ViewFields, on which the Mail commands work.
class CSmtpView : public QScrollArea, public relaydesk::ViewFields {
  Q_OBJECT
 public:
  // Builds the form with fields 1 to 6 empty and reads "Smtp Host" and
  // "Pop3 Host" into fields 8 and 9; while both are empty, runs MAIL SETUP
  // first (its result is not examined).
  explicit CSmtpView(CSmtpDoc* pDocument);
  ~CSmtpView() override;

  CSmtpDoc* GetDocument() const { return m_pDocument; }

  // The form's template size: a new child window fits it.
  QSize sizeHint() const override;
  // What the form's controls need; the child window is never smaller.
  QSize minimumSizeHint() const override;

  // The framework's first update once the child window exists: the fields
  // into the controls.
  void OnInitialUpdate();

  // true: the six controls into fields 1 to 6; false: the fields back into
  // the controls. In the order 1002, 1001, 1005, 1003, 1000, 1004.
  void UpdateData(bool saveAndValidate);

  // What the form shows of the document (TO, CC, BCC, Subject, Mail Text),
  // straight from the controls; and the document's into the controls, which
  // is not an edit. The fields of the Mail commands are left alone.
  relaydesk::MessageDraft FormDraft() const;
  void ShowDraft(const relaydesk::MessageDraft& draft);
  // Entries at the end of the Log, each on a line of its own, and the Log
  // scrolled to show them; the other fields and controls stay as they are.
  void AppendToLog(const std::string& entries);

  // The command map: the commands this view handles.
  bool OnCmdMsg(int id);
  bool HasHandler(int id) const;

  void OnMailSetup();
  // The Mail commands: each opens its own session and quits it before it ends.
  void OnMailSend();
  void OnMailSendMail();
  void OnMailStatus();
  void OnMailList();
  void OnMailRetrieve();
  void OnFilePrint();
  void OnFilePrintPreview();

  // The printing steps: preparing runs the print dialog; a page prints
  // nothing, so every page is blank.
  bool OnPreparePrinting(QPrinter* printer);
  void PrintDocument(QPrinter* printer);

 protected:
  // Closing the document's last window asks to save it when it changed;
  // Cancel keeps the window.
  void closeEvent(QCloseEvent* event) override;

 private:
  // An edit of TO, CC, BCC, Subject or Mail Text goes to the document.
  void OnFormEdited();
  void DoDataExchange(bool saveAndValidate);

  CSmtpDoc* m_pDocument;
  QWidget* m_form;
  QLineEdit* m_editTo;
  QLineEdit* m_editCc;
  QLineEdit* m_editBcc;
  QLineEdit* m_editSubject;
  QPlainTextEdit* m_editMailText;
  QPlainTextEdit* m_editLog;
  bool m_bShowingDraft = false;
};
