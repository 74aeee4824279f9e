#include "mail_commands.h"

#include <postwire.h>

#include <climits>
#include <cstdlib>

#include "password_store.h"
#include "profile.h"
#include "settings.h"

namespace relaydesk {

MailCommands::MailCommands(ViewFields& fields, MailUi& ui, const Profile& profile,
                           const PasswordStore& passwords, Clock clock)
    : fields_(fields),
      ui_(ui),
      profile_(profile),
      passwords_(passwords),
      clock_(clock ? std::move(clock) : Clock([] { return std::time(nullptr); })) {}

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

void MailCommands::ReadSmtpSettings() {
  fields_.m_strDomain = profile_.GetString(kMailSection, kDomainKey);
  fields_.m_strSmtpHost = profile_.GetString(kMailSection, kSmtpHostKey);
  fields_.m_strSmtpId = profile_.GetString(kMailSection, kSmtpIdKey);
}

int32_t MailCommands::OpenSmtpSession() {
  ReadSmtpSettings();
  return SMTP_OPENMAIL(fields_.m_strSmtpHost.c_str(), fields_.m_strSmtpId.c_str(),
                       fields_.m_strDomain.c_str());
}

void MailCommands::OnMailSend() {
  char reply[kReplyBufferSize];
  ui_.BeginWaitCursor();
  ui_.UpdateData(true);
  const int32_t session = OpenSmtpSession();
  if (session <= 0) {
    SMTP_LASTMSG(reply, kReplyBufferSize);
    AppendToLog(reply);
  } else {
    int32_t result = SMTP_FROM(session);
    SMTP_GETREPLY(session, reply, kReplyBufferSize);
    AppendToLog(reply);
    if (result == 0) {
      result = SMTP_TO(session, fields_.m_strTo.c_str());
      SMTP_GETREPLY(session, reply, kReplyBufferSize);
      AppendToLog(reply);
    }
    if (result == 0) {
      const std::string message = ComposeSendMessage(fields_, clock_());
      SMTP_MAILDATA(session, message.c_str());
      SMTP_GETREPLY(session, reply, kReplyBufferSize);
      AppendToLog(reply);
    }
    SMTP_QUIT(session);
  }
  ui_.UpdateData(false);
  ui_.EndWaitCursor();
}

void MailCommands::OnMailSendMail() {
  char reply[kReplyBufferSize];
  ui_.BeginWaitCursor();
  ui_.UpdateData(true);
  const int32_t session = OpenSmtpSession();
  if (session <= 0) {
    ui_.MessageBox(kSessionFailedText, kSendMailCaption);
    SMTP_LASTMSG(reply, kReplyBufferSize);
    AppendToLog(reply);
  } else {
    SMTP_GETREPLY(session, reply, kReplyBufferSize);
    AppendToLog(reply);
    const int32_t result =
        SMTP_SENDMAIL(session, fields_.m_strTo.c_str(), fields_.m_strCc.c_str(),
                      fields_.m_strBcc.c_str(), fields_.m_strSubject.c_str(),
                      fields_.m_strMailText.c_str());
    SMTP_GETREPLY(session, reply, kReplyBufferSize);
    AppendToLog(reply);
    SMTP_QUIT(session);
    ui_.MessageBox(result == 0 ? kSentText : kNotSentText, kSendMailCaption);
  }
  ui_.UpdateData(false);
  ui_.EndWaitCursor();
}

int32_t MailCommands::OpenPop3Session() {
  ReadSmtpSettings();  // the same three first, as the SMTP side reads them
  fields_.m_strPop3Host = profile_.GetString(kMailSection, kPop3HostKey);
  fields_.m_strPop3Id = profile_.GetString(kMailSection, kPop3IdKey);
  fields_.m_strPop3Passwd = passwords_.Read();
  return POP3_OPENMAIL(fields_.m_strPop3Host.c_str(), fields_.m_strPop3Id.c_str(),
                       fields_.m_strPop3Passwd.c_str());
}

// The mailbox commands first take the form's controls into the fields, so
// that text typed since the last send survives the write-back at their end.

void MailCommands::OnMailStatus() {
  char reply[kReplyBufferSize];
  ui_.BeginWaitCursor();
  ui_.UpdateData(true);
  const int32_t session = OpenPop3Session();
  if (session <= 0) {
    POP3_LASTMSG(reply, kReplyBufferSize);
    AppendToLog(reply);
  } else {
    if (POP3_MAILSTATUS(session) < 0) {
      POP3_LASTMSG(reply, kReplyBufferSize);
      AppendToLog(reply);
    } else {
      POP3_GETREPLY(session, reply, kReplyBufferSize);
      ui_.ShowResult(reply);
    }
    POP3_QUIT(session);
  }
  ui_.UpdateData(false);
  ui_.EndWaitCursor();
}

void MailCommands::OnMailList() {
  char reply[kReplyBufferSize];
  ui_.BeginWaitCursor();
  ui_.UpdateData(true);
  const int32_t session = OpenPop3Session();
  if (session <= 0) {
    POP3_LASTMSG(reply, kReplyBufferSize);
    AppendToLog(reply);
  } else {
    if (POP3_LISTMAILS(session) <= 0) {
      POP3_GETREPLY(session, reply, kReplyBufferSize);
      AppendToLog(reply);
    } else {
      POP3_GETRESULTS(session, reply, kReplyBufferSize);
      ui_.ShowResult(reply);
    }
    POP3_QUIT(session);
  }
  ui_.UpdateData(false);
  ui_.EndWaitCursor();
}

void MailCommands::OnMailRetrieve() {
  const std::optional<int16_t> number = ui_.AskMailNumber();
  if (!number) return;
  ui_.BeginWaitCursor();
  if (*number > 0) {
    ui_.UpdateData(true);
    char buffer[kTextBufferSize];
    const int32_t session = OpenPop3Session();
    if (session <= 0) {
      // Reported like the other two mailbox commands, so a failed retrieval
      // is never silent.
      POP3_LASTMSG(buffer, kReplyBufferSize);
      AppendToLog(buffer);
    } else {
      MailMessageFields message;
      POP3_RETRIEVEMAIL(session, *number);
      POP3_GETMAILFROM(session, buffer, kFieldBufferSize);
      message.m_strFrom = buffer;
      POP3_GETMAILTO(session, buffer, kFieldBufferSize);
      message.m_strTo = buffer;
      POP3_GETMAILSUBJECT(session, buffer, kFieldBufferSize);
      message.m_strSubject = buffer;
      POP3_GETMAILDATE(session, buffer, kFieldBufferSize);
      message.m_strDate = buffer;
      buffer[0] = '\0';  // a text the library finds no message for leaves the buffer as it was
      POP3_GETMAILTEXT(session, buffer, kTextBufferSize);
      message.m_strText = buffer;
      ui_.ShowMessage(message);
      POP3_GETREPLY(session, buffer, kReplyBufferSize);
      AppendToLog(buffer);
      POP3_QUIT(session);
    }
    ui_.UpdateData(false);
  }
  ui_.EndWaitCursor();
}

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
