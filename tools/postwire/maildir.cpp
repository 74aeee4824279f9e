/*
 * Puts messages and their unique ids on disk in an order that survives a crash. A caller prepares
 * the Maildir, opens the state and drops stale ids with Keep; then it calls Deliver for a message
 * and Add only once that has succeeded, so an id is not recorded before its message is on disk.
 * Both classes lean on the same helpers for making directories, writing in full and flushing a
 * directory. Failures come back as false with a text built from errno.
 */
#include "maildir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pwtool {
namespace {

// Reads errno at the moment of the call, so it has to run before any cleanup that could overwrite
// it.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool MakeDirectory(const std::string& path, std::string* error) {
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
    // EEXIST says only that the name is taken, so stat decides. It follows links, and a symbolic
    // link to a directory is accepted.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    *error = path + " is not a directory";
    return false;
  }
  *error = Errno("cannot make " + path);
  return false;
}

// Every missing directory on the way, as mkdir -p.
bool MakeDirectories(const std::string& path, std::string* error) {
  // The search starts at 1 to pass over a leading slash: "/a/b/c" makes "/a" and "/a/b" here, and
  // MakeDirectory makes and checks the last part.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = Errno("cannot make " + part);
      return false;
    }
  }
  return MakeDirectory(path, error);
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    // write may take fewer bytes than asked, or be interrupted before taking any; the loop goes on
    // from where it stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// fsync on a file does not cover its name: a new or renamed directory entry needs this flush to
// survive a crash.
bool SyncDirectory(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// The host part of a Maildir name, with "/" and ":" written as the
// convention has them.
std::string HostPart() {
  // The last byte stays zero because gethostname need not terminate a name it cuts short.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "localhost");
  std::string out;
  for (const char* p = host; *p != '\0'; ++p) {
    if (*p == '/') {
      out += "\\057";
    } else if (*p == ':') {
      out += "\\072";
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace

bool Maildir::Prepare(std::string* error) {
  if (!MakeDirectories(path_, error)) return false;
  for (const char* sub : {"/tmp", "/new", "/cur"}) {
    if (!MakeDirectory(path_ + sub, error)) return false;
  }
  return true;
}

bool Maildir::Deliver(std::string_view message, std::string* error) {
  struct timeval now {};
  gettimeofday(&now, nullptr);
  // time.MusecPpidQn.host: unique for this process, and the time and pid
  // keep it unique against every other writer.
  const std::string name = std::to_string(now.tv_sec) + ".M" + std::to_string(now.tv_usec) + "P" +
                           std::to_string(getpid()) + "Q" + std::to_string(++sequence_) + "." + HostPart();
  const std::string tmp = path_ + "/tmp/" + name;
  const std::string final = path_ + "/new/" + name;
  // O_EXCL turns a name clash into an error instead of an overwrite.
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = Errno("cannot create " + tmp);
    return false;
  }
  // LF line ends, as mail on disk has them; written in pieces between the
  // CR LF pairs.
  bool ok = true;
  std::size_t from = 0;
  // With "a\r\nb" (4 bytes) the first pass finds crlf = 1, writes "a" and a line feed and sets
  // from to 3; the second finds no pair, writes "b" and sets from to 6, which ends the loop. A
  // lone CR or LF goes out unchanged.
  while (ok && from < message.size()) {
    std::size_t crlf = message.find("\r\n", from);
    if (crlf == std::string_view::npos) crlf = message.size();
    ok = WriteAll(fd, message.data() + from, crlf - from);
    if (ok && crlf < message.size()) ok = WriteAll(fd, "\n", 1);
    from = crlf + 2;
  }
  if (!ok) *error = Errno("cannot write " + tmp);
  // The flush comes before the rename; otherwise a crash could leave a name in new/ whose contents
  // never reached the disk.
  if (ok && fsync(fd) != 0) {
    *error = Errno("cannot flush " + tmp + " to disk");
    ok = false;
  }
  if (close(fd) != 0 && ok) {
    *error = Errno("cannot write " + tmp);
    ok = false;
  }
  if (ok && rename(tmp.c_str(), final.c_str()) != 0) {
    *error = Errno("cannot move the message into " + path_ + "/new");
    ok = false;
  }
  if (!ok) {
    unlink(tmp.c_str());
    return false;
  }
  if (!SyncDirectory(path_ + "/new")) {
    // The rename may not be on disk: the message is not counted as safe.
    *error = Errno("cannot flush " + path_ + "/new to disk");
    // The caller will not record this message and will fetch it again, so leaving the file would
    // produce a duplicate.
    unlink(final.c_str());
    return false;
  }
  return true;
}

std::string StateDirectory() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/postwire";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.local/state/postwire";
}

// file_ is built from directory_, not from the parameter, which has been moved from by then; this
// relies on directory_ being declared first.
UidState::UidState(std::string directory, std::string account)
    : directory_(std::move(directory)), file_(directory_ + "/" + account + ".uidl") {}

UidState::~UidState() {
  if (lock_ >= 0) close(lock_);
}

bool UidState::Open(std::string* error, bool* busy) {
  *busy = false;
  if (!MakeDirectories(directory_, error)) return false;
  // The lock needs a file of its own: Keep renames a new file over the id file, and a lock held on
  // the old one would not stop a process that opens the new one.
  const std::string lockFile = file_ + ".lock";
  lock_ = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_ < 0) {
    *error = Errno("cannot open " + lockFile);
    return false;
  }
  if (flock(lock_, LOCK_EX | LOCK_NB) != 0) {
    *busy = errno == EWOULDBLOCK;
    *error = *busy ? "another fetch of this account is running (" + lockFile + " is locked)"
                   : Errno("cannot lock " + lockFile);
    return false;
  }
  const int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    *error = Errno("cannot read " + file_);
    return false;
  }
  std::string text;
  char buffer[8192];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  if (n < 0) {
    *error = Errno("cannot read " + file_);
    return false;
  }
  std::size_t at = 0, lf;
  // "a\nbc\nd" yields "a" and "bc"; the "d" has no line end and is dropped.
  while ((lf = text.find('\n', at)) != std::string::npos) {
    if (lf > at) uids_.insert(text.substr(at, lf - at));
    at = lf + 1;
  }
  return true;
}

bool UidState::Keep(const std::vector<std::string>& listed, std::string* error) {
  std::set<std::string> kept;
  for (const std::string& uid : listed) {
    if (uids_.count(uid) > 0) kept.insert(uid);
  }
  // kept is a subset of uids_, so equal sizes mean equal sets and the file can stay. With {a, b}
  // recorded and {b, c} listed, kept is {b} and the file is rewritten; c is not added.
  if (kept.size() == uids_.size()) return true;
  std::string text;
  for (const std::string& uid : kept) text += uid + "\n";
  const std::string tmp = file_ + ".new";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (!ok || rename(tmp.c_str(), file_.c_str()) != 0 || !SyncDirectory(directory_)) {
    *error = Errno("cannot rewrite " + file_);
    unlink(tmp.c_str());
    return false;
  }
  uids_ = std::move(kept);
  return true;
}

bool UidState::Add(const std::string& uid, std::string* error) {
  struct stat st {};
  // Asked before the open below, which creates the file; only a newly made file needs its
  // directory flushed too.
  const bool existed = stat(file_.c_str(), &st) == 0;
  const int fd = open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const std::string line = uid + "\n";
  bool ok = fd >= 0 && WriteAll(fd, line.data(), line.size()) && fsync(fd) == 0;
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (ok && !existed) ok = SyncDirectory(directory_);
  if (!ok) {
    *error = Errno("cannot record the message in " + file_);
    return false;
  }
  // Memory follows the disk, so Contains does not report an id that failed to be written.
  uids_.insert(uid);
  return true;
}

}  // namespace pwtool
