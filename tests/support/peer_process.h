// Real peer processes (mail servers and the like) for end-to-end tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pwtest {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs a peer in its own process group with stdout on a pipe and stderr in a
// file. The constructor returns once the peer has printed a line "PORT <n>";
// it throws std::runtime_error, with the stdout lines seen and the tail of
// stderr, if the peer cannot be started, exits first, or takes longer than
// timeoutMs. Output after the PORT line is read and dropped, so a chatty peer
// never blocks on a full pipe.
class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> argv, int timeoutMs = 20000);
  // SIGTERM to the whole process group, up to 3 s to exit, then SIGKILL;
  // the peer is always reaped.
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  uint16_t port() const;
  std::string host() const;  // "127.0.0.1:PORT"
  int pid() const;
  // The last few KiB the peer wrote to stderr so far, for failure messages.
  std::string StderrTail() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The interpreter the Python peers run on: Debian's, where the python3-*
// packages are installed, whatever python3 comes first on PATH.
inline constexpr const char* kSystemPython = "/usr/bin/python3";

// True if kSystemPython can import `module` (used to skip peer tests cleanly).
bool PythonCanImport(const std::string& module);

// Whole file as bytes; throws std::runtime_error if it cannot be read.
std::string ReadFile(const std::string& path);
// Names (not paths) of the entries in dir, sorted; throws if dir cannot be
// listed.
std::vector<std::string> ListDir(const std::string& dir);

}  // namespace pwtest
