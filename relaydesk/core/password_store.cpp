#include "password_store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "profile.h"
#include "settings.h"

namespace relaydesk {
namespace {

static_assert(crypto_secretbox_KEYBYTES == kPasswordKeySize);

constexpr int kBase64 = sodium_base64_VARIANT_ORIGINAL;

// Key bytes that are wiped when they go out of scope.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { sodium_memzero(bytes_.data(), bytes_.size()); }
  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }

 private:
  std::array<unsigned char, kPasswordKeySize> bytes_{};
};

// Bytes of plain text, wiped when they go out of scope.
struct Wiped : std::vector<unsigned char> {
  using std::vector<unsigned char>::vector;
  ~Wiped() { sodium_memzero(data(), size()); }
};

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool ReadExactly(int fd, unsigned char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

enum class KeyFile { kLoaded, kMissing, kRefused };

// Loads the key; a symbolic link, another owner, any group or other
// permission or a size other than 32 bytes refuses it.
KeyFile LoadKey(const std::string& path, Key& key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? KeyFile::kMissing : KeyFile::kRefused;
  struct stat st {};
  const bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                      (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(kPasswordKeySize) &&
                      ReadExactly(fd, key.data(), kPasswordKeySize);
  ::close(fd);
  return usable ? KeyFile::kLoaded : KeyFile::kRefused;
}

// Creates the key file with fresh random bytes. When another process created
// it first, its key is loaded instead.
bool CreateKey(const std::string& path, Key& key) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST && LoadKey(path, key) == KeyFile::kLoaded;
  randombytes_buf(key.data(), kPasswordKeySize);
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, key.data(), kPasswordKeySize) == static_cast<ssize_t>(kPasswordKeySize) &&
            ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

std::optional<std::string> Seal(std::string_view password, const Key& key) {
  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + password.size());
  unsigned char* nonce = box.data();
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  if (crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                            reinterpret_cast<const unsigned char*>(password.data()), password.size(), nonce,
                            key.data()) != 0) {
    return std::nullopt;
  }
  std::string encoded(sodium_base64_ENCODED_LEN(box.size(), kBase64), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), box.data(), box.size(), kBase64);
  encoded.resize(encoded.size() - 1);  // the terminating zero
  return encoded;
}

std::optional<std::string> Open(const std::string& sealed, const Key& key) {
  std::vector<unsigned char> box(sealed.size());
  std::size_t boxSize = 0;
  const char* end = nullptr;
  if (sodium_base642bin(box.data(), box.size(), sealed.data(), sealed.size(), nullptr, &boxSize, &end,
                        kBase64) != 0 ||
      end != sealed.data() + sealed.size() ||
      boxSize < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return std::nullopt;
  }
  const unsigned char* nonce = box.data();
  const std::size_t cipherSize = boxSize - crypto_secretbox_NONCEBYTES;
  Wiped plain(cipherSize - crypto_secretbox_MACBYTES);
  if (crypto_secretbox_open_easy(plain.data(), nonce + crypto_secretbox_NONCEBYTES, cipherSize, nonce,
                                 key.data()) != 0) {
    return std::nullopt;
  }
  return std::string(plain.begin(), plain.end());
}

}  // namespace

PasswordStore::PasswordStore(Profile& profile, std::string keyDirectory)
    : profile_(profile), keyDirectory_(std::move(keyDirectory)) {}

std::string PasswordStore::Read() const {
  const std::optional<std::string> sealed = profile_.Lookup(kMailSection, kPop3SealedPasswdKey);
  if (!sealed || sealed->empty()) return profile_.GetString(kMailSection, kPop3PasswdKey);
  Key key;
  if (!SodiumReady() || LoadKey(keyPath(), key) != KeyFile::kLoaded) return {};
  return CutProfileValue(Open(*sealed, key).value_or(std::string()));
}

bool PasswordStore::Write(std::string_view password) {
  if (!SodiumReady()) return false;
  Key key;
  switch (LoadKey(keyPath(), key)) {
    case KeyFile::kLoaded:
      break;
    case KeyFile::kMissing:
      if (!MakeDirectories(keyDirectory_) || !CreateKey(keyPath(), key)) return false;
      break;
    case KeyFile::kRefused:
      return false;
  }
  const std::optional<std::string> sealed = Seal(password, key);
  return sealed && profile_.WriteString(kMailSection, kPop3SealedPasswdKey, *sealed) &&
         profile_.RemoveKey(kMailSection, kPop3PasswdKey);
}

std::string DefaultKeyDirectory() { return DataHome() + "/Relaydesk"; }

}  // namespace relaydesk
