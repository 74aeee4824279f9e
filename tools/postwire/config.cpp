/*
 * Finds, checks and parses the account file into a Config whose settings remember their line, so
 * that later messages can point to it. LoadConfig opens the path, checks owner and mode, reads the
 * text and hands it to ParseConfig, which works line by line and stops at the first error.
 * FindAccount then picks an account from the result, and Account::Server picks that account's
 * setting for one protocol. Loading, parsing and finding print nothing: they return nothing or
 * null and leave the reason in *error.
 */
#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace pwtool {
namespace {

// Keys of an account that may also carry an smtp_ or pop3_ prefix.
const std::set<std::string> kServerKeys = {"host",       "port",  "security",        "ca_file",
                                           "pin_sha256", "login", "password_command"};
// Keys of an account that belong to both protocols alone.
const std::set<std::string> kAccountKeys = {"name", "address", "maildir"};

// A configuration holds at most this much: it is a few lines of settings.
constexpr off_t kMaxConfigBytes = 1 << 20;

std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// False for an empty string, so callers need no separate check for a missing name, port or host.
// The cast matters: the ctype functions are undefined for negative values, which bytes above 127
// give where char is signed.
bool AllOf(const std::string& s, int (*test)(int)) {
  for (const char c : s) {
    if (!test(static_cast<unsigned char>(c))) return false;
  }
  return !s.empty();
}

int IsNameChar(int c) { return std::isalnum(c) || c == '_' || c == '.' || c == '-'; }
int IsHostChar(int c) { return c > ' ' && c < 127 && c != '/' && c != '\\'; }

// The key without its protocol prefix.
std::string BaseKey(const std::string& key) {
  // Strips one prefix at most: "smtp_port" gives "port", and "smtp_smtp_port" gives "smtp_port",
  // which ParseConfig then finds unknown.
  if (key.rfind("smtp_", 0) == 0 || key.rfind("pop3_", 0) == 0) return key.substr(5);
  return key;
}

// Why a value does not fit its key, or empty.
std::string CheckValue(const std::string& base, const std::string& value) {
  // Bytes from 0x80 up pass, so a name in UTF-8 is accepted.
  for (const char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return "control characters are not allowed";
  }
  if (base == "port") {
    // The length is tested before atoi runs, so at most 99999 is converted and it cannot overflow.
    // "65536" passes the digit test and fails the range.
    if (!AllOf(value, [](int c) { return std::isdigit(c); }) || value.size() > 5 ||
        std::atoi(value.c_str()) < 1 || std::atoi(value.c_str()) > 65535)
      return "port must be a number from 1 to 65535";
  } else if (base == "security") {
    if (value != "starttls" && value != "tls" && value != "none")
      return "security must be starttls, tls or none";
  } else if (base == "pin_sha256") {
    if (value.size() != 64 || !AllOf(value, [](int c) { return std::isxdigit(c); }))
      return "pin_sha256 must be 64 hexadecimal digits (the SHA-256 of the server's public key)";
  } else if (base == "host") {
    if (!AllOf(value, IsHostChar)) return "host must be a host name or address, without blanks";
  } else if (base == "address") {
    const std::size_t at = value.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 == value.size() ||
        value.find_first_of(" \t<>,;\"()") != std::string::npos)
      return "address must be a plain address such as alice@example.org";
  } else if (base == "login") {
    if (value.find_first_of("\r\n") != std::string::npos) return "login must be one line";
  }
  return "";
}

}  // namespace

const char* ProtocolName(Protocol protocol) { return protocol == Protocol::Smtp ? "smtp" : "pop3"; }

const Setting* Account::Get(const std::string& key) const {
  const auto it = settings.find(key);
  return it == settings.end() ? nullptr : &it->second;
}

// Server(Protocol::Pop3, "port") looks for pop3_port, then port; null means neither was written.
// The pointer leads into settings and lasts as long as that entry.
const Setting* Account::Server(Protocol protocol, const std::string& key) const {
  if (const Setting* s = Get(std::string(ProtocolName(protocol)) + "_" + key)) return s;
  return Get(key);
}

std::string ExpandHome(const std::string& path) {
  if (path.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    // substr(1) keeps the slash: "~/mail" with HOME=/home/alice gives "/home/alice/mail".
    // "~bob/mail", a lone "~" or an unset HOME leave the path as it is.
    if (home != nullptr) return std::string(home) + path.substr(1);
  }
  return path;
}

std::string ConfigPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/postwire/config";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config/postwire/config";
}

std::string Where(const Config& config, int line) { return config.path + ":" + std::to_string(line) + ": "; }

std::optional<Config> ParseConfig(const std::string& path, const std::string& text, std::string* error) {
  Config config;
  config.path = path;
  Account* current = nullptr;
  int number = 0;
  std::size_t at = 0;
  auto fail = [&](const std::string& why) {
    *error = path + ":" + std::to_string(number) + ": " + why;
    return std::nullopt;
  };
  // Blank and comment lines are counted too, so the numbers match an editor's. For a last line
  // without a newline, end is moved to the size; at then passes the size and the loop stops.
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = Trim(text.substr(at, end - at));
    at = end + 1;
    ++number;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      if (line.back() != ']') return fail("a section line must end with ]");
      // The test above has already refused a lone "[", so the line has at least two characters and
      // size() - 2 cannot wrap. "[ work ]" names work; "[]" fails on the empty name.
      const std::string name = Trim(line.substr(1, line.size() - 2));
      if (!AllOf(name, IsNameChar))
        return fail("account name \"" + name + "\" may only hold letters, digits, '.', '_' and '-'");
      for (const Account& a : config.accounts) {
        if (a.name == name)
          return fail("account [" + name + "] is already defined at line " + std::to_string(a.line));
      }
      config.accounts.push_back(Account{name, number, {}});
      // push_back may move the accounts in memory, so current is taken anew after each one.
      current = &config.accounts.back();
      continue;
    }
    // The first '=' splits, so a value may itself contain one. A '#' after the value does not
    // start a comment but is part of the value.
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) return fail("expected \"key = value\", a [section] or a # comment");
    const std::string key = Trim(line.substr(0, eq));
    const std::string value = Trim(line.substr(eq + 1));
    if (current == nullptr) {
      if (key != "default")
        return fail("unknown key \"" + key + "\" before the first [account] (only \"default\")");
      if (config.defaultLine != 0)
        return fail("default is already set at line " + std::to_string(config.defaultLine));
      if (!AllOf(value, IsNameChar)) return fail("default must name an account");
      config.defaultName = value;
      config.defaultLine = number;
      continue;
    }
    const std::string base = BaseKey(key);
    // Only server keys take a prefix: smtp_host is known, while smtp_name is not, although name
    // is.
    const bool known = (base == key ? kServerKeys.count(key) > 0 || kAccountKeys.count(key) > 0
                                    : kServerKeys.count(base) > 0);
    if (!known) return fail("unknown key \"" + key + "\" in account [" + current->name + "]");
    if (value.empty()) return fail(key + " has no value");
    const std::string why = CheckValue(base, value);
    if (!why.empty()) return fail(why);
    if (const Setting* earlier = current->Get(key))
      return fail(key + " is already set at line " + std::to_string(earlier->line));
    current->settings[key] = Setting{value, number};
  }
  // Checked only now because default stands before the sections it can name. Setting number back
  // makes fail report the line of default rather than the last line read.
  if (config.defaultLine != 0) {
    bool found = false;
    for (const Account& a : config.accounts) found = found || a.name == config.defaultName;
    if (!found) {
      number = config.defaultLine;
      return fail("default names account [" + config.defaultName + "], which is not in the file");
    }
  }
  return config;
}

std::optional<Config> LoadConfig(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      *error = "no configuration file " + path + " (see postwire(1) for its keys)";
    } else {
      *error = "cannot open " + path + ": " + std::strerror(errno);
    }
    return std::nullopt;
  }
  // Asking through the descriptor rather than the path makes the checks and the reads below
  // concern the same file, even if the path is replaced in between. Opening a directory for
  // reading can succeed too, hence the type test.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = path + " is not a regular file";
    return std::nullopt;
  }
  // As ssh does for its keys: the file may name a command to run and the
  // servers a password goes to, so nobody else may read or change it.
  if (st.st_uid != getuid()) {
    close(fd);
    *error = "bad owner of " + path + " (uid " + std::to_string(st.st_uid) + "): it must belong to you";
    return std::nullopt;
  }
  // Mode 0640 & 077 is 040, so the file is refused as readable; 0620 gives 020 and is refused as
  // writable.
  if ((st.st_mode & 077) != 0) {
    close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *error = "bad permissions on " + path + " (mode " + mode +
             "): " + ((st.st_mode & 044) != 0 ? "readable" : "writable") +
             " by others; it must be readable and writable by you alone: chmod 600 " + path;
    return std::nullopt;
  }
  if (st.st_size > kMaxConfigBytes) {
    close(fd);
    *error = path + " is too large for a configuration";
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  // Saved first, because close may change errno.
  const int readErrno = errno;
  close(fd);
  if (n < 0) {
    *error = "cannot read " + path + ": " + std::strerror(readErrno);
    return std::nullopt;
  }
  return ParseConfig(path, text, error);
}

const Account* FindAccount(const Config& config, const std::string& name, std::string* error) {
  if (config.accounts.empty()) {
    *error = config.path + " defines no [account]";
    return nullptr;
  }
  const std::string wanted = name.empty() ? config.defaultName : name;
  // With neither a name nor a default, the first section wins. The pointer returned leads into
  // config.accounts, so config must outlive it.
  if (wanted.empty()) return &config.accounts.front();
  for (const Account& a : config.accounts) {
    if (a.name == wanted) return &a;
  }
  std::string names;
  for (const Account& a : config.accounts) names += (names.empty() ? "" : ", ") + a.name;
  *error = "no account [" + wanted + "] in " + config.path + " (accounts: " + names + ")";
  return nullptr;
}

}  // namespace pwtool
