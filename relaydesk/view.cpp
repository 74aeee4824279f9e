#include "view.h"

#include <QGuiApplication>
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
  m_form->setObjectName(QStringLiteral("IDD_SMTP_FORM"));

  DialogTemplate dlg(m_form);
  dlg.SetSize(293, 231);
  m_editTo = dlg.Add(new QLineEdit, IDC_TO, "IDC_TO", 40, 0, 140, 17);
  m_editCc = dlg.Add(new QLineEdit, IDC_CC, "IDC_CC", 40, 20, 140, 17);
  m_editBcc = dlg.Add(new QLineEdit, IDC_BCC, "IDC_BCC", 40, 40, 140, 17);
  m_editSubject = dlg.Add(new QLineEdit, IDC_SUBJECT, "IDC_SUBJECT", 40, 60, 140, 17);
  m_editMailText = dlg.Add(MultiLineEdit(), IDC_MAILTEXT, "IDC_MAILTEXT", 5, 100, 270, 60);
  m_editLog = dlg.Add(MultiLineEdit(), IDC_LOG, "IDC_LOG", 5, 180, 270, 40);
  dlg.AddText(QStringLiteral("TO:"), 5, 5);
  dlg.AddText(QStringLiteral("CC:"), 5, 25);
  dlg.AddText(QStringLiteral("BCC:"), 5, 45);
  dlg.AddText(QStringLiteral("Subject:"), 5, 65);
  dlg.AddText(QStringLiteral("Mail Text"), 5, 90);
  dlg.AddText(QStringLiteral("Log"), 5, 165);
  setWidget(m_form);
  setFocusProxy(m_editTo);
  m_pDocument->AddView(this);

  const relaydesk::Profile& profile = CSmtpApp::instance()->profile();
  m_strSmtpHost = profile.GetString(relaydesk::kMailSection, relaydesk::kSmtpHostKey);
  m_strPop3Host = profile.GetString(relaydesk::kMailSection, relaydesk::kPop3HostKey);
  if (m_strSmtpHost.empty() && m_strPop3Host.empty()) {
    CSetupDlg dlgSetup(nullptr);
    dlgSetup.exec();
  }
}

CSmtpView::~CSmtpView() { m_pDocument->RemoveView(this); }

QSize CSmtpView::sizeHint() const {
  const int frame = 2 * frameWidth();
  return m_form->size() + QSize(frame, frame);
}

void CSmtpView::OnInitialUpdate() { UpdateData(false); }

void CSmtpView::UpdateData(bool saveAndValidate) { DoDataExchange(saveAndValidate); }

void CSmtpView::DoDataExchange(bool save) {
  ExchangeText(save, m_editBcc, m_strBcc);
  ExchangeText(save, m_editCc, m_strCc);
  ExchangeText(save, m_editLog, m_strLog);
  ExchangeText(save, m_editSubject, m_strSubject);
  ExchangeText(save, m_editTo, m_strTo);
  ExchangeText(save, m_editMailText, m_strMailText);
}

bool CSmtpView::OnCmdMsg(int id) {
  for (const ViewCommand& command : kViewCommands) {
    if (command.id == id) {
      (this->*command.handler)();
      return true;
    }
  }
  return false;
}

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
  connect(&preview, &QPrintPreviewDialog::paintRequested, this, &CSmtpView::PrintDocument);
  preview.exec();
}
