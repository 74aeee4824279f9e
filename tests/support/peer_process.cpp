/*
 * Starts a helper server in a process group of its own and hands its port to the tests, with
 * stderr kept in a temporary directory. The constructor reads the child's stdout until a line PORT
 * <n> arrives and throws with the output so far if none does. After that a thread keeps emptying
 * stdout, so the child cannot block on a full pipe. Destruction stops the group first and the
 * thread second. Helpers for files, directories and Python modules stand beside it.
 */
#include "peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pwtest {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kTailBytes = 4096;
constexpr int kTermGraceMs = 3000;

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// argv[0] as given if it has a slash, else the first executable match on PATH.
std::string ResolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* pathEnv = std::getenv("PATH");
  std::string path = pathEnv != nullptr ? pathEnv : "/usr/local/bin:/usr/bin:/bin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry, as in a::b, stands for the current directory.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string Tail(const std::string& s, size_t n) {
  return s.size() <= n ? s : s.substr(s.size() - n);
}

// Parses "PORT <n>" (surrounding blanks allowed); 0 if the line is not one.
uint16_t ParsePortLine(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos || line.compare(start, 5, "PORT ") != 0) return 0;
  std::string digits = line.substr(start + 5);
  // At most five digits keep stoul from overflowing; 99999 still gets through here and is refused
  // by the range check below.
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  unsigned long v = std::stoul(digits);
  return v > 0 && v <= 65535 ? static_cast<uint16_t>(v) : 0;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pwtest-XXXXXX";
  // mkdtemp overwrites the six X characters in place, so it needs a writable, null-terminated
  // copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error(ErrnoText("mkdtemp " + tmpl));
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Owns what has to be undone. It is complete before the PeerProcess constructor body runs, so a
// throw from there still runs ~Impl and stops the child. A value of -1 means nothing to release.
struct PeerProcess::Impl {
  TempDir dir;  // holds the stderr file
  std::string stderrPath;
  pid_t pid = -1;
  bool reaped = false;
  uint16_t port = 0;
  int outFd = -1;
  int stopRead = -1;
  int stopWrite = -1;
  std::thread drainer;

  // Stops the group: SIGTERM, a grace period, SIGKILL. The leader is checked
  // with WNOWAIT so its pid, and so the group id, stays reserved until the
  // group has been signalled for the last time.
  void Terminate() {
    // With pid at -1, kill(-pid) would signal process 1, and once reaped the number may belong to
    // another process.
    if (pid <= 0 || reaped) return;
    kill(-pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::milliseconds(kTermGraceMs);
    bool exited = false;
    while (!exited && Clock::now() < deadline) {
      siginfo_t info{};
      // With WNOHANG, waitid also returns 0 while the child is still running; si_pid then stays 0,
      // which tells the two cases apart.
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        exited = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // Also takes down anything the leader left behind in its group.
    kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }

  void StopDrainer() {
    // The drainer waits in poll without a timeout, so a byte on the stop pipe wakes it. The
    // descriptors are closed after the join because the thread uses them until then.
    if (stopWrite >= 0) {
      char c = 'x';
      (void)!write(stopWrite, &c, 1);
    }
    if (drainer.joinable()) drainer.join();
    for (int* fd : {&outFd, &stopRead, &stopWrite}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  std::string StderrTail() const {
    std::ifstream in(stderrPath, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Tail(all, kTailBytes);
  }

  ~Impl() {
    // The drainer runs on during the grace period, so a child still writing to stdout does not
    // block while it shuts down.
    Terminate();
    StopDrainer();
  }
};

PeerProcess::PeerProcess(std::vector<std::string> argv, int timeoutMs)
    : impl_(std::make_unique<Impl>()) {
  if (argv.empty()) throw std::runtime_error("PeerProcess: empty argv");
  Impl& im = *impl_;
  std::string program = ResolveProgram(argv[0]);
  if (program.empty()) throw std::runtime_error("PeerProcess: " + argv[0] + " not found on PATH");

  im.stderrPath = im.dir.path() + "/stderr.log";
  int errFd = open(im.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (errFd < 0) throw std::runtime_error(ErrnoText("open " + im.stderrPath));
  int outPipe[2];
  int execPipe[2];  // reports a failed exec back to us
  int stopPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    close(errFd);
    throw std::runtime_error(ErrnoText("pipe2"));
  }
  if (pipe2(execPipe, O_CLOEXEC) != 0) {
    close(errFd);
    close(outPipe[0]);
    close(outPipe[1]);
    throw std::runtime_error(ErrnoText("pipe2"));
  }
  if (pipe2(stopPipe, O_CLOEXEC) != 0) {
    close(errFd);
    for (int fd : {outPipe[0], outPipe[1], execPipe[0], execPipe[1]}) close(fd);
    throw std::runtime_error(ErrnoText("pipe2"));
  }
  im.stopRead = stopPipe[0];
  im.stopWrite = stopPipe[1];

  // Everything the child needs is prepared here: after fork it only calls
  // async-signal-safe functions.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    close(errFd);
    for (int fd : {outPipe[0], outPipe[1], execPipe[0], execPipe[1]}) close(fd);
    throw std::runtime_error(ErrnoText("fork"));
  }
  if (pid == 0) {
    setpgid(0, 0);
    // The signal mask and ignored signals survive exec; without the reset, a SIGTERM blocked in
    // the parent would stay blocked in the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // dup2 leaves close-on-exec off on the new descriptor, so stdout and stderr outlive exec while
    // the pipe and file originals close.
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    execv(program.c_str(), cargv.data());
    int err = errno;
    (void)!write(execPipe[1], &err, sizeof err);
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  setpgid(pid, pid);  // also done by the child; whichever runs first wins
  im.pid = pid;
  close(errFd);
  close(outPipe[1]);
  // If the parent kept this write end, the read below would never see end of file after a
  // successful exec.
  close(execPipe[1]);
  im.outFd = outPipe[0];

  int execErr = 0;
  ssize_t got;
  // The child's write end closes on exec, so 0 bytes mean the program started, and a full int is
  // the errno of the failed exec.
  while ((got = read(execPipe[0], &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  close(execPipe[0]);
  if (got == static_cast<ssize_t>(sizeof execErr)) {
    im.Terminate();
    throw std::runtime_error("PeerProcess: cannot run " + program + ": " + std::strerror(execErr));
  }

  // Read stdout lines until PORT <n>, exit, or timeout.
  std::vector<std::string> lines;
  std::string partial;
  std::string failure;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (im.port == 0 && failure.empty()) {
    // Rounded up, so 0.4 ms left waits 1 ms instead of counting as expired. It is worked out anew
    // on each turn, so interruptions and partial output do not extend the timeout.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      failure = "no PORT line within " + std::to_string(timeoutMs) + " ms";
      break;
    }
    pollfd pfd{im.outFd, POLLIN, 0};
    int rc = poll(&pfd, 1, static_cast<int>(left));
    if (rc < 0) {
      if (errno == EINTR) continue;
      failure = ErrnoText("poll");
      break;
    }
    if (rc == 0) continue;
    char buf[4096];
    ssize_t n = read(im.outFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = "exited (or closed stdout) before printing a PORT line";
      break;
    }
    partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    // One read may bring part of a line or several. An unfinished PORT 80 waits in partial for its
    // newline, so a port is not taken from half its digits.
    while (im.port == 0 && (nl = partial.find('\n')) != std::string::npos) {
      std::string line = partial.substr(0, nl);
      partial.erase(0, nl + 1);
      im.port = ParsePortLine(line);
      lines.push_back(std::move(line));
    }
  }

  if (im.port == 0) {
    // Stopped before the log is read, so that what the child writes while shutting down is in the
    // message.
    im.Terminate();
    std::string msg = "PeerProcess: " + program + " " + failure + "\nstdout:\n";
    for (auto& l : lines) msg += "  " + l + "\n";
    if (!partial.empty()) msg += "  " + partial + "\n";
    msg += "stderr tail:\n" + im.StderrTail();
    throw std::runtime_error(msg);
  }

  // The reference stays valid because ~Impl joins this thread before the object goes.
  im.drainer = std::thread([&im] {
    char buf[4096];
    for (;;) {
      pollfd pfds[2] = {{im.outFd, POLLIN, 0}, {im.stopRead, POLLIN, 0}};
      if (poll(pfds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (pfds[1].revents != 0) return;
      ssize_t n = read(im.outFd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
  });
}

PeerProcess::~PeerProcess() = default;

uint16_t PeerProcess::port() const { return impl_->port; }

std::string PeerProcess::host() const { return "127.0.0.1:" + std::to_string(impl_->port); }

int PeerProcess::pid() const { return impl_->pid; }

std::string PeerProcess::StderrTail() const { return impl_->StderrTail(); }

bool PythonCanImport(const std::string& module) {
  // The name goes into a quoted shell command, so a quote or blank would change it. An empty name
  // passes the loop, but the import is then a syntax error and the result is false.
  for (char c : module) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
  }
  std::string cmd = std::string(kSystemPython) + " -c 'import " + module + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("error reading " + path);
  return data;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) throw std::runtime_error("cannot list " + dir + ": " + ec.message());
  // Directory order is unspecified; sorting gives callers a stable list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace pwtest
