/*
 * Lays out the three mailbox dialogs in dialog units and ties their string or number fields to the
 * controls. Each constructor adds its controls through a DialogTemplate, in tab order, and
 * connects the buttons to accept and reject, which lead to OnOK and OnCancel. The caller sets the
 * public fields before exec(), since they are copied into the controls when the dialog is shown,
 * and reads them after OK.
 */
#include "mailboxdlgs.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "app.h"
#include "mail_commands.h"
#include "resource.h"

namespace {

// A multi-line edit with a vertical scroll bar that scrolls sideways instead
// of wrapping, as the written edit controls do.
QPlainTextEdit* MultiLineEdit() {
  auto* edit = new QPlainTextEdit;
  edit->setLineWrapMode(QPlainTextEdit::NoWrap);
  edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  return edit;
}

QPushButton* Button(const char* text, bool isDefault) {
  auto* button = new QPushButton(QString::fromLatin1(text));
  button->setDefault(isDefault);
  // Push buttons in a QDialog are auto-default unless told otherwise, and a focused Cancel would
  // then take over as the default button.
  button->setAutoDefault(isDefault);
  return button;
}

}  // namespace

CResultDlg::CResultDlg(QWidget* pParent) : ExchangeDialog(pParent) {
  setWindowTitle(QStringLiteral("Result"));
  DialogTemplate dlg(this);
  dlg.SetSize(266, 148);
  m_editResult = dlg.Add(MultiLineEdit(), IDC_RESULT, "IDC_RESULT", 5, 10, 251, 105);
  auto* ok = dlg.Add(Button("OK", true), IDOK, "IDOK", 55, 125, 50, 14);
  auto* cancel = dlg.Add(Button("Cancel", false), IDCANCEL, "IDCANCEL", 170, 125, 50, 14);
  connect(ok, &QPushButton::clicked, this, &CResultDlg::accept);
  connect(cancel, &QPushButton::clicked, this, &CResultDlg::reject);
}

void CResultDlg::DoDataExchange(bool save) { ExchangeText(save, m_editResult, m_strResult); }

CMailNumberDlg::CMailNumberDlg(QWidget* pParent) : ExchangeDialog(pParent) {
  setWindowTitle(QStringLiteral("Enter Mail Message Number"));
  DialogTemplate dlg(this);
  dlg.SetSize(185, 92);
  m_editMailNumber = dlg.Add(new QLineEdit, IDC_MAILNUMBER, "IDC_MAILNUMBER", 90, 20, 25, 14);
  auto* ok = dlg.Add(Button("OK", true), IDOK, "IDOK", 35, 70, 50, 14);
  auto* cancel = dlg.Add(Button("Cancel", false), IDCANCEL, "IDCANCEL", 110, 70, 50, 14);
  dlg.AddText(QStringLiteral("Mail Number:"), 35, 20, 43, 9);
  connect(ok, &QPushButton::clicked, this, &CMailNumberDlg::accept);
  connect(cancel, &QPushButton::clicked, this, &CMailNumberDlg::reject);
}

void CMailNumberDlg::DoDataExchange(bool save) {
  // Only fills the control; the way back can fail, so OnOK parses the text itself.
  if (!save) m_editMailNumber->setText(QString::number(m_nMailNumber));
}

void CMailNumberDlg::OnOK() {
  // Parses before anything is stored: refused text leaves m_nMailNumber as it was, and returning
  // without accept() keeps the dialog running with the text selected for retyping.
  const std::optional<int16_t> number =
      relaydesk::ParseMailNumber(m_editMailNumber->text().toStdString());
  if (!number) {
    CSmtpApp::instance()->MessageBox(QString::fromLatin1(relaydesk::kNotAnIntegerText), this);
    m_editMailNumber->setFocus();
    m_editMailNumber->selectAll();
    return;
  }
  m_nMailNumber = *number;
  // Goes straight to QDialog, as accept() of ExchangeDialog would call this method again.
  QDialog::accept();
}

CMailMessageDlg::CMailMessageDlg(QWidget* pParent) : ExchangeDialog(pParent) {
  setWindowTitle(QStringLiteral("MAIL MESSAGE"));
  DialogTemplate dlg(this);
  dlg.SetSize(306, 203);
  // Added before the edits, so OK comes first in the tab order; the labels from AddText take no
  // part in that chain.
  auto* ok = dlg.Add(Button("OK", true), IDOK, "IDOK", 120, 185, 50, 14);
  connect(ok, &QPushButton::clicked, this, &CMailMessageDlg::accept);
  dlg.AddText(QStringLiteral("From:"), 15, 10, 20, 10);
  dlg.AddText(QStringLiteral("To:"), 21, 30, 15, 7);
  dlg.AddText(QStringLiteral("Subject:"), 5, 50, 30, 7);
  dlg.AddText(QStringLiteral("Date:"), 10, 70, 20, 7);
  m_editFrom = dlg.Add(new QLineEdit, IDC_MSG_FROM, "IDC_MSG_FROM", 45, 5, 210, 15);
  m_editTo = dlg.Add(new QLineEdit, IDC_MSG_TO, "IDC_MSG_TO", 45, 25, 210, 15);
  m_editSubject = dlg.Add(new QLineEdit, IDC_MSG_SUBJECT, "IDC_MSG_SUBJECT", 45, 45, 210, 15);
  m_editDate = dlg.Add(new QLineEdit, IDC_MSG_DATE, "IDC_MSG_DATE", 45, 65, 210, 15);
  m_editText = dlg.Add(MultiLineEdit(), IDC_MSG_TEXT, "IDC_MSG_TEXT", 5, 90, 285, 85);
}

void CMailMessageDlg::DoDataExchange(bool save) {
  ExchangeText(save, m_editDate, m_strDate);
  ExchangeText(save, m_editFrom, m_strFrom);
  // The multi-line overload: line ends are LF in the control and CR LF in m_strText.
  ExchangeText(save, m_editText, m_strText);
  ExchangeText(save, m_editSubject, m_strSubject);
  ExchangeText(save, m_editTo, m_strTo);
}
