// The options string of the extended opens, the host argument of every open,
// and the port and security they decide together.
//
// Options are key=value pairs separated by blanks (spaces or tabs). A value is
// a bare word, taken as it is (backslashes included, so a Windows path needs no
// quotes), or a single-quoted string in which \' stands for ' and \\ for \;
// any other backslash stays as it is. A quote inside a bare word, a quote that
// is not closed, or a closing quote followed by anything but a blank is bad
// quoting. Keys are lowercase as listed; the words of security, auth,
// allow_plaintext_password and family are read without regard to case.
//
//   security                  starttls | tls | none   (default starttls, see DecideEndpoint)
//   ca_file, ca_dir           a path (not empty); the system's trust store when absent
//   pin_sha256                64 hex digits: SHA-256 of the server key's SubjectPublicKeyInfo
//   timeout                   seconds, 1 to 3600 (default 60)
//   auth                      auto | scram-sha-256 | plain | login | cram-md5 | xoauth2,
//                             and for POP3 also apop | user (default auto)
//   allow_plaintext_password  no | yes (default no)
//   family                    any | ipv4 | ipv6 (default any)
//
// A key given twice is refused: a later pair must not quietly undo an earlier
// one (an appended security=none, say).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace postwire {

enum class Protocol { kSmtp, kPop3 };

enum class Security { kStartTls, kTls, kNone };

enum class AuthMethod { kAuto, kScramSha256, kPlain, kLogin, kCramMd5, kXoauth2, kApop, kUser };

enum class AddressFamily { kAny, kIpv4, kIpv6 };

inline constexpr int kDefaultTimeoutSeconds = 60;
inline constexpr int kMaxTimeoutSeconds = 3600;

struct Options {
  Security security = Security::kStartTls;
  bool securityGiven = false;  // false: the port decides (DecideEndpoint)
  std::string caFile;          // empty: not given
  std::string caDir;           // empty: not given
  bool hasPin = false;
  std::array<uint8_t, 32> pinSha256{};
  int timeoutSeconds = kDefaultTimeoutSeconds;
  AuthMethod auth = AuthMethod::kAuto;
  bool allowPlaintextPassword = false;
  AddressFamily family = AddressFamily::kAny;
};

// Reads text (nullptr or "" for all defaults) into *options. On any fault, the
// first pair at fault in the order written: false, *options left at the
// defaults, and "E2506 Bad option: <the pair as written>" in LastMessage, with
// a CR or LF in it shown as \r or \n so that the status stays one line.
bool ParseOptions(Protocol protocol, const char* text, Options* options);

// One word of the auth option (also usable for a mechanism named by a caller):
// false for a word the protocol does not have (apop and user are POP3's alone).
bool ParseAuthMethod(Protocol protocol, std::string_view word, AuthMethod* method);

// A host argument: a name or dotted IPv4 address, or an IPv6 literal in
// brackets, optionally followed by ":PORT" (1 to 65535, at most five digits).
// "[::1]:2525", "[2001:db8::1]", "mail.example.org:587". A colon outside
// brackets always starts the port, so a bare IPv6 literal is not a host.
struct HostPort {
  std::string host;        // without the brackets
  uint16_t port = 0;       // defaultPort when none was given
  bool portGiven = false;
  bool bracketed = false;  // host is an IPv6 literal
  bool ok = false;         // false: malformed, every other field empty or zero
};
HostPort ParseHost(std::string_view text, uint16_t defaultPort);

// Where and how an extended open connects. Without a port, the security
// option picks it (SMTP: starttls 587, tls 465, none 25; POP3: starttls and
// none 110, tls 995); a port without a security option gives tls for 465 and
// 995 and starttls for any other; neither gives starttls on 587 or 110.
// ok is false for a malformed host, which the caller reports as
// "E2414 Error unknown host: <host text>", as the plain opens do.
struct Endpoint {
  std::string host;
  uint16_t port = 0;
  bool bracketed = false;
  Security security = Security::kStartTls;
  bool ok = false;
};
Endpoint DecideEndpoint(Protocol protocol, std::string_view hostText, const Options& options);

}  // namespace postwire
