// Seals a password into a Relaydesk profile the way Mail > Setup does, for
// scripts that prepare a profile (the run command's demo account):
//
//   relaydesk_seal pop3|smtp < file
//
// The password is the first line of standard input, never an argument. The
// profile and the key directory are the program's own: RELAYDESK_PROFILE (else
// the XDG config place) and $XDG_DATA_HOME/Relaydesk. Exits 0 when sealed.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "password_store.h"
#include "profile.h"

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "pop3") != 0 && std::strcmp(argv[1], "smtp") != 0)) {
    std::fprintf(stderr, "usage: relaydesk_seal pop3|smtp < password-file\n");
    return 2;
  }
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  relaydesk::Profile profile(relaydesk::DefaultProfilePath());
  relaydesk::PasswordStore passwords(profile, relaydesk::DefaultKeyDirectory());
  const bool pop3 = std::strcmp(argv[1], "pop3") == 0;
  if (!(pop3 ? passwords.Write(password) : passwords.WriteSmtp(password))) {
    std::fprintf(stderr, "relaydesk_seal: the password could not be sealed into %s\n", profile.path().c_str());
    return 1;
  }
  return 0;
}
