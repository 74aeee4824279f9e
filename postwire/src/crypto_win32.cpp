// crypto.h on Windows: CNG (bcrypt.dll) for digests, HMAC, PBKDF2 and random
// bytes, crypt32.dll for base64, SecureZeroMemory. An algorithm provider is
// opened for each call and closed after it: the library computes a handful of
// digests a login, and no handle outlives the call that needed it.
#include <windows.h>
// windows.h first: bcrypt.h and wincrypt.h use its types.
#include <bcrypt.h>
#include <wincrypt.h>

#include <climits>

#include "crypto.h"

namespace postwire::crypto {
namespace {

// CNG's calls take lengths as ULONG and buffers as non-const pointers it does
// not write through; an empty input gets a pointer that is not null, since a
// null key means "no key" rather than "the empty key".
unsigned char kNoBytes[1] = {0};

PUCHAR Pointer(std::string_view bytes) {
  return bytes.empty() ? kNoBytes
                       : reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
}

bool FitsUlong(std::string_view bytes) { return bytes.size() <= ULONG_MAX; }

class Provider {
 public:
  Provider(LPCWSTR algorithm, ULONG flags) {
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle_, algorithm, nullptr, flags))) {
      handle_ = nullptr;
    }
  }
  ~Provider() {
    if (handle_ != nullptr) BCryptCloseAlgorithmProvider(handle_, 0);
  }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// A digest of data, keyed (HMAC) when the provider was opened with
// BCRYPT_ALG_HANDLE_HMAC_FLAG.
bool Hash(LPCWSTR algorithm, bool keyed, std::string_view key, std::string_view data,
          unsigned char* out, ULONG size) {
  Provider provider(algorithm, keyed ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0);
  if (provider.get() == nullptr || !FitsUlong(key)) return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(provider.get(), &hash, nullptr, 0,
                                       keyed ? Pointer(key) : nullptr,
                                       keyed ? static_cast<ULONG>(key.size()) : 0, 0))) {
    return false;
  }
  bool done = true;
  for (std::size_t at = 0; done && at < data.size(); at += ULONG_MAX) {
    const std::string_view part = data.substr(at, ULONG_MAX);
    done = BCRYPT_SUCCESS(
        BCryptHashData(hash, Pointer(part), static_cast<ULONG>(part.size()), 0));
  }
  done = done && BCRYPT_SUCCESS(BCryptFinishHash(hash, out, size, 0));
  BCryptDestroyHash(hash);
  return done;
}

template <std::size_t N>
bool Finish(bool done, std::array<unsigned char, N>& out) {
  if (!done) Cleanse(out.data(), N);
  return done;
}

}  // namespace

void Cleanse(void* data, std::size_t n) {
  if (data != nullptr && n > 0) SecureZeroMemory(data, n);
}

bool Sha256(std::string_view data, Sha256Digest& out) {
  return Finish(Hash(BCRYPT_SHA256_ALGORITHM, false, {}, data, out.data(), kSha256Bytes), out);
}

bool Md5(std::string_view data, Md5Digest& out) {
  return Finish(Hash(BCRYPT_MD5_ALGORITHM, false, {}, data, out.data(), kMd5Bytes), out);
}

bool HmacSha256(std::string_view key, std::string_view data, Sha256Digest& out) {
  return Finish(Hash(BCRYPT_SHA256_ALGORITHM, true, key, data, out.data(), kSha256Bytes), out);
}

bool HmacMd5(std::string_view key, std::string_view data, Md5Digest& out) {
  return Finish(Hash(BCRYPT_MD5_ALGORITHM, true, key, data, out.data(), kMd5Bytes), out);
}

bool Pbkdf2HmacSha256(std::string_view password, std::string_view salt, uint32_t iterations,
                      Sha256Digest& out) {
  bool done = false;
  if (iterations >= 1 && iterations <= static_cast<uint32_t>(INT_MAX) && FitsUlong(password) &&
      FitsUlong(salt)) {
    Provider prf(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    done = prf.get() != nullptr &&
           BCRYPT_SUCCESS(BCryptDeriveKeyPBKDF2(
               prf.get(), Pointer(password), static_cast<ULONG>(password.size()), Pointer(salt),
               static_cast<ULONG>(salt.size()), iterations, out.data(), kSha256Bytes, 0));
  }
  return Finish(done, out);
}

bool RandomBytes(void* out, std::size_t n) {
  auto* bytes = static_cast<PUCHAR>(out);
  while (n > 0) {
    const ULONG piece = n > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(n);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    bytes += piece;
    n -= piece;
  }
  return true;
}

namespace backend {

bool Base64EncodeChunk(std::string_view bytes, char* out) {
  if (bytes.empty() || bytes.size() > kBase64Chunk) return false;
  const DWORD chars = static_cast<DWORD>((bytes.size() + 2) / 3 * 4);
  DWORD room = chars + 1;  // the terminator counts as room
  return CryptBinaryToStringA(Pointer(bytes), static_cast<DWORD>(bytes.size()),
                              CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, out, &room) &&
         room == chars;
}

bool Base64DecodeChunk(std::string_view text, unsigned char* out) {
  if (text.empty() || text.size() > kBase64Chunk / 3 * 4) return false;
  DWORD room = static_cast<DWORD>(text.size() / 4 * 3);
  // The exact count: the room less one byte for each '='.
  const DWORD expected = room - static_cast<DWORD>((text.back() == '=') + (text.end()[-2] == '='));
  return CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                              out, &room, nullptr, nullptr) &&
         room == expected;
}

}  // namespace backend
}  // namespace postwire::crypto
