// MAIL SETUP (dialog 103): the six mail settings of the profile, then the
// secure settings and the identity.
#pragma once

#include <QString>
#include <memory>

#include "dialogtemplate.h"
#include "settings.h"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// The dialog's six written fields are those of relaydesk::MailSettings, in
// their order: m_strDomain, m_strSmtpId, m_strPop3Host, m_strPop3Id,
// m_strPop3Passwd, m_strSmtpHost; after them come the SMTP security, login
// and password, the POP3 security, the CA file and the identity.
class CSetupDlg : public ExchangeDialog, public relaydesk::MailSettings {
  Q_OBJECT
 public:
  // Loads the current settings into the fields.
  explicit CSetupDlg(QWidget* pParent = nullptr);
  ~CSetupDlg() override;

  // "host" plus the port of the security when it has none (or has the
  // standard port of another of the securities): "mail.example.org" with
  // STARTTLS gives "mail.example.org:587". An empty host, a bare IPv6
  // address and any other port stay as they are.
  static QString HostWithPort(const QString& host, relaydesk::Security security, bool pop3);

  // What the last Test settings showed, "" before one has ended.
  QString testResult() const;

 signals:
  // Test settings has ended and shows its outcome.
  void testFinished();

 protected:
  void DoDataExchange(bool saveAndValidate) override;
  // Stores the settings; the dialog ends with OK once they are stored. When
  // a write fails, says so and stays open with what was typed. SMTP without
  // security but with a password asks first, once.
  void OnOK() override;
  // Tab goes round the dialog's list: from Test settings back to SMTP HOST.
  bool focusNextPrevChild(bool next) override;

 private:
  struct Test;
  void OnSecurityChanged(bool pop3);
  void OnBrowseCaFile();
  // Opens both sessions with the settings as they stand in the dialog, off
  // the GUI thread, and shows what each reports.
  void OnTestSettings();
  // Whether a password may go without TLS: true when none would, or the user
  // agreed (now or before).
  bool ConfirmPlaintextPassword();

  QLineEdit* m_editSmtpHost;
  QLineEdit* m_editPop3Host;
  QLineEdit* m_editDomain;
  QLineEdit* m_editSmtpId;
  QLineEdit* m_editPop3Id;
  QLineEdit* m_editPop3Passwd;
  QComboBox* m_comboSmtpSecurity;
  QLineEdit* m_editSmtpLogin;
  QLineEdit* m_editSmtpPasswd;
  QComboBox* m_comboPop3Security;
  QLineEdit* m_editCaFile;
  QLineEdit* m_editYourName;
  QLineEdit* m_editYourAddress;
  QPushButton* m_buttonTest;
  QPlainTextEdit* m_textTestResult;
  std::shared_ptr<Test> m_test;  // the running test, shared with its thread
};
