// The dialogs of the mailbox commands: Result (102), Enter Mail Message
// Number (104) and MAIL MESSAGE (105). Each is built on the stack without a
// parent window and run modally.
#pragma once

#include <cstdint>
#include <string>

#include "dialogtemplate.h"

class QLineEdit;
class QPlainTextEdit;

class CResultDlg : public ExchangeDialog {
  Q_OBJECT
 public:
  explicit CResultDlg(QWidget* pParent = nullptr);

  std::string m_strResult;

 protected:
  void DoDataExchange(bool saveAndValidate) override;

 private:
  QPlainTextEdit* m_editResult;
};

class CMailNumberDlg : public ExchangeDialog {
  Q_OBJECT
 public:
  explicit CMailNumberDlg(QWidget* pParent = nullptr);

  int16_t m_nMailNumber = 0;

 protected:
  void DoDataExchange(bool saveAndValidate) override;
  // The integer exchange may refuse the text: then the dialog stays open on
  // the field.
  void OnOK() override;

 private:
  QLineEdit* m_editMailNumber;
};

class CMailMessageDlg : public ExchangeDialog {
  Q_OBJECT
 public:
  explicit CMailMessageDlg(QWidget* pParent = nullptr);

  std::string m_strDate;
  std::string m_strFrom;
  std::string m_strText;
  std::string m_strSubject;
  std::string m_strTo;

 protected:
  void DoDataExchange(bool saveAndValidate) override;

 private:
  QLineEdit* m_editDate;
  QLineEdit* m_editFrom;
  QPlainTextEdit* m_editText;
  QLineEdit* m_editSubject;
  QLineEdit* m_editTo;
};
