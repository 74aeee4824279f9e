/*
 * Carries the mail settings between a MailSettings object and the profile, with the POP3 password
 * passing through PasswordStore instead of being written as a plain profile string.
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
  return s;
}

bool StoreMailSettings(Profile& profile, PasswordStore& passwords, const MailSettings& s) {
  bool ok = profile.WriteString(kMailSection, kDomainKey, s.m_strDomain);
  // The call stands before "&& ok" so that a failed write does not skip the later ones; false
  // therefore means that at least one setting was not stored, while others may have been.
  ok = profile.WriteString(kMailSection, kSmtpIdKey, s.m_strSmtpId) && ok;
  ok = profile.WriteString(kMailSection, kPop3HostKey, s.m_strPop3Host) && ok;
  ok = profile.WriteString(kMailSection, kPop3IdKey, s.m_strPop3Id) && ok;
  ok = passwords.Write(s.m_strPop3Passwd) && ok;
  ok = profile.WriteString(kMailSection, kSmtpHostKey, s.m_strSmtpHost) && ok;
  return ok;
}

}  // namespace relaydesk
