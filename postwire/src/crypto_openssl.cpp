// crypto.h on OpenSSL 3: EVP digests, HMAC(), PKCS5_PBKDF2_HMAC, RAND_bytes,
// EVP_EncodeBlock / EVP_DecodeBlock and OPENSSL_cleanse.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>

#include "crypto.h"

namespace postwire::crypto {
namespace {

// OpenSSL takes lengths as int, and a key given as a null pointer as "keep
// the key you have" rather than "the empty key"; an empty view may have a null
// pointer, so an empty input gets one that is not.
const unsigned char kNoBytes[1] = {0};

const unsigned char* Pointer(std::string_view bytes) {
  return bytes.empty() ? kNoBytes : reinterpret_cast<const unsigned char*>(bytes.data());
}

bool FitsInt(std::string_view bytes) { return bytes.size() <= static_cast<std::size_t>(INT_MAX); }

template <std::size_t N>
bool Digest(const EVP_MD* md, std::string_view data, std::array<unsigned char, N>& out) {
  unsigned int size = 0;
  if (md != nullptr && EVP_Digest(Pointer(data), data.size(), out.data(), &size, md, nullptr) == 1 &&
      size == N) {
    return true;
  }
  Cleanse(out.data(), N);
  return false;
}

template <std::size_t N>
bool Hmac(const EVP_MD* md, std::string_view key, std::string_view data,
          std::array<unsigned char, N>& out) {
  unsigned int size = 0;
  if (md != nullptr && FitsInt(key) &&
      HMAC(md, Pointer(key), static_cast<int>(key.size()), Pointer(data), data.size(), out.data(),
           &size) != nullptr &&
      size == N) {
    return true;
  }
  Cleanse(out.data(), N);
  return false;
}

}  // namespace

void Cleanse(void* data, std::size_t n) {
  if (data != nullptr && n > 0) OPENSSL_cleanse(data, n);
}

bool Sha256(std::string_view data, Sha256Digest& out) { return Digest(EVP_sha256(), data, out); }

bool Md5(std::string_view data, Md5Digest& out) { return Digest(EVP_md5(), data, out); }

bool HmacSha256(std::string_view key, std::string_view data, Sha256Digest& out) {
  return Hmac(EVP_sha256(), key, data, out);
}

bool HmacMd5(std::string_view key, std::string_view data, Md5Digest& out) {
  return Hmac(EVP_md5(), key, data, out);
}

bool Pbkdf2HmacSha256(std::string_view password, std::string_view salt, uint32_t iterations,
                      Sha256Digest& out) {
  if (iterations >= 1 && iterations <= static_cast<uint32_t>(INT_MAX) && FitsInt(password) &&
      FitsInt(salt) &&
      PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(Pointer(password)),
                        static_cast<int>(password.size()), Pointer(salt),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) == 1) {
    return true;
  }
  Cleanse(out.data(), out.size());
  return false;
}

bool RandomBytes(void* out, std::size_t n) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (n > 0) {
    const int piece = n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(bytes, piece) != 1) return false;
    bytes += piece;
    n -= static_cast<std::size_t>(piece);
  }
  return true;
}

namespace backend {

bool Base64EncodeChunk(std::string_view bytes, char* out) {
  if (bytes.size() > kBase64Chunk) return false;
  const int n = static_cast<int>(bytes.size());
  return EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), Pointer(bytes), n) ==
         (n + 2) / 3 * 4;
}

bool Base64DecodeChunk(std::string_view text, unsigned char* out) {
  if (text.size() > kBase64Chunk / 3 * 4) return false;
  const int n = static_cast<int>(text.size());
  // The count includes the zero bytes that stand for the padding.
  return EVP_DecodeBlock(out, Pointer(text), n) == n / 4 * 3;
}

}  // namespace backend
}  // namespace postwire::crypto
