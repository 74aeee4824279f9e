// The two registries of open sessions, the handles that name them, and the
// frame that every export taking a handle runs around its session operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "session.h"
#include "status.h"

namespace postwire {

// Open sessions of one protocol. Handles come from one counter for both
// protocols and are never handed out twice while the library is loaded, so a
// quit handle, or a handle of the other protocol, names no session.
class SessionList {
 public:
  // One registered session. Its lock is held for the whole of a call on it, so
  // calls on one session run one at a time and a session is destroyed only
  // when no call is using it.
  struct Entry {
    std::mutex lock;
    std::unique_ptr<SmtpSession> session;  // empty once the session has ended
    // Reached without the lock, while a call holds it (cancel, progress).
    std::shared_ptr<SessionControl> control;
  };

  enum class Found { kNoneOpen, kInvalid, kFound };

  // The new handle (> 0), or -1 when the handle values are used up.
  int32_t Register(std::unique_ptr<SmtpSession> session);
  Found Lookup(int32_t handle, std::shared_ptr<Entry>* entry);
  // The session's control, without waiting for a call in progress; nullptr
  // with E2000 or E1200 in LastMessage when the handle names no session.
  std::shared_ptr<SessionControl> Control(int32_t handle);
  void Unregister(int32_t handle);
  std::size_t Count();

 private:
  std::mutex mutex_;
  std::unordered_map<int32_t, std::shared_ptr<Entry>> entries_;
};

SessionList& SmtpSessions();
SessionList& Pop3Sessions();

// The frame: empties LastMessage when asked, reports "E2000 There is no opened
// handle" when the list is empty and "E1200 Invalid handle" when the handle
// names no live session; otherwise holds the session for the call.
class SessionCall {
 public:
  enum class LastMessagePolicy { kEmpty, kKeep };
  SessionCall(SessionList& list, int32_t handle, LastMessagePolicy policy);
  SessionCall(const SessionCall&) = delete;
  SessionCall& operator=(const SessionCall&) = delete;

  explicit operator bool() const { return session_ != nullptr; }
  template <class S>
  S& session() const {
    return static_cast<S&>(*session_);
  }
  // Unregisters the handle and destroys the session (the QUIT exports).
  void End();

 private:
  SessionList& list_;
  int32_t handle_;
  std::shared_ptr<SessionList::Entry> entry_;
  std::unique_lock<std::mutex> guard_;
  SmtpSession* session_ = nullptr;
};

// Runs body() for an export: memory running out (a server that never stops
// sending, say) ends the call with -1 and "S2003 Out of memory" instead of
// unwinding into a C caller.
template <class Body>
int32_t Guarded(Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    FormatStatus<kOutOfMemory>();
    return -1;
  }
}

// Runs op(session) inside the frame; -1 when the frame refused the call.
template <class S, class Op>
int32_t WithSession(SessionList& list, int32_t handle, SessionCall::LastMessagePolicy policy,
                    Op&& op) {
  return Guarded([&]() -> int32_t {
    SessionCall call(list, handle, policy);
    if (!call) return -1;
    return static_cast<int32_t>(op(call.session<S>()));
  });
}

// The library's exit: gives up every sockets registration still held, which
// closes every socket still open.
void ReleaseAllRegistrations();

// The system's beep (the exit routine beeps on an unknown code).
void MessageBeep();
int BeepCount();

}  // namespace postwire
