// A Maildir written the Maildir way, and the record of the messages a fetch
// has put into it.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pwtool {

class Maildir {
 public:
  explicit Maildir(std::string path) : path_(std::move(path)) {}

  // Makes DIR, DIR/tmp, DIR/new and DIR/cur (mode 0700) where missing;
  // false with the reason in *error.
  bool Prepare(std::string* error);

  // Writes a message into tmp/ under a new unique name, flushes it to disk
  // (fsync), renames it into new/ and flushes new/ itself, so that once this
  // returns true the message is on disk under new/ and nothing of it is
  // anywhere else. CR LF line ends are stored as LF. On failure nothing is
  // left in tmp/ or new/ and *error holds the reason.
  bool Deliver(std::string_view message, std::string* error);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  unsigned sequence_ = 0;
};

// The unique ids of one account's messages that are safely in a Maildir:
// STATE/ACCOUNT.uidl, one id per line, appended and flushed after each
// delivery. A line cut short by a crash (no line end) is not counted, so at
// worst a message is fetched twice, never lost.
class UidState {
 public:
  UidState(std::string directory, std::string account);
  ~UidState();
  UidState(const UidState&) = delete;
  UidState& operator=(const UidState&) = delete;

  // Makes the directory, takes the account's lock (one fetch per account at
  // a time) and reads the ids; false with the reason in *error, *busy set
  // when another fetch holds the lock.
  bool Open(std::string* error, bool* busy);
  bool Contains(const std::string& uid) const { return uids_.count(uid) > 0; }
  // Keeps only the ids the server still lists, rewriting the file whole
  // (a new file renamed over the old one).
  bool Keep(const std::vector<std::string>& listed, std::string* error);
  // Records one more id, flushed to disk before it returns true.
  bool Add(const std::string& uid, std::string* error);

 private:
  std::string directory_;
  std::string file_;
  std::set<std::string> uids_;
  int lock_ = -1;
};

// $XDG_STATE_HOME/postwire, else ~/.local/state/postwire.
std::string StateDirectory();

}  // namespace pwtool
