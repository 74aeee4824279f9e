/*
 * Turns a configured account into what the library's open calls take, and the library's texts into
 * std::string. LoadAccount comes first: it reads the configuration, picks the account and reports
 * a failure on standard error itself. ResolveServer then works on that pair, but hands its error
 * text back for the caller to show. It builds the options argument piece by piece through
 * AppendOption.
 */
#include "tool.h"

#include <postwire.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

namespace pwtool {

void AppendOption(std::string& options, const std::string& key, const std::string& value) {
  const bool quote = value.empty() || value.find_first_of(" \t'\\") != std::string::npos;
  if (!options.empty()) options += ' ';
  options += key + "=";
  if (quote) options += '\'';
  for (const char c : value) {
    if (quote && (c == '\'' || c == '\\')) options += '\\';
    options += c;
  }
  if (quote) options += '\'';
}

std::optional<Server> ResolveServer(const Config& config, const Account& account, Protocol protocol,
                                    std::string* error) {
  Server server;
  server.protocol = protocol;
  const char* name = protocol == Protocol::Smtp ? "SMTP" : "POP3";
  const Setting* host = account.Server(protocol, "host");
  if (host == nullptr) {
    *error = Where(config, account.line) + "account [" + account.name + "] names no " + name +
             " server: set host or " + ProtocolName(protocol) + "_host";
    return std::nullopt;
  }
  server.host = host->value;
  // An IPv6 address goes in brackets, so that a port can follow it.
  server.target = host->value.find(':') != std::string::npos && host->value[0] != '['
                      ? "[" + host->value + "]"
                      : host->value;
  // The port follows the closing bracket: host ::1 with port 995 becomes [::1]:995.
  if (const Setting* port = account.Server(protocol, "port")) server.target += ":" + port->value;
  if (const Setting* security = account.Server(protocol, "security")) {
    server.security = security->value;
    AppendOption(server.options, "security", security->value);
  }
  if (const Setting* ca = account.Server(protocol, "ca_file"))
    AppendOption(server.options, "ca_file", ExpandHome(ca->value));
  if (const Setting* pin = account.Server(protocol, "pin_sha256"))
    AppendOption(server.options, "pin_sha256", pin->value);
  if (const Setting* login = account.Server(protocol, "login")) server.login = login->value;
  return server;
}

std::string LastMessage() {
  char text[1024];
  SMTP_LASTMSG(text, sizeof text);
  return text;
}

// Calls twice with the same handle: a null buffer asks for the length, then the text is copied. An
// empty text and a failure both come back as an empty string.
std::string CopyOutText(int32_t (*call)(int32_t, char*, int32_t), int32_t handle) {
  const int32_t length = call(handle, nullptr, 0);
  if (length <= 0) return std::string();
  // One byte more than the length, for the terminating NUL; the resize below drops it again.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  if (call(handle, text.data(), length + 1) != 0) return std::string();
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    // Steps past the line feed, so "a\r\n\r\nb\r\n" gives "a", "" and "b", with no empty line
    // after the last.
    at = end + 1;
  }
  return lines;
}

std::string LocalName() {
  char host[256] = {};
  // The zeroed last byte is never offered to gethostname, so a cut-off name still ends in NUL.
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
  for (const char* p = host; *p != '\0'; ++p) {
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '.') return "localhost";
  }
  return host;
}

void Complain(const std::string& message) { std::fprintf(stderr, "postwire: %s\n", message.c_str()); }

std::optional<Loaded> LoadAccount(const std::string& name) {
  std::string error;
  std::optional<Config> config = LoadConfig(ConfigPath(), &error);
  if (!config) {
    Complain(error);
    return std::nullopt;
  }
  const Account* account = FindAccount(*config, name, &error);
  if (account == nullptr) {
    Complain(error);
    return std::nullopt;
  }
  return Loaded{*config, *account};
}

}  // namespace pwtool
