// The POP3 password, from the setup dialog to a real Dovecot and back through
// every text the program and the library produce: it must never appear in
// clear. The password comes from SECRETS_TEST_PASSWORD, so that the wrapper
// that runs this program (secrets_check.sh) can also search its standard
// output and error for it.
#include <sys/stat.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <memory>

#include "app.h"
#include "gui_test_support.h"
#include "mailboxdlgs.h"
#include "mainframe.h"
#include "peer_process.h"
#include "postwire.h"
#include "resource.h"
#include "setupdlg.h"
#include "view.h"

namespace {

CSmtpApp* App() { return CSmtpApp::instance(); }

QByteArray Password() { return qgetenv("SECRETS_TEST_PASSWORD"); }

// Fails the test when the password shows in text; `where` names the text.
void Clean(const QByteArray& text, const char* where) {
  QVERIFY2(!Password().isEmpty(), "SECRETS_TEST_PASSWORD is not set");
  QVERIFY2(!text.contains(Password()), where);
}

QByteArray LastMessage() {
  char text[1024];
  POP3_LASTMSG(text, sizeof text);
  return text;
}

QByteArray Reply(int32_t h) {
  QByteArray text(1 << 16, '\0');
  POP3_GETREPLY(h, text.data(), text.size());
  return QByteArray(text.constData());
}

QByteArray Log(CSmtpView* view) {
  return view->findChild<QPlainTextEdit*>("IDC_LOG")->toPlainText().toUtf8();
}


}  // namespace

class SecretsTest : public QObject {
  Q_OBJECT

 private slots:
  void passwordNeverAppearsInClear();
};

void SecretsTest::passwordNeverAppearsInClear() {
  if (!QFile::exists(QStringLiteral("/usr/sbin/dovecot"))) QSKIP("Dovecot is not installed");
  TestHome home;
  DialogDriver driver;
  ShortDir dir;
  pwtest::PeerProcess pop3({pwtest::kSystemPython, std::string(PWTEST_PEERS_DIR) + "/dovecot_pop3.py",
                            "--dir", dir.path() + "/dv", "--user", "carol", "--password",
                            Password().toStdString()});
  const std::string host = pop3.host();

  // The library on its own: a good login and a status request.
  int32_t h = POP3_OPENMAIL(host.c_str(), "carol", Password().constData());
  QVERIFY(h > 0);
  QCOMPARE(POP3_MAILSTATUS(h), 0);
  Clean(Reply(h), "reply text");
  Clean(LastMessage(), "LastMessage");
  POP3_QUIT(h);

  // Relaydesk: the password typed into MAIL SETUP, then the mailbox commands.
  home.WriteProfile("");
  driver.On<CSetupDlg>([&](CSetupDlg* dlg) {
    auto set = [&](const char* control, const QString& text) {
      dlg->findChild<QLineEdit*>(control)->setText(text);
    };
    set("IDC_POP3HOST", QString::fromStdString(host));
    set("IDC_SMTPHOST", QStringLiteral("127.0.0.1:1"));
    set("IDC_POP3ID", QStringLiteral("carol"));
    set("IDC_POP3PASSWD", QString::fromUtf8(Password()));
    auto* shown = dlg->findChild<QLineEdit*>("IDC_POP3PASSWD");
    QCOMPARE(shown->echoMode(), QLineEdit::Password);
    Clean(shown->displayText().toUtf8(), "the password control");
    QTest::mouseClick(dlg->findChild<QPushButton*>("IDOK"), Qt::LeftButton);
  });
  QVERIFY(App()->InitInstance());
  CMainFrame* frame = App()->GetMainWnd();
  CSmtpView* view = frame->GetActiveView();
  driver.Clear();
  QByteArray shown;
  driver.On<CResultDlg>([&](CResultDlg* dlg) {
    shown += dlg->findChild<QPlainTextEdit*>("IDC_RESULT")->toPlainText().toUtf8();
    dlg->accept();
  });
  driver.On<CMailNumberDlg>([&](CMailNumberDlg* dlg) {
    dlg->findChild<QLineEdit*>("IDC_MAILNUMBER")->setText(QStringLiteral("1"));
    QTest::mouseClick(dlg->findChild<QPushButton*>("IDOK"), Qt::LeftButton);
  });
  driver.On<CMailMessageDlg>([&](CMailMessageDlg* dlg) { dlg->accept(); });
  driver.On<QMessageBox>([&](QMessageBox* box) {
    shown += box->text().toUtf8();
    box->accept();
  });
  Command(frame, ID_MAIL_STATUS)->trigger();
  Command(frame, ID_MAIL_LIST)->trigger();
  Command(frame, ID_MAIL_RETRIEVE)->trigger();
  Command(frame, ID_MAIL_SEND)->trigger();
  QVERIFY2(shown.startsWith("+OK"), shown.constData());  // the status did reach the server
  Clean(shown, "Result dialog or message box");
  Clean(Log(view), "the Log");
  Clean(LastMessage(), "LastMessage after the commands");
  App()->ExitInstance();
  Flush();

  // The profile and everything beside the key file.
  Clean(home.ReadProfile(), "the profile file");
  QVERIFY(home.ReadProfile().contains("Pop3 passwd sealed="));
  for (const QString& root : {home.path()}) {
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      QFile file(it.next());
      QVERIFY(file.open(QIODevice::ReadOnly));
      Clean(file.readAll(), qPrintable(file.fileName()));
    }
  }

  // A refused login last: Dovecot slows later logins after it.
  const QByteArray wrong = Password() + "-wrong";
  QCOMPARE(POP3_OPENMAIL(host.c_str(), "carol", wrong.constData()), -1);
  QVERIFY(!LastMessage().contains(wrong));
  Clean(LastMessage(), "LastMessage after a refused login");
}

int main(int argc, char** argv) {
  CSmtpApp app(argc, argv);
  SecretsTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "secrets_test.moc"
