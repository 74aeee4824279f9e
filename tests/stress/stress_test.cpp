// Threads (M7): 16 threads, each with its own SMTP and POP3 sessions on its
// own scripted server, round after round; and threads calling on one handle
// while another thread quits it. Meant to run under ThreadSanitizer too
// (scripts/test_sanitizers.sh); PWTEST_STRESS_ROUNDS sets the rounds per
// thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "postwire.h"
#include "scripted_server.h"

using pwtest::AwaitBytes;
using pwtest::Reply;
using pwtest::ScriptedServer;
using pwtest::Send;
using pwtest::Step;

namespace {

std::string LastMsg() {
  char text[1024];
  SMTP_LASTMSG(text, sizeof text);
  return text;
}

int Rounds(int fallback) {
  const char* v = std::getenv("PWTEST_STRESS_ROUNDS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

constexpr int kThreads = 16;

// One round of thread t: an SMTP session that sends a message and has one
// command refused with a text of its own, and a POP3 session that reads a
// message of its own.
std::vector<Step> SmtpRound(int t, int round) {
  const std::string tag = std::to_string(t) + "." + std::to_string(round);
  return {Send("220 ready\r\n"), Reply("250 hello"), Reply("250 sender"), Reply("250 rcpt"),
          Reply("354 go"), AwaitBytes("\r\n.\r\n"), Send("250 queued " + tag + "\r\n"),
          Reply("550 refused " + tag), Reply("221 bye")};
}
std::vector<Step> Pop3Round(int t, int round) {
  const std::string tag = std::to_string(t) + "." + std::to_string(round);
  return {Send("+OK ready\r\n"), Reply("+OK"), Reply("+OK in"), Reply("+OK " + std::to_string(t + 1) + " 99"),
          Reply("+OK 20 octets"), Send("Subject: " + tag + "\r\n\r\n..body\r\n.\r\n"), Reply("-ERR no " + tag),
          Reply("+OK bye")};
}

// Runs round `round` of thread t; a description of the first mismatch, or "".
std::string RunRound(const std::string& smtpHost, const std::string& pop3Host, int t, int round) {
  const std::string tag = std::to_string(t) + "." + std::to_string(round);
  const int32_t s = SMTP_OPENMAIL(smtpHost.c_str(), "alice", "example.org");
  if (s <= 0) return "SMTP_OPENMAIL: " + LastMsg();
  if (SMTP_FROM(s) != 0 || SMTP_TO(s, "bob@x.test") != 0) return "MAIL/RCPT: " + LastMsg();
  if (SMTP_MAILDATA(s, ("Subject: " + tag + "\n\n.body").c_str()) != 0) return "MAILDATA: " + LastMsg();
  char reply[256];
  SMTP_GETREPLY(s, reply, sizeof reply);
  if (std::string(reply) != "354 go\r\n250 queued " + tag + "\r\n") return "reply of another session: " + std::string(reply);
  if (SMTP_NOOP(s) != -1) return "NOOP was not refused";
  const int32_t p = POP3_OPENMAIL(pop3Host.c_str(), "alice", "pw");
  if (p <= 0) return "POP3_OPENMAIL failed";
  // This thread's LastMessage still holds its own refusal: the other
  // threads' calls, and this thread's POP3 login, did not touch it.
  if (LastMsg() != "E2100 550 refused " + tag + "\r\n") return "LastMessage: " + LastMsg();
  if (POP3_MAILSTATUS(p) != t + 1) return "STAT: " + LastMsg();
  if (POP3_RETRIEVEMAIL(p, 1) != 20) return "RETR: " + LastMsg();
  char subject[64];
  POP3_GETMAILSUBJECT(p, subject, sizeof subject);
  if (std::string(subject) != tag) return "subject of another session: " + std::string(subject);
  if (POP3_DELETEMAIL(p, 1) != -1) return "DELE was not refused";
  const std::string history = "+OK ready\r\n+OK\r\n+OK in\r\n+OK " + std::to_string(t + 1) +
                              " 99\r\n+OK 20 octets\r\n-ERR no " + tag + "\r\n";
  if (LastMsg() != "E2100 " + history.substr(0, 80)) return "POP3 LastMessage: " + LastMsg();
  if (SMTP_QUIT(s) != 0) return "SMTP_QUIT: " + LastMsg();
  if (POP3_QUIT(p) != 0) return "POP3_QUIT: " + LastMsg();
  return "";
}

TEST(Stress, SixteenThreadsWithSessionsOfTheirOwn) {
  const int rounds = Rounds(200);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, rounds, &failures] {
      std::vector<std::vector<Step>> smtp, pop3;
      for (int r = 0; r < rounds; ++r) {
        smtp.push_back(SmtpRound(t, r));
        pop3.push_back(Pop3Round(t, r));
      }
      ScriptedServer smtpServer(smtp);
      ScriptedServer pop3Server(pop3);
      for (int r = 0; r < rounds; ++r) {
        const std::string problem = RunRound(smtpServer.host(), pop3Server.host(), t, r);
        if (!problem.empty()) {
          ADD_FAILURE() << "thread " << t << " round " << r << ": " << problem;
          if (++failures > 10) return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

// Several threads call on one session while another quits it. The calls run
// one at a time; each either completes on the session or, once QUIT has run,
// finds the handle void, and nothing is sent after QUIT.
TEST(Stress, QuitWhileOtherThreadsCallOnTheHandle) {
  const int iterations = Rounds(200) / 4 + 1;
  for (int i = 0; i < iterations; ++i) {
    std::vector<Step> script{Send("220 ready\r\n"), Reply("250 hello")};
    for (int n = 0; n < 2000; ++n) script.push_back(Reply("250 ok"));
    ScriptedServer server(script);
    const int32_t h = SMTP_OPENMAIL(server.host().c_str(), "alice", "example.org");
    ASSERT_GT(h, 0) << LastMsg();
    std::atomic<bool> quit{false};
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c) {
      callers.emplace_back([h, &quit] {
        bool voidSeen = false;
        for (int n = 0; n < 400; ++n) {
          const int32_t r = SMTP_NOOP(h);
          const std::string text = LastMsg();
          if (r == 0) {
            EXPECT_FALSE(voidSeen) << "a quit handle came back to life";
            EXPECT_EQ(text, "");
          } else {
            EXPECT_EQ(r, -1);
            EXPECT_TRUE(text == "E1200 Invalid handle" || text == "E2000 There is no opened handle")
                << text;
            voidSeen = true;
            if (quit) return;
          }
        }
      });
    }
    std::thread quitter([h, &quit] {
      std::this_thread::yield();
      EXPECT_EQ(SMTP_QUIT(h), 0) << LastMsg();
      quit = true;
    });
    quitter.join();
    for (auto& c : callers) c.join();
    const std::string wire = server.Received();
    ASSERT_GE(wire.size(), 6u);
    EXPECT_EQ(wire.substr(wire.size() - 6), "QUIT\r\n") << "a command went out after QUIT";
    EXPECT_EQ(wire.find("QUIT"), wire.size() - 6);
  }
}

}  // namespace
