// The six mail settings in section "Mail Address" of the profile, and the
// order in which the MAIL SETUP dialog loads and stores them.
#pragma once

#include <string>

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
};

// Reads Domain, Smtp id, Pop3 Host, Pop3 id, the password, Smtp Host, in this
// order; a missing key reads as "".
MailSettings LoadMailSettings(const Profile& profile, const PasswordStore& passwords);

// Writes all six in the same order, changed or not, an empty field as an
// empty value; the password goes to the password store only. Every write is
// tried; false when any of them failed (the settings that were written stay).
bool StoreMailSettings(Profile& profile, PasswordStore& passwords, const MailSettings& settings);

}  // namespace relaydesk
