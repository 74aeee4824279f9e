#include "setupdlg.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

#include "app.h"
#include "password_store.h"
#include "profile.h"
#include "resource.h"

CSetupDlg::CSetupDlg(QWidget* pParent) : ExchangeDialog(pParent) {
  CSmtpApp* app = CSmtpApp::instance();
  static_cast<relaydesk::MailSettings&>(*this) = relaydesk::LoadMailSettings(app->profile(), app->passwords());

  setWindowTitle(QStringLiteral("MAIL SETUP"));
  // The template's order: each label above its field, OK and Cancel beside
  // them on the right. The fields grow with the dialog's width.
  m_editSmtpHost = DlgItem(new QLineEdit, IDC_SMTPHOST, "IDC_SMTPHOST");
  m_editPop3Host = DlgItem(new QLineEdit, IDC_POP3HOST, "IDC_POP3HOST");
  m_editDomain = DlgItem(new QLineEdit, IDC_DOMAIN, "IDC_DOMAIN");
  m_editSmtpId = DlgItem(new QLineEdit, IDC_SMTPID, "IDC_SMTPID");
  m_editPop3Id = DlgItem(new QLineEdit, IDC_POP3ID, "IDC_POP3ID");
  m_editPop3Passwd = DlgItem(new QLineEdit, IDC_POP3PASSWD, "IDC_POP3PASSWD");
  m_editPop3Passwd->setEchoMode(QLineEdit::Password);
  m_editSmtpHost->setMinimumWidth(DialogUnits(font()).x(140));
  auto* fields = new QFormLayout;
  fields->setRowWrapPolicy(QFormLayout::WrapAllRows);
  fields->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  fields->addRow(QStringLiteral("SMTP HOST"), m_editSmtpHost);
  fields->addRow(QStringLiteral("POP3 HOST"), m_editPop3Host);
  fields->addRow(QStringLiteral("Your DOMAIN Name"), m_editDomain);
  fields->addRow(QStringLiteral("Your Mail ID"), m_editSmtpId);
  fields->addRow(QStringLiteral("POP3 User ID"), m_editPop3Id);
  fields->addRow(QStringLiteral("POP3 User Password"), m_editPop3Passwd);
  // The box is the dialog's before OK is made the default, so that OK stays it.
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Vertical, this);
  QPushButton* ok = DlgItem(buttons->button(QDialogButtonBox::Ok), IDOK, "IDOK");
  QPushButton* cancel = DlgItem(buttons->button(QDialogButtonBox::Cancel), IDCANCEL, "IDCANCEL");
  ok->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &CSetupDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CSetupDlg::reject);
  auto* layout = new QHBoxLayout(this);
  layout->addLayout(fields, 1);
  layout->addWidget(buttons, 0, Qt::AlignTop);
  SetTabOrder({m_editSmtpHost, m_editPop3Host, m_editDomain, m_editSmtpId, m_editPop3Id, m_editPop3Passwd, ok, cancel});
  SetTemplateSize(231, 173);
  m_editSmtpHost->setFocus();
}

void CSetupDlg::DoDataExchange(bool save) {
  ExchangeText(save, m_editDomain, m_strDomain);
  ExchangeText(save, m_editSmtpId, m_strSmtpId);
  ExchangeText(save, m_editPop3Host, m_strPop3Host);
  ExchangeText(save, m_editPop3Id, m_strPop3Id);
  ExchangeText(save, m_editPop3Passwd, m_strPop3Passwd);
  ExchangeText(save, m_editSmtpHost, m_strSmtpHost);
}

void CSetupDlg::OnOK() {
  UpdateData(true);
  CSmtpApp* app = CSmtpApp::instance();
  if (!relaydesk::StoreMailSettings(app->profile(), app->passwords(), *this)) {
    app->MessageBox(QStringLiteral("The mail settings could not be saved.\n\nProfile: %1\nPassword key: %2")
                        .arg(QString::fromStdString(app->profile().path()),
                             QString::fromStdString(app->passwords().keyPath())),
                    this);
    return;
  }
  ExchangeDialog::OnOK();
}
