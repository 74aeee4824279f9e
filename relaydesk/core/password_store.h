// The protected store of the POP3 password: the password sealed with
// libsodium's crypto_secretbox (XSalsa20-Poly1305, a fresh random nonce at
// every write) under a 32-byte random key, and kept base64-encoded under its
// own key in section "Mail Address" of the profile, so the profile never holds
// it in clear once it has been stored.
//
// The key lives in a file of its own, "password.key" in the key directory,
// readable by the user alone. A new key is written whole to a temporary file
// (mode 0600) beside it and synced before link(2) puts it in place, so the key
// file is never empty or part written, and a key file another process made
// meanwhile is never replaced. A key file that is not a regular file of
// exactly 32 bytes owned by the user with no group or other access is not
// used (the password then reads as "").
#pragma once

#include <string>
#include <string_view>

namespace relaydesk {

class Profile;

inline constexpr std::size_t kPasswordKeySize = 32;
inline constexpr const char* kPasswordKeyFile = "password.key";

class PasswordStore {
 public:
  PasswordStore(Profile& profile, std::string keyDirectory);

  std::string keyPath() const { return keyDirectory_ + "/" + kPasswordKeyFile; }

  // The sealed value opened, cut to kProfileValueMax characters as every
  // setting is; when no sealed value exists, the clear "Pop3 passwd" value
  // unchanged. A sealed value that does not open (altered, sealed under
  // another key, or the key file missing or refused) reads as "".
  std::string Read() const;

  // Seals the password with a fresh nonce, writes it and then removes any
  // clear "Pop3 passwd". Creates the key file (and its directory, mode 0700)
  // when it does not exist. false when the key file is not used (CheckKey
  // replaces one that cannot be a key) or cannot be created, or a profile
  // write fails; the clear value is removed only after the sealed one was
  // written.
  bool Write(std::string_view password);

  // The SMTP login's password, sealed the same way under the same key in
  // "Smtp passwd sealed" (there never was a clear one): "" when none is
  // stored or it does not open. Writing "" removes it.
  std::string ReadSmtp() const;
  bool WriteSmtp(std::string_view password);

  // The start-up look at the key file: what the user must be told, "" when
  // all is well (no key file yet is well: the first Write makes it). A key
  // file that cannot be a key (empty, the wrong size, unreadable) is
  // replaced by a new key, and a password sealed under it, which nothing can
  // open any more, is removed from the profile and reported lost. A key file
  // that may be there on purpose or may have been read by others (a link,
  // not a regular file, another owner, group or other access) is left alone
  // and reported, as is a sealed password that the key does not open or
  // whose key file is missing. Never creates a key file where there is none.
  std::string CheckKey();

 private:
  bool WriteSealed(const char* key, std::string_view password);
  std::string ReadSealed(const char* key) const;

  Profile& profile_;
  std::string keyDirectory_;
};

// $XDG_DATA_HOME/Relaydesk ($XDG_DATA_HOME defaulting to ~/.local/share).
std::string DefaultKeyDirectory();

}  // namespace relaydesk
