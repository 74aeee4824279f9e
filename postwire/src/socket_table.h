// The open sockets of the process, behind the sockets layer's own Socket
// values, for both platform layers. An entry in use by a call keeps its handle
// until the call ends, so closing never frees a handle that another thread is
// still waiting on: the close shuts the connection down, which wakes that
// thread, and the last user closes the handle. Values are handed out in
// increasing order and never while still in the table.
//
// Platform supplies: Handle, kInvalid, Extra (per-socket data of the layer),
// Shutdown(handle), Close(entry) and BeginDeferredClose(entry).
#pragma once

#include <climits>
#include <mutex>
#include <unordered_map>

#include "net.h"

namespace postwire::net {

template <class Platform>
class SocketTable {
 public:
  using Handle = typename Platform::Handle;
  struct Entry {
    Handle handle;
    int users = 0;
    bool closing = false;
    typename Platform::Extra extra{};
  };

  Socket Insert(Handle handle) {
    std::lock_guard guard(mutex_);
    do {
      next_ = next_ == INT_MAX ? 1 : next_ + 1;
    } while (entries_.count(next_) != 0);
    entries_[next_] = Entry{handle};
    return next_;
  }

  // The handle of s for one call, or kInvalid when s names no open socket.
  Handle Acquire(Socket s) {
    std::lock_guard guard(mutex_);
    auto it = entries_.find(s);
    if (it == entries_.end() || it->second.closing) return Platform::kInvalid;
    ++it->second.users;
    return it->second.handle;
  }

  void Release(Socket s) {
    std::lock_guard guard(mutex_);
    auto it = entries_.find(s);
    if (it == entries_.end()) return;
    if (--it->second.users == 0 && it->second.closing) {
      Platform::Close(it->second);
      entries_.erase(it);
    }
  }

  // Runs f on the layer's data of an open socket; false when s names none.
  template <class F>
  bool WithExtra(Socket s, F&& f) {
    std::lock_guard guard(mutex_);
    auto it = entries_.find(s);
    if (it == entries_.end() || it->second.closing) return false;
    f(it->second.extra);
    return true;
  }

  // 0 when s was open (its handle is closed now or by its last user).
  int Close(Socket s) {
    std::lock_guard guard(mutex_);
    auto it = entries_.find(s);
    if (it == entries_.end() || it->second.closing) return -1;
    CloseLocked(it);
    return 0;
  }

  void CloseAll() {
    std::lock_guard guard(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto current = it++;
      if (!current->second.closing) CloseLocked(current);
    }
  }

  // One table for the process, never destroyed: calls may still arrive while
  // the process exits.
  static SocketTable& Instance() {
    static SocketTable* table = new SocketTable();
    return *table;
  }

 private:
  void CloseLocked(typename std::unordered_map<Socket, Entry>::iterator it) {
    if (it->second.users > 0) {
      Platform::BeginDeferredClose(it->second);
      it->second.closing = true;
      Platform::Shutdown(it->second.handle);
    } else {
      Platform::Close(it->second);
      entries_.erase(it);
    }
  }

  std::mutex mutex_;
  std::unordered_map<Socket, Entry> entries_;
  Socket next_ = 0;
};

}  // namespace postwire::net
