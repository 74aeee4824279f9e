// MAIL SETUP (dialog 103): the six mail settings of the profile.
#pragma once

#include "dialogtemplate.h"
#include "settings.h"

class QLineEdit;
class QPushButton;

// The dialog's six fields are those of relaydesk::MailSettings, in their
// order: m_strDomain, m_strSmtpId, m_strPop3Host, m_strPop3Id,
// m_strPop3Passwd, m_strSmtpHost.
class CSetupDlg : public ExchangeDialog, public relaydesk::MailSettings {
  Q_OBJECT
 public:
  // Loads the current settings into the fields.
  explicit CSetupDlg(QWidget* pParent = nullptr);

 protected:
  void DoDataExchange(bool saveAndValidate) override;
  // Stores the six settings; the dialog ends with OK once they are stored. When
  // a write fails, says so and stays open with what was typed.
  void OnOK() override;

 private:
  QLineEdit* m_editSmtpHost;
  QLineEdit* m_editPop3Host;
  QLineEdit* m_editDomain;
  QLineEdit* m_editSmtpId;
  QLineEdit* m_editPop3Id;
  QLineEdit* m_editPop3Passwd;
};
