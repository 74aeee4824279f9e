// What the commands of postwire share: the account's servers as the
// library's opens take them, and the library's texts as strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config.h"

namespace pwtool {

// One server of an account, ready for SMTP_OPENSECURE or POP3_OPENSECURE.
struct Server {
  Protocol protocol = Protocol::Smtp;
  std::string host;      // the host as configured, for messages and the keyring
  std::string target;    // host[:port], an IPv6 address in brackets
  std::string options;   // security, ca_file and pin_sha256 as the options argument
  std::string security;  // as configured, or empty for the library's choice
  std::string login;     // empty: none configured
};

// The account's server for a protocol; nothing with "PATH:LINE: reason" in
// *error when the account names none.
std::optional<Server> ResolveServer(const Config& config, const Account& account, Protocol protocol,
                                    std::string* error);

// " key=value" for the options argument, the value quoted when it has to be.
void AppendOption(std::string& options, const std::string& key, const std::string& value);

// LastMessage, and a text the library copies out, whole.
std::string LastMessage();
std::string CopyOutText(int32_t (*call)(int32_t, char*, int32_t), int32_t handle);

// Lines of a CR LF text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

// The name this machine gives in EHLO: its host name when that is a plain
// DNS name, else "localhost".
std::string LocalName();

// "postwire: " and the message, on standard error.
void Complain(const std::string& message);

struct SendOptions {
  bool extract = false;  // -t
  bool dotEnds = false;  // sendmail without -i: a line of one "." ends the message
  std::string from;      // -f
  std::string fullName;  // -F
  std::string account;   // -a
  std::vector<std::string> recipients;
};
int RunSend(const SendOptions& options);

struct FetchOptions {
  std::string account;
  std::string maildir;
  bool keep = false;
};
int RunFetch(const FetchOptions& options);

int RunCheck(const std::string& account);

// The configuration and the account a command works with; nothing after
// the reason was shown.
struct Loaded {
  Config config;
  Account account;
};
std::optional<Loaded> LoadAccount(const std::string& name);

}  // namespace pwtool
