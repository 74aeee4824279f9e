// postwire: sends mail, fetches a POP3 mailbox into a Maildir, and checks an
// account, through the Postwire library's C interface. Called as
// "sendmail" it reads the command line the way programs that call sendmail
// write it.
#include <postwire.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "exits.h"
#include "tool.h"

namespace {

using pwtool::Complain;

// Printed to standard output only for help; as part of an error it goes to standard error.
constexpr const char* kUsage =
    "usage: postwire send [-t] [-f FROM] [-a ACCOUNT] [--] [RECIPIENT...] < message\n"
    "       postwire fetch [-a ACCOUNT] [--keep] [--maildir DIR]\n"
    "       postwire check [-a ACCOUNT]\n"
    "       postwire --help | --version\n"
    "       sendmail [-i] [-oi] [-t] [-f FROM] [-F NAME] [-a ACCOUNT] [RECIPIENT...] < message\n";

// Starts with an empty line because main prints it straight after kUsage. Neither text is derived
// from the parsers below, so a change to an option has to be made in both places.
constexpr const char* kHelp =
    "\n"
    "Commands\n"
    "  send     Sends the RFC 5322 message on standard input to each RECIPIENT\n"
    "           (and with -t to the To, Cc and Bcc addresses of the message).\n"
    "           A Bcc field never goes out. From, Date and Message-ID are added\n"
    "           when the message has none. -f sets the envelope sender (default:\n"
    "           the account's address). Silent when every recipient was taken;\n"
    "           each refused recipient is one line on standard error.\n"
    "  fetch    Downloads the messages not fetched before (by their unique ids)\n"
    "           into a Maildir (--maildir, else the account's maildir, else\n"
    "           ~/Maildir), each flushed to disk before it is deleted from the\n"
    "           server; --keep leaves them there. A progress bar on a terminal.\n"
    "           Ctrl+C stops at once, with nothing half-written or lost.\n"
    "  check    Opens both sessions and shows the TLS version, cipher and\n"
    "           certificate, the SMTP extensions, the POP3 capabilities and\n"
    "           whether each login works.\n"
    "\n"
    "Configuration: $XDG_CONFIG_HOME/postwire/config (else ~/.config/postwire/config),\n"
    "readable and writable by you alone. One [ACCOUNT] section per account;\n"
    "\"default = ACCOUNT\" before the first section picks the default, else the\n"
    "first one is. Keys:\n"
    "  host, port, security (starttls|tls|none), ca_file, pin_sha256, login,\n"
    "  password_command     for both servers, or prefixed smtp_ or pop3_ for one\n"
    "  address, name        the sender's address and name\n"
    "  maildir              where fetch delivers\n"
    "The password comes from password_command (the first line it prints), else\n"
    "the desktop keyring (service postwire, host HOST, user LOGIN), else a prompt\n"
    "on the terminal; never from the command line.\n"
    "\n"
    "Exit status (sysexits.h): 0 done; 64 usage; 65 the message cannot be sent as\n"
    "it is; 67 a recipient refused; 69 refused by the server; 73, 74 the Maildir or\n"
    "state cannot be written; 75 temporary failure (4xx reply, network, TLS: try\n"
    "again later); 77 login refused; 78 configuration. See postwire(1).\n";

void ShowVersion() {
  char version[256];
  POSTWIRE_VERSION(version, sizeof version);
  std::printf("postwire %s (%s)\n", POSTWIRE_TOOL_VERSION, version);
}

// The value of a flag: the rest of its argument, or the next argument.
bool TakeValue(int argc, char** argv, int* i, std::size_t at, std::string* value) {
  const char* arg = argv[*i];
  // at is the index of the flag's letter. In "-tfann" the f is at 2, and the value is "ann".
  if (arg[at + 1] != '\0') {
    *value = arg + at + 1;
    return true;
  }
  // Moving *i onto the next argument keeps the caller's loop from reading the value again as a
  // flag or a recipient.
  if (*i + 1 >= argc) return false;
  *value = argv[++*i];
  return true;
}

// sendmail's command line, the way its callers write it: -i, -oi, -t, -f
// (and its old name -r), -F; -a picks an account. Flags that tune a queue
// or a local delivery this program does not have are taken and ignored:
// -o... other than -oi, -B, -N, -R, -V, -X, -L, -O, -h (with their values),
// -v, -m, -n, -U, -G, -bm. Other modes (-bs, -bp, -q ...) are refused.
int SendmailMain(int argc, char** argv) {
  pwtool::SendOptions options;
  // This mode starts with dotEnds set, and -i or -oi clears it; SendMain leaves the field at its
  // default.
  options.dotEnds = true;
  int i = 1;
  for (; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--") == 0) {
      ++i;
      break;
    }
    // The first argument that is not a flag ends the flags, so in "ann -t" the "-t" becomes a
    // recipient. A lone "-" counts as a recipient too.
    if (arg[0] != '-' || arg[1] == '\0') break;
    // One argument can hold several flags: "-ti" sets extract and clears dotEnds.
    for (std::size_t at = 1; arg[at] != '\0'; ++at) {
      const char flag = arg[at];
      std::string value;
      // Ignored flags that take a value must be listed here as well. Otherwise the second word of
      // "-B 8BITMIME" would be taken for the first recipient and end the flags.
      if (std::strchr("frFaoBNRVXLOhb", flag) != nullptr) {
        if (!TakeValue(argc, argv, &i, at, &value)) {
          Complain(std::string("sendmail: -") + flag + " needs a value");
          return pwtool::kExitUsage;
        }
        if (flag == 'f' || flag == 'r') options.from = value;
        if (flag == 'F') options.fullName = value;
        if (flag == 'a') options.account = value;
        if (flag == 'o' && value == "i") options.dotEnds = false;
        // "-bm" asks for what this program does anyway and changes nothing. Another mode, such as
        // "-bs", is refused rather than ignored, because its caller expects something other than a
        // message being sent.
        if (flag == 'b' && value != "m") {
          Complain("sendmail: -b" + value + " is not supported: this sendmail only sends (-bm)");
          return pwtool::kExitUsage;
        }
        break;  // the value was the rest of the argument
      }
      if (flag == 't') {
        options.extract = true;
      } else if (flag == 'i') {
        options.dotEnds = false;
      } else if (std::strchr("vmnUG", flag) == nullptr) {
        // Reached by letters in neither list; "-q30m" stops at the q, before the rest is looked
        // at.
        Complain(std::string("sendmail: -") + flag + " is not supported");
        std::fputs(kUsage, stderr);
        return pwtool::kExitUsage;
      }
    }
  }
  // The list may be empty, with or without -t; that is passed on to RunSend, not judged here.
  for (; i < argc; ++i) options.recipients.push_back(argv[i]);
  return pwtool::RunSend(options);
}

// first is the index of the first argument after the command name.
int SendMain(int argc, char** argv, int first) {
  pwtool::SendOptions options;
  int i = first;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    // An empty argument is kept as a recipient, not skipped.
    if (arg.empty() || arg[0] != '-') break;
    if (arg == "-t") {
      options.extract = true;
    } else if ((arg == "-f" || arg == "-a" || arg == "--account") && i + 1 < argc) {
      (arg == "-f" ? options.from : options.account) = argv[++i];
    } else {
      // Flags are compared whole here, so "-fann" and "-tf" end up in this branch, unlike in
      // SendmailMain. So does "-f" as the last argument, since it has no value after it.
      Complain("send: unknown option or missing value: " + arg);
      std::fputs(kUsage, stderr);
      return pwtool::kExitUsage;
    }
  }
  for (; i < argc; ++i) options.recipients.push_back(argv[i]);
  return pwtool::RunSend(options);
}

// One parser serves both commands; fetch decides whether --keep and --maildir are known, so check
// rejects them as unknown arguments.
int FetchOrCheckMain(int argc, char** argv, int first, bool fetch) {
  pwtool::FetchOptions options;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    // The next argument is taken whatever it looks like: "-a --keep" names the account "--keep".
    if ((arg == "-a" || arg == "--account") && i + 1 < argc) {
      options.account = argv[++i];
    } else if (fetch && arg == "--keep") {
      options.keep = true;
    } else if (fetch && arg == "--maildir" && i + 1 < argc) {
      options.maildir = argv[++i];
    } else {
      Complain(std::string(fetch ? "fetch" : "check") + ": unknown argument or missing value: " + arg);
      std::fputs(kUsage, stderr);
      return pwtool::kExitUsage;
    }
  }
  // The account is the only option check can have set, so it is all that is passed on.
  return fetch ? pwtool::RunFetch(options) : pwtool::RunCheck(options.account);
}

}  // namespace

int main(int argc, char** argv) {
  // Only the last part of the path counts: "/usr/sbin/sendmail" gives "sendmail", so a link with
  // that name is enough to select the mode.
  const char* name = std::strrchr(argv[0], '/');
  name = name != nullptr ? name + 1 : argv[0];
  // Tested before the argument count and the command name, because in this mode argv[1] is a flag
  // or a recipient and may be absent.
  if (std::strcmp(name, "sendmail") == 0) return SendmailMain(argc, argv);
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return pwtool::kExitUsage;
  }
  const std::string command = argv[1];
  // Help that was asked for succeeds with status 0, whereas a missing command above is a usage
  // error.
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    return pwtool::kExitOk;
  }
  if (command == "--version") {
    ShowVersion();
    return pwtool::kExitOk;
  }
  // The arguments of a command start at 2, after the program and command names.
  if (command == "send") return SendMain(argc, argv, 2);
  if (command == "fetch") return FetchOrCheckMain(argc, argv, 2, true);
  if (command == "check") return FetchOrCheckMain(argc, argv, 2, false);
  // Commands must match exactly and come first, so "postwire -a work fetch" is refused here with
  // "-a" as the unknown command.
  Complain("unknown command " + command);
  std::fputs(kUsage, stderr);
  return pwtool::kExitUsage;
}
