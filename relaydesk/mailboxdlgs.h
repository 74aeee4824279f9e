// The dialogs of the mailbox commands: Result (102), Enter Mail Message
// Number (104) and MAIL MESSAGE (105). Each is built on the stack without a
// parent window and run modally; their layouts grow with them.
#pragma once

#include <cstdint>
#include <string>

#include "dialogtemplate.h"

class QLineEdit;
class QPlainTextEdit;

// A read-only text (selectable and copyable) with one Close button, which
// Enter and Escape press too.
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

// Opens with its number selected, so that typing replaces it; takes only
// the numbers of messages, 1 to 32767.
class CMailNumberDlg : public ExchangeDialog {
  Q_OBJECT
 public:
  explicit CMailNumberDlg(QWidget* pParent = nullptr);

  int16_t m_nMailNumber = 0;

 protected:
  void DoDataExchange(bool saveAndValidate) override;
  void OnInitDialog() override;
  // The number exchange may refuse the text, saying what it takes: then the
  // dialog stays open on the field, its text selected.
  void OnOK() override;

 private:
  QLineEdit* m_editMailNumber;
};

// The fields of a message, read-only: selectable and copyable with the mouse
// and the keyboard.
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
