// The cryptographic primitives the library uses: digests, HMAC, PBKDF2, random
// bytes, base64, and the overwriting of memory that held a secret. Nothing here
// is computed by hand: each backend hands the work to the platform, OpenSSL 3
// elsewhere (crypto_openssl.cpp) and CNG with crypt32's base64 on Windows
// (crypto_win32.cpp). crypto.cpp holds what both share: the strict base64
// check, hex, and SecretString.
//
// Every call that reaches the platform says whether it worked: false or
// nothing when the platform refused (an algorithm disabled by policy, no
// random source). Byte strings travel as std::string_view / std::string.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postwire::crypto {

inline constexpr std::size_t kSha256Bytes = 32;
inline constexpr std::size_t kMd5Bytes = 16;
using Sha256Digest = std::array<unsigned char, kSha256Bytes>;
using Md5Digest = std::array<unsigned char, kMd5Bytes>;

// The bytes of a digest, to pass on as a key or a message.
template <std::size_t N>
std::string_view AsBytes(const std::array<unsigned char, N>& digest) {
  return {reinterpret_cast<const char*>(digest.data()), N};
}

// Overwrites n bytes in a way the compiler may not leave out.
void Cleanse(void* data, std::size_t n);
// Overwrites the string's bytes, then empties it.
void Cleanse(std::string& s);

// Bytes that hold a secret (a password, a token, a key, a message that carries
// one). They are overwritten when the holder goes, is cleared or is assigned
// to, and when they move to a bigger block as they grow; a move hands the
// block over without copying it. Not copyable.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view bytes) { Append(bytes); }
  SecretString(SecretString&& other) noexcept = default;
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { Clear(); }

  SecretString& Append(std::string_view bytes);
  SecretString& Append(char c) { return Append(std::string_view(&c, 1)); }
  // Grows with zero bytes or shrinks, overwriting what is cut off.
  void Resize(std::size_t n);
  // Overwrites every byte and frees the block.
  void Clear();

  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
  char* data() { return bytes_.data(); }
  const char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  friend bool operator==(const SecretString& a, std::string_view b) { return a.view() == b; }

 private:
  void Reserve(std::size_t n);
  std::vector<char> bytes_;
};

bool Sha256(std::string_view data, Sha256Digest& out);
bool Md5(std::string_view data, Md5Digest& out);
bool HmacSha256(std::string_view key, std::string_view data, Sha256Digest& out);
bool HmacMd5(std::string_view key, std::string_view data, Md5Digest& out);
// PBKDF2 with HMAC-SHA-256, one block of 32 bytes. iterations is at least 1
// and at most INT32_MAX.
bool Pbkdf2HmacSha256(std::string_view password, std::string_view salt, uint32_t iterations,
                      Sha256Digest& out);
// Bytes from the platform's cryptographic random source.
bool RandomBytes(void* out, std::size_t n);

// Base64 of RFC 4648 (the standard alphabet, with padding, on one line).
std::optional<std::string> Base64Encode(std::string_view bytes);
std::optional<SecretString> Base64EncodeSecret(std::string_view secret);
// Only the canonical form decodes: the standard alphabet, a length that is a
// multiple of 4, one or two '=' at the end alone, zero bits under the padding,
// and no blanks or line ends. Anything else is nothing. "" decodes to "".
std::optional<std::string> Base64Decode(std::string_view text);

// Lowercase hex, two digits a byte.
std::string LowerHex(std::string_view bytes);

// Equality of two byte strings in a time that depends on their length only.
bool EqualBytes(std::string_view a, std::string_view b);

namespace backend {
// What each platform file provides; the rest of crypto.h is built on these.
// Encode: the base64 of at most kBase64Chunk bytes, 4 * ceil(n / 3)
// characters and a terminating NUL written to out. Decode: canonical base64
// of at most 4 * kBase64Chunk / 3 characters into out, which has room for
// 3 * text.size() / 4 bytes.
inline constexpr std::size_t kBase64Chunk = std::size_t{3} << 20;
bool Base64EncodeChunk(std::string_view bytes, char* out);
bool Base64DecodeChunk(std::string_view text, unsigned char* out);
}  // namespace backend

}  // namespace postwire::crypto
