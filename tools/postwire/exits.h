// Exit statuses (sysexits.h) from what the library reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pwtool {

enum Exit : int {
  kExitOk = 0,
  kExitUsage = 64,        // EX_USAGE: a bad command line
  kExitDataErr = 65,      // EX_DATAERR: the message cannot be read or sent as it is
  kExitNoInput = 66,      // EX_NOINPUT: standard input could not be read
  kExitNoUser = 67,       // EX_NOUSER: a recipient was refused for good
  kExitUnavailable = 69,  // EX_UNAVAILABLE: the server refused for good
  kExitSoftware = 70,     // EX_SOFTWARE
  kExitOsErr = 71,        // EX_OSERR: out of memory, no process
  kExitCantCreat = 73,    // EX_CANTCREAT: a Maildir or state file could not be made
  kExitIoErr = 74,        // EX_IOERR: writing to disk failed
  kExitTempFail = 75,     // EX_TEMPFAIL: try again later (4xx, network, TLS)
  kExitNoPerm = 77,       // EX_NOPERM: the login was refused
  kExitConfig = 78,       // EX_CONFIG: the configuration is missing or wrong
};

// The status for a failure the library left in LastMessage (an open, a
// login, a POP3 command). Refusals with a reply code of 4xx are temporary.
int ExitForStatus(const std::string& status);

// One line of SMTP_RECIPIENTS: "address code text".
struct RecipientResult {
  std::string address;
  int code = 0;  // 0: no reply came
  std::string text;
};
std::vector<RecipientResult> ParseRecipientResults(const std::string& lines);

// The first digit of each reply in SMTP_GETREPLY's text, in order (one per
// reply, however many lines it has).
std::vector<int> ReplyClasses(const std::string& replies);

// The status of `send` from SMTP_SENDMESSAGE's result and what the session
// reports after it: 0 when every recipient was taken; 75 when anything was
// refused with 4xx or the connection failed; 67 when only recipients were
// refused for good; 69 when the sender or the message was refused for good.
int ExitForSend(int32_t result, const std::string& status, const std::string& replies,
                const std::vector<RecipientResult>& recipients);

}  // namespace pwtool
