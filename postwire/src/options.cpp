/*
 * Turns a text of key=value pairs into an Options, and a host text with an optional port into the
 * Endpoint to connect to. ParseOptions cuts out one pair at a time and passes it to Apply, which
 * checks the value with the word tables and small parsers; the first bad pair goes to Refuse,
 * which reports it and puts the options back to their defaults. DecideEndpoint splits the host
 * text with ParseHost, then derives whichever of port and security was not given. It reads what
 * ParseOptions stored, so the options have to be parsed first.
 */
#include "options.h"

#include <cstddef>
#include <iterator>

#include "status.h"

namespace postwire {
namespace {

// Line breaks are not blanks: they stay part of a pair, which ParseOptions then refuses.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Changes ASCII letters only, so matching does not depend on the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

template <class T>
struct Word {
  std::string_view text;
  T value;
};

// Leaves the value untouched when no word matches.
template <class T, std::size_t N>
bool Lookup(std::string_view word, const Word<T> (&words)[N], T* value) {
  for (const auto& w : words) {
    if (SameWord(word, w.text)) {
      *value = w.value;
      return true;
    }
  }
  return false;
}

constexpr Word<Security> kSecurityWords[] = {
    {"starttls", Security::kStartTls}, {"tls", Security::kTls}, {"none", Security::kNone}};
constexpr Word<bool> kYesNoWords[] = {{"yes", true}, {"no", false}};
constexpr Word<AddressFamily> kFamilyWords[] = {
    {"any", AddressFamily::kAny}, {"ipv4", AddressFamily::kIpv4}, {"ipv6", AddressFamily::kIpv6}};
constexpr Word<AuthMethod> kAuthWords[] = {
    {"auto", AuthMethod::kAuto},       {"scram-sha-256", AuthMethod::kScramSha256},
    {"plain", AuthMethod::kPlain},     {"login", AuthMethod::kLogin},
    {"cram-md5", AuthMethod::kCramMd5}, {"xoauth2", AuthMethod::kXoauth2},
    {"apop", AuthMethod::kApop},       {"user", AuthMethod::kUser},
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Takes exactly 64 hex digits without separators; "a3" gives 10 << 4 | 3 = 163. A bad digit may
// leave the pin half written, which does no harm because ParseOptions then resets the options.
bool ParsePin(std::string_view hex, std::array<uint8_t, 32>* pin) {
  if (hex.size() != 2 * pin->size()) return false;
  for (std::size_t i = 0; i < pin->size(); ++i) {
    const int high = HexValue(hex[2 * i]);
    const int low = HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    (*pin)[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

bool ParseTimeout(std::string_view digits, int* seconds) {
  if (digits.empty()) return false;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // Checked after each digit, so a long run of digits is refused before the value can overflow.
    if (value > kMaxTimeoutSeconds) return false;
  }
  if (value < 1) return false;
  *seconds = value;
  return true;
}

// The order must match kKeys, since ParseOptions casts the index of the name it found to a Key:
// "timeout" is entry 4, and so is kKeyTimeout. A new key goes at the same place in both.
enum Key { kKeySecurity, kKeyCaFile, kKeyCaDir, kKeyPin, kKeyTimeout, kKeyAuth, kKeyPlaintext, kKeyFamily };
constexpr std::string_view kKeys[] = {"security", "ca_file", "ca_dir", "pin_sha256",
                                      "timeout", "auth", "allow_plaintext_password", "family"};

// Stores one pair; false for a value the key does not take.
bool Apply(Protocol protocol, Key key, const std::string& value, Options* options) {
  switch (key) {
    case kKeySecurity:
      // Lets DecideEndpoint tell a chosen security from the default. It is set before the value is
      // checked, as a refused value resets all the options anyway.
      options->securityGiven = true;
      return Lookup(value, kSecurityWords, &options->security);
    case kKeyCaFile:
      options->caFile = value;
      return !value.empty();
    case kKeyCaDir:
      options->caDir = value;
      return !value.empty();
    case kKeyPin:
      options->hasPin = true;
      return ParsePin(value, &options->pinSha256);
    case kKeyTimeout:
      return ParseTimeout(value, &options->timeoutSeconds);
    case kKeyAuth:
      return ParseAuthMethod(protocol, value, &options->auth);
    case kKeyPlaintext:
      return Lookup(value, kYesNoWords, &options->allowPlaintextPassword);
    case kKeyFamily:
      return Lookup(value, kFamilyWords, &options->family);
  }
  return false;
}

// E2506 naming the pair; its line breaks are shown as \r and \n, never sent
// into the status line itself.
bool Refuse(std::string_view pair, Options* options) {
  // The pairs applied before the bad one are dropped too, so a caller never gets a half-applied
  // set. The result is false in every case, for ParseOptions to return directly.
  std::string shown;
  for (char c : pair) {
    if (c == '\r') {
      shown += "\\r";
    } else if (c == '\n') {
      shown += "\\n";
    } else {
      shown += c;
    }
  }
  FormatStatus<kBadOption>(shown.c_str());
  *options = Options{};
  return false;
}

bool IsHexGroup(std::string_view group) {
  if (group.empty() || group.size() > 4) return false;
  for (char c : group) {
    if (HexValue(c) < 0) return false;
  }
  return true;
}

bool IsDottedQuad(std::string_view text) {
  int octets = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view octet = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Leading zeros are refused because some parsers read them as octal: "0" passes, "010" does
    // not. The empty check catches "1..2" and a dot at either end, and three digits keep the value
    // below 1000.
    if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0')) return false;
    int value = 0;
    for (char c : octet) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++octets;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return octets == 4;
}

// A run of 16-bit groups "h:h:...:h" of an IPv6 literal, with a dotted IPv4
// address allowed as its last 32 bits: the number of groups, 0 for an empty
// run, -1 when malformed.
int CountGroups(std::string_view run, bool quadMayEnd) {
  if (run.empty()) return 0;
  int groups = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = run.find(':', start);
    const std::string_view group = run.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (colon == std::string_view::npos && quadMayEnd && group.find('.') != std::string_view::npos) {
      return IsDottedQuad(group) ? groups + 2 : -1;
    }
    // An empty piece fails here, so a single colon at the start or end of a run makes it
    // malformed.
    if (!IsHexGroup(group)) return -1;
    ++groups;
    if (colon == std::string_view::npos) return groups;
    start = colon + 1;
  }
}

// The text form of an IPv6 address: eight groups, or fewer with one "::"
// standing for at least one group of zeros. Zone indexes ("%eth0") are not
// taken.
bool IsIpv6Literal(std::string_view text) {
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) return CountGroups(text, true) == 8;
  // Searching from gap + 1 also finds an overlapping pair, so ":::" is refused as well as
  // "1::2::3".
  if (text.find("::", gap + 1) != std::string_view::npos) return false;
  // No dotted address before the gap, because it may only form the last 32 bits of the whole
  // address.
  const int head = CountGroups(text.substr(0, gap), false);
  const int tail = CountGroups(text.substr(gap + 2), true);
  // At most 7, since the gap stands for at least one group. "::1" has 0 + 1 and passes;
  // "1:2:3:4:5:6:7::8" has 7 + 1 and does not.
  return head >= 0 && tail >= 0 && head + tail <= 7;
}

}  // namespace

bool ParseAuthMethod(Protocol protocol, std::string_view word, AuthMethod* method) {
  AuthMethod found;
  if (!Lookup(word, kAuthWords, &found)) return false;
  // APOP and USER are POP3 commands, so other protocols refuse these words. The output is set only
  // when the method is accepted.
  if (protocol != Protocol::kPop3 && (found == AuthMethod::kApop || found == AuthMethod::kUser)) {
    return false;
  }
  *method = found;
  return true;
}

// A null or blank text is valid and gives the defaults. Pairs are separated by blanks, and no
// blank may stand next to the equals sign: "timeout = 5" is refused at the word "timeout".
bool ParseOptions(Protocol protocol, const char* text, Options* options) {
  *options = Options{};
  if (text == nullptr) return true;
  const std::string_view all(text);
  const std::size_t n = all.size();
  bool seen[std::size(kKeys)] = {};
  std::size_t i = 0;
  for (;;) {
    while (i < n && IsBlank(all[i])) ++i;
    if (i == n) return true;
    const std::size_t start = i;
    while (i < n && all[i] != '=' && !IsBlank(all[i])) ++i;
    const std::string_view key = all.substr(start, i - start);
    if (i == n || all[i] != '=') return Refuse(key, options);  // a word without a value
    ++i;
    std::string value;
    const bool quoted = i < n && all[i] == '\'';
    bool quotingBad = false;
    if (quoted) {
      ++i;
      bool closed = false;
      while (i < n && !closed) {
        // A backslash escapes only a quote or another backslash and is otherwise kept, so
        // 'C:\certs' needs no doubling. One directly before the closing quote does, or it would
        // escape that quote.
        if (all[i] == '\\' && i + 1 < n && (all[i + 1] == '\'' || all[i + 1] == '\\')) {
          value += all[i + 1];
          i += 2;
        } else if (all[i] == '\'') {
          closed = true;
          ++i;
        } else {
          value += all[i++];
        }
      }
      // With no closing quote the end of the pair is unknown, so the rest of the text is reported.
      if (!closed) return Refuse(all.substr(start), options);
    }
    // Anything left up to the next blank belongs to the pair: for a quoted
    // value it must be nothing, a bare one must hold no quote.
    while (i < n && !IsBlank(all[i])) {
      // Only noted here, so that the loop runs on to the blank and the refusal shows the whole
      // pair.
      if (quoted || all[i] == '\'') quotingBad = true;
      value += all[i++];
    }
    const std::string_view pair = all.substr(start, i - start);
    if (quotingBad || pair.find_first_of("\r\n") != std::string_view::npos) {
      return Refuse(pair, options);
    }
    std::size_t k = 0;
    while (k < std::size(kKeys) && kKeys[k] != key) ++k;
    // Key names must match exactly, unlike the words used as values: "security=TLS" is taken,
    // "Security=tls" is not. A repeated key is refused even with the same value.
    if (k == std::size(kKeys) || seen[k]) return Refuse(pair, options);
    seen[k] = true;
    if (!Apply(protocol, static_cast<Key>(k), value, options)) return Refuse(pair, options);
  }
}

HostPort ParseHost(std::string_view text, uint16_t defaultPort) {
  HostPort result;
  std::string_view host;
  std::string_view rest;
  // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:587"
  // gives the host "::1" and the rest ":587".
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return {};
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    if (!IsIpv6Literal(host) || (!rest.empty() && rest.front() != ':')) return {};
    result.bracketed = true;
  } else {
    // The first colon ends the host, so a bare IPv6 address is refused: "::1" leaves an empty
    // host, and "fe80::1" leaves ":1" where the port digits should be.
    const std::size_t colon = text.find(':');
    host = text.substr(0, colon);
    if (colon != std::string_view::npos) rest = text.substr(colon);
    if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {};
  }
  result.port = defaultPort;
  if (!rest.empty()) {
    const std::string_view digits = rest.substr(1);
    // Five digits hold the value to 99999, well within an unsigned, before the range check. A
    // colon with nothing after it is refused.
    if (digits.empty() || digits.size() > 5) return {};
    unsigned value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return {};
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return {};
    result.port = static_cast<uint16_t>(value);
    result.portGiven = true;
  }
  result.host.assign(host);
  result.ok = true;
  return result;
}

Endpoint DecideEndpoint(Protocol protocol, std::string_view hostText, const Options& options) {
  // The 0 is a placeholder; without a port in the text the real one follows from the security
  // chosen below.
  const HostPort parsed = ParseHost(hostText, 0);
  if (!parsed.ok) return {};
  Endpoint endpoint;
  endpoint.host = parsed.host;
  endpoint.bracketed = parsed.bracketed;
  endpoint.ok = true;
  const bool smtp = protocol == Protocol::kSmtp;
  if (parsed.portGiven) {
    endpoint.port = parsed.port;
    if (options.securityGiven) {
      endpoint.security = options.security;
    } else {
      // An explicit security setting wins over the port. Without one, 465 and 995 mean TLS from
      // the first byte and other ports STARTTLS, so "mail:2525" gets STARTTLS.
      endpoint.security = parsed.port == 465 || parsed.port == 995 ? Security::kTls : Security::kStartTls;
    }
    return endpoint;
  }
  // With neither port nor security given this makes SMTP use 587 and POP3 use 110, both with
  // STARTTLS.
  endpoint.security = options.securityGiven ? options.security : Security::kStartTls;
  switch (endpoint.security) {
    case Security::kTls:
      endpoint.port = smtp ? 465 : 995;
      break;
    case Security::kNone:
      endpoint.port = smtp ? 25 : 110;
      break;
    case Security::kStartTls:
      // POP3 upgrades to TLS on its ordinary port, so it has 110 here as it does without TLS.
      endpoint.port = smtp ? 587 : 110;
      break;
  }
  return endpoint;
}

}  // namespace postwire
