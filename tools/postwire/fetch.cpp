// postwire fetch: the account's new POP3 messages into a Maildir.
//
// Each message is retrieved whole (the library holds it), written to tmp/,
// flushed to disk, renamed into new/ and recorded by its unique id; only
// then is it marked for deletion (unless --keep), and the server deletes
// what was marked only at the session's QUIT. A message recorded as on disk
// is never fetched again, and without --keep it is deleted by the next
// fetch should this one stop before its QUIT.
//
// SIGINT, SIGTERM and SIGHUP are taken by a helper thread (sigtimedwait),
// which calls POP3_CANCEL: a retrieval in progress ends at once and nothing
// of it is written; a message being written is finished first. The helper
// also draws the progress bar when standard error is a terminal.
#include <postwire.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "exits.h"
#include "maildir.h"
#include "password.h"
#include "tool.h"

namespace pwtool {
namespace {

struct Progress {
  std::atomic<int32_t> session{0};
  std::atomic<int> signal{0};
  std::atomic<bool> done{false};
  std::atomic<bool> retrieving{false};  // POP3_PROGRESS counts the current message
  bool draw = false;
  bool drawn = false;  // the bar is on the screen
  std::mutex mutex;    // guards the counts below
  int number = 0, total = 0;
  long long bytesBefore = 0, bytesTotal = 0;
};

std::string Size(long long bytes) {
  char text[32];
  if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%lld KiB", (bytes + 1023) / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  }
  return text;
}

void Draw(Progress& p) {
  int number, total;
  long long done, all;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    number = p.number;
    total = p.total;
    done = p.bytesBefore;
    all = p.bytesTotal;
  }
  if (total == 0) return;
  if (p.retrieving.load()) {
    const int32_t now = POP3_PROGRESS(p.session.load());
    if (now > 0) done += now;
  }
  if (done > all) done = all;
  constexpr int kWidth = 24;
  const int filled = all > 0 ? static_cast<int>(done * kWidth / all) : 0;
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kWidth - filled), '.');
  p.drawn = true;
  std::fprintf(stderr, "\rmessage %d of %d, %s of %s [%s]\033[K", number, total, Size(done).c_str(),
               Size(all).c_str(), bar.c_str());
  std::fflush(stderr);
}

// Waits for the stopping signals and redraws the bar, until done.
void Helper(Progress* p, sigset_t set) {
  while (!p->done.load()) {
    struct timespec wait = {0, 150 * 1000 * 1000};
    const int signo = sigtimedwait(&set, nullptr, &wait);
    if (signo > 0 && p->signal.load() == 0) {
      p->signal.store(signo);
      const int32_t session = p->session.load();
      if (session > 0) POP3_CANCEL(session);
    }
    if (p->draw && p->signal.load() == 0) Draw(*p);
  }
}

// "n text" lines of a listing, by message number.
std::map<int32_t, std::string> Listing(const std::string& text) {
  std::map<int32_t, std::string> entries;
  for (const std::string& line : Lines(text)) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const long number = std::strtol(line.c_str(), nullptr, 10);
    if (number > 0 && number <= INT32_MAX) entries[static_cast<int32_t>(number)] = line.substr(space + 1);
  }
  return entries;
}

std::string Results(int32_t session) {
  const int32_t size = POP3_RESULTSSIZE(session);
  if (size <= 0) return std::string();
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  POP3_GETRESULTS(session, text.data(), size + 1);
  text.resize(static_cast<std::size_t>(size));
  return text;
}

}  // namespace

int RunFetch(const FetchOptions& options) {
  const std::optional<Loaded> loaded = LoadAccount(options.account);
  if (!loaded) return kExitConfig;
  const Config& config = loaded->config;
  const Account& account = loaded->account;
  std::string error;
  const std::optional<Server> server = ResolveServer(config, account, Protocol::Pop3, &error);
  if (!server) {
    Complain(error);
    return kExitConfig;
  }
  if (server->login.empty()) {
    Complain(Where(config, account.line) + "account [" + account.name +
             "] has no login: set login or pop3_login");
    return kExitConfig;
  }
  std::string path = options.maildir;
  if (path.empty()) {
    const Setting* setting = account.Get("maildir");
    path = ExpandHome(setting != nullptr ? setting->value : "~/Maildir");
  }
  Maildir maildir(path);
  if (!maildir.Prepare(&error)) {
    Complain(error);
    return kExitCantCreat;
  }
  UidState state(StateDirectory(), account.name);
  bool busy = false;
  if (!state.Open(&error, &busy)) {
    Complain(error);
    return busy ? kExitTempFail : kExitCantCreat;
  }
  std::optional<Secret> password =
      GetPassword(config, account, Protocol::Pop3, server->host, server->login, &error);
  if (!password) {
    Complain(error);
    return kExitConfig;
  }

  // The stopping signals go to the helper alone; one that was ignored when
  // the program started (nohup, a background job) stays ignored.
  sigset_t set;
  sigemptyset(&set);
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    sigaction(signo, nullptr, &old);
    if (old.sa_handler != SIG_IGN) sigaddset(&set, signo);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Progress progress;
  progress.draw = isatty(STDERR_FILENO) != 0;
  std::thread helper(Helper, &progress, set);
  auto stopHelper = [&]() {
    progress.done.store(true);
    helper.join();
    if (progress.drawn) std::fputs("\r\033[K", stderr);
  };

  int exitCode = kExitOk;
  int saved = 0, deleted = 0;
  const int32_t session = POP3_OPENSECURE(server->target.c_str(), server->login.c_str(), password->c_str(),
                                          server->options.c_str());
  password.reset();
  if (session <= 0) {
    const std::string status = LastMessage();
    stopHelper();
    if (progress.signal.load() == 0) {
      Complain("cannot open the mailbox of " + server->login + " at " + server->target + ": " + status);
      return ExitForStatus(status);
    }
  } else {
    progress.session.store(session);
    if (progress.signal.load() != 0) POP3_CANCEL(session);  // came between the open and the store
    auto failed = [&](const std::string& what) {
      std::string status = LastMessage();
      // A refusal's status holds the start of the session's replies: the
      // server's answer to this command is the last of them.
      if (status.rfind("E2100", 0) == 0) {
        const std::vector<std::string> replies = Lines(CopyOutText(POP3_GETREPLY, session));
        if (!replies.empty()) status = "E2100 " + replies.back();
      }
      if (progress.signal.load() == 0) {
        Complain(what + ": " + status);
        exitCode = ExitForStatus(status);
      }
    };
    std::map<int32_t, std::string> uids, sizes;
    if (POP3_UIDL(session, 0, nullptr, 0) < 0) {
      const std::string status = LastMessage();
      failed(status.rfind("E2100", 0) == 0 ? "the server gives no unique ids (UIDL), which fetch needs"
                                           : "cannot list the unique ids");
    } else {
      uids = Listing(Results(session));
      if (POP3_LISTMAILS(session) < 0) {
        failed("cannot list the messages");
      } else {
        sizes = Listing(Results(session));
      }
    }
    std::vector<int32_t> fresh, known;
    if (exitCode == kExitOk && progress.signal.load() == 0) {
      std::vector<std::string> listed;
      for (const auto& [number, uid] : uids) listed.push_back(uid);
      if (!state.Keep(listed, &error)) {
        Complain(error);
        exitCode = kExitCantCreat;
      }
      long long bytes = 0;
      for (const auto& [number, uid] : uids) {
        if (state.Contains(uid)) {
          known.push_back(number);
        } else {
          fresh.push_back(number);
          bytes += std::atoll(sizes[number].c_str());
        }
      }
      std::lock_guard<std::mutex> lock(progress.mutex);
      progress.total = static_cast<int>(fresh.size());
      progress.bytesTotal = bytes;
    }
    // Messages already on disk from an earlier fetch that stopped before
    // the server deleted them.
    if (!options.keep && exitCode == kExitOk) {
      for (const int32_t number : known) {
        if (progress.signal.load() != 0) break;
        if (POP3_DELETEMAIL(session, number) != 0) {
          failed("cannot delete message " + std::to_string(number));
          break;
        }
        ++deleted;
      }
    }
    for (std::size_t i = 0; i < fresh.size() && exitCode == kExitOk; ++i) {
      const int32_t number = fresh[i];
      if (progress.signal.load() != 0) break;
      {
        std::lock_guard<std::mutex> lock(progress.mutex);
        progress.number = static_cast<int>(i) + 1;
      }
      progress.retrieving.store(true);
      const int32_t got = POP3_RETRIEVEMAIL(session, number);
      progress.retrieving.store(false);
      if (got < 0) {
        failed("cannot retrieve message " + std::to_string(number));
        break;
      }
      const std::string message = Results(session);
      if (!maildir.Deliver(message, &error) || !state.Add(uids[number], &error)) {
        Complain(error);
        exitCode = kExitIoErr;
        break;
      }
      ++saved;
      {
        std::lock_guard<std::mutex> lock(progress.mutex);
        progress.bytesBefore += std::atoll(sizes[number].c_str());
      }
      if (!options.keep) {
        if (POP3_DELETEMAIL(session, number) != 0) {
          failed("cannot delete message " + std::to_string(number));
          break;
        }
        ++deleted;
      }
    }
    // QUIT makes the server delete what was marked; after a cancel or a
    // failure that closed the connection it only ends the session.
    const bool quit = POP3_QUIT(session) == 0;
    progress.session.store(0);
    if (!quit && exitCode == kExitOk && progress.signal.load() == 0) {
      Complain("the server did not confirm the end of the session: " + LastMessage() +
               "; what it did not delete is deleted by the next fetch");
      exitCode = kExitTempFail;
    }
    if (!quit) deleted = 0;
    stopHelper();
  }

  const int signo = progress.signal.load();
  if (signo != 0) {
    if (saved == 0) {
      Complain(std::string("stopped by ") + strsignal(signo) + ": no new message saved in " + maildir.path());
    } else {
      Complain(std::string("stopped by ") + strsignal(signo) + ": " + std::to_string(saved) + " new message" +
               (saved == 1 ? "" : "s") + " saved in " + maildir.path() +
               (options.keep ? "" : "; the server deletes them at the next fetch"));
    }
    // Ends as the signal would have, so that a calling shell sees it.
    signal(signo, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signo);
    return 128 + signo;
  }
  if (isatty(STDERR_FILENO)) {
    std::fprintf(stderr, "%d new message%s in %s%s\n", saved, saved == 1 ? "" : "s", maildir.path().c_str(),
                 options.keep ? " (kept on the server)"
                              : (", " + std::to_string(deleted) + " deleted from the server").c_str());
  }
  return exitCode;
}

}  // namespace pwtool
