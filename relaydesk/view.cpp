/*
 * Builds the compose form and moves text between its six controls, the string fields the Mail
 * commands work on and the document's draft. What the user types in the five message controls goes
 * through OnFormEdited to the document, and a draft comes back through ShowDraft, which raises a
 * flag so that its own writes are not taken for edits. Menu commands enter at OnCmdMsg, which
 * finds the handler in one table: Mail commands are handed to the main frame, while setup, print
 * and preview run modal dialogs here. OnInitialUpdate belongs after construction, when the
 * controls exist.
 */
#include "view.h"

#include <QCloseEvent>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QScrollBar>
#include <QTextCursor>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QVBoxLayout>

#include "app.h"
#include "dialogtemplate.h"
#include "doc.h"
#include "mailboxdlgs.h"
#include "mailrunner.h"
#include "mainframe.h"
#include "password_store.h"
#include "profile.h"
#include "resource.h"
#include "settings.h"
#include "setupdlg.h"
#include "stringtable.h"

namespace {

struct ViewCommand {
  int id;
  void (CSmtpView::*handler)();
};

// The view's command map. Commands that are missing here and in the document,
// frame and application have no handler, so their menu items are disabled.
constexpr ViewCommand kViewCommands[] = {
    {ID_MAIL_SETUP, &CSmtpView::OnMailSetup},
    {ID_MAIL_SEND, &CSmtpView::OnMailSend},
    {ID_MAIL_SENDMAIL, &CSmtpView::OnMailSendMail},
    {ID_MAIL_STATUS, &CSmtpView::OnMailStatus},
    {ID_MAIL_LIST, &CSmtpView::OnMailList},
    {ID_MAIL_RETRIEVE, &CSmtpView::OnMailRetrieve},
    {ID_FILE_PRINT, &CSmtpView::OnFilePrint},
    {ID_FILE_PRINT_PREVIEW, &CSmtpView::OnFilePrintPreview},
};

// The widget has no parent yet; the constructor's layout gives it to m_form. Lines do not wrap and
// there is no horizontal bar, so the end of a long line is reached by moving the cursor. Tab moves
// on to the next control and cannot be typed into the text.
QPlainTextEdit* MultiLineEdit() {
  auto* edit = new QPlainTextEdit;
  edit->setLineWrapMode(QPlainTextEdit::NoWrap);
  edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  edit->setTabChangesFocus(true);
  return edit;
}

}  // namespace

CSmtpView::CSmtpView(CSmtpDoc* pDocument) : m_pDocument(pDocument), m_form(new QWidget) {
  setFrameShape(QFrame::NoFrame);
  setBackgroundRole(QPalette::Window);
  viewport()->setBackgroundRole(QPalette::Window);
  setWidgetResizable(true);
  m_form->setObjectName(QStringLiteral("IDD_SMTP_FORM"));
  // The font has to be set before DialogUnits is built from it below, or the minimum sizes would
  // be worked out for another font.
  m_form->setFont(DialogFont());

  // The template's order: the four address lines with their labels, then
  // Mail Text and the Log, which share the height as their 60 and 40 dialog
  // units did. Every control grows with the window.
  m_editTo = DlgItem(new QLineEdit, IDC_TO, "IDC_TO");
  m_editCc = DlgItem(new QLineEdit, IDC_CC, "IDC_CC");
  m_editBcc = DlgItem(new QLineEdit, IDC_BCC, "IDC_BCC");
  m_editSubject = DlgItem(new QLineEdit, IDC_SUBJECT, "IDC_SUBJECT");
  m_editMailText = DlgItem(MultiLineEdit(), IDC_MAILTEXT, "IDC_MAILTEXT");
  m_editLog = DlgItem(MultiLineEdit(), IDC_LOG, "IDC_LOG");
  const DialogUnits units(m_form->font());
  auto* fields = new QFormLayout;
  fields->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  fields->addRow(QStringLiteral("TO:"), m_editTo);
  fields->addRow(QStringLiteral("CC:"), m_editCc);
  fields->addRow(QStringLiteral("BCC:"), m_editBcc);
  fields->addRow(QStringLiteral("Subject:"), m_editSubject);
  m_editTo->setMinimumWidth(units.x(140));
  for (QPlainTextEdit* box : {m_editMailText, m_editLog}) box->setMinimumHeight(units.y(30));
  auto* layout = new QVBoxLayout(m_form);
  layout->addLayout(fields);
  layout->addWidget(new QLabel(QStringLiteral("Mail Text")));
  layout->addWidget(m_editMailText, 60);
  layout->addWidget(new QLabel(QStringLiteral("Log")));
  layout->addWidget(m_editLog, 40);
  SetTabOrder({m_editTo, m_editCc, m_editBcc, m_editSubject, m_editMailText, m_editLog});
  // The scroll area takes ownership of m_form and, through it, of the controls, which is why the
  // destructor deletes nothing.
  setWidget(m_form);
  setFocusProxy(m_editTo);
  m_pDocument->AddView(this);
  // The Log is not connected: it is no part of the draft, so entries appended to it do not reach
  // the document.
  for (QLineEdit* edit : {m_editTo, m_editCc, m_editBcc, m_editSubject}) {
    connect(edit, &QLineEdit::textChanged, this, &CSmtpView::OnFormEdited);
  }
  connect(m_editMailText, &QPlainTextEdit::textChanged, this, &CSmtpView::OnFormEdited);

  const relaydesk::Profile& profile = CSmtpApp::instance()->profile();
  m_strSmtpHost = profile.GetString(relaydesk::kMailSection, relaydesk::kSmtpHostKey);
  m_strPop3Host = profile.GetString(relaydesk::kMailSection, relaydesk::kPop3HostKey);
  // One configured host is enough to skip the dialog. exec() returns when the dialog is closed, so
  // until then the constructor does not finish.
  if (m_strSmtpHost.empty() && m_strPop3Host.empty()) {
    CSetupDlg dlgSetup(nullptr);
    dlgSetup.exec();
  }
}

CSmtpView::~CSmtpView() { m_pDocument->RemoveView(this); }

// A new child window opens at the template's size; it cannot be made smaller
// than the form needs (the MDI area scrolls instead).
QSize CSmtpView::sizeHint() const {
  const int frame = 2 * frameWidth();
  return DialogUnits(m_form->font()).size(293, 231).expandedTo(m_form->minimumSizeHint()) + QSize(frame, frame);
}

QSize CSmtpView::minimumSizeHint() const {
  const int frame = 2 * frameWidth();
  return m_form->minimumSizeHint() + QSize(frame, frame);
}

relaydesk::MessageDraft CSmtpView::FormDraft() const {
  relaydesk::MessageDraft draft;
  ExchangeText(true, m_editTo, draft.to);
  ExchangeText(true, m_editCc, draft.cc);
  ExchangeText(true, m_editBcc, draft.bcc);
  ExchangeText(true, m_editSubject, draft.subject);
  ExchangeText(true, m_editMailText, draft.text);
  return draft;
}

void CSmtpView::ShowDraft(const relaydesk::MessageDraft& draft) {
  // Setting a control's text emits textChanged at once, which reaches OnFormEdited before the call
  // returns. Without the flag a half-shown draft, new TO with old Subject, would be sent back to
  // the document.
  m_bShowingDraft = true;
  relaydesk::MessageDraft shown = draft;
  const std::pair<QLineEdit*, std::string*> lines[] = {
      {m_editTo, &shown.to}, {m_editCc, &shown.cc}, {m_editBcc, &shown.bcc}, {m_editSubject, &shown.subject}};
  for (const auto& [edit, field] : lines) {
    // A line that already shows the text is left alone, since writing it again would move the
    // cursor to the end while the user is typing there.
    if (edit->text() != QString::fromStdString(*field)) ExchangeText(false, edit, *field);
  }
  ExchangeText(false, m_editMailText, shown.text);
  m_bShowingDraft = false;
}

void CSmtpView::OnFormEdited() {
  if (!m_bShowingDraft) m_pDocument->UpdateFromView(this);
}

void CSmtpView::closeEvent(QCloseEvent* event) {
  // The last window of a changed document asks before the text goes.
  if (m_pDocument->GetViews().size() == 1 && !m_pDocument->SaveModified()) {
    event->ignore();
    return;
  }
  event->accept();
}

void CSmtpView::OnInitialUpdate() {
  // The fields go first and the draft second, so the draft's five texts are what stays on the
  // form; the Log is filled from its field alone.
  UpdateData(false);
  ShowDraft(m_pDocument->draft());
}

void CSmtpView::UpdateData(bool saveAndValidate) { DoDataExchange(saveAndValidate); }

void CSmtpView::DoDataExchange(bool save) {
  ExchangeText(save, m_editBcc, m_strBcc);
  ExchangeText(save, m_editCc, m_strCc);
  ExchangeText(save, m_editLog, m_strLog);
  ExchangeText(save, m_editSubject, m_strSubject);
  ExchangeText(save, m_editTo, m_strTo);
  ExchangeText(save, m_editMailText, m_strMailText);
}

// False tells the caller that the id is not handled here. True comes after the handler has
// returned, which for setup, print and preview means after their dialog has closed.
bool CSmtpView::OnCmdMsg(int id) {
  for (const ViewCommand& command : kViewCommands) {
    if (command.id == id) {
      (this->*command.handler)();
      return true;
    }
  }
  return false;
}

// Searches the same table as OnCmdMsg, so what is reported as handled and what is run cannot
// differ.
bool CSmtpView::HasHandler(int id) const {
  for (const ViewCommand& command : kViewCommands) {
    if (command.id == id) return true;
  }
  return false;
}

void CSmtpView::OnMailSetup() {
  CSetupDlg dlg(nullptr);
  dlg.exec();
}

// Each Mail command runs in the background, one at a time, through the
// frame's runner; the form stays usable meanwhile.
namespace {
void RunMailCommand(CSmtpView* view, const char* name, MailRunner::Command command) {
  if (CMainFrame* frame = CSmtpApp::instance()->GetMainWnd()) frame->StartMailCommand(view, QString::fromLatin1(name), command);
}
}  // namespace

void CSmtpView::OnMailSend() { RunMailCommand(this, "Send", &relaydesk::MailCommands::OnMailSend); }

void CSmtpView::OnMailSendMail() { RunMailCommand(this, "SendMail", &relaydesk::MailCommands::OnMailSendMail); }

void CSmtpView::OnMailStatus() { RunMailCommand(this, "Mail Status", &relaydesk::MailCommands::OnMailStatus); }

void CSmtpView::OnMailList() { RunMailCommand(this, "List Mail", &relaydesk::MailCommands::OnMailList); }

void CSmtpView::OnMailRetrieve() { RunMailCommand(this, "Retrieve Mail", &relaydesk::MailCommands::OnMailRetrieve); }

// Reads the control first, because m_strLog may be older than what the Log shows. A missing line
// end is added before and after the entries: "a" plus "b" gives a CR LF b CR LF, while an empty
// Log with empty entries stays empty.
void CSmtpView::AppendToLog(const std::string& entries) {
  ExchangeText(true, m_editLog, m_strLog);
  if (!m_strLog.empty() && m_strLog.back() != '\n') m_strLog.append("\r\n");
  m_strLog.append(entries);
  if (!m_strLog.empty() && m_strLog.back() != '\n') m_strLog.append("\r\n");
  ExchangeText(false, m_editLog, m_strLog);
  m_editLog->moveCursor(QTextCursor::End);
  m_editLog->ensureCursorVisible();
  QScrollBar* bar = m_editLog->verticalScrollBar();
  bar->setValue(bar->maximum());
}

bool CSmtpView::OnPreparePrinting(QPrinter* printer) {
  QPrintDialog dialog(printer, CSmtpApp::instance()->GetSafeOwner());
  return dialog.exec() == QDialog::Accepted;
}

void CSmtpView::PrintDocument(QPrinter* printer) {
  QPainter painter;
  if (!painter.begin(printer)) {
    CSmtpApp::instance()->MessageBox(QStringLiteral("Failed to start print job."));
    return;
  }
  painter.end();
}

void CSmtpView::OnFilePrint() {
  QPrinter* printer = CSmtpApp::instance()->printer();
  if (OnPreparePrinting(printer)) PrintDocument(printer);
}

void CSmtpView::OnFilePrintPreview() {
  QPrintPreviewDialog preview(CSmtpApp::instance()->printer(), CSmtpApp::instance()->GetSafeOwner());
  preview.setWindowTitle(LoadString(IDR_MAINFRAME));
  if (auto* widget = preview.findChild<QPrintPreviewWidget*>()) {
    widget->setViewMode(CSmtpApp::instance()->previewPages() == 2 ? QPrintPreviewWidget::FacingPagesView
                                                                  : QPrintPreviewWidget::SinglePageView);
  }
  // Connected before exec(), because the preview asks for its pages while it is open. The dialog
  // lives on the stack, so the connection ends with it.
  connect(&preview, &QPrintPreviewDialog::paintRequested, this, &CSmtpView::PrintDocument);
  preview.exec();
}
