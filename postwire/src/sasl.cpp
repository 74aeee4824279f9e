/*
 * Builds the client's login messages and checks the server's side of a SCRAM exchange, with the
 * hashing and base64 left to the crypto functions. The one-shot mechanisms are free functions that
 * keep no state: they refuse control characters, assemble the text and encode it. SCRAM needs an
 * object, because its proof covers the earlier messages and its last step compares against a
 * signature computed one step before. Its step_ enforces the order FirstMessage, FinalMessage,
 * VerifyServerFinal, and a failure at any point goes through Fail, which ends the exchange.
 */
#include "sasl.h"

#include <vector>

namespace postwire::sasl {
namespace {

using crypto::AsBytes;
using crypto::Cleanse;
using crypto::Md5Digest;
using crypto::Sha256Digest;

// Digests and keys that live on the stack for one computation are overwritten
// when it ends, whichever way it ends.
template <typename T>
class CleansedOnExit {
 public:
  // Holds a reference, so the value must be declared before its guard: locals are destroyed in
  // reverse order, and the wipe has to run while the value still exists.
  explicit CleansedOnExit(T& value) : value_(value) {}
  ~CleansedOnExit() { Cleanse(&value_, sizeof value_); }
  CleansedOnExit(const CleansedOnExit&) = delete;
  CleansedOnExit& operator=(const CleansedOnExit&) = delete;

 private:
  T& value_;
};

void AppendHex(SecretString& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Read as unsigned char so that the shift gives an index from 0 to 15 for high bytes too; 0xa7
  // becomes "a7".
  for (unsigned char b : bytes) {
    out.Append(kDigits[b >> 4]).Append(kDigits[b & 0x0f]);
  }
}

// A SCRAM nonce: printable ASCII other than ','.
bool IsNonce(std::string_view text) {
  // An unsigned byte, so that values from 0x80 up compare as large and are refused by the upper
  // bound.
  for (unsigned char c : text) {
    if (c < 0x21 || c > 0x7e || c == ',') return false;
  }
  return !text.empty();
}

// The comma-separated attributes of a SCRAM message.
std::vector<std::string_view> Attributes(std::string_view message) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t comma = message.find(',', start);
    // For the last piece comma is npos, and substr cuts the oversized length to what is left. One
    // element is pushed even for an empty message, which is why callers may read element 0
    // unchecked. The views point into message and must not outlive it.
    out.push_back(message.substr(start, comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// The value of "k=value", or nothing when the attribute is another.
std::optional<std::string_view> Value(std::string_view attribute, char key) {
  if (attribute.size() < 2 || attribute[0] != key || attribute[1] != '=') return std::nullopt;
  return attribute.substr(2);
}

// An extension attribute: a letter, '=', anything.
bool IsAttribute(std::string_view attribute) {
  return attribute.size() >= 2 && attribute[1] == '=' &&
         ((attribute[0] >= 'a' && attribute[0] <= 'z') ||
          (attribute[0] >= 'A' && attribute[0] <= 'Z'));
}

std::optional<uint32_t> IterationCount(std::string_view digits) {
  // The largest value is then 999999999, well within uint32_t, so the loop needs no overflow test.
  // Leading zeros count towards the nine digits.
  if (digits.empty() || digits.size() > 9) return std::nullopt;  // 9 digits fit
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value;
}

// The user name as SCRAM's saslname: ',' and '=' are escaped.
std::string SaslName(std::string_view user) {
  // The user "a,b=c" becomes "a=2Cb=3Dc", so a comma in the name cannot be taken for the end of
  // the attribute.
  std::string out;
  for (char c : user) {
    if (c == ',') {
      out.append("=2C");
    } else if (c == '=') {
      out.append("=3D");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A server's text quoted in error(): printable ASCII only, and not much of it.
std::string Quoted(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 40)) {
    out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  }
  return out;
}

}  // namespace

bool HasControlCharacter(std::string_view text) {
  // With a signed char, the bytes of non-ASCII UTF-8 text would be negative and wrongly count as
  // control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::optional<SecretString> PlainResponse(std::string_view user, std::string_view password) {
  if (HasControlCharacter(user) || HasControlCharacter(password)) return std::nullopt;
  SecretString message;
  // The NULs are appended as characters, since a "\0" literal read as a C string would be empty
  // and the separators would be lost.
  message.Append('\0').Append(user).Append('\0').Append(password);
  return crypto::Base64EncodeSecret(message.view());
}

std::optional<LoginAnswers> LoginResponses(std::string_view user, std::string_view password) {
  if (HasControlCharacter(user) || HasControlCharacter(password)) return std::nullopt;
  std::optional<SecretString> encodedUser = crypto::Base64EncodeSecret(user);
  std::optional<SecretString> encodedPassword = crypto::Base64EncodeSecret(password);
  // Both answers or neither, so a login never starts with only half of them.
  if (!encodedUser || !encodedPassword) return std::nullopt;
  return LoginAnswers{std::move(*encodedUser), std::move(*encodedPassword)};
}

std::optional<SecretString> CramMd5Response(std::string_view user, std::string_view secret,
                                            std::string_view challenge) {
  if (HasControlCharacter(user) || HasControlCharacter(secret)) return std::nullopt;
  const std::optional<std::string> decoded = crypto::Base64Decode(challenge);
  if (!decoded) return std::nullopt;
  Md5Digest mac;
  // Set up before the HMAC runs, so the early return on failure wipes the digest as well.
  CleansedOnExit guard(mac);
  if (!crypto::HmacMd5(secret, *decoded, mac)) return std::nullopt;
  SecretString message(user);
  message.Append(' ');
  AppendHex(message, AsBytes(mac));
  return crypto::Base64EncodeSecret(message.view());
}

std::optional<SecretString> Xoauth2Response(std::string_view user, std::string_view token) {
  if (HasControlCharacter(user) || HasControlCharacter(token)) return std::nullopt;
  SecretString message;
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
  // and the 'a' of "auth" is one.
  message.Append("user=").Append(user).Append("\x01" "auth=Bearer ").Append(token).Append(
      "\x01\x01");
  return crypto::Base64EncodeSecret(message.view());
}

std::optional<std::string_view> ApopTimestamp(std::string_view greeting) {
  // Tries each '<' in turn. In "+OK <ready> <12.3@host>" the first pair lacks an '@', so the
  // second is returned. In "<<1@h>" the outer bracket fails because of the inner '<', and the next
  // round finds "<1@h>".
  for (std::size_t open = greeting.find('<'); open != std::string_view::npos;
       open = greeting.find('<', open + 1)) {
    const std::size_t close = greeting.find('>', open + 1);
    // With no '>' after this '<', none can follow a later one either.
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inside = greeting.substr(open + 1, close - open - 1);
    bool shaped = inside.find('@') != std::string_view::npos;
    for (unsigned char c : inside) {
      if (c <= 0x20 || c == 0x7f || c == '<') shaped = false;
    }
    // A view into greeting, which the caller must keep alive while using it.
    if (shaped) return greeting.substr(open, close - open + 1);
  }
  return std::nullopt;
}

std::optional<SecretString> ApopDigest(std::string_view timestamp, std::string_view password) {
  if (HasControlCharacter(password)) return std::nullopt;
  SecretString input(timestamp);
  input.Append(password);
  Md5Digest digest;
  CleansedOnExit guard(digest);
  if (!crypto::Md5(input.view(), digest)) return std::nullopt;
  SecretString hex;
  AppendHex(hex, AsBytes(digest));
  return hex;
}

ScramSha256Client::ScramSha256Client(std::string_view user, std::string_view password)
    : user_(user), password_(password) {}

ScramSha256Client::ScramSha256Client(std::string_view user, std::string_view password,
                                     std::string_view nonce)
    : user_(user), password_(password), nonce_(nonce) {}

// Covers an exchange given up between the proof and the server's answer, when the signature is
// still held.
ScramSha256Client::~ScramSha256Client() { Cleanse(serverSignature_.data(), serverSignature_.size()); }

// Returns false so that a bool step can end with it directly. A step called after a failure comes
// here again, and its out-of-order reason replaces the earlier one.
bool ScramSha256Client::Fail(std::string reason) {
  step_ = Step::kFailed;
  error_ = std::move(reason);
  password_.Clear();
  Cleanse(serverSignature_.data(), serverSignature_.size());
  return false;
}

std::optional<std::string> ScramSha256Client::FirstMessage() {
  if (step_ != Step::kFirst) {
    Fail("SCRAM messages out of order");
    return std::nullopt;
  }
  if (HasControlCharacter(user_) || HasControlCharacter(password_.view())) {
    Fail("the user name or password holds a control character");
    return std::nullopt;
  }
  if (nonce_.empty()) {
    // 24 random bytes are 32 characters of base64, none of them ','.
    unsigned char random[24];
    const bool drawn = crypto::RandomBytes(random, sizeof random);
    std::optional<std::string> encoded;
    if (drawn) encoded = crypto::Base64Encode(std::string_view(reinterpret_cast<char*>(random), sizeof random));
    if (!encoded) {
      Fail("no random bytes for the nonce");
      return std::nullopt;
    }
    // Kept for FinalMessage, which checks that the server's nonce begins with it.
    nonce_ = std::move(*encoded);
  } else if (!IsNonce(nonce_)) {
    Fail("the nonce is not printable");
    return std::nullopt;
  }
  // Stored without the "n,," prefix, because the text that is signed later starts from this bare
  // form.
  clientFirstBare_ = "n=" + SaslName(user_) + ",r=" + nonce_;
  step_ = Step::kFinal;
  return "n,," + clientFirstBare_;
}

std::optional<SecretString> ScramSha256Client::FinalMessage(std::string_view serverFirst) {
  if (step_ != Step::kFinal) {
    Fail("SCRAM messages out of order");
    return std::nullopt;
  }
  const std::vector<std::string_view> attributes = Attributes(serverFirst);
  // Tested before the general shape check so that a required extension gets its own reason in
  // error().
  if (Value(attributes[0], 'm')) {
    Fail("the server asks for an extension this client does not know");
    return std::nullopt;
  }
  const std::optional<std::string_view> nonce = Value(attributes[0], 'r');
  const std::optional<std::string_view> salt64 =
      attributes.size() > 1 ? Value(attributes[1], 's') : std::nullopt;
  const std::optional<std::string_view> count =
      attributes.size() > 2 ? Value(attributes[2], 'i') : std::nullopt;
  if (!nonce || !salt64 || !count) {
    Fail("server-first-message is not r=...,s=...,i=...");
    return std::nullopt;
  }
  for (std::size_t i = 3; i < attributes.size(); ++i) {
    if (!IsAttribute(attributes[i])) {
      Fail("server-first-message has a malformed attribute");
      return std::nullopt;
    }
  }
  // The prefix ties the server's message to this exchange: for a nonce "abc", "abcXYZ" passes and
  // "abXYZ" does not.
  if (!IsNonce(*nonce) || nonce->substr(0, nonce_.size()) != nonce_) {
    Fail("the server's nonce does not extend ours");
    return std::nullopt;
  }
  const std::optional<std::string> salt = crypto::Base64Decode(*salt64);
  if (!salt || salt->empty()) {
    Fail("the server's salt is not base64");
    return std::nullopt;
  }
  const std::optional<uint32_t> iterations = IterationCount(*count);
  // The bounds must hold before the key derivation below, whose cost grows with the count: 4095
  // and 1000001 are refused, 4096 and 1000000 accepted.
  if (!iterations || *iterations < kMinIterations || *iterations > kMaxIterations) {
    Fail("the server's iteration count " + Quoted(*count) + " is out of bounds");
    return std::nullopt;
  }

  const std::string withoutProof = "c=biws,r=" + std::string(*nonce);
  // The server's message goes in exactly as received, extensions included. Rebuilding it from the
  // parsed parts could change a byte, and the two sides would then compute different signatures.
  const std::string authMessage =
      clientFirstBare_ + "," + std::string(serverFirst) + "," + withoutProof;
  // One struct for all the intermediate values, so that a single guard wipes them on every return.
  struct Keys {
    Sha256Digest salted, clientKey, storedKey, clientSignature, proof, serverKey;
  } keys;
  CleansedOnExit guard(keys);
  // Each step feeds a later one, and && stops at the first failure. The server's signature is
  // computed here too, because the password it derives from is cleared right after.
  const bool computed =
      crypto::Pbkdf2HmacSha256(password_.view(), *salt, *iterations, keys.salted) &&
      crypto::HmacSha256(AsBytes(keys.salted), "Client Key", keys.clientKey) &&
      crypto::Sha256(AsBytes(keys.clientKey), keys.storedKey) &&
      crypto::HmacSha256(AsBytes(keys.storedKey), authMessage, keys.clientSignature) &&
      crypto::HmacSha256(AsBytes(keys.salted), "Server Key", keys.serverKey) &&
      crypto::HmacSha256(AsBytes(keys.serverKey), authMessage, serverSignature_);
  password_.Clear();
  if (!computed) {
    Fail("SCRAM-SHA-256 could not be computed");
    return std::nullopt;
  }
  // The XOR hides the client key behind the signature: key byte 0x5a and signature byte 0x0f give
  // 0x55. A server that can compute the same signature undoes it to recover the key.
  for (std::size_t i = 0; i < keys.proof.size(); ++i) {
    keys.proof[i] = keys.clientKey[i] ^ keys.clientSignature[i];
  }
  std::optional<SecretString> proof = crypto::Base64EncodeSecret(AsBytes(keys.proof));
  if (!proof) {
    Fail("SCRAM-SHA-256 could not be computed");
    return std::nullopt;
  }
  SecretString message(withoutProof);
  message.Append(",p=").Append(proof->view());
  // The step advances only once the whole message is built.
  step_ = Step::kVerify;
  return message;
}

bool ScramSha256Client::VerifyServerFinal(std::string_view serverFinal) {
  if (step_ != Step::kVerify) return Fail("SCRAM messages out of order");
  const std::string_view first = Attributes(serverFinal)[0];
  // A refusal comes in place of a signature, so it is looked for first and the server's own reason
  // reaches error().
  if (const std::optional<std::string_view> refusal = Value(first, 'e')) {
    return Fail("the server refused: " + Quoted(*refusal));
  }
  const std::optional<std::string_view> verifier = Value(first, 'v');
  if (!verifier) return Fail("server-final-message without a signature");
  const std::optional<std::string> signature = crypto::Base64Decode(*verifier);
  if (!signature || !crypto::EqualBytes(*signature, AsBytes(serverSignature_))) {
    return Fail("the server's signature does not match: it does not hold this password's keys");
  }
  // The signature has no further use. Moving to kDone makes a second verification fail as out of
  // order.
  Cleanse(serverSignature_.data(), serverSignature_.size());
  step_ = Step::kDone;
  return true;
}

}  // namespace postwire::sasl
