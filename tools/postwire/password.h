// Where an account's password comes from, in this order: the account's
// password_command, the desktop keyring (libsecret, when a session bus is
// there), a prompt on the terminal. Never the command line or the
// environment.
#pragma once

#include <optional>
#include <string>

#include "config.h"

namespace pwtool {

// A password that is overwritten when it goes.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.Wipe(); }
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { Wipe(); }
  const char* c_str() const { return text_.c_str(); }

 private:
  void Wipe();
  std::string text_;
};

// Whether a password command runs directly (its words as the program and
// its arguments) or through /bin/sh -c: directly when it is only words of
// letters, digits and -_./:,+@%^ separated by blanks, which the shell would
// read the same way; through the shell when it holds anything else (a pipe,
// quotes, a variable ...).
bool NeedsShell(const std::string& command);

// The first line of the command's standard output (its standard input is
// /dev/null, its standard error the terminal's); nothing with the reason
// in *error when it cannot run, fails, or prints nothing.
std::optional<Secret> RunPasswordCommand(const std::string& command, std::string* error);

// The password for login at host of the account's protocol, from the
// sources above; nothing with the reason in *error.
std::optional<Secret> GetPassword(const Config& config, const Account& account, Protocol protocol,
                                  const std::string& host, const std::string& login, std::string* error);

}  // namespace pwtool
