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
#include <vector>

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
  // Set when the form answers a message: the message identifiers of its
  // In-Reply-To and References fields (without angle brackets, oldest
  // first). Such a form is sent as a composed message that carries them.
  std::string m_strInReplyTo;
  std::vector<std::string> m_references;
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

  // What the command is doing now ("Connecting to 127.0.0.1:2525..."), for a
  // status line.
  virtual void Progress(const std::string& text) { (void)text; }
  // The session the command works on (0: none now), so that another thread
  // can cancel a call blocked on it.
  virtual void SessionChanged(int32_t handle, bool pop3) {
    (void)handle;
    (void)pop3;
  }
  // true once the user has given up on the command: it then quits its
  // session, if any, and ends without showing anything more.
  virtual bool Cancelled() const { return false; }
  // The command did not do what it was asked; status says why (the
  // library's status line or the server's refusal).
  virtual void Failed(const std::string& status) { (void)status; }
  // How far a command over many messages has come.
  virtual void Advanced(int done, int total) {
    (void)done;
    (void)total;
  }
};

// One message of the mailbox as the Mailbox window lists it.
struct MailboxEntry {
  int32_t number = 0;
  std::string uid;     // its UIDL, "" when the server gives none
  int64_t size = 0;    // octets, as LIST gives them
  std::string header;  // its header block (TOP n 0) as it came
};

// The fixed mailbox of the From line of Send; it depends on no setting.
inline constexpr const char* kSenderAddress = "relaydesk@localhost";

// Copy-out sizes: replies, listings and the last message; a header field;
// the message text.
inline constexpr int32_t kReplyBufferSize = 512;
inline constexpr int32_t kFieldBufferSize = 1024;

// Captions and texts of the message boxes.
inline constexpr const char* kSendMailCaption = "Send Mail";
inline constexpr const char* kSessionFailedText = "Error establishing mail session.";
inline constexpr const char* kSentText = "Mail sent successful.";
inline constexpr const char* kNotSentText = "Mail sent failed.";
inline constexpr const char* kSendCaption = "Send";
inline constexpr const char* kStatusCaption = "Mail Status";
inline constexpr const char* kListCaption = "List Mail";
inline constexpr const char* kRetrieveCaption = "Retrieve Mail";
inline constexpr const char* kNoRecipientText = "Enter at least one recipient in TO.";

class MailCommands {
 public:
  using Clock = std::function<std::time_t()>;
  MailCommands(ViewFields& fields, MailUi& ui, const Profile& profile,
               const PasswordStore& passwords, Clock clock = nullptr);

  // The session of the settings: the first version's plain open, or, with a
  // security or a login set, the secure open and the login. <= 0 when it
  // did not open, with the reason in *failure when given.
  int32_t OpenSmtpSession(std::string* failure = nullptr);
  void OnMailSend();
  void OnMailSendMail();
  // POP3_OPENMAIL, or POP3_OPENSECURE with a security set.
  int32_t OpenPop3Session(std::string* failure = nullptr);
  void OnMailStatus();
  void OnMailList();
  void OnMailRetrieve();

  // The Mailbox window's work, each on a session of its own. Message
  // numbers hold for one session only, so a message is found again by its
  // UIDL (or, from a server without UIDL, by its header block) before it is
  // read or deleted. false with the reason in *failure.
  bool ReadMailbox(std::vector<MailboxEntry>* entries, std::string* failure);
  bool ReadMailboxMessage(const MailboxEntry& entry, std::string* message, std::string* failure);
  // DELE, then QUIT, which is when the server removes it.
  bool DeleteMailboxMessage(const MailboxEntry& entry, std::string* failure);

 private:
  // Whether message `number` of the session is still the entry's.
  bool IsStillTheMessage(int32_t session, const MailboxEntry& entry, std::string* failure);
  // "Domain", "Smtp Host" and "Smtp id" into the view's copies, and the
  // secure settings.
  void ReadSmtpSettings();
  // Whether the SMTP side uses the secure open, the login and the standard
  // message.
  bool SmtpIsSecure() const;
  // Whether the send goes through the extended interface: a secure account,
  // or a reply, whose fields only a composed message carries.
  bool SendsStandardMessage() const;
  // The options of a secure open for that security.
  std::string SecureOptions(const char* security, bool plaintextPassword) const;
  // SMTP_SENDMAILEX from the identity (a reply: the message composed here,
  // with SMTP_SENDMESSAGE); its replies and the recipients the server
  // refused into the Log. The library's result.
  int32_t SendStandardMessage(int32_t session, const std::string& cc, const std::string& bcc,
                              std::string* failure);
  void QuitSmtpSession(int32_t session);
  void QuitPop3Session(int32_t session);
  // One entry of the Log: on a line of its own, ended by CR LF.
  void AppendToLog(std::string_view text);
  // A session that did not open: the Log, the status line and a box.
  void ReportOpenFailure(const std::string& status, const char* caption);
  // A session's last reply into the Log; returned as well.
  std::string LogReply(int32_t session, bool pop3);

  ViewFields& fields_;
  MailUi& ui_;
  const Profile& profile_;
  const PasswordStore& passwords_;
  Clock clock_;
  // The secure settings, read with the others at every open.
  std::string smtpSecurity_;
  std::string pop3Security_;
  std::string smtpLogin_;
  std::string caFile_;
  std::string yourName_;
  std::string yourAddress_;
  bool plaintextPassword_ = false;
};

// "Name <address>", the address alone, or "" (the library's user@domain).
std::string IdentityFrom(const std::string& name, const std::string& address);

// The message that Send composes: Date (UTC, "%d %b %y %H%M%S"), From, Subject,
// To, the empty line, the text unchanged.
std::string ComposeSendMessage(const ViewFields& fields, std::time_t now);

// The addresses of a comma-separated list, each without the blanks around
// it; empty entries are left out.
std::vector<std::string> SplitAddresses(std::string_view list);

// The number dialog's number exchange: blanks or tabs, an optionally signed
// decimal number, blanks or tabs, and nothing else, from 1 to 32767 (the
// numbers a message can have); the message says so when the text is not one.
std::optional<int16_t> ParseMailNumber(std::string_view text);
inline constexpr const char* kMailNumberRangeText = "Please enter a whole number from 1 to 32767.";

}  // namespace relaydesk
