// The POP3 password, from the setup dialog to a real Dovecot and back through
// every text the program and the library produce, and quoted back by a server
// that refuses it: it must never appear in clear. The password comes from
// SECRETS_TEST_PASSWORD, so that the wrapper that runs this program
// (secrets_check.sh) can also search its standard output and error for it.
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
#include "password_store.h"
#include "peer_process.h"
#include "postwire.h"
#include "profile.h"
#include "resource.h"
#include "scripted_server.h"
#include "setupdlg.h"
#include "view.h"

namespace {

CSmtpApp* App() { return CSmtpApp::instance(); }

QByteArray Password() { return qgetenv("SECRETS_TEST_PASSWORD"); }

// Fails the test when the password, or any eight characters of it in a row
// (a password cut short by a text's length limit), shows in text; `where`
// names the text.
void Clean(const QByteArray& text, const char* where) {
  const QByteArray password = Password();
  QVERIFY2(password.size() >= 8, "SECRETS_TEST_PASSWORD is not set");
  for (qsizetype at = 0; at + 8 <= password.size(); ++at) {
    QVERIFY2(!text.contains(password.mid(at, 8)), where);
  }
}

// The text with the password hidden, for a failure message.
QByteArray Shown(QByteArray text) { return text.replace(Password(), "<the password>"); }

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
  void refusalThatEchoesThePasswordNeverReachesTheLog_data();
  void refusalThatEchoesThePasswordNeverReachesTheLog();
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
  QVERIFY(RunMailCommand(frame, ID_MAIL_STATUS));
  QVERIFY(RunMailCommand(frame, ID_MAIL_LIST));
  QVERIFY(RunMailCommand(frame, ID_MAIL_RETRIEVE));
  view->findChild<QLineEdit*>("IDC_TO")->setText(QStringLiteral("carol@example.org"));
  QVERIFY(RunMailCommand(frame, ID_MAIL_SEND));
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

void SecretsTest::refusalThatEchoesThePasswordNeverReachesTheLog_data() {
  QTest::addColumn<QByteArray>("refusal");  // "%p" stands for the password
  QTest::addColumn<QByteArray>("logged");   // what the Log shows of it, when it shows it whole
  QTest::newRow("the command echoed") << QByteArray("-ERR PASS %p rejected") << QByteArray("-ERR PASS **** rejected");
  // Placed so that the 80-character cut of the status line falls inside the
  // password, with or without the lines before it: a mask applied after the
  // cut would miss what is left of it.
  QTest::newRow("echoed across the length limit")
      << QByteArray("-ERR " + QByteArray(45, 'x') + " PASS %p rejected") << QByteArray();
}

// A server that refuses the login and quotes the password in its refusal: the
// library passes the refusal on, and the Log, where the mailbox commands put
// it, must show it with the password masked.
void SecretsTest::refusalThatEchoesThePasswordNeverReachesTheLog() {
  QFETCH(QByteArray, refusal);
  QFETCH(QByteArray, logged);
  const std::string line = QByteArray(refusal).replace("%p", Password()).toStdString();
  std::vector<pwtest::Step> script = {pwtest::Send("+OK hi\r\n"), pwtest::Reply("+OK"), pwtest::Reply(line)};
  // The library on its own, then Mail Status, List Mail and Retrieve Mail.
  pwtest::ScriptedServer server(std::vector<std::vector<pwtest::Step>>(4, script));

  QCOMPARE(POP3_OPENMAIL(server.host().c_str(), "carol", Password().constData()), -1);
  Clean(LastMessage(), "LastMessage after the refusal");

  TestHome home;
  DialogDriver driver;
  home.WriteProfile("[Mail Address]\nSmtp Host=127.0.0.1:1\nPop3 Host=" + QByteArray::fromStdString(server.host()) +
                    "\nPop3 id=carol\n");
  {
    relaydesk::Profile profile(home.profilePath().toStdString());
    QVERIFY(relaydesk::PasswordStore(profile, relaydesk::DefaultKeyDirectory()).Write(Password().toStdString()));
  }
  QVERIFY(App()->InitInstance());
  CMainFrame* frame = App()->GetMainWnd();
  CSmtpView* view = frame->GetActiveView();
  driver.On<CMailNumberDlg>([&](CMailNumberDlg* dlg) {
    dlg->findChild<QLineEdit*>("IDC_MAILNUMBER")->setText(QStringLiteral("1"));
    QTest::mouseClick(dlg->findChild<QPushButton*>("IDOK"), Qt::LeftButton);
  });
  // A refused login is shown in a box as well: the password masked there too.
  QByteArray boxes;
  driver.On<QMessageBox>([&](QMessageBox* box) {
    boxes += box->text().toUtf8();
    box->accept();
  });
  QVERIFY(RunMailCommand(frame, ID_MAIL_STATUS));
  QVERIFY(RunMailCommand(frame, ID_MAIL_LIST));
  QVERIFY(RunMailCommand(frame, ID_MAIL_RETRIEVE));
  const QByteArray log = Log(view);
  QCOMPARE(boxes.count("E2100 "), 3);
  Clean(boxes, "the message boxes");
  App()->ExitInstance();
  Flush();

  // Each command did get the refusal, and reported it in the Log.
  for (size_t conn = 1; conn < 4; ++conn) {
    QVERIFY(QByteArray::fromStdString(server.Received(conn)).contains("PASS "));
  }
  QCOMPARE(log.count("E2100 "), 3);
  if (!logged.isEmpty()) QVERIFY2(log.contains(logged), Shown(log).constData());
  Clean(log, "the Log");
  QCOMPARE(driver.unexpected(), QStringList());
}

int main(int argc, char** argv) {
  CSmtpApp app(argc, argv);
  SecretsTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "secrets_test.moc"
