// The six mail settings in section "Mail Address" of the profile, and the
// order in which the MAIL SETUP dialog loads and stores them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace relaydesk {

class Profile;
class PasswordStore;

inline constexpr const char* kMailSection = "Mail Address";
inline constexpr const char* kSmtpHostKey = "Smtp Host";
inline constexpr const char* kPop3HostKey = "Pop3 Host";
inline constexpr const char* kDomainKey = "Domain";
inline constexpr const char* kSmtpIdKey = "Smtp id";
inline constexpr const char* kPop3IdKey = "Pop3 id";
// The password in clear, as older profiles hold it: read while no sealed value
// exists, removed when the password is stored.
inline constexpr const char* kPop3PasswdKey = "Pop3 passwd";
// The password sealed by the PasswordStore.
inline constexpr const char* kPop3SealedPasswdKey = "Pop3 passwd sealed";

// The secure settings, beside the six: a profile without them is as before
// (no security, no login, the fixed sender).
inline constexpr const char* kSmtpSecurityKey = "Smtp Security";  // STARTTLS, SSL/TLS or None
inline constexpr const char* kPop3SecurityKey = "Pop3 Security";
inline constexpr const char* kSmtpLoginKey = "Smtp Login";
inline constexpr const char* kSmtpSealedPasswdKey = "Smtp passwd sealed";
inline constexpr const char* kCaFileKey = "CA File";
inline constexpr const char* kYourNameKey = "Your Name";
inline constexpr const char* kYourAddressKey = "Your Address";
// Set once the user has confirmed sending a password over a connection
// without TLS.
inline constexpr const char* kPlaintextPasswordKey = "Password Without TLS";

enum class Security { kNone, kStartTls, kTls };
// "STARTTLS", "SSL/TLS", "None" (also "tls", "ssl", any case); nullopt for
// anything else, which no command guesses at. A missing value is None.
std::optional<Security> ParseSecurity(std::string_view text);
const char* SecurityName(Security security);
// The library's option value: starttls, tls, none.
const char* SecurityOption(Security security);

// The framework's sections of the same file.
inline constexpr const char* kRecentFileSection = "Recent File List";
inline constexpr const char* kRecentFileEntry = "File%d";  // File1 .. File4
inline constexpr int kRecentFileMax = 4;
inline constexpr const char* kSettingsSection = "Settings";
inline constexpr const char* kPreviewPagesKey = "PreviewPages";

// The fields of the MAIL SETUP dialog, in its declaration order.
struct MailSettings {
  std::string m_strDomain;
  std::string m_strSmtpId;
  std::string m_strPop3Host;
  std::string m_strPop3Id;
  std::string m_strPop3Passwd;
  std::string m_strSmtpHost;
  // The secure settings and the identity.
  std::string m_strSmtpSecurity;  // as SecurityName gives it
  std::string m_strPop3Security;
  std::string m_strSmtpLogin;
  std::string m_strSmtpPasswd;
  std::string m_strCaFile;
  std::string m_strYourName;
  std::string m_strYourAddress;
  bool m_bPlaintextPassword = false;
};

// Reads Domain, Smtp id, Pop3 Host, Pop3 id, the password, Smtp Host, in this
// order, then the secure settings; a missing key reads as "" (a missing or
// unknown security as "None" / the text as it stands).
MailSettings LoadMailSettings(const Profile& profile, const PasswordStore& passwords);

// Writes all six in the same order, changed or not, an empty field as an
// empty value, then the secure settings; the passwords go to the password
// store only. Every write is
// tried; false when any of them failed (the settings that were written stay).
bool StoreMailSettings(Profile& profile, PasswordStore& passwords, const MailSettings& settings);

}  // namespace relaydesk
