// The options string, the host argument and the port and security they decide.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <string>
#include <vector>

#include "options.h"
#include "status.h"

using namespace postwire;

namespace {

constexpr Protocol kSmtp = Protocol::kSmtp;
constexpr Protocol kPop3 = Protocol::kPop3;

// 64 hex digits, two for each of the 32 bytes. The first half mixes capitals and small letters, so
// a parse that took only one case would fail the good row. The bad rows below are made from this
// string by dropping, adding or replacing a digit.
const std::string kPinHex = "00112233445566778899AaBbCcDdEeFf" "0123456789abcdef0f1e2d3c4b5a6978";
const std::string kPinOption = "pin_sha256=" + kPinHex;

// The bytes of kPinHex written out by hand, so that the expected value doesn't come from the
// parser under test. Change both together.
std::array<uint8_t, 32> PinBytes() {
  return {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff,
          0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78};
}

// Compares field by field with EXPECT, so one run reports every listed field that differs, each
// with the row's text. A field added to Options needs a line here, or a wrong value in it goes
// unnoticed.
void ExpectSame(const Options& got, const Options& want, const std::string& text) {
  EXPECT_EQ(got.security, want.security) << text;
  EXPECT_EQ(got.securityGiven, want.securityGiven) << text;
  EXPECT_EQ(got.caFile, want.caFile) << text;
  EXPECT_EQ(got.caDir, want.caDir) << text;
  EXPECT_EQ(got.hasPin, want.hasPin) << text;
  EXPECT_EQ(got.pinSha256, want.pinSha256) << text;
  EXPECT_EQ(got.timeoutSeconds, want.timeoutSeconds) << text;
  EXPECT_EQ(got.auth, want.auth) << text;
  EXPECT_EQ(got.allowPlaintextPassword, want.allowPlaintextPassword) << text;
  EXPECT_EQ(got.family, want.family) << text;
}

// One accepted string and the whole Options it must give, so a field the string doesn't mention is
// checked too: it has to hold its default.
struct GoodCase {
  Protocol protocol;
  const char* text;
  Options want;
};

// Builds an expected value from the defaults plus one change, so a row names only what differs.
// The parameter is a plain function pointer, so the lambdas passed in can't capture anything.
Options With(void (*change)(Options&)) {
  Options o;
  change(o);
  return o;
}

TEST(ParseOptions, GoodStringsAndWhatTheyHold) {
  // Null, empty and blank strings all equal the defaults. 3600 and 1 are the ends of the timeout
  // range, and the bad rows hold 3601 and 0. Values such as NONE and SCRAM-SHA-256 match in
  // capitals, while keys don't. Each row that names a security also expects securityGiven, and
  // auth=auto and allow_plaintext_password=no change nothing from the defaults.
  const GoodCase cases[] = {
      {kSmtp, nullptr, Options{}},
      {kSmtp, "", Options{}},
      {kSmtp, " \t  ", Options{}},
      {kSmtp, "security=tls", With([](Options& o) { o.security = Security::kTls; o.securityGiven = true; })},
      {kSmtp, "security=starttls",
       With([](Options& o) { o.security = Security::kStartTls; o.securityGiven = true; })},
      {kPop3, "\tsecurity=NONE \t timeout=3600  ",
       With([](Options& o) { o.security = Security::kNone; o.securityGiven = true; o.timeoutSeconds = 3600; })},
      {kSmtp, "timeout=1", With([](Options& o) { o.timeoutSeconds = 1; })},
      {kSmtp, "ca_file='/my certs/ca.pem' ca_dir=/etc/ssl/certs",
       With([](Options& o) { o.caFile = "/my certs/ca.pem"; o.caDir = "/etc/ssl/certs"; })},
      // Outside quotes a backslash is a backslash, so a Windows path needs no care.
      {kSmtp, R"(ca_file=C:\certs\ca.pem)", With([](Options& o) { o.caFile = R"(C:\certs\ca.pem)"; })},
      // Inside them \' and \\ are the escapes; any other backslash stays.
      {kSmtp, R"(ca_file='it\'s \\ C:\my certs\x')", With([](Options& o) { o.caFile = R"(it's \ C:\my certs\x)"; })},
      {kSmtp, "ca_file='a=b\tc'", With([](Options& o) { o.caFile = "a=b\tc"; })},
      {kSmtp, "security='tls'", With([](Options& o) { o.security = Security::kTls; o.securityGiven = true; })},
      {kSmtp, kPinOption.c_str(), With([](Options& o) { o.hasPin = true; o.pinSha256 = PinBytes(); })},
      {kSmtp, "auth=SCRAM-SHA-256 allow_plaintext_password=yes family=ipv6",
       With([](Options& o) {
         o.auth = AuthMethod::kScramSha256; o.allowPlaintextPassword = true; o.family = AddressFamily::kIpv6;
       })},
      {kSmtp, "allow_plaintext_password=no family=ipv4 auth=auto",
       With([](Options& o) { o.family = AddressFamily::kIpv4; })},
      {kSmtp, "auth=plain", With([](Options& o) { o.auth = AuthMethod::kPlain; })},
      {kSmtp, "auth=login", With([](Options& o) { o.auth = AuthMethod::kLogin; })},
      {kPop3, "auth=cram-md5", With([](Options& o) { o.auth = AuthMethod::kCramMd5; })},
      {kPop3, "auth=xoauth2", With([](Options& o) { o.auth = AuthMethod::kXoauth2; })},
      {kPop3, "auth=apop", With([](Options& o) { o.auth = AuthMethod::kApop; })},
      {kPop3, "auth=user", With([](Options& o) { o.auth = AuthMethod::kUser; })},
      {kPop3, "family=any", Options{}},
  };
  for (const auto& c : cases) {
    // Only for the failure messages, because a std::string can't be built from a null pointer. The
    // parse below still gets c.text itself, null included.
    const std::string shown = c.text ? c.text : "(null)";
    // Puts a known status in place before each parse. With an empty one, the check below couldn't
    // tell a parse that leaves the status alone from one that clears it.
    FormatStatus<kCancelled>();
    Options got;
    got.timeoutSeconds = 7;  // every field is set by the parse, not kept
    EXPECT_TRUE(ParseOptions(c.protocol, c.text, &got)) << shown << ": " << LastMessage().text;
    EXPECT_STREQ(LastMessage().text, "E2510 Cancelled") << "a good string leaves the status alone";
    ExpectSame(got, c.want, shown);
  }
}

// One refused string. The text is a std::string because some rows are joined from pieces at run
// time.
struct BadCase {
  Protocol protocol;
  std::string text;
  std::string shown;  // the pair named after "E2506 Bad option: "
};

// The whole status is compared, so these rows also fix how a pair is found: blanks split pairs
// except inside a quote that opens the value. In "security = tls" the first pair is therefore just
// "security", which has no equals sign.
TEST(ParseOptions, EachFaultNamesThePairAsWritten) {
  // Some rows need a count. timeout=4294967356 is 2^32 + 60, which would pass as 60 if it wrapped
  // at 32 bits. The pin rows have 63 digits, 65 digits, and 64 characters starting with g;
  // "pin_sha256=" takes 11 of the 60 characters shown, leaving 49 for the value. In the last row
  // "ca_dir=" takes 7, leaving 53, so the stray quote that makes the pair bad lies beyond the cut.
  // In 'C:\certs\' the final \' is an escape, so the quote never closes.
  const BadCase cases[] = {
      // Keys: unknown, written in capitals, missing, or given twice (the later is named).
      {kSmtp, "colour=blue", "colour=blue"},
      {kSmtp, "Security=tls", "Security=tls"},
      {kSmtp, "=tls", "=tls"},
      {kSmtp, "security", "security"},
      {kSmtp, "security=tls starttls", "starttls"},
      {kSmtp, "security = tls", "security"},
      {kSmtp, "security=tls timeout=5 security=none", "security=none"},
      {kSmtp, "timeout=5 timeout=5", "timeout=5"},
      // Values.
      {kSmtp, "security=ssl", "security=ssl"},
      {kSmtp, "security=", "security="},
      {kSmtp, "security=tls,none", "security=tls,none"},
      {kSmtp, "ca_file=", "ca_file="},
      {kSmtp, "ca_dir=''", "ca_dir=''"},
      {kSmtp, "pin_sha256=" + kPinHex.substr(1), ("pin_sha256=" + kPinHex.substr(1)).substr(0, 60)},
      {kSmtp, "pin_sha256=" + kPinHex + "0", ("pin_sha256=" + kPinHex + "0").substr(0, 60)},
      {kSmtp, "pin_sha256=g" + kPinHex.substr(1), ("pin_sha256=g" + kPinHex.substr(1)).substr(0, 60)},
      {kSmtp, "pin_sha256=00:11:22", "pin_sha256=00:11:22"},
      {kSmtp, "timeout=0", "timeout=0"},
      {kSmtp, "timeout=3601", "timeout=3601"},
      {kSmtp, "timeout=-5", "timeout=-5"},
      {kSmtp, "timeout=+5", "timeout=+5"},
      {kSmtp, "timeout=1.5", "timeout=1.5"},
      {kSmtp, "timeout=4294967356", "timeout=4294967356"},
      {kSmtp, "timeout=", "timeout="},
      {kSmtp, "auth=apop", "auth=apop"},
      {kSmtp, "auth=user", "auth=user"},
      {kPop3, "auth=gssapi", "auth=gssapi"},
      {kPop3, "auth=", "auth="},
      {kSmtp, "allow_plaintext_password=true", "allow_plaintext_password=true"},
      {kSmtp, "family=inet6", "family=inet6"},
      // Quoting.
      {kSmtp, "ca_file='/my certs/ca.pem", "ca_file='/my certs/ca.pem"},
      {kSmtp, "timeout=5 ca_file='/a b  ", "ca_file='/a b  "},
      {kSmtp, R"(ca_file='C:\certs\')", R"(ca_file='C:\certs\')"},
      {kSmtp, "ca_file='a'b timeout=5", "ca_file='a'b"},
      {kSmtp, "ca_file='a''b'", "ca_file='a''b'"},
      {kSmtp, "ca_file=it's", "ca_file=it's"},
      {kSmtp, "ca_file=a' 'b", "ca_file=a'"},
      // Line breaks, wherever they stand, shown so that the status stays one line.
      {kSmtp, "security=tls\r\ntimeout=5", R"(security=tls\r\ntimeout=5)"},
      {kSmtp, "timeout=5\n", R"(timeout=5\n)"},
      {kSmtp, "timeout=5 \r", R"(\r)"},
      {kSmtp, "ca_file='a\nb'", R"(ca_file='a\nb')"},
      {kSmtp, "ca_file=a\rb", R"(ca_file=a\rb)"},
      // The first pair at fault is the one named.
      {kSmtp, "timeout=5 colour=blue security=ssl", "colour=blue"},
      // A long pair is cut at 60 characters.
      {kSmtp, "ca_dir=" + std::string(100, 'd') + "'", "ca_dir=" + std::string(53, 'd')},
  };
  for (const auto& c : cases) {
    // Empties the status first, so a message left by the previous row can't satisfy the comparison
    // below.
    ClearLastMessage();
    Options got;
    EXPECT_FALSE(ParseOptions(c.protocol, c.text.c_str(), &got)) << c.text;
    EXPECT_EQ(std::string(LastMessage().text), "E2506 Bad option: " + c.shown) << c.text;
  }
}

// The first three pairs are good and only the last is bad, with 2 hex digits instead of 64. Values
// read before the fault must not reach the caller's Options.
TEST(ParseOptions, AFailedParseLeavesTheDefaults) {
  Options got;
  EXPECT_FALSE(ParseOptions(kSmtp, "security=none timeout=5 ca_file=/x pin_sha256=00", &got));
  ExpectSame(got, Options{}, "after a failure");
}

// One variable runs through all the steps, so their order matters: Cram-MD5 is the last word
// accepted before the three refusals, and the check after them expects it still there. Words match
// in either case, but a trailing blank is refused, and APOP is refused for SMTP.
TEST(ParseAuthMethod, CallerNamedMechanisms) {
  AuthMethod m = AuthMethod::kAuto;
  EXPECT_TRUE(ParseAuthMethod(kSmtp, "PLAIN", &m));
  EXPECT_EQ(m, AuthMethod::kPlain);
  EXPECT_TRUE(ParseAuthMethod(kSmtp, "Cram-MD5", &m));
  EXPECT_EQ(m, AuthMethod::kCramMd5);
  EXPECT_FALSE(ParseAuthMethod(kSmtp, "APOP", &m));
  EXPECT_FALSE(ParseAuthMethod(kSmtp, "", &m));
  EXPECT_FALSE(ParseAuthMethod(kPop3, "plain ", &m));
  EXPECT_EQ(m, AuthMethod::kCramMd5) << "a refused word changes nothing";
  EXPECT_TRUE(ParseAuthMethod(kPop3, "USER", &m));
  EXPECT_EQ(m, AuthMethod::kUser);
}

// What one host argument must split into. With a fallback of 25, a port of 25 alone doesn't show
// whether the text named it, so portGiven is checked as well.
struct HostCase {
  const char* text;
  std::string host;
  uint16_t port;
  bool portGiven;
  bool bracketed;
};

TEST(ParseHost, NamesAddressesAndBracketedLiteralsWithOrWithoutPort) {
  // The host comes back without its brackets but otherwise as written: capitals and zero groups in
  // an IPv6 address stay. Leading zeros in a port are accepted, so 00587 is 587.
  const HostCase cases[] = {
      {"mail.example.org", "mail.example.org", 25, false, false},
      {"127.0.0.1:2525", "127.0.0.1", 2525, true, false},
      {"localhost:1", "localhost", 1, true, false},
      {"localhost:65535", "localhost", 65535, true, false},
      {"localhost:00587", "localhost", 587, true, false},
      {"[::1]:2525", "::1", 2525, true, true},
      {"[::1]", "::1", 25, false, true},
      {"[2001:db8::1]:25", "2001:db8::1", 25, true, true},
      {"[2001:DB8:0:0:8:800:200C:417A]", "2001:DB8:0:0:8:800:200C:417A", 25, false, true},
      {"[::ffff:192.0.2.1]:110", "::ffff:192.0.2.1", 110, true, true},
      {"[::]", "::", 25, false, true},
  };
  for (const auto& c : cases) {
    const HostPort got = ParseHost(c.text, 25);
    // ASSERT ends the test at the first host refused, as the fields of a failed result would only
    // add noise.
    ASSERT_TRUE(got.ok) << c.text;
    EXPECT_EQ(got.host, c.host) << c.text;
    EXPECT_EQ(got.port, c.port) << c.text;
    EXPECT_EQ(got.portGiven, c.portGiven) << c.text;
    EXPECT_EQ(got.bracketed, c.bracketed) << c.text;
  }
}

TEST(ParseHost, MalformedHostsAreRefused) {
  // An IPv6 address needs brackets, since its colons can't be told from the one before a port.
  // Brackets in turn take only an IPv6 address: a name, an IPv4 address, a zone such as %eth0 or a
  // leading blank is refused. Ports must be digits from 1 to 65535.
  for (const char* text :
       {"", ":25", "host:", "host:0", "host:65536", "host:123456", "host:25x", "host:-1", "host: 25",
        "a:b:c", "host:25:26", "::1", "2001:db8::1", "ho[st", "host]:25", "[::1", "[::1]x", "[::1]:",
        "[::1]:0", "[::1]:65536", "[::1]]:25", "[[::1]]", "[]", "[]:25", "[mail.example.org]",
        "[127.0.0.1]:25", "[fe80::1%eth0]", "[ ::1]"}) {
    const HostPort got = ParseHost(text, 25);
    EXPECT_FALSE(got.ok) << text;
    // A refused host gives an empty name and port 0, not the part read so far or the fallback of
    // 25.
    EXPECT_EQ(got.host, "") << text;
    EXPECT_EQ(got.port, 0) << text;
  }
}

// No expected results are written down: inet_pton decides each literal, and ParseHost has to agree
// whether it accepts or refuses. A literal can be added without working out the answer first.
TEST(ParseHost, BracketsTakeWhatTheSystemReadsAsAnIpv6Address) {
  const std::vector<std::string> literals = {
      "::", "::1", "1::", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "1::8",
      "1:2:3:4:5:6::8", "ffff::FFFF", "0000:0000::0000", "::1.2.3.4", "::ffff:255.255.255.255",
      "1:2:3:4:5:6:1.2.3.4", "1::1.2.3.4",
      // and what it refuses
      ":", ":::", "1:::2", "1::2::3", ":1::2", "1::2:", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8", "12345::", "g::", "::1.2.3", "::1.2.3.4.5",
      "::1.2.3.256", "::01.2.3.4", "1:2:3:4:5:6:7:1.2.3.4", "1.2.3.4", "::1.2.3.4:1", "1.2.3.4::",
      "::-1", "::+1"};
  for (const auto& literal : literals) {
    in6_addr address;
    const bool system = inet_pton(AF_INET6, literal.c_str(), &address) == 1;
    // The port is valid in each text, so only the part in brackets can decide ok. The fallback of
    // 110 plays no part.
    EXPECT_EQ(ParseHost("[" + literal + "]:25", 110).ok, system) << literal;
  }
}

// A host and an options string, with the port and security the two together must give.
struct EndpointCase {
  Protocol protocol;
  const char* host;
  const char* options;
  uint16_t port;
  Security security;
};

// Security comes from the option if given, otherwise from the port, otherwise it is starttls. The
// port comes from the host if given, otherwise from the security and the protocol: starttls means
// 587 for SMTP but 110 for POP3.
TEST(DecideEndpoint, PortAndSecurityDecideEachOther) {
  constexpr Security kStartTls = Security::kStartTls;
  constexpr Security kTls = Security::kTls;
  constexpr Security kNone = Security::kNone;
  // The same port can give two results: 465 alone means tls, but with security=starttls it stays
  // starttls. Port 1995 guards against matching only the last digits of 995.
  const EndpointCase cases[] = {
      // No port: the security option picks it.
      {kSmtp, "mail.example.org", "", 587, kStartTls},
      {kSmtp, "mail.example.org", "security=starttls", 587, kStartTls},
      {kSmtp, "mail.example.org", "security=tls", 465, kTls},
      {kSmtp, "mail.example.org", "security=none", 25, kNone},
      {kPop3, "mail.example.org", "", 110, kStartTls},
      {kPop3, "mail.example.org", "security=starttls", 110, kStartTls},
      {kPop3, "mail.example.org", "security=none", 110, kNone},
      {kPop3, "mail.example.org", "security=tls", 995, kTls},
      // A port without a security option: tls on 465 and 995, starttls on any other.
      {kSmtp, "mail.example.org:465", "", 465, kTls},
      {kSmtp, "mail.example.org:995", "", 995, kTls},
      {kSmtp, "mail.example.org:25", "", 25, kStartTls},
      {kSmtp, "mail.example.org:587", "", 587, kStartTls},
      {kSmtp, "mail.example.org:2525", "timeout=5", 2525, kStartTls},
      {kPop3, "mail.example.org:995", "", 995, kTls},
      {kPop3, "mail.example.org:465", "", 465, kTls},
      {kPop3, "mail.example.org:110", "", 110, kStartTls},
      {kPop3, "mail.example.org:1995", "", 1995, kStartTls},
      // Both given: both as given.
      {kSmtp, "mail.example.org:465", "security=starttls", 465, kStartTls},
      {kSmtp, "mail.example.org:25", "security=tls", 25, kTls},
      {kSmtp, "mail.example.org:2525", "security=none", 2525, kNone},
      {kPop3, "mail.example.org:995", "security=none", 995, kNone},
      {kPop3, "mail.example.org:110", "security=tls", 110, kTls},
  };
  for (const auto& c : cases) {
    Options options;
    // The options go through the real parser rather than being filled in by hand, so securityGiven
    // is set just as it is for a caller.
    ASSERT_TRUE(ParseOptions(c.protocol, c.options, &options)) << c.options;
    const Endpoint got = DecideEndpoint(c.protocol, c.host, options);
    const std::string row = std::string(c.host) + " " + c.options;
    ASSERT_TRUE(got.ok) << row;
    EXPECT_EQ(got.host, "mail.example.org") << row;
    EXPECT_FALSE(got.bracketed) << row;
    EXPECT_EQ(got.port, c.port) << row;
    EXPECT_EQ(got.security, c.security) << row;
  }
}

TEST(DecideEndpoint, BracketedAndMalformedHosts) {
  // Equal to what an empty options string gives, so neither call below has a security option.
  const Options defaults;
  Endpoint got = DecideEndpoint(kSmtp, "[2001:db8::1]", defaults);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.host, "2001:db8::1");
  EXPECT_TRUE(got.bracketed);
  // The colons inside the brackets aren't taken for a port, so SMTP's starttls port applies.
  EXPECT_EQ(got.port, 587);
  EXPECT_EQ(got.security, Security::kStartTls);
  got = DecideEndpoint(kPop3, "[::1]:995", defaults);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.host, "::1");
  EXPECT_EQ(got.port, 995);
  EXPECT_EQ(got.security, Security::kTls);
  // A malformed host fails here too, even though a default port could be chosen. In "host:0" the
  // zero is an error and doesn't count as no port given.
  for (const char* host : {"", "host:0", "[::1", "::1", "a:b:c"}) {
    EXPECT_FALSE(DecideEndpoint(kSmtp, host, defaults).ok) << host;
  }
}

}  // namespace
