// postwire send (and the sendmail name): one message from standard input,
// sent through the account's SMTP server with SMTP_SENDMESSAGE.
#include <postwire.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "exits.h"
#include "message.h"
#include "password.h"
#include "tool.h"

namespace pwtool {
namespace {

// Standard input whole; with dotEnds, up to a line holding a single "."
// (sendmail's convention without -i), after which nothing more is read.
bool ReadMessage(bool dotEnds, std::string* message) {
  char buffer[65536];
  std::size_t lineStart = 0;  // of the line not yet ended
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    message->append(buffer, static_cast<std::size_t>(n));
    if (!dotEnds) continue;
    std::size_t lf;
    while ((lf = message->find('\n', lineStart)) != std::string::npos) {
      const std::string_view line = std::string_view(*message).substr(lineStart, lf - lineStart);
      if (line == "." || line == ".\r") {
        message->resize(lineStart);
        return true;
      }
      lineStart = lf + 1;
    }
  }
  if (dotEnds) {
    const std::string_view last = std::string_view(*message).substr(lineStart);
    if (last == "." || last == ".\r") message->resize(lineStart);
  }
  return true;
}

std::string RandomHex() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string();
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char b : bytes) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

// Why a message did not go, in one line: no recipient taken, the server's
// refusal of the sender or the message, or the library's status.
std::string Refusal(const std::string& status, const std::string& replies,
                    const std::vector<RecipientResult>& results) {
  if (status.rfind("E210", 0) != 0) return status;
  bool accepted = false;
  for (const RecipientResult& r : results) accepted = accepted || r.code / 100 == 2;
  const std::vector<std::string> lines = Lines(replies);
  const bool senderTaken = !lines.empty() && lines.front().rfind("2", 0) == 0;
  if (senderTaken && !accepted) return "no recipient was taken";
  for (const std::string& line : lines) {
    if (line.size() >= 3 && (line[0] == '4' || line[0] == '5')) return line;
  }
  std::string flat = status;
  for (char& c : flat) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return flat;
}

}  // namespace

int RunSend(const SendOptions& options) {
  const std::optional<Loaded> loaded = LoadAccount(options.account);
  if (!loaded) return kExitConfig;
  const Config& config = loaded->config;
  const Account& account = loaded->account;
  std::string error;
  const std::optional<Server> server = ResolveServer(config, account, Protocol::Smtp, &error);
  if (!server) {
    Complain(error);
    return kExitConfig;
  }

  // The envelope sender: -f, else the account's address.
  std::string sender;
  if (!options.from.empty()) {
    const auto list = ParseAddressList(options.from, &error);
    if (!list || list->size() != 1) {
      Complain("-f " + options.from + ": not one address");
      return kExitUsage;
    }
    sender = list->front();
  } else if (const Setting* address = account.Get("address")) {
    sender = address->value;
  } else {
    Complain(Where(config, account.line) + "account [" + account.name +
             "] has no address; set address or give -f");
    return kExitConfig;
  }

  std::string input;
  if (!ReadMessage(options.dotEnds, &input)) {
    Complain(std::string("cannot read the message from standard input: ") + std::strerror(errno));
    return kExitNoInput;
  }
  Preparation how;
  how.from = sender;
  if (!options.fullName.empty()) {
    how.displayName = options.fullName;
  } else if (const Setting* name = account.Get("name")) {
    how.displayName = name->value;
  }
  how.now = std::time(nullptr);
  how.messageIdRandom = RandomHex();
  if (how.messageIdRandom.empty()) {
    Complain(std::string("no random bytes for a Message-ID: ") + std::strerror(errno));
    return kExitOsErr;
  }
  const std::optional<PreparedMessage> prepared = PrepareMessage(input, how, &error);
  if (!prepared) {
    Complain(error);
    return kExitDataErr;
  }

  std::vector<std::string> recipients;
  for (const std::string& argument : options.recipients) {
    const auto list = ParseAddressList(argument, &error);
    if (!list) {
      Complain("recipient " + argument + ": " + error);
      return kExitUsage;
    }
    recipients.insert(recipients.end(), list->begin(), list->end());
  }
  if (options.extract) {
    recipients.insert(recipients.end(), prepared->headerRecipients.begin(), prepared->headerRecipients.end());
  }
  std::vector<std::string> unique;
  for (const std::string& r : recipients) {
    bool seen = false;
    for (const std::string& u : unique) seen = seen || u == r;
    if (!seen) unique.push_back(r);
  }
  if (unique.empty()) {
    Complain(options.extract ? "no recipients: the message has no To, Cc or Bcc address, and none was given"
                             : "no recipients given (name them, or use -t to take them from the message)");
    return options.extract ? kExitDataErr : kExitUsage;
  }
  std::string joined;
  for (const std::string& r : unique) {
    // The library's recipient list is separated by commas.
    if (r.find(',') != std::string::npos) {
      Complain("cannot send to " + r + ": an address with a comma");
      return kExitDataErr;
    }
    joined += (joined.empty() ? "" : ",") + r;
  }

  std::optional<Secret> password;
  if (!server->login.empty()) {
    password = GetPassword(config, account, Protocol::Smtp, server->host, server->login, &error);
    if (!password) {
      Complain(error);
      return kExitConfig;
    }
  }

  const std::string local = sender.substr(0, sender.rfind('@'));
  const int32_t session =
      SMTP_OPENSECURE(server->target.c_str(), local.c_str(), LocalName().c_str(), server->options.c_str());
  if (session <= 0) {
    const std::string status = LastMessage();
    Complain("cannot reach " + server->target + ": " + status);
    return ExitForStatus(status);
  }
  if (password) {
    const int32_t login = SMTP_LOGIN(session, server->login.c_str(), password->c_str(), nullptr);
    password.reset();
    if (login != 0) {
      const std::string status = LastMessage();
      SMTP_QUIT(session);
      Complain("login as " + server->login + " at " + server->host + " failed: " + status);
      return ExitForStatus(status);
    }
  }
  const int32_t result = SMTP_SENDMESSAGE(session, sender.c_str(), joined.c_str(), prepared->message.c_str());
  const std::string status = LastMessage();  // before the next calls empty it
  const std::string replies = CopyOutText(SMTP_GETREPLY, session);
  const std::vector<RecipientResult> results = ParseRecipientResults(CopyOutText(SMTP_RECIPIENTS, session));
  SMTP_QUIT(session);
  for (const RecipientResult& r : results) {
    if (r.code / 100 == 2) continue;
    Complain(r.address + ": " +
             (r.code == 0 ? std::string("no reply") : std::to_string(r.code) + " " + r.text));
  }
  if (result < 0) Complain("message not sent: " + Refusal(status, replies, results));
  return ExitForSend(result, status, replies, results);
}

}  // namespace pwtool
