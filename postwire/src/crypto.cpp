// What crypto.h needs on every platform: SecretString, the
// canonical-form check in front of the platform's base64 decoder, the split of
// long input into pieces the platform's calls take, and hex.
#include "crypto.h"

#include <algorithm>

namespace postwire::crypto {
namespace {

// The value of a character of the standard alphabet, or -1.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The number of '=' that end a canonical text, or -1 when the text is not
// canonical. Platform decoders skip blanks, take a missing '=' or ignore
// stray bits; this is the one check every backend's input passes first.
int CanonicalPadding(std::string_view text) {
  if (text.size() % 4 != 0) return -1;
  if (text.empty()) return 0;
  int padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (Base64Value(text[i]) < 0) return -1;
  }
  // The last character before the padding carries bits that no byte uses:
  // four with "==", two with "=". They must be zero.
  const int last = Base64Value(text[text.size() - padding - 1]);
  if (padding == 2 && (last & 0x0f) != 0) return -1;
  if (padding == 1 && (last & 0x03) != 0) return -1;
  return padding;
}

template <typename Out>
std::optional<Out> EncodeInto(std::string_view bytes) {
  Out out;
  if (bytes.empty()) return out;
  // A whole number of 3-byte groups a piece, so the pieces join without padding between.
  for (std::size_t at = 0; at < bytes.size(); at += backend::kBase64Chunk) {
    const std::string_view part = bytes.substr(at, backend::kBase64Chunk);
    const std::size_t chars = (part.size() + 2) / 3 * 4;
    const std::size_t before = out.size();
    out.Resize(before + chars + 1);
    if (!backend::Base64EncodeChunk(part, out.data() + before)) {
      out.Resize(0);
      return std::nullopt;
    }
    out.Resize(before + chars);  // the terminator
  }
  return out;
}

// std::string with SecretString's Resize, for EncodeInto.
struct PlainOut {
  std::string s;
  void Resize(std::size_t n) { s.resize(n); }
  char* data() { return s.data(); }
  std::size_t size() const { return s.size(); }
};

}  // namespace

void Cleanse(std::string& s) {
  Cleanse(s.data(), s.size());
  s.clear();
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    Clear();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

void SecretString::Reserve(std::size_t n) {
  if (n <= bytes_.capacity()) return;
  std::vector<char> bigger;
  bigger.reserve(std::max(n, bytes_.capacity() * 2));
  bigger.assign(bytes_.begin(), bytes_.end());
  Cleanse(bytes_.data(), bytes_.size());
  bytes_.swap(bigger);
}

SecretString& SecretString::Append(std::string_view bytes) {
  Reserve(bytes_.size() + bytes.size());
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

void SecretString::Resize(std::size_t n) {
  if (n < bytes_.size()) {
    Cleanse(bytes_.data() + n, bytes_.size() - n);
  } else {
    Reserve(n);
  }
  bytes_.resize(n);
}

void SecretString::Clear() {
  Cleanse(bytes_.data(), bytes_.size());
  std::vector<char>().swap(bytes_);
}

std::optional<std::string> Base64Encode(std::string_view bytes) {
  std::optional<PlainOut> out = EncodeInto<PlainOut>(bytes);
  if (!out) return std::nullopt;
  return std::move(out->s);
}

std::optional<SecretString> Base64EncodeSecret(std::string_view secret) {
  return EncodeInto<SecretString>(secret);
}

std::optional<std::string> Base64Decode(std::string_view text) {
  const int padding = CanonicalPadding(text);
  if (padding < 0) return std::nullopt;
  std::string out;
  if (text.empty()) return out;
  out.resize(text.size() / 4 * 3);
  // Pieces of whole 4-character groups; only the last can hold padding.
  constexpr std::size_t kTextChunk = backend::kBase64Chunk / 3 * 4;
  std::size_t written = 0;
  for (std::size_t at = 0; at < text.size(); at += kTextChunk) {
    const std::string_view part = text.substr(at, kTextChunk);
    if (!backend::Base64DecodeChunk(part, reinterpret_cast<unsigned char*>(out.data() + written))) {
      return std::nullopt;
    }
    written += part.size() / 4 * 3;
  }
  out.resize(out.size() - static_cast<std::size_t>(padding));
  return out;
}

std::string LowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

bool EqualBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return differ == 0;
}

}  // namespace postwire::crypto
