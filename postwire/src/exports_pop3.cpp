// The POP3 exports: thin C functions over the export frame and the session
// operations.
#include <memory>
#include <string>
#include <string_view>

#include "pop3.h"
#include "postwire.h"
#include "registry.h"
#include "status.h"

using namespace postwire;

namespace {

// Turns each POP3 call from C into one operation on a session looked up by its handle; Text lets a
// null string count as an empty one. The two open calls build a session, log it in and register it
// only after that succeeds, and POP3_QUIT ends it. Command runs an operation between BeginCall and
// EndCall, while Reading leaves that pair out and suits calls that copy what the session already
// holds. So POP3_RETRIEVEMAIL or POP3_LISTMAILS comes first, and POP3_GETRESULTS and its
// neighbours read the outcome afterwards. Cancel and progress go through the session's control
// instead of either wrapper.
std::string_view Text(const char* s) { return s != nullptr ? std::string_view(s) : std::string_view(); }

// The commands, and the results size, leave LastMessage as it was when they
// succeed; the calls that copy text out (and QUIT) empty it first.
template <class Op>
int32_t Command(int32_t handle, Op&& op) {
  return WithSession<Pop3Session>(Pop3Sessions(), handle, SessionCall::LastMessagePolicy::kKeep,
                                  [&](Pop3Session& s) {
                                    // EndCall is given the result, so op reports failure by
                                    // returning a value; an early return inside op still passes
                                    // through here.
                                    s.BeginCall();
                                    const int32_t result = op(s);
                                    s.EndCall(result);
                                    return result;
                                  });
}

// Adds no BeginCall and EndCall pair. POP3_UIDL needs both that pair and an emptied LastMessage,
// so it uses this wrapper and makes the two calls itself.
template <class Op>
int32_t Reading(int32_t handle, Op&& op) {
  return WithSession<Pop3Session>(Pop3Sessions(), handle, SessionCall::LastMessagePolicy::kEmpty,
                                  std::forward<Op>(op));
}

// "RETR 3"; numbers of 0 or less name the first message.
std::string Numbered(const char* verb, int32_t number) {
  return std::string(verb) + " " + std::to_string(number > 0 ? number : 1);
}

}  // namespace

extern "C" {

// A line break in the user name or password would end the POP3 command line early and turn the
// rest into another command, so both are checked before a session exists. Returns the handle, or a
// negative number on failure.
POSTWIRE_API int32_t POP3_OPENMAIL(const char* host, const char* user, const char* password) {
  if (!RefuseLineBreak(Text(user), "user name") || !RefuseLineBreak(Text(password), "password")) {
    return -1;
  }
  return Guarded([&] {
    auto session = std::make_unique<Pop3Session>();
    // Login returns 0 on success. On failure the unique_ptr destroys the session on return, and no
    // handle was ever given out.
    if (session->Login(host != nullptr ? host : "", Text(user), Text(password)) != 0) return -1;
    int32_t handle = Pop3Sessions().Register(std::move(session));
    if (handle < 0) FormatStatus<kOutOfMemory>();
    return handle;
  });
}

POSTWIRE_API int32_t POP3_OPENSECURE(const char* host, const char* user, const char* password,
                                     const char* options) {
  if (!RefuseLineBreak(Text(user), "user name") || !RefuseLineBreak(Text(password), "password")) {
    return -1;
  }
  Options parsed;
  // The options are parsed before the session is built, so a string that does not parse returns -1
  // without a connection being tried. The pointer is passed on as it came, null included.
  if (!ParseOptions(Protocol::kPop3, options, &parsed)) return -1;
  return Guarded([&] {
    auto session = std::make_unique<Pop3Session>();
    if (session->OpenSecure(host != nullptr ? host : "", Text(user), Text(password), parsed) != 0) {
      // This has to run before the return, which destroys the session.
      session->ReportTimeout();
      return -1;
    }
    int32_t handle = Pop3Sessions().Register(std::move(session));
    if (handle < 0) FormatStatus<kOutOfMemory>();
    return handle;
  });
}

POSTWIRE_API int32_t POP3_UIDL(int32_t handle, int32_t number, char* buffer, int32_t size) {
  return Reading(handle, [&](Pop3Session& s) {
    s.BeginCall();
    const auto ids = s.Uidl(number);
    // A failed Uidl yields no value and becomes -1; a list that is present but empty still goes
    // through CopyOut.
    const int32_t result = ids ? CopyOut(*ids, buffer, size) : -1;
    s.EndCall(result);
    return result;
  });
}

POSTWIRE_API int32_t POP3_TOP(int32_t handle, int32_t number, int32_t lines) {
  return Command(handle, [&](Pop3Session& s) { return s.Top(number, lines); });
}

POSTWIRE_API int32_t POP3_GETMAILFIELD(int32_t handle, const char* name, char* buffer, int32_t size) {
  return Reading(handle, [&](Pop3Session& s) {
    const std::string_view field = Text(name);
    if (!RefuseLineBreak(field, "name")) return -1;
    // A header field name holds no colon, so such a name, like an empty or null one, gives the
    // empty text rather than -1.
    if (field.empty() || field.find(':') != std::string_view::npos) return CopyOut("", buffer, size);
    // The caller gives the bare name: "Reply-To" is searched for as "Reply-To:". The fixed calls
    // further down pass the space as well, as in "From: ", and omit the last argument.
    return s.ExtractField(std::string(field) + ":", buffer, size, true);
  });
}

// Reaches the session through its control and opens no SessionCall. LastMessage is therefore
// emptied by hand, even when the handle turns out to be unknown.
POSTWIRE_API int32_t POP3_CANCEL(int32_t handle) {
  ClearLastMessage();
  const auto control = Pop3Sessions().Control(handle);
  if (!control) return -1;
  control->Cancel();
  return 0;
}

POSTWIRE_API int32_t POP3_PROGRESS(int32_t handle) {
  const auto control = Pop3Sessions().Control(handle);
  if (!control) return -1;
  const int64_t received = control->progress.load();
  // The counter has 64 bits and the result 32: a count of 3000000000 is given as 2147483647, where
  // a plain cast would turn negative and look like a failure.
  return received > INT32_MAX ? INT32_MAX : static_cast<int32_t>(received);
}

POSTWIRE_API int32_t POP3_CAPABILITIES(int32_t handle, char* buffer, int32_t size) {
  return Reading(handle, [&](Pop3Session& s) { return CopyOut(s.capabilities(), buffer, size); });
}

POSTWIRE_API int32_t POP3_SECURITY(int32_t handle, char* buffer, int32_t size) {
  return Reading(handle, [&](Pop3Session& s) { return CopyOut(s.security(), buffer, size); });
}

POSTWIRE_API int32_t POP3_QUIT(int32_t handle) {
  return Guarded([&] {
    // The SessionCall is opened here rather than by a wrapper because End must be called on it.
    // The result is taken first, and End runs even when Quit fails; the session reference is not
    // used after it.
    SessionCall call(Pop3Sessions(), handle, SessionCall::LastMessagePolicy::kEmpty);
    if (!call) return -1;
    auto& session = call.session<Pop3Session>();
    session.ClearReply();
    int32_t result = session.Quit();
    call.End();
    return result;
  });
}

POSTWIRE_API int32_t POP3_MAILSTATUS(int32_t handle) {
  return Command(handle, [](Pop3Session& s) { return s.CountCommand("STAT").value_or(-1); });
}

POSTWIRE_API int32_t POP3_LISTMAILS(int32_t handle) {
  return Command(handle, [](Pop3Session& s) {
    auto count = s.CountCommand("LIST");
    if (!count) return -1;
    // LIST without a number is answered by several lines. They must be read to the end, or the
    // next command would take them for its own reply.
    s.Awaiting("the rest of the listing");
    return s.CollectLines() < 0 ? -1 : *count;
  });
}

POSTWIRE_API int32_t POP3_GETMAILSIZE(int32_t handle, int32_t number) {
  return Command(handle, [&](Pop3Session& s) {
    // Unlike POP3_RETRIEVEMAIL and POP3_DELETEMAIL, which take 0 or less as message 1, this call
    // refuses such a number.
    if (number <= 0) {
      FormatStatus<kBadMessageNumber>();
      return -1;
    }
    auto count = s.CountCommand("LIST " + std::to_string(number));
    if (!count || *count <= 0) return -1;
    // LIST with a number is answered in a single line, so there is nothing to collect and the size
    // is parsed from what CountCommand read.
    return s.ParseSize();
  });
}

POSTWIRE_API int32_t POP3_RETRIEVEMAIL(int32_t handle, int32_t number) {
  return Command(handle, [&](Pop3Session& s) {
    auto count = s.CountCommand(Numbered("RETR", number));
    if (!count) return -1;
    s.Awaiting("the rest of message " + std::to_string(number > 0 ? number : 1));
    // Most servers give the size in octets: it sizes the results once.
    if (s.CollectLines(*count > 0 ? static_cast<std::size_t>(*count) : 0) < 0) return -1;
    // The number found in the reply to RETR is returned, not the outcome of CollectLines, which
    // only decides between success and -1.
    return *count;
  });
}

// A number of 0 or less marks message 1 for deletion: Numbered turns "DELE" and 0 into "DELE 1".
POSTWIRE_API int32_t POP3_DELETEMAIL(int32_t handle, int32_t number) {
  return Command(handle, [&](Pop3Session& s) { return s.PlainCommand(Numbered("DELE", number)); });
}

POSTWIRE_API int32_t POP3_LASTMAILREAD(int32_t handle) {
  return Command(handle, [](Pop3Session& s) { return s.CountCommand("LAST").value_or(-1); });
}

POSTWIRE_API int32_t POP3_RESETMAIL(int32_t handle) {
  return Command(handle, [](Pop3Session& s) { return s.PlainCommand("RSET"); });
}

POSTWIRE_API int32_t POP3_NOOP(int32_t handle) {
  return Command(handle, [](Pop3Session& s) { return s.PlainCommand("NOOP"); });
}

POSTWIRE_API int32_t POP3_RESULTSSIZE(int32_t handle) {
  return Command(handle, [](Pop3Session& s) {
    return CopyOut(s.results(), nullptr, 0);  // the length, saturated to 32 bits
  });
}

POSTWIRE_API int32_t POP3_GETRESULTS(int32_t handle, char* buffer, int32_t size) {
  return Reading(handle, [&](Pop3Session& s) { return CopyOut(s.results(), buffer, size); });
}

POSTWIRE_API int32_t POP3_GETREPLY(int32_t handle, char* buffer, int32_t size) {
  return Reading(handle, [&](Pop3Session& s) { return CopyOut(s.replyText(), buffer, size); });
}

POSTWIRE_API int32_t POP3_GETMAILHEADER(int32_t handle, char* buffer, int32_t size) {
  return Reading(handle, [&](Pop3Session& s) { return s.CopyHeaderBlock(buffer, size); });
}

POSTWIRE_API int32_t POP3_GETMAILTEXT(int32_t handle, char* buffer, int32_t size) {
  return Reading(handle, [&](Pop3Session& s) { return s.CopyMessageBody(buffer, size); });
}

POSTWIRE_API int32_t POP3_GETMAILFROM(int32_t handle, char* buffer, int32_t size) {
  return Reading(handle, [&](Pop3Session& s) { return s.ExtractField("From: ", buffer, size); });
}

POSTWIRE_API int32_t POP3_GETMAILTO(int32_t handle, char* buffer, int32_t size) {
  return Reading(handle, [&](Pop3Session& s) { return s.ExtractField("To: ", buffer, size); });
}

POSTWIRE_API int32_t POP3_GETMAILSUBJECT(int32_t handle, char* buffer, int32_t size) {
  return Reading(handle, [&](Pop3Session& s) { return s.ExtractField("Subject: ", buffer, size); });
}

POSTWIRE_API int32_t POP3_GETMAILDATE(int32_t handle, char* buffer, int32_t size) {
  return Reading(handle, [&](Pop3Session& s) { return s.ExtractField("Date: ", buffer, size); });
}

POSTWIRE_API int32_t POP3_GETMAILCC(int32_t handle, char* buffer, int32_t size) {
  return Reading(handle, [&](Pop3Session& s) { return s.ExtractField("CC: ", buffer, size); });
}

// Takes no handle and avoids Reading, which would empty LastMessage before it could be copied.
POSTWIRE_API int32_t POP3_LASTMSG(char* buffer, int32_t size) {
  return CopyOut(LastMessage().text, buffer, size);
}

}  // extern "C"
