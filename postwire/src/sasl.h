// The client side of the login mechanisms: the text a client sends for SASL
// PLAIN, LOGIN, CRAM-MD5, XOAUTH2 and SCRAM-SHA-256, and POP3's APOP digest.
// Pure computations over crypto.h; the sessions carry the text to the server.
//
// User names, passwords and tokens are taken as bytes and passed on unchanged:
// no SASLprep is applied, so a non-ASCII password goes out as the UTF-8 the
// caller gave (what SASLprep would give for a password already in NFKC with no
// mapped characters). One with an ASCII control character (0x00-0x1F, 0x7F)
// is refused by every mechanism here: it could change the message it sits in
// (a NUL in PLAIN, a ^A in XOAUTH2), and SASLprep prohibits it.
//
// Every response that carries a secret, or could be used to replay or crack
// one, comes back as a SecretString; everything computed from a secret on the
// way is overwritten before the call returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto.h"

namespace postwire::sasl {

using crypto::SecretString;

// A byte below 0x20 or 0x7F.
bool HasControlCharacter(std::string_view text);

// PLAIN's initial response: base64 of NUL user NUL password (no authorisation
// identity).
std::optional<SecretString> PlainResponse(std::string_view user, std::string_view password);

// LOGIN's two answers, to the user name prompt and the password prompt, each
// in base64.
struct LoginAnswers {
  SecretString user;
  SecretString password;
};
std::optional<LoginAnswers> LoginResponses(std::string_view user, std::string_view password);

// CRAM-MD5: the answer to the server's challenge, given as it came (base64,
// without the "334 " or "+ " and the line end): base64 of user SP the
// lowercase hex HMAC-MD5 of the decoded challenge keyed with the secret.
// Nothing for a challenge that is not canonical base64.
std::optional<SecretString> CramMd5Response(std::string_view user, std::string_view secret,
                                            std::string_view challenge);

// XOAUTH2's initial response: base64 of "user=" user ^A "auth=Bearer " token ^A ^A.
std::optional<SecretString> Xoauth2Response(std::string_view user, std::string_view token);

// APOP: the "<...>" timestamp of a POP3 greeting, brackets included (the first
// one shaped as a message id: an '@' inside, no blank or control character),
// or nothing when the greeting has none.
std::optional<std::string_view> ApopTimestamp(std::string_view greeting);
// The lowercase hex MD5 of timestamp and password, as APOP sends it.
std::optional<SecretString> ApopDigest(std::string_view timestamp, std::string_view password);

// SCRAM-SHA-256 without channel binding ("n,,"). The messages are the SASL
// messages themselves; the session puts them in base64 for the wire and takes
// the server's out of it. In order:
//   FirstMessage()        -> client-first-message
//   FinalMessage(server-first-message) -> client-final-message, with the proof
//   VerifyServerFinal(server-final-message) -> the server knew the password
// A step that fails gives nothing (or false), leaves the reason in error() and
// ends the exchange: every later step fails too.
class ScramSha256Client {
 public:
  // Iteration counts a server may ask for: below the least RFC 7677 allows,
  // or above what a login may reasonably cost, the exchange is refused.
  static constexpr uint32_t kMinIterations = 4096;
  static constexpr uint32_t kMaxIterations = 1000000;

  // The client nonce is 32 characters of base64 from the random source.
  ScramSha256Client(std::string_view user, std::string_view password);
  // The client nonce as given (printable ASCII other than ','), for tests.
  ScramSha256Client(std::string_view user, std::string_view password, std::string_view nonce);
  ScramSha256Client(const ScramSha256Client&) = delete;
  ScramSha256Client& operator=(const ScramSha256Client&) = delete;
  ~ScramSha256Client();

  // "n,,n=" user (',' as "=2C", '=' as "=3D") ",r=" nonce. Nothing for a user
  // or password with a control character, a nonce that is not printable, or
  // no random bytes.
  std::optional<std::string> FirstMessage();
  // "c=biws,r=" the server's nonce ",p=" base64 of the proof. The server's
  // message must be "r=" (starting with our nonce) ",s=" (base64 salt) ",i="
  // (a count in [kMinIterations, kMaxIterations]), extensions after those
  // allowed but none before them ("m=" is refused). The password is
  // overwritten once the proof is made.
  std::optional<SecretString> FinalMessage(std::string_view serverFirst);
  // True when the message is "v=" and the signature only a server that holds
  // the password's keys could make. "e=..." is the server's refusal.
  bool VerifyServerFinal(std::string_view serverFinal);

  // Why the latest step failed, e.g. "the server's nonce does not extend ours";
  // "" while nothing has.
  const std::string& error() const { return error_; }

 private:
  enum class Step { kFirst, kFinal, kVerify, kDone, kFailed };
  bool Fail(std::string reason);

  Step step_ = Step::kFirst;
  std::string user_;
  SecretString password_;
  std::string nonce_;
  std::string clientFirstBare_;
  crypto::Sha256Digest serverSignature_{};
  std::string error_;
};

}  // namespace postwire::sasl
