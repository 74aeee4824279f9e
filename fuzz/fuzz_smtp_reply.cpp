// The SMTP reply reader: a whole client dialogue (NOOP, MAIL, RCPT, DATA with
// a message, VRFY, EXPN, HELP, RSET, QUIT) against a server that sends the
// fuzz input, then every reply left in it. Whatever the server sends, each
// operation yields one of its written results, the reply text holds only
// bytes the server sent, and copy-out stays inside its buffer.
#include <cstring>

#include "fuzz_support.h"
#include "session.h"
#include "status.h"

using namespace postwire;

namespace {

void CheckReply(const SmtpSession& s, size_t received) {
  pwfuzz::Check(s.replyText().size() <= received, "reply text longer than what the server sent");
  pwfuzz::Check(s.replyCode() >= -99 && s.replyCode() <= 999, "reply code out of range");
}

void CheckCopy(int32_t result, const SmtpSession& s, const char* buffer, int32_t size) {
  // A session whose connection has gone refuses at once.
  if (result == -1 && !s.connected() && s.replyText().empty()) return;
  const size_t length = s.replyText().size();
  const size_t room = static_cast<size_t>(size) - 1;
  if (length <= room) {
    pwfuzz::Check(result == 0, "copy-out of a fitting reply is not 0");
    pwfuzz::Check(std::memcmp(buffer, s.replyText().data(), length) == 0 && buffer[length] == '\0',
                  "copy-out differs from the reply");
  } else {
    pwfuzz::Check(result == static_cast<int32_t>(length - room), "copy-out result is not the rest");
    pwfuzz::Check(buffer[room] == '\0', "cut copy-out is not terminated");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SmtpSession session("alice", "example.org");
  pwfuzz::ServerStream stream(session, kStateReady, data, size);
  auto result = [](int r) { return r == 0 || r == -1; };

  pwfuzz::Check(result(session.Noop()), "Noop");
  CheckReply(session, size);
  session.ClearReply();
  pwfuzz::Check(result(session.MailFrom()), "MailFrom");
  session.ClearReply();
  pwfuzz::Check(result(session.RcptToList("bob@x.test,carol@x.test")), "RcptToList");
  session.ClearReply();
  pwfuzz::Check(result(session.SendMessageData("Subject: x\n\n.dot\nbody")), "SendMessageData");
  CheckReply(session, size);
  pwfuzz::Check(session.state() == kStateReady || session.state() == kStateSender ||
                    (session.state() == kStateClosed && !session.connected()),
                "state after a transaction");

  char small[8];
  char big[512];
  for (auto query : {&SmtpSession::Verify, &SmtpSession::Expand, &SmtpSession::Help}) {
    session.ClearReply();
    const int32_t r = (session.*query)("bob", small, sizeof small);
    CheckReply(session, size);
    CheckCopy(r, session, small, sizeof small);
    session.ClearReply();
    const int32_t whole = (session.*query)("bob", big, sizeof big);
    CheckReply(session, size);
    CheckCopy(whole, session, big, sizeof big);
  }
  session.ClearReply();
  session.Reset();
  pwfuzz::Check(session.state() == (session.connected() ? kStateReady : kStateClosed),
                "RSET leaves the ready state, or the session closed");
  session.ClearReply();
  pwfuzz::Check(result(session.Quit()), "Quit");
  // Whatever is left, reply by reply.
  for (int i = 0; i < 64; ++i) {
    session.ClearReply();
    const int cls = session.ReadReply();
    CheckReply(session, size);
    pwfuzz::Check(cls >= -1 && cls <= 9, "reply class out of range");
    if (session.replyText().empty()) break;
  }
  return 0;
}
