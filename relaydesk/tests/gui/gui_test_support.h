// What the window tests share: a fresh home for each test case, a driver that
// answers the modal dialogs the program opens, and readers of the menus.
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pwtest {
class PeerProcess;
}

class CMainFrame;
class QAction;
class QMenuBar;

// A temporary directory that holds the profile (RELAYDESK_PROFILE) and the
// data directory (XDG_DATA_HOME) while it lives.
class TestHome {
 public:
  TestHome();
  QString path() const { return dir_.path(); }
  QString profilePath() const { return dir_.path() + QStringLiteral("/config/Relaydesk/Relaydesk.ini"); }
  QString keyPath() const { return dir_.path() + QStringLiteral("/data/Relaydesk/password.key"); }
  void WriteProfile(const QByteArray& bytes) const;
  QByteArray ReadProfile() const;  // empty when missing
  bool ProfileExists() const;
  QString WriteFile(const QString& name, const QByteArray& bytes) const;  // its full path

 private:
  QTemporaryDir dir_;
};

// A fresh directory under /tmp with a short path that other users' processes
// can enter (Dovecot keeps its sockets in it, and runs as other users);
// removed with its contents.
class ShortDir {
 public:
  ShortDir();
  ~ShortDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The servers of an account as a provider runs them, with the shared test
// PKI's certificate: Dovecot on 127.0.0.2 (STLS on its pop3 port, which
// pop3Host() names) and aiosmtpd offering STARTTLS and requiring a login,
// delivering into Dovecot's Maildir. The user is "demo", with the POP3
// password "pop-pass" and the SMTP password "smtp-pass". Both stop with it.
class SecurePeers {
 public:
  SecurePeers();
  ~SecurePeers();
  std::string smtpHost() const;
  std::string pop3Host() const { return "127.0.0.2:" + stlsPort_; }
  std::string maildir() const { return dir_.path() + "/dv/mail/demo/Maildir"; }
  std::string caFile() const;

 private:
  ShortDir dir_;
  std::unique_ptr<pwtest::PeerProcess> pop3_;
  std::unique_ptr<pwtest::PeerProcess> smtp_;
  std::string stlsPort_;
};

// Answers modal dialogs: each time a dialog is shown, the first handler for
// its class runs once the dialog's own event loop is running. A dialog no
// handler takes is rejected and counted in unexpected(), so no test can hang
// on one.
class DialogDriver : public QObject {
  Q_OBJECT
 public:
  DialogDriver();
  ~DialogDriver() override;

  template <class Dialog>
  void On(std::function<void(Dialog*)> handler) {
    handlers_.push_back([handler](QDialog* dialog) {
      auto* typed = qobject_cast<Dialog*>(dialog);
      if (typed == nullptr) return false;
      handler(typed);
      return true;
    });
  }
  void Clear() { handlers_.clear(); }

  // Class names of the dialogs shown, in order.
  const QStringList& shown() const { return shown_; }
  const QStringList& unexpected() const { return unexpected_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::vector<std::function<bool(QDialog*)>> handlers_;
  QStringList shown_;
  QStringList unexpected_;
};

// Deletes what waits for deletion and handles posted events; no waiting.
void Flush();

// The menu bar as text, one line per popup:
// "&File: &New\tCtrl+N=57600 | &Open...\tCtrl+O=57601 | - | ..."; a disabled
// item ends in " (greyed)"; hidden items and the list of windows are left out.
QStringList MenuText(QMenuBar* bar);

// The frame's action of a command id; fails the test when there is none.
QAction* Command(CMainFrame* frame, int id);

// A picture of the widget for a developer's eyes, NAME.png in the directory
// RELAYDESK_SHOTS names; nothing when it is unset.
void Shot(QWidget* widget, const char* name);

// Handles events (and so the dialogs the command shows) until the frame's
// Mail command has ended; false when it still runs after timeoutMs.
bool WaitForMailCommand(CMainFrame* frame, int timeoutMs = 30000);
// Triggers a Mail command and waits for it as above.
bool RunMailCommand(CMainFrame* frame, int id, int timeoutMs = 30000);
