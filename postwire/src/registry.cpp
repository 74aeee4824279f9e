/*
 * Keeps open sessions in a handle-to-entry map and runs the calls on one session one at a time.
 * The map's mutex covers just the lookup or change of the map, while the entry's own lock stays
 * held for the whole call, so a slow session does not hold up calls on the others. The shared
 * pointer taken at lookup keeps an entry alive when another thread unregisters its handle
 * meanwhile.
 */
#include "registry.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <climits>

#include "status.h"

namespace postwire {
namespace {
std::atomic<int32_t> gLastHandle{0};
std::atomic<int> gBeeps{0};

// The system's beep: the default sound on Windows, the terminal's bell elsewhere.
void SystemBeep() {
#ifdef _WIN32
  ::MessageBeep(0);
#else
  if (::isatty(STDERR_FILENO)) {
    ssize_t ignored = ::write(STDERR_FILENO, "\a", 1);
    (void)ignored;
  }
#endif
}
}  // namespace

int32_t SessionList::Register(std::unique_ptr<SmtpSession> session) {
  int32_t handle = gLastHandle.load();
  // A failed exchange reloads handle with the current counter, so the limit is tested again on
  // each try. With the counter at 6, the winner stores 7 and returns 7.
  do {
    if (handle == INT32_MAX) return -1;
  } while (!gLastHandle.compare_exchange_weak(handle, handle + 1));
  auto entry = std::make_shared<Entry>();
  // Taken before the move below, which leaves session null.
  entry->control = session->control();
  entry->session = std::move(session);
  std::lock_guard guard(mutex_);
  entries_.emplace(handle + 1, std::move(entry));
  return handle + 1;
}

SessionList::Found SessionList::Lookup(int32_t handle, std::shared_ptr<Entry>* entry) {
  std::lock_guard guard(mutex_);
  if (entries_.empty()) return Found::kNoneOpen;
  auto it = entries_.find(handle);
  if (it == entries_.end()) return Found::kInvalid;
  *entry = it->second;
  return Found::kFound;
}

std::shared_ptr<SessionControl> SessionList::Control(int32_t handle) {
  std::shared_ptr<Entry> entry;
  switch (Lookup(handle, &entry)) {
    case Found::kNoneOpen:
      FormatStatus<kNoOpenedHandle>();
      return nullptr;
    case Found::kInvalid:
      FormatStatus<kInvalidHandle>();
      return nullptr;
    case Found::kFound:
      break;
  }
  return entry->control;
}

void SessionList::Unregister(int32_t handle) {
  std::lock_guard guard(mutex_);
  entries_.erase(handle);
}

std::size_t SessionList::Count() {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

SessionList& SmtpSessions() {
  static SessionList* list = new SessionList();  // outlives every caller
  return *list;
}

SessionList& Pop3Sessions() {
  static SessionList* list = new SessionList();
  return *list;
}

SessionCall::SessionCall(SessionList& list, int32_t handle, LastMessagePolicy policy)
    : list_(list), handle_(handle) {
  if (policy == LastMessagePolicy::kEmpty) ClearLastMessage();
  switch (list.Lookup(handle, &entry_)) {
    case SessionList::Found::kNoneOpen:
      FormatStatus<kNoOpenedHandle>();
      return;
    case SessionList::Found::kInvalid:
      FormatStatus<kInvalidHandle>();
      return;
    case SessionList::Found::kFound:
      break;
  }
  // Waits without the map's mutex, so other handles stay usable meanwhile.
  guard_ = std::unique_lock(entry_->lock);
  if (!entry_->session) {  // ended by another thread while this call waited
    FormatStatus<kInvalidHandle>();
    return;
  }
  session_ = entry_->session.get();
}

void SessionCall::End() {
  // The handle goes first, so new lookups miss it. A call already waiting on the entry's lock then
  // finds the session null.
  list_.Unregister(handle_);
  entry_->session.reset();
  session_ = nullptr;
}

void ReleaseAllRegistrations() { ReleaseAllSockets(); }

void MessageBeep() {
  gBeeps.fetch_add(1);
  SystemBeep();
}

int BeepCount() { return gBeeps.load(); }

}  // namespace postwire
