/*
 * Shows the six mail settings in a dialog and writes them back when the user confirms. The values
 * pass through three places: the stored profile and passwords, the inherited MailSettings fields,
 * and the line edits. The constructor fills the fields from the store before it builds the
 * controls. OnOK runs the other way, from edits to fields to store, and lets the dialog close only
 * after the store accepted them.
 */
#include "setupdlg.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app.h"
#include "password_store.h"
#include "profile.h"
#include "resource.h"

CSetupDlg::CSetupDlg(QWidget* pParent) : ExchangeDialog(pParent) {
  CSmtpApp* app = CSmtpApp::instance();
  // The cast limits the assignment to the MailSettings base, so all six fields are replaced at
  // once and the dialog base stays untouched.
  static_cast<relaydesk::MailSettings&>(*this) = relaydesk::LoadMailSettings(app->profile(), app->passwords());

  setWindowTitle(QStringLiteral("MAIL SETUP"));
  DialogTemplate dlg(this);
  dlg.SetSize(231, 173);
  m_editSmtpHost = dlg.Add(new QLineEdit, IDC_SMTPHOST, "IDC_SMTPHOST", 10, 15, 140, 14);
  m_editPop3Host = dlg.Add(new QLineEdit, IDC_POP3HOST, "IDC_POP3HOST", 10, 45, 140, 14);
  m_editDomain = dlg.Add(new QLineEdit, IDC_DOMAIN, "IDC_DOMAIN", 10, 75, 140, 14);
  m_editSmtpId = dlg.Add(new QLineEdit, IDC_SMTPID, "IDC_SMTPID", 10, 100, 140, 14);
  m_editPop3Id = dlg.Add(new QLineEdit, IDC_POP3ID, "IDC_POP3ID", 10, 125, 140, 14);
  m_editPop3Passwd = dlg.Add(new QLineEdit, IDC_POP3PASSWD, "IDC_POP3PASSWD", 10, 150, 140, 14);
  m_editPop3Passwd->setEchoMode(QLineEdit::Password);
  auto* ok = dlg.Add(new QPushButton(QStringLiteral("OK")), IDOK, "IDOK", 165, 55, 50, 14);
  auto* cancel = dlg.Add(new QPushButton(QStringLiteral("Cancel")), IDCANCEL, "IDCANCEL", 165, 105, 50, 14);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &CSetupDlg::accept);
  connect(cancel, &QPushButton::clicked, this, &CSetupDlg::reject);
  dlg.AddText(QStringLiteral("SMTP HOST"), 10, 5);
  dlg.AddText(QStringLiteral("POP3 HOST"), 10, 35);
  dlg.AddText(QStringLiteral("Your DOMAIN Name"), 10, 60);
  dlg.AddText(QStringLiteral("Your Mail ID"), 10, 90);
  dlg.AddText(QStringLiteral("POP3 User ID"), 10, 115);
  dlg.AddText(QStringLiteral("POP3 User Password"), 10, 140);
  m_editSmtpHost->setFocus();
}

// One call handles both directions, with save telling which; a new setting needs its pair here as
// well as an edit in the constructor.
void CSetupDlg::DoDataExchange(bool save) {
  ExchangeText(save, m_editDomain, m_strDomain);
  ExchangeText(save, m_editSmtpId, m_strSmtpId);
  ExchangeText(save, m_editPop3Host, m_strPop3Host);
  ExchangeText(save, m_editPop3Id, m_strPop3Id);
  ExchangeText(save, m_editPop3Passwd, m_strPop3Passwd);
  ExchangeText(save, m_editSmtpHost, m_strSmtpHost);
}

void CSetupDlg::OnOK() {
  // The typed text must be in the fields first, because StoreMailSettings reads them through
  // *this.
  UpdateData(true);
  CSmtpApp* app = CSmtpApp::instance();
  if (!relaydesk::StoreMailSettings(app->profile(), app->passwords(), *this)) {
    // The profile and the password store are both passed to the write, so the box names both
    // paths.
    app->MessageBox(QStringLiteral("The mail settings could not be saved.\n\nProfile: %1\nPassword key: %2")
                        .arg(QString::fromStdString(app->profile().path()),
                             QString::fromStdString(app->passwords().keyPath())),
                    this);
    return;
  }
  ExchangeDialog::OnOK();
}
