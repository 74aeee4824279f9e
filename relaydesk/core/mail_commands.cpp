/*
 * Carries out the mail commands of the compose form and the mailbox operations on top of the
 * postwire session calls. A command takes the form's contents into the fields, rereads the
 * settings from the profile, opens an SMTP or POP3 session, does its work, quits, and only then
 * shows a result. Errors travel back as text in a failure string, while server replies are
 * collected in the Log field. Cancellation is polled between network steps, and a cancelled
 * command still quits its session but reports no failure of its own. The order of calls on a
 * session matters: the library's status has to be read before the reply is fetched.
 */
#include "mail_commands.h"

#include <postwire.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include "mime_message.h"
#include "password_store.h"
#include "profile.h"
#include "settings.h"

namespace relaydesk {

// Without a clock the system time is used. The clock supplies the date of messages composed here,
// so a fixed one makes them repeatable.
MailCommands::MailCommands(ViewFields& fields, MailUi& ui, const Profile& profile,
                           const PasswordStore& passwords, Clock clock)
    : fields_(fields),
      ui_(ui),
      profile_(profile),
      passwords_(passwords),
      clock_(clock ? std::move(clock) : Clock([] { return std::time(nullptr); })) {}

// Builds the message of the plain step-by-step send: four header lines, an empty line, then the
// text as it stands in the form. The date is in UTC with the time run together, so 14:03:09
// becomes 140309.
std::string ComposeSendMessage(const ViewFields& fields, std::time_t now) {
  std::tm utc{};
  gmtime_r(&now, &utc);
  char date[64];
  std::strftime(date, sizeof date, "%d %b %y %H%M%S", &utc);
  std::string message;
  message.reserve(128 + fields.m_strSubject.size() + fields.m_strTo.size() +
                  fields.m_strMailText.size());
  message.append("Date: ").append(date).append("\r\n");
  message.append("From: ").append(kSenderAddress).append("\r\n");
  message.append("Subject: ").append(fields.m_strSubject).append("\r\n");
  message.append("To: ").append(fields.m_strTo).append("\r\n\r\n");
  message.append(fields.m_strMailText);
  return message;
}

// Called at each session opening, so a change in Setup takes effect with the next command.
void MailCommands::ReadSmtpSettings() {
  fields_.m_strDomain = profile_.GetString(kMailSection, kDomainKey);
  fields_.m_strSmtpHost = profile_.GetString(kMailSection, kSmtpHostKey);
  fields_.m_strSmtpId = profile_.GetString(kMailSection, kSmtpIdKey);
  smtpSecurity_ = profile_.GetString(kMailSection, kSmtpSecurityKey);
  pop3Security_ = profile_.GetString(kMailSection, kPop3SecurityKey);
  smtpLogin_ = profile_.GetString(kMailSection, kSmtpLoginKey);
  caFile_ = profile_.GetString(kMailSection, kCaFileKey);
  yourName_ = profile_.GetString(kMailSection, kYourNameKey);
  yourAddress_ = profile_.GetString(kMailSection, kYourAddressKey);
  plaintextPassword_ = profile_.GetInt(kMailSection, kPlaintextPasswordKey, 0) != 0;
}

bool MailCommands::SmtpIsSecure() const {
  // A security value that cannot be parsed gives an empty optional, which differs from kNone and
  // so counts as secure here. OpenSmtpSession turns such a value away before it connects.
  return ParseSecurity(smtpSecurity_) != Security::kNone || !smtpLogin_.empty();
}

// The plain calls are kept for a session with neither security nor login and a message that
// answers no other. Opening and sending both ask this function, so that the two choices agree; the
// fields it reads must not change between them.
bool MailCommands::SendsStandardMessage() const { return SmtpIsSecure() || !fields_.m_strInReplyTo.empty(); }

std::string MailCommands::SecureOptions(const char* security, bool plaintextPassword) const {
  std::string options = std::string("security=") + security;
  if (!caFile_.empty()) {
    // The path is quoted so that blanks do not end the option, and a quote or backslash inside it
    // is escaped: /tmp/a'b.pem is passed as ca_file='/tmp/a\'b.pem'.
    options += " ca_file='";
    for (const char c : caFile_) {
      if (c == '\\' || c == '\'') options += '\\';
      options += c;
    }
    options += '\'';
  }
  // Only after the user agreed, in Setup, to send the password in clear.
  if (plaintextPassword) options += " allow_plaintext_password=yes";
  return options;
}

std::string IdentityFrom(const std::string& name, const std::string& address) {
  // A name without an address makes no identity: the result is empty, and SendStandardMessage then
  // fills in a sender for replies itself.
  if (address.empty()) return {};
  if (name.empty()) return address;
  // A name with a comma, quote or another special of the address syntax is
  // quoted, or the comma would end the mailbox there.
  if (name.find_first_of("()<>[]:;@\\,.\"") == std::string::npos) return name + " <" + address + ">";
  // Inside the quotes only the quote and the backslash need escaping. The name Sales, East becomes
  // "Sales, East" in front of the bracketed address.
  std::string quoted = "\"";
  for (const char c : name) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\" <" + address + ">";
}

// Cuts the list at commas, trims blanks and tabs and drops empty entries, so " a, ,b," gives a and
// b. A list of nothing but commas and blanks gives no entries, which the send commands treat as no
// recipient.
std::vector<std::string> SplitAddresses(std::string_view list) {
  std::vector<std::string> addresses;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    // Without a comma the position is npos, and substr then takes the whole rest.
    std::string_view entry = list.substr(0, comma);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (!entry.empty()) addresses.emplace_back(entry);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return addresses;
}

void MailCommands::AppendToLog(std::string_view text) {
  std::string& log = fields_.m_strLog;
  // Text from elsewhere may have left the last line open; it is closed first so that the new text
  // starts on its own line. A log of "a" with "b" appended becomes "a", line end, "b", line end.
  if (!log.empty() && log.back() != '\n') log.append("\r\n");
  log.append(text);
  if (log.empty() || log.back() != '\n') log.append("\r\n");
}

// Expects a status already fetched by the session opener, as no session is left to ask. The
// message box comes first, so the Log entry and the failure notice follow once the user has closed
// it.
void MailCommands::ReportOpenFailure(const std::string& status, const char* caption) {
  ui_.MessageBox(std::string(kSessionFailedText) + "\n\n" + status, caption);
  AppendToLog(status);
  ui_.Failed(status);
}

// Copies the latest reply to the Log and returns it unchanged, line ends included. Fetching the
// reply is itself a call on the session, so a caller that wants the status must have read it
// before.
std::string MailCommands::LogReply(int32_t session, bool pop3) {
  char reply[kReplyBufferSize];
  if (pop3) {
    POP3_GETREPLY(session, reply, kReplyBufferSize);
  } else {
    SMTP_GETREPLY(session, reply, kReplyBufferSize);
  }
  AppendToLog(reply);
  return reply;
}

namespace {

std::string WithoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The library's status line of the latest call, without a line end; read
// before any other call on the handle, which empties it.
std::string SmtpStatus() {
  char status[kReplyBufferSize];
  SMTP_LASTMSG(status, kReplyBufferSize);
  return WithoutLineEnd(status);
}

// The same for the POP3 calls, with the same rule of reading it first.
std::string Pop3Status() {
  char status[kReplyBufferSize];
  POP3_LASTMSG(status, kReplyBufferSize);
  return WithoutLineEnd(status);
}

// The last line of a reply (a refusal is its last line), without its end.
std::string LastLine(const std::string& reply) {
  // The closing line end is removed first, or the search would find that one and return an empty
  // line. From "+OK" and "-ERR no such message" on two lines, the second is returned.
  const std::string text = WithoutLineEnd(reply);
  const std::size_t end = text.rfind('\n');
  return end == std::string::npos ? text : text.substr(end + 1);
}

}  // namespace

namespace {
std::string UnknownSecurity(const char* side, const std::string& value) {
  return std::string("The ") + side + " security \"" + value +
         "\" in the profile is not one of STARTTLS, SSL/TLS and None: choose one in Mail > Setup.";
}
}  // namespace

// Returns a positive session, or 0 or less with the reason in failure. A session whose login fails
// is quit here, so the caller has something to quit only after a positive result. When the user
// cancels before the login, the login is skipped and the open session is still returned; callers
// therefore test Cancelled before they use it.
int32_t MailCommands::OpenSmtpSession(std::string* failure) {
  ReadSmtpSettings();
  std::string why;
  int32_t session = -1;
  const std::optional<Security> security = ParseSecurity(smtpSecurity_);
  if (!security) {
    why = UnknownSecurity("SMTP", smtpSecurity_);
  } else {
    ui_.Progress("Connecting to " + fields_.m_strSmtpHost + "...");
    // A login or a reply takes the secure form too, even with security set to None.
    if (!SendsStandardMessage()) {
      session = SMTP_OPENMAIL(fields_.m_strSmtpHost.c_str(), fields_.m_strSmtpId.c_str(),
                              fields_.m_strDomain.c_str());
    } else {
      // The permission to send the password in clear is passed only with security None. With
      // STARTTLS or SSL/TLS it is left out, whatever the profile says.
      const std::string options =
          SecureOptions(SecurityOption(*security), *security == Security::kNone && plaintextPassword_);
      session = SMTP_OPENSECURE(fields_.m_strSmtpHost.c_str(), fields_.m_strSmtpId.c_str(),
                                fields_.m_strDomain.c_str(), options.c_str());
    }
    if (session <= 0) {
      why = SmtpStatus();
    } else if (!smtpLogin_.empty() && !ui_.Cancelled()) {
      // The UI learns of the session before the login. If the login fails, QuitSmtpSession reports
      // 0, so the UI does not keep the handle of a closed session.
      ui_.SessionChanged(session, false);
      ui_.Progress("Logging in as " + smtpLogin_ + "...");
      const std::string password = passwords_.ReadSmtp();
      if (SMTP_LOGIN(session, smtpLogin_.c_str(), password.c_str(), nullptr) != 0) {
        why = SmtpStatus();
        QuitSmtpSession(session);
        session = -1;
      }
    }
  }
  if (session > 0) ui_.SessionChanged(session, false);
  if (failure != nullptr) *failure = why;
  return session;
}

// Sends the form as a standard message and returns 0 when it went to all, a positive value when
// some recipients were refused, and a negative one when it failed. On 0 failure is not written, so
// callers pass in an empty string. The library composes an ordinary message from the fields; a
// reply is composed here because it also carries the message it answers and the references.
int32_t MailCommands::SendStandardMessage(int32_t session, const std::string& cc, const std::string& bcc,
                                          std::string* failure) {
  const std::string from = IdentityFrom(yourName_, yourAddress_);
  int32_t result = 0;
  if (fields_.m_strInReplyTo.empty()) {
    result = SMTP_SENDMAILEX(session, from.c_str(), fields_.m_strTo.c_str(), cc.c_str(), bcc.c_str(),
                             fields_.m_strSubject.c_str(), fields_.m_strMailText.c_str());
  } else {
    MimeDraft draft;
    draft.from = {yourName_, yourAddress_};
    if (draft.from.address.empty()) draft.from.address = fields_.m_strSmtpId + "@" + fields_.m_strDomain;
    draft.to = fields_.m_strTo;
    draft.cc = cc;
    draft.bcc = bcc;  // on the envelope only
    draft.subject = fields_.m_strSubject;
    draft.text = fields_.m_strMailText;
    draft.inReplyTo = fields_.m_strInReplyTo;
    draft.references = fields_.m_references;
    draft.date = clock_();
    const std::string message = ComposeMessage(draft);
    std::string recipients;
    // The comma goes before each address but the first, so the list has none at its end.
    for (const std::string& address : EnvelopeRecipients(draft)) recipients += (recipients.empty() ? "" : ",") + address;
    result = SMTP_SENDMESSAGE(session, draft.from.address.c_str(), recipients.c_str(), message.c_str());
  }
  // Read before LogReply, whose call on the session would empty it.
  if (result < 0) *failure = SmtpStatus();
  LogReply(session, false);
  // One line per recipient: "address code text"; the refused ones to the Log.
  // Without a buffer the copy-out gives the whole length.
  std::vector<char> lines(static_cast<std::size_t>(std::max(SMTP_RECIPIENTS(session, nullptr, 0), 0)) + 1, '\0');
  // The buffer is one byte longer than the length asked for, to hold the closing zero. A negative
  // length counts as 0 and leaves a single zero byte.
  SMTP_RECIPIENTS(session, lines.data(), static_cast<int32_t>(lines.size()));
  std::string_view rest(lines.data());
  int refused = 0;
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const std::size_t space = line.find(' ');
    // A code that begins with 2 means accepted: "a 250 OK" is skipped, while "a 550 No such user"
    // is logged and counted. A line without a blank has no code and is passed over.
    if (space == std::string_view::npos || line.substr(space + 1, 1) == "2") continue;
    AppendToLog("Refused: " + std::string(line));
    ++refused;
  }
  if (result > 0) {
    *failure = std::to_string(refused) + (refused == 1 ? " recipient" : " recipients") + " refused";
  }
  return result;
}

void MailCommands::QuitSmtpSession(int32_t session) {
  SMTP_QUIT(session);
  // Session 0 tells the UI that the handle is no longer valid.
  ui_.SessionChanged(0, false);
}

// Sends to the addresses of the To field alone; Cc and Bcc play no part here. Without security,
// login or reply it goes through the SMTP steps one by one, otherwise through SendStandardMessage.
// Each branch with an open session quits it, and all of them meet at the write-back that shows the
// Log.
void MailCommands::OnMailSend() {
  int32_t session = 0;
  ui_.BeginWaitCursor();
  ui_.UpdateData(true);
  const std::vector<std::string> to = SplitAddresses(fields_.m_strTo);
  if (to.empty()) {
    ui_.MessageBox(kNoRecipientText, kSendCaption);
    ui_.Failed(kNoRecipientText);
  } else if (std::string why; (session = OpenSmtpSession(&why)) <= 0) {
    ReportOpenFailure(why, kSendCaption);
  } else if (ui_.Cancelled()) {
    QuitSmtpSession(session);
  } else if (SendsStandardMessage()) {
    // The standard message from the identity, to the recipients of TO.
    LogReply(session, false);
    ui_.Progress("Sending...");
    std::string failure;
    SendStandardMessage(session, std::string(), std::string(), &failure);
    QuitSmtpSession(session);
    // After a cancel the error is most likely a result of the cancel itself, so it is not
    // reported.
    if (!failure.empty() && !ui_.Cancelled()) ui_.Failed(failure);
  } else {
    ui_.Progress("Sending...");
    std::string failure;
    // Each step's status is read before its reply goes to the Log.
    auto step = [&](int32_t result) {
      if (result != 0) failure = SmtpStatus();
      const std::string reply = LogReply(session, false);
      // When the library has no status text, the server's reply stands in for it.
      if (result != 0 && failure.empty()) failure = reply;
      return result == 0 && !ui_.Cancelled();
    };
    bool going = step(SMTP_FROM(session));
    // The first refused recipient ends the loop, and the message is then sent to nobody: the data
    // step needs every address accepted.
    for (std::size_t i = 0; going && i < to.size(); ++i) going = step(SMTP_TO(session, to[i].c_str()));
    if (going) {
      const std::string message = ComposeSendMessage(fields_, clock_());
      step(SMTP_MAILDATA(session, message.c_str()));
    }
    QuitSmtpSession(session);
    if (!failure.empty() && !ui_.Cancelled()) ui_.Failed(failure);
  }
  ui_.UpdateData(false);
  ui_.EndWaitCursor();
}

// Sends to To, Cc and Bcc in a single library call and, unlike OnMailSend, tells the user the
// outcome in a message box, success included.
void MailCommands::OnMailSendMail() {
  int32_t session = 0;
  ui_.BeginWaitCursor();
  ui_.UpdateData(true);
  // Only To is examined, so a form filled in with just Cc or Bcc is turned away before any
  // connection.
  if (SplitAddresses(fields_.m_strTo).empty()) {
    ui_.MessageBox(kNoRecipientText, kSendMailCaption);
    ui_.Failed(kNoRecipientText);
  } else if (std::string why; (session = OpenSmtpSession(&why)) <= 0) {
    ReportOpenFailure(why, kSendMailCaption);
  } else if (ui_.Cancelled()) {
    QuitSmtpSession(session);
  } else {
    LogReply(session, false);
    ui_.Progress("Sending...");
    int32_t result = 0;
    std::string status;
    if (SendsStandardMessage()) {
      result = SendStandardMessage(session, fields_.m_strCc, fields_.m_strBcc, &status);
    } else {
      result = SMTP_SENDMAIL(session, fields_.m_strTo.c_str(), fields_.m_strCc.c_str(),
                             fields_.m_strBcc.c_str(), fields_.m_strSubject.c_str(),
                             fields_.m_strMailText.c_str());
      if (result != 0) status = SmtpStatus();
      LogReply(session, false);
    }
    // Quit before the message boxes below, so that the server does not wait while one is open.
    QuitSmtpSession(session);
    if (!ui_.Cancelled()) {
      if (result == 0) {
        ui_.MessageBox(kSentText, kSendMailCaption);
      } else if (result > 0) {
        // Taken for the others: the Log lists the refused ones.
        ui_.MessageBox("Mail sent, but " + status + " (see the Log).", kSendMailCaption);
        ui_.Failed(status);
      } else {
        ui_.MessageBox(std::string(kNotSentText) + (status.empty() ? "" : "\n\n" + status), kSendMailCaption);
        ui_.Failed(status.empty() ? kNotSentText : status);
      }
    }
  }
  ui_.UpdateData(false);
  ui_.EndWaitCursor();
}

// Returns a positive session, or 0 or less with the reason in failure, which may be null. There is
// no separate login step: the id and password go into the opening call. An unknown security value
// returns -1 without contacting the server.
int32_t MailCommands::OpenPop3Session(std::string* failure) {
  ReadSmtpSettings();  // the same three first, as the SMTP side reads them
  fields_.m_strPop3Host = profile_.GetString(kMailSection, kPop3HostKey);
  fields_.m_strPop3Id = profile_.GetString(kMailSection, kPop3IdKey);
  // Read anew for each session, so a password changed in Setup is used at once.
  fields_.m_strPop3Passwd = passwords_.Read();
  const std::optional<Security> security = ParseSecurity(pop3Security_);
  if (!security) {
    if (failure != nullptr) *failure = UnknownSecurity("POP3", pop3Security_);
    return -1;
  }
  ui_.Progress("Connecting to " + fields_.m_strPop3Host + "...");
  int32_t session = -1;
  if (*security == Security::kNone) {
    session = POP3_OPENMAIL(fields_.m_strPop3Host.c_str(), fields_.m_strPop3Id.c_str(),
                            fields_.m_strPop3Passwd.c_str());
  } else {
    // The false is fixed: the agreement to send a password in clear is applied to SMTP only.
    const std::string options = SecureOptions(SecurityOption(*security), false);
    session = POP3_OPENSECURE(fields_.m_strPop3Host.c_str(), fields_.m_strPop3Id.c_str(),
                              fields_.m_strPop3Passwd.c_str(), options.c_str());
  }
  if (session > 0) {
    ui_.SessionChanged(session, true);
  } else if (failure != nullptr) {
    *failure = Pop3Status();
  }
  return session;
}

void MailCommands::QuitPop3Session(int32_t session) {
  POP3_QUIT(session);
  // The second argument tells the sides apart: true for POP3, false for SMTP.
  ui_.SessionChanged(0, true);
}

// The mailbox commands first take the form's controls into the fields, so
// that text typed since the last send survives the write-back at their end.
// Each quits its session before it shows what it read, so that no server
// waits on a dialog the user is reading.

void MailCommands::OnMailStatus() {
  ui_.BeginWaitCursor();
  ui_.UpdateData(true);
  std::string why;
  if (const int32_t session = OpenPop3Session(&why); session <= 0) {
    ReportOpenFailure(why, kStatusCaption);
  } else if (ui_.Cancelled()) {
    QuitPop3Session(session);
  } else {
    ui_.Progress("Reading the mailbox status...");
    std::string result;
    if (POP3_MAILSTATUS(session) < 0) {
      const std::string status = Pop3Status();
      AppendToLog(status);
      if (!ui_.Cancelled()) ui_.Failed(status);
    } else {
      char reply[kReplyBufferSize];
      // The reply is copied out before the quit, since the session cannot be asked afterwards.
      POP3_GETREPLY(session, reply, kReplyBufferSize);
      result = reply;
    }
    QuitPop3Session(session);
    if (!result.empty() && !ui_.Cancelled()) ui_.ShowResult(result);
  }
  ui_.UpdateData(false);
  ui_.EndWaitCursor();
}

void MailCommands::OnMailList() {
  ui_.BeginWaitCursor();
  ui_.UpdateData(true);
  std::string why;
  if (const int32_t session = OpenPop3Session(&why); session <= 0) {
    ReportOpenFailure(why, kListCaption);
  } else if (ui_.Cancelled()) {
    QuitPop3Session(session);
  } else {
    ui_.Progress("Listing the mailbox...");
    std::string listing;
    // Negative is a failure and 0 an empty mailbox. Both put the reply in the Log, but only the
    // failure is reported to the UI.
    const int32_t count = POP3_LISTMAILS(session);
    if (count <= 0) {
      const std::string status = count < 0 ? Pop3Status() : std::string();
      LogReply(session, true);
      if (count < 0 && !ui_.Cancelled()) ui_.Failed(status);
    } else {
      // The whole listing, however long.
      std::vector<char> text(static_cast<std::size_t>(std::max(POP3_RESULTSSIZE(session), 0)) + 1);
      POP3_GETRESULTS(session, text.data(), static_cast<int32_t>(text.size()));
      listing = text.data();
    }
    QuitPop3Session(session);
    if (!listing.empty() && !ui_.Cancelled()) ui_.ShowResult(listing);
  }
  ui_.UpdateData(false);
  ui_.EndWaitCursor();
}

// Asks for the number before anything else, so that a dismissed dialog costs no connection and
// leaves the form untouched.
void MailCommands::OnMailRetrieve() {
  const std::optional<int16_t> number = ui_.AskMailNumber();
  if (!number) return;
  ui_.BeginWaitCursor();
  if (*number > 0) {
    ui_.UpdateData(true);
    std::string why;
    if (const int32_t session = OpenPop3Session(&why); session <= 0) {
      ReportOpenFailure(why, kRetrieveCaption);
    } else if (ui_.Cancelled()) {
      QuitPop3Session(session);
    } else {
      ui_.Progress("Reading message " + std::to_string(*number) + "...");
      if (POP3_RETRIEVEMAIL(session, *number) < 0) {
        // A number the server has no message for: its refusal, no empty viewer.
        const std::string status = Pop3Status();
        const std::string refusal = LastLine(LogReply(session, true));
        QuitPop3Session(session);
        if (!ui_.Cancelled()) {
          // The server's own words are preferred; the library's status fills in when the reply is
          // empty.
          ui_.MessageBox(refusal.empty() ? status : refusal, kRetrieveCaption);
          ui_.Failed(refusal.empty() ? status : refusal);
        }
      } else {
        MailMessageFields message;
        char field[kFieldBufferSize];
        // One buffer serves all four header fields, so each is copied into the message before the
        // next call overwrites it.
        POP3_GETMAILFROM(session, field, kFieldBufferSize);
        message.m_strFrom = field;
        POP3_GETMAILTO(session, field, kFieldBufferSize);
        message.m_strTo = field;
        POP3_GETMAILSUBJECT(session, field, kFieldBufferSize);
        message.m_strSubject = field;
        POP3_GETMAILDATE(session, field, kFieldBufferSize);
        message.m_strDate = field;
        // The text is part of the message, so the message's size holds it whole.
        std::vector<char> text(static_cast<std::size_t>(std::max(POP3_RESULTSSIZE(session), 0)) + 1, '\0');
        POP3_GETMAILTEXT(session, text.data(), static_cast<int32_t>(text.size()));
        message.m_strText = text.data();
        LogReply(session, true);
        QuitPop3Session(session);
        if (!ui_.Cancelled()) ui_.ShowMessage(message);
      }
    }
    ui_.UpdateData(false);
  }
  ui_.EndWaitCursor();
}

namespace {

// The session's results (a listing or a message), whole.
std::string Results(int32_t session) {
  // A failed size query counts as 0 and leads to an empty string. The text returned ends at its
  // first zero byte.
  std::vector<char> text(static_cast<std::size_t>(std::max(POP3_RESULTSSIZE(session), 0)) + 1, '\0');
  POP3_GETRESULTS(session, text.data(), static_cast<int32_t>(text.size()));
  return text.data();
}

// Why the session's last command was refused: the last line of its reply
// history (the server's own words), else the library's status.
std::string Pop3Refusal(int32_t session) {
  // The first call, without a buffer, gives the length of the whole history; the extra byte holds
  // the closing zero.
  std::vector<char> history(static_cast<std::size_t>(std::max(POP3_GETREPLY(session, nullptr, 0), 0)) + 1, '\0');
  POP3_GETREPLY(session, history.data(), static_cast<int32_t>(history.size()));
  const std::string refusal = LastLine(history.data());
  return refusal.empty() ? Pop3Status() : refusal;
}

// "n value" lines of a listing into value by number.
std::vector<std::pair<int32_t, std::string>> NumberedLines(std::string_view listing) {
  // Lines that do not start with a positive number and a blank, such as a heading, are skipped. "1
  // 120" and "2 3400" give the pairs 1 with "120" and 2 with "3400".
  std::vector<std::pair<int32_t, std::string>> lines;
  while (!listing.empty()) {
    const std::size_t end = listing.find("\r\n");
    const std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 2);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0) continue;
    int32_t number = 0;
    bool digits = true;
    for (const char c : line.substr(0, space)) {
      // The limit is tested before the multiplication: from 100000000 one more digit gives at most
      // 1000000009, which fits in 32 bits, and the digit after that is refused.
      if (c < '0' || c > '9' || number > 100000000) {
        digits = false;
        break;
      }
      number = number * 10 + (c - '0');
    }
    if (digits && number > 0) lines.emplace_back(number, std::string(line.substr(space + 1)));
  }
  return lines;
}

}  // namespace

// Reads the list, the unique ids and each header within one session. The result is all or nothing:
// entries is empty after a failure or a cancel, and a cancel returns false without a reason of its
// own.
bool MailCommands::ReadMailbox(std::vector<MailboxEntry>* entries, std::string* failure) {
  entries->clear();
  const int32_t session = OpenPop3Session(failure);
  if (session <= 0) return false;
  bool ok = false;
  ui_.Progress("Listing the mailbox...");
  if (POP3_LISTMAILS(session) < 0) {
    *failure = Pop3Refusal(session);
  } else {
    // The pairs hold copies of the values, so the temporary text from Results may be gone by the
    // time the loop runs.
    for (const auto& [number, size] : NumberedLines(Results(session))) {
      MailboxEntry entry;
      entry.number = number;
      entry.size = std::atoll(size.c_str());
      entries->push_back(std::move(entry));
    }
    // Unique ids where the server has them; without, the header finds a
    // message again.
    if (POP3_UIDL(session, 0, nullptr, 0) >= 0) {
      // Ids are matched by message number and not by position, so a line missing from the answer
      // cannot shift the others.
      for (const auto& [number, uid] : NumberedLines(Results(session))) {
        for (MailboxEntry& entry : *entries) {
          if (entry.number == number) entry.uid = uid;
        }
      }
    }
    ok = true;
    const int total = static_cast<int>(entries->size());
    // Cancel is tested before each message, since a large mailbox means one request per message.
    for (int i = 0; ok && i < total && !ui_.Cancelled(); ++i) {
      MailboxEntry& entry = (*entries)[static_cast<std::size_t>(i)];
      ui_.Progress("Reading the headers of message " + std::to_string(i + 1) + " of " + std::to_string(total) +
                   "...");
      // Zero lines of the body: only the header is fetched.
      if (POP3_TOP(session, entry.number, 0) < 0) {
        *failure = Pop3Refusal(session);
        ok = false;
        break;
      }
      std::vector<char> header(static_cast<std::size_t>(std::max(POP3_RESULTSSIZE(session), 0)) + 1, '\0');
      POP3_GETMAILHEADER(session, header.data(), static_cast<int32_t>(header.size()));
      entry.header = header.data();
      if (entry.header.empty()) entry.header = Results(session);  // a message that is all header
      ui_.Advanced(i + 1, total);
    }
  }
  QuitPop3Session(session);
  if (!ok || ui_.Cancelled()) entries->clear();
  return ok && !ui_.Cancelled();
}

// Message numbers hold only within one session, so the number from an earlier listing may now mean
// another message. The entry's unique id is compared with the server's, or its header where there
// is no id, before ReadMailboxMessage or DeleteMailboxMessage goes on.
bool MailCommands::IsStillTheMessage(int32_t session, const MailboxEntry& entry, std::string* failure) {
  const char* changed = "The mailbox has changed since it was listed: refresh it and try again.";
  if (!entry.uid.empty()) {
    char uid[kFieldBufferSize];
    // An id that cannot be read counts as changed, just like a different one.
    if (POP3_UIDL(session, entry.number, uid, kFieldBufferSize) < 0 || entry.uid != uid) {
      *failure = changed;
      return false;
    }
    return true;
  }
  std::vector<char> header;
  if (POP3_TOP(session, entry.number, 0) >= 0) {
    header.assign(static_cast<std::size_t>(std::max(POP3_RESULTSSIZE(session), 0)) + 1, '\0');
    POP3_GETMAILHEADER(session, header.data(), static_cast<int32_t>(header.size()));
  }
  // The buffer stays empty only when the request failed; a header that was read has at least its
  // closing zero.
  if (header.empty() || entry.header != header.data()) {
    *failure = changed;
    return false;
  }
  return true;
}

// The content of message counts only when true is returned. A false without a reason in failure
// means that the user cancelled.
bool MailCommands::ReadMailboxMessage(const MailboxEntry& entry, std::string* message, std::string* failure) {
  message->clear();
  const int32_t session = OpenPop3Session(failure);
  if (session <= 0) return false;
  bool ok = IsStillTheMessage(session, entry, failure);
  if (ok && !ui_.Cancelled()) {
    ui_.Progress("Reading message " + std::to_string(entry.number) + "...");
    if (POP3_RETRIEVEMAIL(session, entry.number) < 0) {
      *failure = Pop3Refusal(session);
      ok = false;
    } else {
      *message = Results(session);
    }
  }
  QuitPop3Session(session);
  return ok && !ui_.Cancelled();
}

// Deletes in two stages: the command marks the message, and QUIT makes it final. Until then a
// cancel can be undone by a reset, which is why Cancelled is tested once more after the delete
// command and the reset comes before QUIT.
bool MailCommands::DeleteMailboxMessage(const MailboxEntry& entry, std::string* failure) {
  const int32_t session = OpenPop3Session(failure);
  if (session <= 0) return false;
  bool ok = IsStillTheMessage(session, entry, failure);
  if (ok && !ui_.Cancelled()) {
    ui_.Progress("Deleting message " + std::to_string(entry.number) + "...");
    if (POP3_DELETEMAIL(session, entry.number) != 0) {
      *failure = Pop3Refusal(session);
      ok = false;
    }
  }
  if (ui_.Cancelled()) {
    // Given up before the end: nothing is deleted.
    POP3_RESETMAIL(session);
    ok = false;
  }
  // The server removes the message at QUIT. The library does not wait for
  // the answer to QUIT, so a refusal shows only when it came at once; the
  // Mailbox window reads the list again after a delete, which shows the truth.
  if (POP3_QUIT(session) != 0 && ok) {
    *failure = Pop3Refusal(session);
    ok = false;
  }
  // Reported directly because QuitPop3Session would drop the result of QUIT, which is needed
  // above.
  ui_.SessionChanged(0, true);
  return ok;
}

// Accepts blanks around an optional sign and digits, and a value from 1 to 32767: " +12 " gives
// 12, while an empty text, "12a", "-3" and "40000" give nothing.
std::optional<int16_t> ParseMailNumber(std::string_view text) {
  std::size_t i = 0;
  auto blank = [&](std::size_t at) { return text[at] == ' ' || text[at] == '\t'; };
  while (i < text.size() && blank(i)) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t digitsStart = i;
  long value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i++] - '0');
    // Stops as soon as the value is out of range, so a long row of digits cannot overflow it.
    // 32768 itself passes and is refused by the range test at the end.
    if (value > 32768) return std::nullopt;
  }
  if (i == digitsStart) return std::nullopt;
  while (i < text.size() && blank(i)) ++i;
  if (i != text.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < 1 || value > 32767) return std::nullopt;
  return static_cast<int16_t>(value);
}

}  // namespace relaydesk
