/*
 * Builds the surroundings a window test runs in and drives the program from inside its own event
 * loop. TestHome and ShortDir provide directories, and SecurePeers starts the two mail servers in
 * one of them. DialogDriver watches the application's events and answers dialogs while
 * WaitForMailCommand keeps the loop turning, so handlers have to be registered before a command is
 * triggered. TestHome works through process-wide environment variables and therefore has to exist
 * before the program starts.
 */
#include "gui_test_support.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QTest>

#include "mainframe.h"
#include "peer_process.h"
#include "test_pki.h"
#include "resource.h"

// mkdtemp writes the chosen name into the array it is given, so the pattern cannot be a literal.
// On failure path_ stays empty.
ShortDir::ShortDir() {
  char pattern[] = "/tmp/rdtest.XXXXXX";
  if (mkdtemp(pattern) != nullptr) {
    path_ = pattern;
    // mkdtemp creates the directory for its owner alone (0700).
    chmod(path_.c_str(), 0755);
  }
}

ShortDir::~ShortDir() {
  if (!path_.empty()) std::filesystem::remove_all(path_);
}

// Dovecot goes first because the SMTP peer delivers into the Maildir below its directory. dir_ is
// declared before both processes, so it is destroyed after they have stopped.
SecurePeers::SecurePeers() {
  const pwtest::TestPki& pki = pwtest::SharedTestPki();
  const std::string peers = PWTEST_PEERS_DIR;
  pop3_ = std::make_unique<pwtest::PeerProcess>(std::vector<std::string>{
      pwtest::kSystemPython, peers + "/dovecot_tls.py", "--dir", dir_.path() + "/dv", "--cert", pki.good().chainFile,
      "--key", pki.good().keyFile, "--user", "demo", "--password", "pop-pass"});
  // The peer writes "pop3s PORT" and "pop3 PORT" once both listen.
  QFile ports(QString::fromStdString(dir_.path() + "/dv/ports"));
  if (ports.open(QIODevice::ReadOnly)) {
    for (const QByteArray& line : ports.readAll().split('\n')) {
      // The space in the prefix keeps the "pop3s" line out; "pop3 41234" gives "41234".
      if (line.startsWith("pop3 ")) stlsPort_ = line.mid(5).trimmed().toStdString();
    }
  }
  smtp_ = std::make_unique<pwtest::PeerProcess>(std::vector<std::string>{
      pwtest::kSystemPython, peers + "/maildir_smtpd.py", "--maildir", maildir(), "--port", "0", "--tls-cert",
      pki.good().chainFile, "--tls-key", pki.good().keyFile, "--auth-user", "demo", "--auth-password", "smtp-pass"});
}

// Defined here because the header only forward-declares PeerProcess, and unique_ptr needs the full
// type to delete it.
SecurePeers::~SecurePeers() = default;

std::string SecurePeers::smtpHost() const { return smtp_->host(); }
std::string SecurePeers::caFile() const { return pwtest::SharedTestPki().caFile(); }

TestHome::TestHome() {
  qputenv("RELAYDESK_PROFILE", profilePath().toLocal8Bit());
  qputenv("XDG_DATA_HOME", (path() + QStringLiteral("/data")).toLocal8Bit());
  qputenv("XDG_CONFIG_HOME", (path() + QStringLiteral("/config")).toLocal8Bit());
}

void TestHome::WriteProfile(const QByteArray& bytes) const {
  QDir().mkpath(path() + QStringLiteral("/config/Relaydesk"));
  QFile file(profilePath());
  // A failing QVERIFY returns from this helper alone; the calling test goes on, marked as failed.
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

QByteArray TestHome::ReadProfile() const {
  QFile file(profilePath());
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool TestHome::ProfileExists() const { return QFile::exists(profilePath()); }

QString TestHome::WriteFile(const QString& name, const QByteArray& bytes) const {
  const QString full = path() + QLatin1Char('/') + name;
  QFile file(full);
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(bytes);
  return full;
}

DialogDriver::DialogDriver() { qApp->installEventFilter(this); }

DialogDriver::~DialogDriver() { qApp->removeEventFilter(this); }

// The Show event arrives before the dialog's own loop runs, so the answer is queued and executed
// by that loop. The event itself is passed on untouched.
bool DialogDriver::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Show) {
    auto* dialog = qobject_cast<QDialog*>(watched);
    if (dialog != nullptr && dialog->isWindow()) {
      shown_.append(QString::fromLatin1(dialog->metaObject()->className()));
      QPointer<QDialog> guard(dialog);
      QMetaObject::invokeMethod(
          this,
          [this, guard] {
            // The dialog may have been closed or deleted between the event and this call.
            if (guard.isNull() || !guard->isVisible()) return;
            for (const auto& handler : handlers_) {
              if (handler(guard)) return;
            }
            unexpected_.append(QString::fromLatin1(guard->metaObject()->className()));
            guard->reject();
          },
          Qt::QueuedConnection);
    }
  }
  return QObject::eventFilter(watched, event);
}

void Flush() {
  QCoreApplication::sendPostedEvents();
  // Deferred deletions have to be asked for by type; processEvents alone leaves them waiting here.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

QStringList MenuText(QMenuBar* bar) {
  QStringList lines;
  for (QAction* popup : bar->actions()) {
    QStringList items;
    for (QAction* item : popup->menu()->actions()) {
      if (!item->isVisible()) continue;
      const int id = item->data().toInt();
      // Ids from this one up belong to the list of open windows, which varies with the test.
      if (id >= AFX_IDM_FIRST_MDICHILD) continue;
      if (item->isSeparator()) {
        items.append(QStringLiteral("-"));
        continue;
      }
      QString text = item->text();
      if (!item->shortcut().isEmpty()) text += QLatin1Char('\t') + item->shortcut().toString();
      text += QStringLiteral("=%1").arg(id);
      if (!item->isEnabled()) text += QStringLiteral(" (greyed)");
      items.append(text);
    }
    lines.append(popup->text() + QStringLiteral(": ") + items.join(QStringLiteral(" | ")));
  }
  return lines;
}

QAction* Command(CMainFrame* frame, int id) {
  QAction* action = frame->action(id);
  if (action == nullptr) QTest::qFail(qPrintable(QStringLiteral("no action %1").arg(id)), __FILE__, __LINE__);
  return action;
}

bool WaitForMailCommand(CMainFrame* frame, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  // A dialog runs its own loop inside processEvents, so the deadline is not looked at until it
  // closes.
  while (frame->mailRunner()->busy() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // Asks the runner rather than the clock: a command that ends in the last slice still counts as
  // ended.
  return !frame->mailRunner()->busy();
}

bool RunMailCommand(CMainFrame* frame, int id, int timeoutMs) {
  Command(frame, id)->trigger();
  return WaitForMailCommand(frame, timeoutMs);
}

void Shot(QWidget* widget, const char* name) {
  const QByteArray dir = qgetenv("RELAYDESK_SHOTS");
  if (!dir.isEmpty()) widget->grab().save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + name + ".png");
}
