// The configuration file: INI, one section per account.
//
//   default = work              (optional, before the first section: the
//                                account used without -a; else the first)
//   [work]
//   smtp_host = smtp.example.org
//   pop3_host = pop.example.org
//   security = starttls
//   login = alice@example.org
//   address = alice@example.org
//   name = Alice Example
//   password_command = pass show mail/work
//
// Server keys (host, port, security, ca_file, pin_sha256, login,
// password_command) may be written plain, for both protocols, or with an
// smtp_ or pop3_ prefix, which wins for that protocol.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pwtool {

enum class Protocol { Smtp, Pop3 };
const char* ProtocolName(Protocol protocol);  // "smtp", "pop3"

struct Setting {
  std::string value;
  int line = 0;
};

struct Account {
  std::string name;
  int line = 0;
  std::map<std::string, Setting> settings;  // by key as written (prefixed or not)

  // The account's key for one protocol: prefixed first, then plain.
  const Setting* Server(Protocol protocol, const std::string& key) const;
  const Setting* Get(const std::string& key) const;
};

struct Config {
  std::string path;
  std::vector<Account> accounts;
  std::string defaultName;  // empty: the first account
  int defaultLine = 0;
};

// Where the file is: $XDG_CONFIG_HOME/postwire/config, else
// ~/.config/postwire/config.
std::string ConfigPath();

// Reads the text of a configuration; nothing with "PATH:LINE: reason" in
// *error for an unknown key, a bad value, a repeated key or section, or a
// line that is not a section, a "key = value" pair, a comment or blank.
std::optional<Config> ParseConfig(const std::string& path, const std::string& text, std::string* error);

// Opens, checks and reads the file: refused when it is not the user's own or
// when group or others may read or write it.
std::optional<Config> LoadConfig(const std::string& path, std::string* error);

// The account named, or the default one; nothing with the reason in *error.
const Account* FindAccount(const Config& config, const std::string& name, std::string* error);

// "PATH:LINE: " for messages about a setting.
std::string Where(const Config& config, int line);

// A leading "~/" as $HOME.
std::string ExpandHome(const std::string& path);

}  // namespace pwtool
