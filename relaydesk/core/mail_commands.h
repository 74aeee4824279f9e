// The Mail commands of the compose form as plain steps: Send, SendMail, Mail
// Status, List Mail and Retrieve Mail, in their order of library calls, over a
// small interface for what they show. The form view owns one and only moves
// data between its controls and the fields.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace relaydesk {

class Profile;
class PasswordStore;

// The view's twelve fields: the six of the form, then the working copies of
// the settings, refreshed from the profile whenever a session is opened.
struct ViewFields {
  std::string m_strBcc;
  std::string m_strCc;
  std::string m_strLog;  // only ever grows
  std::string m_strSubject;
  std::string m_strTo;
  std::string m_strMailText;
  std::string m_strDomain;
  std::string m_strSmtpHost;
  std::string m_strPop3Host;
  std::string m_strPop3Id;
  std::string m_strSmtpId;
  std::string m_strPop3Passwd;
};

// What the MAIL MESSAGE viewer shows.
struct MailMessageFields {
  std::string m_strDate;
  std::string m_strFrom;
  std::string m_strText;
  std::string m_strSubject;
  std::string m_strTo;
};

// The effects the commands have on the screen.
class MailUi {
 public:
  virtual ~MailUi() = default;
  virtual void BeginWaitCursor() = 0;
  virtual void EndWaitCursor() = 0;
  // true: the form's controls into the fields; false: the fields back out.
  virtual void UpdateData(bool saveAndValidate) = 0;
  // A modal box with an OK button only.
  virtual void MessageBox(const std::string& text, const std::string& caption) = 0;
  // The Result dialog, modal; its outcome does not matter.
  virtual void ShowResult(const std::string& text) = 0;
  // The Enter Mail Message Number dialog: the number on OK, nothing on Cancel.
  virtual std::optional<int16_t> AskMailNumber() = 0;
  // The MAIL MESSAGE viewer, modal.
  virtual void ShowMessage(const MailMessageFields& message) = 0;
};

// The fixed mailbox of the From line of Send; it depends on no setting.
inline constexpr const char* kSenderAddress = "relaydesk@localhost";

// Copy-out sizes: replies, listings and the last message; a header field;
// the message text.
inline constexpr int32_t kReplyBufferSize = 512;
inline constexpr int32_t kFieldBufferSize = 1024;
inline constexpr int32_t kTextBufferSize = 4096;

// Captions and texts of the message boxes.
inline constexpr const char* kSendMailCaption = "Send Mail";
inline constexpr const char* kSessionFailedText = "Error establishing mail session.";
inline constexpr const char* kSentText = "Mail sent successful.";
inline constexpr const char* kNotSentText = "Mail sent failed.";

class MailCommands {
 public:
  using Clock = std::function<std::time_t()>;
  MailCommands(ViewFields& fields, MailUi& ui, const Profile& profile,
               const PasswordStore& passwords, Clock clock = nullptr);

  int32_t OpenSmtpSession();
  void OnMailSend();
  void OnMailSendMail();
  int32_t OpenPop3Session();
  void OnMailStatus();
  void OnMailList();
  void OnMailRetrieve();

 private:
  // "Domain", "Smtp Host" and "Smtp id" into the view's copies.
  void ReadSmtpSettings();
  void AppendToLog(const char* text) { fields_.m_strLog.append(text); }

  ViewFields& fields_;
  MailUi& ui_;
  const Profile& profile_;
  const PasswordStore& passwords_;
  Clock clock_;
};

// The message that Send composes: Date (UTC, "%d %b %y %H%M%S"), From, Subject,
// To, the empty line, the text unchanged.
std::string ComposeSendMessage(const ViewFields& fields, std::time_t now);

// The number dialog's number exchange: blanks or tabs, an optionally signed
// decimal number, blanks or tabs, and nothing else, from 1 to 32767 (the
// numbers a message can have); the message says so when the text is not one.
std::optional<int16_t> ParseMailNumber(std::string_view text);
inline constexpr const char* kMailNumberRangeText = "Please enter a whole number from 1 to 32767.";

}  // namespace relaydesk
