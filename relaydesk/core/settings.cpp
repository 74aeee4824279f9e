/*
 * Moves the mail settings between the profile and a MailSettings value, and translates connection
 * security between its stored text and the enum. Both passwords pass through the PasswordStore,
 * the other fields through the Profile under kMailSection. Loading normalises the two security
 * texts with ParseSecurity and SecurityName, while storing writes them as they stand in the
 * struct.
 */
#include "settings.h"

#include "password_store.h"
#include "profile.h"

namespace relaydesk {

MailSettings LoadMailSettings(const Profile& profile, const PasswordStore& passwords) {
  MailSettings s;
  s.m_strDomain = profile.GetString(kMailSection, kDomainKey);
  s.m_strSmtpId = profile.GetString(kMailSection, kSmtpIdKey);
  s.m_strPop3Host = profile.GetString(kMailSection, kPop3HostKey);
  s.m_strPop3Id = profile.GetString(kMailSection, kPop3IdKey);
  s.m_strPop3Passwd = passwords.Read();
  s.m_strSmtpHost = profile.GetString(kMailSection, kSmtpHostKey);
  // A recognised spelling loads in its standard form: "tls" becomes "SSL/TLS" and a missing key
  // "None". Unknown text is passed on unchanged, so a load followed by a store does not replace it
  // with a guess.
  const auto security = [&](const char* key) {
    const std::string value = profile.GetString(kMailSection, key);
    const std::optional<Security> parsed = ParseSecurity(value);
    return parsed ? std::string(SecurityName(*parsed)) : value;
  };
  s.m_strSmtpSecurity = security(kSmtpSecurityKey);
  s.m_strPop3Security = security(kPop3SecurityKey);
  s.m_strSmtpLogin = profile.GetString(kMailSection, kSmtpLoginKey);
  s.m_strSmtpPasswd = passwords.ReadSmtp();
  s.m_strCaFile = profile.GetString(kMailSection, kCaFileKey);
  s.m_strYourName = profile.GetString(kMailSection, kYourNameKey);
  s.m_strYourAddress = profile.GetString(kMailSection, kYourAddressKey);
  s.m_bPlaintextPassword = profile.GetInt(kMailSection, kPlaintextPasswordKey, 0) != 0;
  return s;
}

std::optional<Security> ParseSecurity(std::string_view text) {
  std::string lower;
  for (const char c : text) {
    // Blanks and tabs are dropped anywhere in the text, so "SSL / TLS" becomes "ssl/tls" and
    // matches below. Only ASCII letters are folded, whatever the locale.
    if (c != ' ' && c != '\t') lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  if (lower.empty() || lower == "none") return Security::kNone;
  if (lower == "starttls") return Security::kStartTls;
  if (lower == "ssl/tls" || lower == "tls" || lower == "ssl") return Security::kTls;
  return std::nullopt;
}

// Each name parses back to the same enumerator, so normalising a value twice changes nothing.
const char* SecurityName(Security security) {
  switch (security) {
    case Security::kStartTls:
      return "STARTTLS";
    case Security::kTls:
      return "SSL/TLS";
    case Security::kNone:
      break;
  }
  return "None";
}

const char* SecurityOption(Security security) {
  switch (security) {
    case Security::kStartTls:
      return "starttls";
    case Security::kTls:
      return "tls";
    case Security::kNone:
      break;
  }
  return "none";
}

bool StoreMailSettings(Profile& profile, PasswordStore& passwords, const MailSettings& s) {
  bool ok = profile.WriteString(kMailSection, kDomainKey, s.m_strDomain);
  // The call stands left of && so that it runs even when ok is already false; the other way round,
  // the first failure would skip the later writes.
  ok = profile.WriteString(kMailSection, kSmtpIdKey, s.m_strSmtpId) && ok;
  ok = profile.WriteString(kMailSection, kPop3HostKey, s.m_strPop3Host) && ok;
  ok = profile.WriteString(kMailSection, kPop3IdKey, s.m_strPop3Id) && ok;
  ok = passwords.Write(s.m_strPop3Passwd) && ok;
  ok = profile.WriteString(kMailSection, kSmtpHostKey, s.m_strSmtpHost) && ok;
  ok = profile.WriteString(kMailSection, kSmtpSecurityKey, s.m_strSmtpSecurity) && ok;
  ok = profile.WriteString(kMailSection, kPop3SecurityKey, s.m_strPop3Security) && ok;
  ok = profile.WriteString(kMailSection, kSmtpLoginKey, s.m_strSmtpLogin) && ok;
  ok = passwords.WriteSmtp(s.m_strSmtpPasswd) && ok;
  ok = profile.WriteString(kMailSection, kCaFileKey, s.m_strCaFile) && ok;
  ok = profile.WriteString(kMailSection, kYourNameKey, s.m_strYourName) && ok;
  ok = profile.WriteString(kMailSection, kYourAddressKey, s.m_strYourAddress) && ok;
  // Unset is stored by removing the key, which the load reads as false through GetInt's fallback
  // of 0.
  ok = (s.m_bPlaintextPassword ? profile.WriteString(kMailSection, kPlaintextPasswordKey, "1")
                               : profile.RemoveKey(kMailSection, kPlaintextPasswordKey)) &&
       ok;
  return ok;
}

}  // namespace relaydesk
