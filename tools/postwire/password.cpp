#include "password.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef POSTWIRE_TOOL_LIBSECRET
#include <libsecret/secret.h>
#endif

extern char** environ;

namespace pwtool {
namespace {

// A password line is short; what a command prints beyond this is read and
// dropped, so the command never blocks on a full pipe.
constexpr std::size_t kMaxOutput = 64 * 1024;

void WipeString(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = '\0';
  s.clear();
}

std::vector<std::string> Words(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : command) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

#ifdef POSTWIRE_TOOL_LIBSECRET
// A session bus to ask, without D-Bus starting one of its own (which it
// would try on a machine with X11 and none running).
bool SessionBusThere() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] == '\0') return false;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
  return true;
}

// Items stored with secret-tool under any schema match on these attributes:
//   secret-tool store --label='postwire' service postwire host HOST user LOGIN
std::optional<Secret> FromKeyring(const std::string& host, const std::string& login, std::string* note) {
  static const SecretSchema kSchema = {"org.postwire.Password",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"host", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  if (!SessionBusThere()) {
    *note = "no session bus for the keyring";
    return std::nullopt;
  }
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(&kSchema, nullptr, &error, "service", "postwire", "host",
                                             host.c_str(), "user", login.c_str(), nullptr);
  if (error != nullptr) {
    *note = std::string("the keyring: ") + error->message;
    g_error_free(error);
    return std::nullopt;
  }
  if (found == nullptr) {
    *note = "nothing in the keyring for service postwire, host " + host + ", user " + login;
    return std::nullopt;
  }
  Secret secret{std::string(found)};
  secret_password_free(found);
  return secret;
}
#endif

// The terminal's echo, put back should a signal end the program while it
// is off.
struct termios gSavedTerminal;
int gTerminalFd = -1;

void RestoreTerminal(int signo) {
  if (gTerminalFd >= 0) tcsetattr(gTerminalFd, TCSAFLUSH, &gSavedTerminal);
  signal(signo, SIG_DFL);
  raise(signo);
}

std::optional<Secret> FromTerminal(const std::string& host, const std::string& login) {
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return std::nullopt;
  const std::string prompt = "Password for " + login + " at " + host + ": ";
  if (write(tty, prompt.data(), prompt.size()) < 0 || tcgetattr(tty, &gSavedTerminal) != 0) {
    close(tty);
    return std::nullopt;
  }
  struct termios quiet = gSavedTerminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON;
  gTerminalFd = tty;
  struct sigaction restore {
  }, old[4];
  restore.sa_handler = RestoreTerminal;
  const int signals[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  for (int i = 0; i < 4; ++i) sigaction(signals[i], &restore, &old[i]);
  tcsetattr(tty, TCSAFLUSH, &quiet);
  std::string line;
  char c;
  ssize_t n;
  while ((n = read(tty, &c, 1)) == 1 && c != '\n') line += c;
  tcsetattr(tty, TCSAFLUSH, &gSavedTerminal);
  for (int i = 0; i < 4; ++i) sigaction(signals[i], &old[i], nullptr);
  gTerminalFd = -1;
  if (write(tty, "\n", 1) < 0) { /* the prompt's line end only */
  }
  close(tty);
  if (n != 1) {
    WipeString(line);
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return Secret{std::move(line)};
}

}  // namespace

Secret& Secret::operator=(Secret&& other) noexcept {
  Wipe();
  text_ = std::move(other.text_);
  other.Wipe();
  return *this;
}

void Secret::Wipe() { WipeString(text_); }

bool NeedsShell(const std::string& command) {
  for (const char ch : command) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || std::strchr("-_./:,+@%^ \t", ch) != nullptr) continue;
    return true;
  }
  return false;
}

std::optional<Secret> RunPasswordCommand(const std::string& command, std::string* error) {
  std::vector<std::string> words;
  if (NeedsShell(command)) {
    words = {"/bin/sh", "-c", command};
  } else {
    words = Words(command);
  }
  if (words.empty()) {
    *error = "password_command is empty";
    return std::nullopt;
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The command starts with no signal blocked and the usual dispositions,
  // whatever this program set for itself.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    *error = "cannot run password_command (" + words[0] + "): " + std::strerror(spawned);
    return std::nullopt;
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < kMaxOutput) output.append(buffer, static_cast<std::size_t>(n));
  }
  volatile char* p = buffer;
  for (std::size_t i = 0; i < sizeof buffer; ++i) p[i] = '\0';
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::size_t lf = output.find('\n');
  std::string first = output.substr(0, lf);
  WipeString(output);
  if (!first.empty() && first.back() == '\r') first.pop_back();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    WipeString(first);
    *error = WIFEXITED(status)
                 ? "password_command failed with exit status " + std::to_string(WEXITSTATUS(status))
                 : "password_command was ended by signal " + std::to_string(WTERMSIG(status));
    return std::nullopt;
  }
  if (first.empty()) {
    *error = "password_command printed no password";
    return std::nullopt;
  }
  return Secret{std::move(first)};
}

std::optional<Secret> GetPassword(const Config& config, const Account& account, Protocol protocol,
                                  const std::string& host, const std::string& login, std::string* error) {
  if (const Setting* command = account.Server(protocol, "password_command")) {
    auto secret = RunPasswordCommand(command->value, error);
    if (!secret) *error = Where(config, command->line) + *error;
    return secret;
  }
  std::string note;
#ifdef POSTWIRE_TOOL_LIBSECRET
  if (auto secret = FromKeyring(host, login, &note)) return secret;
#else
  note = "this build has no keyring support";
#endif
  if (auto secret = FromTerminal(host, login)) return secret;
  *error = "no password for " + login + " at " + host + ": account [" + account.name +
           "] has no password_command, " + note + ", and there is no terminal to ask on";
  return std::nullopt;
}

}  // namespace pwtool
