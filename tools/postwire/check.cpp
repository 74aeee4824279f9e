// postwire check: both sessions of an account opened, and what they show.
#include <postwire.h>

#include <cstdio>

#include "exits.h"
#include "password.h"
#include "tool.h"

namespace pwtool {
namespace {

// "TLSv1.3 TLS_AES_256_GCM_SHA384; certificate CN=..., verified" as two
// lines; "none" as one.
void Field(const char* label, const std::string& value) { std::printf("  %-13s %s\n", label, value.c_str()); }

// Splits at the first "; " only, so "TLSv1.3 X; certificate CN=a, verified" gives a TLS line and a
// Certificate line whose value is "CN=a, verified". Text without that separator is printed whole
// on the TLS line, so an unexpected form still shows.
void PrintSecurity(const std::string& security) {
  const std::size_t semicolon = security.find("; ");
  if (security == "none" || semicolon == std::string::npos) {
    Field("TLS:", security == "none" ? "none (plain TCP)" : security);
    return;
  }
  Field("TLS:", security.substr(0, semicolon));
  std::string certificate = security.substr(semicolon + 2);
  if (certificate.rfind("certificate ", 0) == 0) certificate = certificate.substr(12);
  Field("Certificate:", certificate);
}

// Puts the title beside the first line and leaves the label empty for the rest, which keeps the
// values in one column. When Lines gives nothing, "none" is printed and front() is not called.
void PrintList(const char* title, const std::string& text) {
  const std::vector<std::string> lines = Lines(text);
  Field(title, lines.empty() ? "none" : lines.front());
  for (std::size_t i = 1; i < lines.size(); ++i) Field("", lines[i]);
}

void PrintServer(const char* protocol, const Server& server) {
  std::printf("%s %s", protocol, server.target.c_str());
  if (!server.security.empty()) std::printf(" (security %s)", server.security.c_str());
  std::printf("\n");
}

}  // namespace

// Tries the protocols in turn, SMTP first, and goes on to POP3 even when SMTP failed. One protocol
// that is not configured is only reported; with both missing it is a configuration error,
// explained by the SMTP reason alone.
int RunCheck(const std::string& accountName) {
  const std::optional<Loaded> loaded = LoadAccount(accountName);
  if (!loaded) return kExitConfig;
  const Config& config = loaded->config;
  const Account& account = loaded->account;
  std::string error;
  const std::optional<Server> smtp = ResolveServer(config, account, Protocol::Smtp, &error);
  // Copied before the second ResolveServer call, which reports through the same string.
  const std::string smtpError = error;
  const std::optional<Server> pop3 = ResolveServer(config, account, Protocol::Pop3, &error);
  const std::string pop3Error = error;
  if (!smtp && !pop3) {
    Complain(smtpError);
    return kExitConfig;
  }
  int exitCode = kExitOk;
  // Keeps the first failure: if SMTP notes kExitTempFail and POP3 then notes kExitConfig, the
  // command returns kExitTempFail.
  auto note = [&](int code) {
    if (exitCode == kExitOk) exitCode = code;
  };
  std::printf("Account [%s] in %s\n", account.name.c_str(), config.path.c_str());

  // The same command, or the same login at the same host, is asked once.
  std::string cachedKey;
  std::optional<Secret> cached;
  // Returns a pointer into cached, valid until a call with another key replaces the secret or
  // cached is reset. A failed attempt leaves cached empty, so the next call asks again even for
  // the same key; *why matters only after a null return.
  auto password = [&](const Server& server, std::string* why) -> const char* {
    const Setting* command = account.Server(server.protocol, "password_command");
    const std::string key =
        command != nullptr ? "command " + command->value : server.login + "@" + server.host;
    if (!cached || key != cachedKey) {
      cached = GetPassword(config, account, server.protocol, server.host, server.login, why);
      cachedKey = key;
    }
    return cached ? cached->c_str() : nullptr;
  };

  if (!smtp) {
    std::printf("SMTP: not configured (%s)\n", smtpError.c_str());
  } else {
    PrintServer("SMTP", *smtp);
    const int32_t session =
        SMTP_OPENSECURE(smtp->target.c_str(), "postwire", LocalName().c_str(), smtp->options.c_str());
    if (session <= 0) {
      const std::string status = LastMessage();
      Field("Failed:", status);
      note(ExitForStatus(status));
    } else {
      PrintSecurity(CopyOutText(SMTP_SECURITY, session));
      PrintList("Extensions:", CopyOutText(SMTP_EXTENSIONS, session));
      // SMTP can be checked without a login, so a missing one is not noted as a failure. For POP3
      // below it is, because the open itself needs one.
      if (smtp->login.empty()) {
        Field("Login:", "none configured");
      } else if (const char* secret = password(*smtp, &error)) {
        if (SMTP_LOGIN(session, smtp->login.c_str(), secret, nullptr) == 0) {
          Field("Login:", smtp->login + " accepted");
        } else {
          const std::string status = LastMessage();
          Field("Login:", smtp->login + " refused: " + status);
          note(ExitForStatus(status));
        }
      } else {
        Field("Login:", "not tried: " + error);
        note(kExitConfig);
      }
      SMTP_QUIT(session);
    }
  }

  if (!pop3) {
    std::printf("POP3: not configured (%s)\n", pop3Error.c_str());
  } else {
    PrintServer("POP3", *pop3);
    const char* secret = nullptr;
    if (pop3->login.empty()) {
      Field("Login:", "none configured (set login or pop3_login)");
      note(kExitConfig);
    } else if ((secret = password(*pop3, &error)) == nullptr) {
      Field("Login:", "not tried: " + error);
      note(kExitConfig);
    } else {
      // The POP3 open logs in: a refused login leaves no session to ask
      // for its capabilities.
      const int32_t session =
          POP3_OPENSECURE(pop3->target.c_str(), pop3->login.c_str(), secret, pop3->options.c_str());
      if (session <= 0) {
        const std::string status = LastMessage();
        // E2503 means the server was reached but turned the login down, so it is shown as a login
        // result; any other status is shown as a failed open.
        Field(status.rfind("E2503", 0) == 0 ? "Login:" : "Failed:",
              status.rfind("E2503", 0) == 0 ? pop3->login + " refused: " + status : status);
        note(ExitForStatus(status));
      } else {
        PrintSecurity(CopyOutText(POP3_SECURITY, session));
        PrintList("Capabilities:", CopyOutText(POP3_CAPABILITIES, session));
        const int32_t count = POP3_MAILSTATUS(session);
        std::string login = pop3->login + " accepted";
        // A negative count means the status call failed; the login is still reported as accepted,
        // just without the number.
        if (count >= 0)
          login += ", " + std::to_string(count) + (count == 1 ? " message" : " messages") + " waiting";
        Field("Login:", login);
        POP3_QUIT(session);
      }
    }
  }
  cached.reset();
  return exitCode;
}

}  // namespace pwtool
