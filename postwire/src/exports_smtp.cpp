// The SMTP exports and the exit routine: thin C
// functions over the export frame and the session operations.
#include <ctime>
#include <memory>
#include <string_view>

#include "postwire.h"
#include "registry.h"
#include "status.h"

using namespace postwire;

namespace {

// Turns flat C calls into operations on an SmtpSession that the caller knows by an integer handle.
// The two open calls build a session, connect it and only then register it; the number Register
// returns is what later calls pass in. Commands run through Smtp, which clears the stored reply
// and brackets the operation with BeginCall and EndCall, while calls that read stored results run
// through SmtpReading and leave the reply alone. SMTP_CANCEL and SMTP_PROGRESS ask the registry
// for the session's control object instead, and SMTP_QUIT handles its SessionCall itself so that
// it can end it.
constexpr int32_t kVersion = 100;

// A string_view must not be built from a null pointer, so null becomes the empty view, and the
// session cannot tell null from "". The view borrows the caller's memory and copies nothing.
std::string_view Text(const char* s) { return s != nullptr ? std::string_view(s) : std::string_view(); }
const char* CText(const char* s) { return s != nullptr ? s : ""; }

// Every SMTP export with a handle empties LastMessage, and all but the two
// that read the last reply clear the session's reply before the operation.
template <class Op>
int32_t Smtp(int32_t handle, Op&& op) {
  return WithSession<SmtpSession>(SmtpSessions(), handle, SessionCall::LastMessagePolicy::kEmpty,
                                  [&](SmtpSession& s) {
                                    // Cleared before the operation, so that a command which fails
                                    // before any answer arrives does not leave the previous
                                    // command's reply for SMTP_GETREPLY.
                                    s.ClearReply();
                                    s.BeginCall();
                                    const int32_t result = op(s);
                                    s.EndCall(result);
                                    return result;
                                  });
}

// Neither clears the reply nor calls BeginCall and EndCall; an operation that needs those, as in
// SMTP_SENDMAIL, makes the calls itself.
template <class Op>
int32_t SmtpReading(int32_t handle, Op&& op) {
  return WithSession<SmtpSession>(SmtpSessions(), handle, SessionCall::LastMessagePolicy::kEmpty,
                                  std::forward<Op>(op));
}

}  // namespace

extern "C" {

POSTWIRE_API int32_t WEP(int32_t exitCode) {
  // Exit code 0 gives the registrations back, 1 does nothing, and any other value, such as 2, only
  // beeps. The result is 1 in every case.
  if (exitCode == 0) {
    ReleaseAllRegistrations();
  } else if (exitCode != 1) {
    MessageBeep();
  }
  return 1;
}

POSTWIRE_API int32_t SMTP_OPENMAIL(const char* host, const char* user, const char* domain) {
  ClearLastMessage();
  // SMTP commands are single lines, so a line break in either name would end one early and start
  // another. The domain is checked first, and a refusal returns before a session exists.
  if (!RefuseLineBreak(Text(domain), "domain") || !RefuseLineBreak(Text(user), "user name")) {
    return -1;
  }
  return Guarded([&] {
    auto session = std::make_unique<SmtpSession>(Text(user), Text(domain));
    if (session->Open(CText(host)) != 0) return -1;
    // Until here the unique_ptr owns the session, so a failed Open destroys it on return. Register
    // takes it over; a negative result means no handle was given, and that same negative value
    // goes back to the caller.
    int32_t handle = SmtpSessions().Register(std::move(session));
    if (handle < 0) FormatStatus<kOutOfMemory>();
    return handle;
  });
}

POSTWIRE_API int32_t SMTP_OPENSECURE(const char* host, const char* user, const char* domain,
                                     const char* options) {
  ClearLastMessage();
  if (!RefuseLineBreak(Text(domain), "domain") || !RefuseLineBreak(Text(user), "user name")) {
    return -1;
  }
  // Options are parsed before the session is built, so text that ParseOptions rejects costs no
  // connection.
  Options parsed;
  if (!ParseOptions(Protocol::kSmtp, options, &parsed)) return -1;
  return Guarded([&] {
    auto session = std::make_unique<SmtpSession>(Text(user), Text(domain));
    if (session->OpenSecure(CText(host), parsed) != 0) {
      // Has to run before the return, which destroys the session it reports on.
      session->ReportTimeout();
      return -1;
    }
    int32_t handle = SmtpSessions().Register(std::move(session));
    if (handle < 0) FormatStatus<kOutOfMemory>();
    return handle;
  });
}

POSTWIRE_API int32_t SMTP_LOGIN(int32_t handle, const char* login, const char* secret,
                                const char* mechanism) {
  // The mechanism is passed on as the raw pointer, so Login, unlike with the other two strings,
  // can tell null from "".
  return Smtp(handle, [&](SmtpSession& s) { return s.Login(Text(login), Text(secret), mechanism); });
}

POSTWIRE_API int32_t SMTP_SENDMESSAGE(int32_t handle, const char* from, const char* recipients,
                                      const char* message) {
  return Smtp(handle, [&](SmtpSession& s) { return s.SendMessage(Text(from), Text(recipients), MeasureText(message)); });
}

POSTWIRE_API int32_t SMTP_SENDMAILEX(int32_t handle, const char* from, const char* to, const char* cc,
                                     const char* bcc, const char* subject, const char* body) {
  // The clock is read before anything is sent: the Date field gives the time
  // at which the call began.
  const std::time_t now = std::time(nullptr);
  return Smtp(handle, [&](SmtpSession& s) {
    return s.SendMailEx(Text(from), Text(to), Text(cc), Text(bcc), Text(subject), Text(body), now);
  });
}

POSTWIRE_API int32_t SMTP_RECIPIENTS(int32_t handle, char* buffer, int32_t size) {
  return SmtpReading(handle, [&](SmtpSession& s) { return CopyOut(s.recipientResults(), buffer, size); });
}

POSTWIRE_API int32_t SMTP_CANCEL(int32_t handle) {
  ClearLastMessage();
  // Asks for the control object without opening a SessionCall, so cancelling does not itself start
  // an operation on the session.
  const auto control = SmtpSessions().Control(handle);
  if (!control) return -1;
  control->Cancel();
  return 0;
}

POSTWIRE_API int32_t SMTP_PROGRESS(int32_t handle) {
  // LastMessage is left untouched here, so polling for progress does not wipe a message.
  const auto control = SmtpSessions().Control(handle);
  if (!control) return -1;
  const int64_t sent = control->progress.load();
  // The 64-bit count is capped, not wrapped: 3000000000 bytes are reported as 2147483647, and a
  // large count never turns into a negative number that looks like the -1 for a bad handle.
  return sent > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sent);
}

POSTWIRE_API int32_t SMTP_EXTENSIONS(int32_t handle, char* buffer, int32_t size) {
  return SmtpReading(handle, [&](SmtpSession& s) { return CopyOut(s.extensions(), buffer, size); });
}

POSTWIRE_API int32_t SMTP_SECURITY(int32_t handle, char* buffer, int32_t size) {
  return SmtpReading(handle, [&](SmtpSession& s) { return CopyOut(s.security(), buffer, size); });
}

POSTWIRE_API int32_t POSTWIRE_VERSION(char* buffer, int32_t size) {
  return CopyOut("Postwire " POSTWIRE_VERSION_TEXT "; " + TlsLibraryVersion(), buffer, size);
}

POSTWIRE_API int32_t SMTP_QUIT(int32_t handle) {
  return Guarded([&] {
    SessionCall call(SmtpSessions(), handle, SessionCall::LastMessagePolicy::kEmpty);
    if (!call) return -1;
    auto& session = call.session<SmtpSession>();
    session.ClearReply();
    int32_t result = session.Quit();
    // End follows Quit whether or not Quit succeeded. The result is taken first, while the session
    // reference obtained from the call is still in use.
    call.End();
    return result;
  });
}

POSTWIRE_API int32_t SMTP_FROM(int32_t handle) {
  return Smtp(handle, [](SmtpSession& s) { return s.MailFrom(); });
}

POSTWIRE_API int32_t SMTP_TO(int32_t handle, const char* address) {
  return Smtp(handle, [&](SmtpSession& s) { return s.RcptTo(Text(address)); });
}

POSTWIRE_API int32_t SMTP_OPENDATA(int32_t handle) {
  return Smtp(handle, [](SmtpSession& s) { return s.OpenData(); });
}

POSTWIRE_API int32_t SMTP_WRITEDATA(int32_t handle, const char* piece) {
  return Smtp(handle, [&](SmtpSession& s) { return s.WriteData(Text(piece)); });
}

POSTWIRE_API int32_t SMTP_WRITERAWDATA(int32_t handle, const char* piece) {
  return Smtp(handle, [&](SmtpSession& s) {
    int result = s.WriteData(Text(piece));
    // The line end goes out as a second write, and only if the first returned 0: "Hi" is written
    // as "Hi", then CR LF. A first write that fails has its result returned unchanged.
    return result != 0 ? result : s.WriteData("\r\n");
  });
}

POSTWIRE_API int32_t SMTP_CLOSEDATA(int32_t handle) {
  return Smtp(handle, [](SmtpSession& s) { return s.CloseData(); });
}

POSTWIRE_API int32_t SMTP_MAILDATA(int32_t handle, const char* text) {
  return Smtp(handle, [&](SmtpSession& s) { return s.SendMessageData(Text(text)); });
}

POSTWIRE_API int32_t SMTP_SENDMAIL(int32_t handle, const char* to, const char* cc,
                                   const char* bcc, const char* subject, const char* body) {
  // The clock is read before anything is sent: the Date line gives the time
  // at which the call began. SendMail clears the reply itself.
  const std::time_t now = std::time(nullptr);
  return SmtpReading(handle, [&](SmtpSession& s) {
    s.BeginCall();
    const int32_t result = s.SendMail(Text(to), Text(cc), Text(bcc), Text(subject), Text(body), now);
    s.EndCall(result);
    return result;
  });
}

POSTWIRE_API int32_t SMTP_ABORT(int32_t handle) {
  // Resets the session without ending its handle, unlike SMTP_QUIT.
  return Smtp(handle, [](SmtpSession& s) { return s.Reset(); });
}

POSTWIRE_API int32_t SMTP_NOOP(int32_t handle) {
  return Smtp(handle, [](SmtpSession& s) { return s.Noop(); });
}

POSTWIRE_API int32_t SMTP_VERIFY(int32_t handle, const char* name, char* buffer, int32_t size) {
  return Smtp(handle, [&](SmtpSession& s) { return s.Verify(Text(name), buffer, size); });
}

POSTWIRE_API int32_t SMTP_EXPAND(int32_t handle, const char* name, char* buffer, int32_t size) {
  return Smtp(handle, [&](SmtpSession& s) { return s.Expand(Text(name), buffer, size); });
}

POSTWIRE_API int32_t SMTP_HELP(int32_t handle, const char* topic, char* buffer, int32_t size) {
  return Smtp(handle, [&](SmtpSession& s) { return s.Help(Text(topic), buffer, size); });
}

POSTWIRE_API int32_t SMTP_GETREPLY(int32_t handle, char* buffer, int32_t size) {
  return SmtpReading(handle,
                     [&](SmtpSession& s) { return CopyOut(s.replyText(), buffer, size); });
}

POSTWIRE_API int32_t SMTP_REPLYCODE(int32_t handle) {
  return SmtpReading(handle, [](SmtpSession& s) { return s.replyCode(); });
}

POSTWIRE_API int32_t SMTP_LASTMSG(char* buffer, int32_t size) {
  // Takes no handle, so the message of a failed open can still be read, and it must not clear
  // LastMessage before copying it.
  return CopyOut(LastMessage().text, buffer, size);
}

POSTWIRE_API int32_t SMTP_VERSION(void) { return kVersion; }

}  // extern "C"
