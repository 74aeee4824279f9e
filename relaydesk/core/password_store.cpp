#include "password_store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

bool WriteExactly(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// What a key file is found to be. kUnusable: a file that cannot serve as a
// key (empty, the wrong size, unreadable), which a new key may replace. kRefused: a file that may be there on purpose or may have been
// read by others (a link, not a regular file, another owner, group or other
// permissions), which is left alone.
enum class KeyFile { kLoaded, kMissing, kUnusable, kRefused };

struct KeyStatus {
  KeyFile state = KeyFile::kMissing;
  std::string why;  // what is wrong with it, for the user
  // The file inspected, so that a replacement takes only that file's place.
  dev_t device = 0;
  ino_t inode = 0;
};

std::string ErrorText(int error) { return std::strerror(error); }

KeyStatus Found(KeyFile state, std::string why = {}, const struct stat* st = nullptr) {
  KeyStatus status;
  status.state = state;
  status.why = std::move(why);
  if (st != nullptr) {
    status.device = st->st_dev;
    status.inode = st->st_ino;
  }
  return status;
}

// Loads the key. O_NONBLOCK keeps a FIFO in its place from holding the open.
KeyStatus LoadKey(const std::string& path, Key& key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return Found(KeyFile::kMissing);
    const std::string unreadable = "it cannot be read (" + ErrorText(error) + ")";
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Found(KeyFile::kUnusable, unreadable);
    if (S_ISLNK(st.st_mode)) return Found(KeyFile::kRefused, "it is a symbolic link");
    if (!S_ISREG(st.st_mode)) return Found(KeyFile::kRefused, "it is not a regular file");
    return Found(KeyFile::kUnusable, unreadable, &st);
  }
  struct stat st {};
  KeyStatus status;
  if (::fstat(fd, &st) != 0) {
    status = Found(KeyFile::kUnusable, "it cannot be read (" + ErrorText(errno) + ")");
  } else if (!S_ISREG(st.st_mode)) {
    status = Found(KeyFile::kRefused, "it is not a regular file");
  } else if (st.st_uid != ::geteuid()) {
    status = Found(KeyFile::kRefused, "it belongs to another user");
  } else if (st.st_size == 0) {
    status = Found(KeyFile::kUnusable, "it is empty", &st);
  } else if (st.st_size != static_cast<off_t>(kPasswordKeySize)) {
    status = Found(KeyFile::kUnusable,
                   "it holds " + std::to_string(st.st_size) + " bytes, not " + std::to_string(kPasswordKeySize),
                   &st);
  } else if ((st.st_mode & 077) != 0) {
    status = Found(KeyFile::kRefused, "other users may read it");
  } else if (!ReadExactly(fd, key.data(), kPasswordKeySize)) {
    status = Found(KeyFile::kUnusable, "it cannot be read (" + ErrorText(errno) + ")", &st);
  } else {
    status = Found(KeyFile::kLoaded);
  }
  ::close(fd);
  return status;
}

// The rename or link of a key file reaches the disk with its directory.
void SyncDirectory(const std::string& directory) {
  if (const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// A fresh key, whole on the disk in a temporary file (mode 0600) beside the
// key file, before anything puts it in place: a kill at any point leaves the
// key file as it was, never empty or part written.
bool WriteNewKey(const std::string& directory, Key& key, std::string& temp) {
  temp = directory + "/" + kPasswordKeyFile + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  randombytes_buf(key.data(), kPasswordKeySize);
  bool ok = ::fchmod(fd, 0600) == 0 && WriteExactly(fd, key.data(), kPasswordKeySize) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    const int error = errno;
    ::unlink(temp.c_str());
    errno = error;
  }
  return ok;
}

// Creates the key file with a fresh key. It is put in place with link(2),
// which never replaces a file: when another process created the key file
// first, its key is loaded instead. A file system without hard links takes
// rename with RENAME_NOREPLACE, which is as safe.
bool CreateKey(const std::string& directory, const std::string& path, Key& key) {
  std::string temp;
  if (!WriteNewKey(directory, key, temp)) return false;
  int placed = ::link(temp.c_str(), path.c_str());
  int error = errno;
  if (placed != 0 && (error == EPERM || error == EOPNOTSUPP)) {
    placed = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    error = errno;
    if (placed == 0) temp.clear();
  }
  if (!temp.empty()) ::unlink(temp.c_str());
  if (placed != 0) return error == EEXIST && LoadKey(path, key).state == KeyFile::kLoaded;
  SyncDirectory(directory);
  return true;
}

// Puts a fresh key in the place of the unusable file that was inspected. A
// file that took its place in the meantime (another Relaydesk that got there
// first) is kept, and loaded when it is a key.
bool ReplaceKey(const std::string& directory, const std::string& path, const KeyStatus& inspected, Key& key,
                std::string& error) {
  std::string temp;
  if (!WriteNewKey(directory, key, temp)) {
    error = ErrorText(errno);
    return false;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_dev != inspected.device || st.st_ino != inspected.inode) {
    ::unlink(temp.c_str());
    if (LoadKey(path, key).state == KeyFile::kLoaded) return true;
    error = "it changed while it was being replaced";
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    error = ErrorText(errno);
    ::unlink(temp.c_str());
    return false;
  }
  SyncDirectory(directory);
  return true;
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
  return ReadSealed(kPop3SealedPasswdKey);
}

std::string PasswordStore::ReadSealed(const char* name) const {
  const std::optional<std::string> sealed = profile_.Lookup(kMailSection, name);
  if (!sealed || sealed->empty()) return {};
  Key key;
  if (!SodiumReady() || LoadKey(keyPath(), key).state != KeyFile::kLoaded) return {};
  return CutProfileValue(Open(*sealed, key).value_or(std::string()));
}

bool PasswordStore::Write(std::string_view password) {
  return WriteSealed(kPop3SealedPasswdKey, password) && profile_.RemoveKey(kMailSection, kPop3PasswdKey);
}

std::string PasswordStore::ReadSmtp() const { return ReadSealed(kSmtpSealedPasswdKey); }

bool PasswordStore::WriteSmtp(std::string_view password) {
  if (password.empty()) return profile_.RemoveKey(kMailSection, kSmtpSealedPasswdKey);
  return WriteSealed(kSmtpSealedPasswdKey, password);
}

bool PasswordStore::WriteSealed(const char* name, std::string_view password) {
  if (!SodiumReady()) return false;
  Key key;
  switch (LoadKey(keyPath(), key).state) {
    case KeyFile::kLoaded:
      break;
    case KeyFile::kMissing:
      if (!MakeDirectories(keyDirectory_) || !CreateKey(keyDirectory_, keyPath(), key)) return false;
      break;
    case KeyFile::kUnusable:
    case KeyFile::kRefused:
      return false;
  }
  const std::optional<std::string> sealed = Seal(password, key);
  return sealed && profile_.WriteString(kMailSection, name, *sealed);
}

std::string PasswordStore::CheckKey() {
  const std::string path = keyPath();
  const std::optional<std::string> sealedValue = profile_.Lookup(kMailSection, kPop3SealedPasswdKey);
  const bool sealed = sealedValue && !sealedValue->empty();
  if (!SodiumReady()) return "The POP3 password cannot be stored or read: libsodium did not start.";
  Key key;
  const KeyStatus status = LoadKey(path, key);
  switch (status.state) {
    case KeyFile::kLoaded: {
      for (const auto& [name, label] : {std::pair{kPop3SealedPasswdKey, "POP3"}, std::pair{kSmtpSealedPasswdKey, "SMTP"}}) {
        const std::optional<std::string> value = profile_.Lookup(kMailSection, name);
        if (!value || value->empty()) continue;
        std::optional<std::string> opened = Open(*value, key);
        if (opened) {
          sodium_memzero(opened->data(), opened->size());  // only whether it opens matters here
          continue;
        }
        return std::string("The stored ") + label + " password does not open with the password key " + path +
               "\r\n(it was sealed under another key):\r\nenter it again in Mail > Setup.";
      }
      return {};
    }
    case KeyFile::kMissing:
      if (sealed) {
        return "The password key " + path +
               "\r\nis missing, so the stored POP3 password cannot be opened:\r\nenter it again in Mail > Setup.";
      }
      return {};
    case KeyFile::kRefused:
      return "The password key " + path + "\r\nis not used: " + status.why +
             ".\r\nThe POP3 password can be neither read nor stored until the file\r\nis a regular file of "
             "yours with mode 0600, or is removed.";
    case KeyFile::kUnusable:
      break;
  }
  // One short sentence a line: the Log does not wrap.
  std::string message = "The password key " + path + "\r\ncould not be used: " + status.why + ".";
  std::string error;
  if (!ReplaceKey(keyDirectory_, path, status, key, error)) {
    return message + "\r\nIt could not be replaced by a new key (" + error +
           "),\r\nso the POP3 password can be neither read nor stored until the file is removed.";
  }
  message += "\r\nIt was replaced by a new key.";
  if (sealed) {
    // Nothing opens it any more: the profile no longer claims a password.
    profile_.RemoveKey(kMailSection, kPop3SealedPasswdKey);
    message += "\r\nThe stored POP3 password was sealed under the old key and is lost:\r\nenter it again in "
               "Mail > Setup.";
  }
  const std::optional<std::string> smtp = profile_.Lookup(kMailSection, kSmtpSealedPasswdKey);
  if (smtp && !smtp->empty()) {
    profile_.RemoveKey(kMailSection, kSmtpSealedPasswdKey);
    message += "\r\nThe stored SMTP password was sealed under the old key and is lost:\r\nenter it again in "
               "Mail > Setup.";
  }
  return message;
}

std::string DefaultKeyDirectory() { return DataHome() + "/Relaydesk"; }

}  // namespace relaydesk
