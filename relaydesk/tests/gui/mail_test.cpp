// The Mail commands in real windows, end to end against a real SMTP server
// (aiosmtpd) that delivers into the Maildir a private Dovecot serves: a
// message typed into the form is sent and then found in the viewer; the
// Result dialog, the number dialog's integer check, and the commands on a
// form whose settings lead nowhere.
#include <sys/stat.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QLabel>
#include <QRegularExpression>
#include <filesystem>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QStatusBar>
#include <QTimer>
#include <QTest>
#include <memory>

#include "app.h"
#include "gui_test_support.h"
#include "mailboxdlgs.h"
#include "mainframe.h"
#include "password_store.h"
#include "peer_process.h"
#include "profile.h"
#include "test_pki.h"
#include "resource.h"
#include "scripted_server.h"
#include "view.h"

// Lets a server script be a column of a test's data table: addColumn and QFETCH carry values as
// meta types. It has to stand at global scope, ahead of the first use.
Q_DECLARE_METATYPE(std::vector<pwtest::Step>)

namespace {

// main creates the one application object of the run; the tests start and end the program on it
// with InitInstance and ExitInstance.
CSmtpApp* App() { return CSmtpApp::instance(); }

// Sends real key events, so the text is added to what the field holds instead of replacing it.
// When the control is missing, QVERIFY2 marks the test as failed and returns from this helper
// only.
void Type(QWidget* root, const char* control, const QString& text) {
  QWidget* edit = root->findChild<QWidget*>(control);
  QVERIFY2(edit != nullptr, control);
  edit->setFocus();
  QTest::keyClicks(edit, text);
}

// Finds the button by its object name, which is the name of its resource id, such as "IDOK" or
// "IDCANCEL".
void Click(QWidget* dialog, const char* button) {
  auto* b = dialog->findChild<QPushButton*>(button);
  QVERIFY2(b != nullptr, button);
  QTest::mouseClick(b, Qt::LeftButton);
}

// The message pane of the status bar.
QString StatusText(CMainFrame* frame) { return frame->statusBar()->currentMessage(); }

// Reads single-line and multi-line fields alike. For a missing control, or one of another kind, it
// returns a marker such as "<no IDC_LOG>", so the comparison that follows fails and its message
// names the control. qobject_cast accepts the null that findChild returns.
QString Text(QWidget* root, const char* control) {
  QWidget* w = root->findChild<QWidget*>(control);
  if (auto* line = qobject_cast<QLineEdit*>(w)) return line->text();
  if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) return plain->toPlainText();
  return QStringLiteral("<no %1>").arg(QLatin1String(control));
}


}  // namespace

class MailTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls init and cleanup by name around each test function, and again for each row of a
  // data table, so every row gets a new home, a new driver and a new start of the program.
  void init();
  void cleanup();

  void sendThenRetrieveThroughRealServers();
  void numberDialogAcceptsOnlyMessageNumbers();
  void commandsWithSettingsThatLeadNowhere();
  void commandsAgainstServersThatRefuseDropOrGoSilent_data();
  void commandsAgainstServersThatRefuseDropOrGoSilent();
  void resultAndViewerAreReadOnly_data();
  void resultAndViewerAreReadOnly();
  void silentServerLeavesTheWindowWorkingAndCancelEndsTheWait_data();
  void silentServerLeavesTheWindowWorkingAndCancelEndsTheWait();
  void closingTheProgramEndsARunningCommand();
  void sendWithoutARecipientAsksForOne();
  void retrieveShowsTheRefusalOrTheWholeMessage();
  void mailboxCommandsWithoutAForm();
  void secureAccountSendsWithItsIdentityAndReadsOverTls();

 private:
  CMainFrame* Start(const QByteArray& profile);

  std::unique_ptr<TestHome> home_;
  std::unique_ptr<DialogDriver> driver_;
};

// The home comes first: its constructor sets the environment that points the program at the
// temporary profile. The driver is in place before Start, so dialogs shown during startup are
// caught too.
void MailTest::init() {
  home_ = std::make_unique<TestHome>();
  driver_ = std::make_unique<DialogDriver>();
}

// The program ends while the driver can still answer its dialogs and the home still exists. The
// list of unexpected dialogs is copied before the driver goes, and the comparison comes last
// because a failing QCOMPARE returns at once and would skip the resets.
void MailTest::cleanup() {
  App()->ExitInstance();
  Flush();
  const QStringList unexpected = driver_->unexpected();
  driver_.reset();
  home_.reset();
  QCOMPARE(unexpected, QStringList());
}

// Writes the profile before InitInstance so that the program starts with these settings. Returns
// null when InitInstance fails, which is why callers check the frame before using it.
CMainFrame* MailTest::Start(const QByteArray& profile) {
  home_->WriteProfile(profile);
  if (!App()->InitInstance()) return nullptr;
  return App()->GetMainWnd();
}

// Follows one typed message all the way: Send, then the mailbox status, then Retrieve, then a
// second copy through SendMail, and at last the listing. The steps build on each other, since the
// counts expected later depend on the messages sent before.
void MailTest::sendThenRetrieveThroughRealServers() {
  if (!QFile::exists(QStringLiteral("/usr/sbin/dovecot")) || !pwtest::PythonCanImport("aiosmtpd")) {
    QSKIP("Dovecot or aiosmtpd is not installed");
  }
  // Declared ahead of the two peers, so it is destroyed after them and the processes have stopped
  // when their directory is removed.
  ShortDir dir;
  const std::string peers = PWTEST_PEERS_DIR;
  pwtest::PeerProcess pop3({pwtest::kSystemPython, peers + "/dovecot_pop3.py", "--dir", dir.path() + "/dv",
                            "--user", "demo", "--password", "demo-pass"});
  // Delivers straight into the Maildir that the Dovecot started above serves, so a sent message
  // needs no further transport to appear in the mailbox. Port 0 lets the system choose a free one,
  // and host() tells the result.
  pwtest::PeerProcess smtp({pwtest::kSystemPython, peers + "/maildir_smtpd.py", "--maildir",
                            dir.path() + "/dv/mail/demo/Maildir", "--port", "0"});
  CMainFrame* frame = Start("[Mail Address]\nSmtp Host=" + QByteArray::fromStdString(smtp.host()) +
                            "\nPop3 Host=" + QByteArray::fromStdString(pop3.host()) +
                            "\nDomain=example.org\nSmtp id=demo\nPop3 id=demo\nPop3 passwd=demo-pass\n");
  QVERIFY(frame != nullptr);
  CSmtpView* view = frame->GetActiveView();
  QVERIFY(view != nullptr);

  Type(view, "IDC_TO", QStringLiteral("demo@example.org"));
  Type(view, "IDC_SUBJECT", QStringLiteral("Typed in the form"));
  Type(view, "IDC_MAILTEXT", QStringLiteral("First line"));
  QTest::keyClick(view->findChild<QWidget*>("IDC_MAILTEXT"), Qt::Key_Return);
  // A line that starts with a dot is the hard case for both protocols: the sender has to double
  // the dot and the reader has to take the extra one away. The comparison of the viewer's text
  // further down would show either step missing.
  QTest::keyClicks(view->findChild<QWidget*>("IDC_MAILTEXT"), QStringLiteral(".a dotted line"));
  Shot(frame, "main_before_send");
  QVERIFY(RunMailCommand(frame, ID_MAIL_SEND));
  const QString log = Text(view, "IDC_LOG");
  QVERIFY2(log.startsWith(QStringLiteral("250 ")), qPrintable(log));
  QVERIFY2(log.contains(QStringLiteral("354 ")), qPrintable(log));
  // The reply to HELO is not among them: the Log of a Send starts with the answer to MAIL FROM.
  QCOMPARE(log.count(QStringLiteral("250 ")), 3);  // MAIL FROM, RCPT TO, end of data

  // The status first: four reply lines in the Result dialog, nothing in the Log.
  QString result;
  driver_->On<CResultDlg>([&](CResultDlg* dlg) {
    result = Text(dlg, "IDC_RESULT");
    Shot(dlg, "result");
    Click(dlg, "IDCANCEL");
  });
  QVERIFY(RunMailCommand(frame, ID_MAIL_STATUS));
  // One line each for the greeting, USER, PASS and STAT. The section with index 3 is thus the
  // reply to STAT, and "+OK 1 " means that just the one message sent above is in the mailbox.
  QCOMPARE(result.count(QLatin1Char('\n')), 4);
  QVERIFY2(result.startsWith(QStringLiteral("+OK ")), qPrintable(result));
  QVERIFY2(result.section(QLatin1Char('\n'), 3, 3).startsWith(QStringLiteral("+OK 1 ")), qPrintable(result));
  QCOMPARE(Text(view, "IDC_LOG"), log);

  // Then the message, number 1, in the viewer.
  driver_->Clear();
  // Retrieve opens two dialogs in turn, first this one for the number and then the viewer. Both
  // handlers are registered before the command is triggered, because RunMailCommand comes back
  // only after both have been answered.
  driver_->On<CMailNumberDlg>([&](CMailNumberDlg* dlg) {
    auto* edit = dlg->findChild<QLineEdit*>("IDC_MAILNUMBER");
    QCOMPARE(edit->text(), QStringLiteral("0"));
    QCOMPARE(edit->selectedText(), QStringLiteral("0"));  // typing replaces it
    QTest::keyClicks(edit, QStringLiteral("1"));
    Shot(dlg, "mail_number");
    Click(dlg, "IDOK");
  });
  QString subject, from, to, date, text;
  driver_->On<CMailMessageDlg>([&](CMailMessageDlg* dlg) {
    subject = Text(dlg, "IDC_MSG_SUBJECT");
    from = Text(dlg, "IDC_MSG_FROM");
    to = Text(dlg, "IDC_MSG_TO");
    date = Text(dlg, "IDC_MSG_DATE");
    text = Text(dlg, "IDC_MSG_TEXT");
    Shot(dlg, "mail_message");
    Click(dlg, "IDOK");
  });
  QVERIFY(RunMailCommand(frame, ID_MAIL_RETRIEVE));
  QCOMPARE(subject, QStringLiteral("Typed in the form"));
  QCOMPARE(from, QStringLiteral("relaydesk@localhost"));
  QCOMPARE(to, QStringLiteral("demo@example.org"));
  // Two digits of day, the month's short name, two digits of year and the time as six digits
  // without separators, as in "01 Jan 25 120000".
  QVERIFY2(date.contains(QRegularExpression(QStringLiteral("^\\d\\d [A-Z][a-z][a-z] \\d\\d \\d{6}$"))),
           qPrintable(date));
  // The Return key pressed in the form separates the two lines, the dot is single again, and the
  // text ends with a newline that was not typed.
  QCOMPARE(text, QStringLiteral("First line\n.a dotted line\n"));
  // The Log ends with the server's reply line giving the size, so the message text itself is not
  // copied into it.
  QVERIFY2(Text(view, "IDC_LOG").endsWith(QStringLiteral(" octets\n")), qPrintable(Text(view, "IDC_LOG")));
  QCOMPARE(Text(view, "IDC_SUBJECT"), QStringLiteral("Typed in the form"));  // typed text survives

  // SendMail tells the outcome in a box of its own.
  driver_->Clear();
  QString box;
  driver_->On<QMessageBox>([&](QMessageBox* b) {
    box = b->windowTitle() + QStringLiteral(": ") + b->text();
    b->accept();
  });
  QVERIFY(RunMailCommand(frame, ID_MAIL_SENDMAIL));
  QCOMPARE(box, QStringLiteral("Send Mail: Mail sent successful."));

  // Both messages are in the listing now.
  driver_->Clear();
  driver_->On<CResultDlg>([&](CResultDlg* dlg) {
    result = Text(dlg, "IDC_RESULT");
    Click(dlg, "IDCANCEL");
  });
  QVERIFY(RunMailCommand(frame, ID_MAIL_LIST));
  // Two lines for two messages, one from Send and one from SendMail. The "1 " at the start shows
  // that no status line stands before the listing.
  QCOMPARE(result.count(QLatin1Char('\n')), 2);
  QVERIFY2(result.startsWith(QStringLiteral("1 ")), qPrintable(result));
  Shot(frame, "main_after");
}

// The number dialog takes the numbers a message can have; for anything else
// it says what it takes and stays open on the field, its text selected.
void MailTest::numberDialogAcceptsOnlyMessageNumbers() {
  CMainFrame* frame = Start("[Mail Address]\nSmtp Host=127.0.0.1:1\n");
  QVERIFY(frame != nullptr);
  struct Row {
    const char* text;
    bool accepted;
  };
  // Covers both edges and the forms around them: 0 and 40000 lie outside the range and 32767 is
  // its last number. Blanks and tabs around a number are ignored and a plus sign is allowed, so
  // "\t+7" gives 7, while " -1 " is refused for its value.
  const Row rows[] = {{"", false},    {"   ", false}, {"abc", false}, {"40000", false}, {"1.5", false},
                      {" -1 ", false}, {"0", false},   {"\t+7", true}, {"32767", true},  {" 1 ", true}};
  for (const Row& row : rows) {
    CMailNumberDlg dlg;
    QStringList boxes;
    // The handlers capture variables of this round by reference, so those of the round before have
    // to go before new ones are added. They would also win, since the first handler that fits a
    // dialog takes it.
    driver_->Clear();
    driver_->On<QMessageBox>([&](QMessageBox* b) {
      boxes.append(b->text());
      b->accept();
    });
    bool stayedOpen = false;
    driver_->On<CMailNumberDlg>([&](CMailNumberDlg* d) {
      // A failing check returns from the lambda at once. Without this guard the dialog would then
      // stay open and exec() below would not return.
      const auto leave = qScopeGuard([d] { if (d->isVisible()) d->reject(); });
      QVERIFY(QTest::qWaitForWindowActive(d));
      auto* edit = d->findChild<QLineEdit*>("IDC_MAILNUMBER");
      QCOMPARE(d->focusWidget(), edit);
      QCOMPARE(edit->selectedText(), QStringLiteral("0"));
      edit->setText(QString::fromLatin1(row.text));
      // For a refused text the message box opens inside this call and the driver answers it there.
      // When keyClick returns, the outcome is settled and isVisible() tells whether the number was
      // taken.
      QTest::keyClick(edit, Qt::Key_Return);  // Enter is OK
      stayedOpen = d->isVisible();
      if (stayedOpen) {
        QCOMPARE(d->focusWidget(), edit);
        QCOMPARE(edit->selectedText(), edit->text());
        Click(d, "IDCANCEL");
      }
    });
    const int outcome = dlg.exec();
    QCOMPARE(outcome == QDialog::Accepted, row.accepted);
    QCOMPARE(stayedOpen, !row.accepted);
    QCOMPARE(boxes, row.accepted ? QStringList()
                                 : QStringList{QStringLiteral("Please enter a whole number from 1 to 32767.")});
    // trimmed() removes the surrounding blanks and toInt() accepts the plus sign, so the expected
    // value for "\t+7" is 7.
    if (row.accepted) QCOMPARE(int(dlg.m_nMailNumber), QString::fromLatin1(row.text).trimmed().toInt());
  }
}

void MailTest::commandsWithSettingsThatLeadNowhere() {
  // Hosts set to a port where nothing listens: every command ends, the Log
  // says why, and the window takes the next command.
  const QByteArray host = "127.0.0.1:" + QByteArray::number(pwtest::UnusedPort());
  CMainFrame* frame = Start("[Mail Address]\nSmtp Host=" + host + "\nPop3 Host=" + host + "\n");
  QVERIFY(frame != nullptr);
  CSmtpView* view = frame->GetActiveView();
  // Both hosts in the profile are the same address, so this one text is expected from the SMTP and
  // the POP3 commands alike.
  const QString refused =
      QStringLiteral("E2402 Error connecting to %1: Connection refused").arg(QString::fromLatin1(host));
  QStringList boxes;
  driver_->On<QMessageBox>([&](QMessageBox* b) {
    boxes.append(b->windowTitle() + QStringLiteral(": ") + b->text());
    b->accept();
  });
  driver_->On<CMailNumberDlg>([&](CMailNumberDlg* d) {
    d->findChild<QLineEdit*>("IDC_MAILNUMBER")->setText(QStringLiteral("1"));
    Click(d, "IDOK");
  });
  // Needed for the two send commands: with an empty TO they would stop at the missing recipient
  // and not try to connect.
  Type(view, "IDC_TO", QStringLiteral("bob@x.test"));
  // The order of the ids is the order in which the boxes are expected below, and the last one,
  // Retrieve Mail, is the one the status bar still names.
  for (int id : {ID_MAIL_SEND, ID_MAIL_SENDMAIL, ID_MAIL_STATUS, ID_MAIL_LIST, ID_MAIL_RETRIEVE}) {
    QVERIFY(RunMailCommand(frame, id));
    if (id == ID_MAIL_SEND) Shot(frame, "main_failed_send");
  }
  // Each entry on a line of its own, and each failed open in a box with the
  // library's status line.
  QCOMPARE(Text(view, "IDC_LOG"), (refused + QLatin1Char('\n')).repeated(5));
  const QString text = QStringLiteral("Error establishing mail session.\n\n") + refused;
  QCOMPARE(boxes, (QStringList{"Send: " + text, "Send Mail: " + text, "Mail Status: " + text,
                               "List Mail: " + text, "Retrieve Mail: " + text}));
  QCOMPARE(StatusText(frame), QStringLiteral("Retrieve Mail failed: ") + refused);
  // The Log shows its end after every command.
  auto* logBar = view->findChild<QPlainTextEdit*>("IDC_LOG")->verticalScrollBar();
  // Makes the next comparison mean something: in a Log short enough to need no scrolling, value
  // and maximum would both be 0 and agree wherever the text stood.
  QVERIFY(logBar->maximum() > 0);
  QCOMPARE(logBar->value(), logBar->maximum());
  QVERIFY(Command(frame, ID_MAIL_SEND)->isEnabled());
  QVERIFY2(QGuiApplication::overrideCursor() == nullptr, "the wait cursor is gone");
}

void MailTest::commandsAgainstServersThatRefuseDropOrGoSilent_data() {
  using pwtest::Close;
  using pwtest::Reply;
  using pwtest::Send;
  using pwtest::Silence;
  // Each row names the protocol, the command, what the server does and the exact Log expected. In
  // the scripts Send stands for what the server says unasked, such as the greeting, and Reply for
  // its answer to a command.
  QTest::addColumn<bool>("pop3");
  QTest::addColumn<int>("command");
  QTest::addColumn<std::vector<pwtest::Step>>("script");
  QTest::addColumn<QString>("log");
  QTest::newRow("SMTP greeting refused") << false << ID_MAIL_SEND
      << std::vector<pwtest::Step>{Send("554 no service\r\n")}
      << QStringLiteral("E2104 Error establishing session with mail server\n");
  // The connection closes after the client's first line. The Log then has the error code followed
  // by the last line that did arrive, "220 hi".
  QTest::newRow("SMTP dropped after HELO") << false << ID_MAIL_SEND
      << std::vector<pwtest::Step>{Send("220 hi\r\n"), pwtest::AwaitLine(), Close()}
      << QStringLiteral("E2100 220 hi\n");
  QTest::newRow("SMTP sender refused") << false << ID_MAIL_SEND
      << std::vector<pwtest::Step>{Send("220 hi\r\n"), Reply("250 hi"), Reply("550 not you"), Silence()}
      << QStringLiteral("550 not you\n");
  // Nothing arrives at all, so the command has to give up on its own, and within the 30 seconds
  // RunMailCommand waits by default. The Log reads the same as for a refused greeting.
  QTest::newRow("SMTP silent") << false << ID_MAIL_SEND << std::vector<pwtest::Step>{Silence()}
      << QStringLiteral("E2104 Error establishing session with mail server\n");
  QTest::newRow("POP3 wrong password") << true << ID_MAIL_STATUS
      << std::vector<pwtest::Step>{Send("+OK hi\r\n"), Reply("+OK"),
                                   Reply("-ERR [AUTH] Authentication failed.")}
      << QStringLiteral("E2100 -ERR [AUTH] Authentication failed.\n");
  QTest::newRow("POP3 status refused") << true << ID_MAIL_STATUS
      << std::vector<pwtest::Step>{Send("+OK hi\r\n"), Reply("+OK"), Reply("+OK in"), Reply("-ERR locked"),
                                   Silence()}
      << QStringLiteral("E2100 +OK hi\n+OK\n+OK in\n-ERR locked\n");
  // The connection drops in the middle of a line: "1 12" has no line end. The replies before it
  // reach the Log, the unfinished line does not.
  QTest::newRow("POP3 dropped in the listing") << true << ID_MAIL_LIST
      << std::vector<pwtest::Step>{Send("+OK hi\r\n"), Reply("+OK"), Reply("+OK in"), Reply("+OK 0"),
                                   Send("1 12"), Close()}
      << QStringLiteral("+OK hi\n+OK\n+OK in\n+OK 0\n");
}

void MailTest::commandsAgainstServersThatRefuseDropOrGoSilent() {
  QFETCH(bool, pop3);
  QFETCH(int, command);
  QFETCH(std::vector<pwtest::Step>, script);
  QFETCH(QString, log);
  pwtest::ScriptedServer server(script);
  const QByteArray host = QByteArray::fromStdString(server.host());
  // The protocol not under test points at port 1 of the local host, so a command that used the
  // wrong one would not reach the scripted server.
  CMainFrame* frame = Start("[Mail Address]\nSmtp Host=" + (pop3 ? QByteArray("127.0.0.1:1") : host) +
                            "\nPop3 Host=" + (pop3 ? host : QByteArray("127.0.0.1:1")) + "\n");
  QVERIFY(frame != nullptr);
  CSmtpView* view = frame->GetActiveView();
  // Accepts whatever message box appears without looking at its text; this test judges a failure
  // by the Log and the status bar.
  driver_->On<QMessageBox>([](QMessageBox* b) { b->accept(); });
  Type(view, "IDC_TO", QStringLiteral("bob@x.test"));
  QVERIFY(RunMailCommand(frame, command));
  QCOMPARE(Text(view, "IDC_LOG"), log);
  QVERIFY2(StatusText(frame).contains(QStringLiteral(" failed: ")), qPrintable(StatusText(frame)));
  QVERIFY2(QGuiApplication::overrideCursor() == nullptr, "the wait cursor is gone");
  // The window takes the next command and the form still edits.
  view->findChild<QLineEdit*>("IDC_TO")->clear();
  Type(view, "IDC_TO", QStringLiteral("next@x.test"));
  QCOMPARE(Text(view, "IDC_TO"), QStringLiteral("next@x.test"));
  QVERIFY(Command(frame, ID_MAIL_SEND)->isEnabled());
}

// The Result dialog and the viewer are there to read: their text can be
// selected and copied, never changed, and the Result dialog has one way out,
// Close, which Enter and Escape press as well.
void MailTest::resultAndViewerAreReadOnly_data() {
  // Each row pairs a key with the control that has the focus when it is pressed, since a text
  // field could keep Enter for itself instead of passing it to the dialog.
  QTest::addColumn<int>("key");
  QTest::addColumn<QString>("focus");
  QTest::newRow("Enter in the text") << int(Qt::Key_Return) << QStringLiteral("IDC_RESULT");
  QTest::newRow("Enter on Close") << int(Qt::Key_Return) << QStringLiteral("IDCANCEL");
  QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << QStringLiteral("IDC_RESULT");
  QTest::newRow("Escape") << int(Qt::Key_Escape) << QStringLiteral("IDC_RESULT");
}

void MailTest::resultAndViewerAreReadOnly() {
  QFETCH(int, key);
  QFETCH(QString, focus);
  CMainFrame* frame = Start("[Mail Address]\nSmtp Host=127.0.0.1:1\n");
  QVERIFY(frame != nullptr);
  QClipboard* clipboard = QApplication::clipboard();

  CResultDlg result;
  // Given with the CRLF line ends of the protocol; the text read back from the field, and the
  // copied text, have bare newlines.
  result.m_strResult = "+OK 2 messages\r\n1 120\r\n";
  QStringList buttons;
  QString afterTyping;
  bool closedByKey = false;
  driver_->On<CResultDlg>([&](CResultDlg* d) {
    const auto leave = qScopeGuard([d] { if (d->isVisible()) d->reject(); });
    QVERIFY(QTest::qWaitForWindowActive(d));
    // Collects name and label of each button in the dialog, so an additional button would make the
    // comparison below fail as surely as a missing one.
    for (QPushButton* b : d->findChildren<QPushButton*>()) buttons.append(b->objectName() + "=" + b->text());
    auto* text = d->findChild<QPlainTextEdit*>("IDC_RESULT");
    QCOMPARE(d->focusWidget(), text);
    QTest::keyClicks(text, "typed");
    QTest::keyClick(text, Qt::Key_Tab);  // leaves the text for Close
    // Taken after the typing attempt and before the key that closes the dialog, because the field
    // is gone from the screen by the time exec() returns.
    afterTyping = text->toPlainText();
    QCOMPARE(d->focusWidget()->objectName(), QStringLiteral("IDCANCEL"));
    text->selectAll();
    text->copy();
    QWidget* target = d->findChild<QWidget*>(focus);
    target->setFocus();
    QTest::keyClick(target, static_cast<Qt::Key>(key));
    // Recorded before the guard runs. The guard closes a dialog that is still open, so afterwards
    // a key that did nothing could not be told from one that worked.
    closedByKey = !d->isVisible();
  });
  result.exec();
  QCOMPARE(buttons, QStringList{"IDCANCEL=Close"});
  QCOMPARE(afterTyping, QStringLiteral("+OK 2 messages\n1 120\n"));
  QCOMPARE(clipboard->text(), QStringLiteral("+OK 2 messages\n1 120\n"));
  QVERIFY(closedByKey);

  // The viewer: every field selectable and copyable, none editable.
  CMailMessageDlg viewer;
  viewer.m_strFrom = "ann@example.org";
  viewer.m_strTo = "bob@example.org";
  viewer.m_strSubject = "Plans";
  viewer.m_strDate = "01 Jan 25 120000";
  viewer.m_strText = "Line one\r\nLine two\r\n";
  QStringList copied;
  driver_->Clear();
  driver_->On<CMailMessageDlg>([&](CMailMessageDlg* d) {
    const auto leave = qScopeGuard([d] { if (d->isVisible()) d->reject(); });
    QVERIFY(QTest::qWaitForWindowActive(d));
    for (const char* name : {"IDC_MSG_FROM", "IDC_MSG_TO", "IDC_MSG_SUBJECT", "IDC_MSG_DATE"}) {
      auto* line = d->findChild<QLineEdit*>(name);
      // A field that is there to be read must still be reachable with Tab, so that its text can be
      // selected and copied without a mouse.
      QVERIFY(line->focusPolicy() & Qt::TabFocus);
      line->setFocus();
      QTest::keyClicks(line, "x");
      QTest::keyClick(line, Qt::Key_Backspace);
      line->selectAll();
      // Copies with the keyboard shortcut, as a user would, and reads the result from the
      // clipboard.
      QTest::keyClick(line, Qt::Key_C, Qt::ControlModifier);
      copied.append(clipboard->text());
    }
    auto* text = d->findChild<QPlainTextEdit*>("IDC_MSG_TEXT");
    text->setFocus();
    QTest::keyClicks(text, "x");
    QTest::keyClick(text, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(text, Qt::Key_C, Qt::ControlModifier);
    copied.append(clipboard->text());
    Click(d, "IDOK");
  });
  QCOMPARE(viewer.exec(), int(QDialog::Accepted));
  QCOMPARE(copied, (QStringList{"ann@example.org", "bob@example.org", "Plans", "01 Jan 25 120000",
                                "Line one\nLine two\n"}));
}

void MailTest::silentServerLeavesTheWindowWorkingAndCancelEndsTheWait_data() {
  using pwtest::Reply;
  using pwtest::Send;
  using pwtest::Silence;
  // The rows differ in how far the session has come when the server falls silent, which decides
  // how the wait can be ended. An empty "sent" means that the client has nothing to say yet.
  QTest::addColumn<std::vector<pwtest::Step>>("script");
  QTest::addColumn<QString>("waiting");  // the status bar meanwhile, "%1" the host
  QTest::addColumn<QByteArray>("sent");  // what the server has when the wait begins
  // No session yet: the command is let go and quits when the open returns.
  QTest::newRow("silent greeting") << std::vector<pwtest::Step>{Silence()}
                                   << QStringLiteral("Connecting to %1...") << QByteArray();
  // A session: the library's cancel ends the call blocked on it.
  QTest::newRow("silent after MAIL FROM")
      << std::vector<pwtest::Step>{Send("220 hi\r\n"), Reply("250 hello"), Silence()}
      << QStringLiteral("Sending...") << QByteArray("MAIL FROM:");
}

void MailTest::silentServerLeavesTheWindowWorkingAndCancelEndsTheWait() {
  QFETCH(std::vector<pwtest::Step>, script);
  QFETCH(QString, waiting);
  QFETCH(QByteArray, sent);
  pwtest::ScriptedServer silent(script);
  // Serves the command that follows the cancelled one. It is a POP3 server of its own, so Mail
  // Status does not depend on the SMTP connection that was let go.
  pwtest::ScriptedServer next({pwtest::Send("+OK hi\r\n"), pwtest::Reply("+OK"), pwtest::Reply("+OK in"),
                               pwtest::Reply("+OK 3 300"), pwtest::Reply("+OK bye")});
  const QByteArray host = QByteArray::fromStdString(silent.host());
  CMainFrame* frame = Start("[Mail Address]\nSmtp Host=" + host + "\nPop3 Host=" +
                            QByteArray::fromStdString(next.host()) + "\nDomain=example.org\nSmtp id=demo\n");
  QVERIFY(frame != nullptr);
  CSmtpView* view = frame->GetActiveView();
  Type(view, "IDC_TO", QStringLiteral("bob@x.test"));
  // Triggered directly, because RunMailCommand would stay in its loop until the command had ended,
  // and here the time before that is what matters.
  Command(frame, ID_MAIL_SEND)->trigger();
  QVERIFY(frame->mailRunner()->busy());
  // Makes sure that the command is blocked at the intended place, waiting for the answer to MAIL
  // FROM, before anything else is checked. With a silent greeting there are no bytes to wait for.
  if (!sent.isEmpty()) QVERIFY(silent.WaitReceived(sent.toStdString()));

  // The event loop keeps turning: timers fire, typing reaches the form, the
  // status bar says what the command waits for; one command at a time.
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(5);
  // Ten ticks of a 5 ms timer can come only from an event loop that keeps running; a command that
  // blocked the GUI thread would stop them.
  QTRY_VERIFY(ticks >= 10);
  // Only the connecting text names the host. arg() on "Sending..." would find no placeholder and
  // print a warning.
  if (waiting.contains(QLatin1String("%1"))) waiting = waiting.arg(QString::fromLatin1(host));
  QTRY_COMPARE(StatusText(frame), waiting);
  Type(view, "IDC_SUBJECT", QStringLiteral("typed meanwhile"));
  QVERIFY(frame->mailRunner()->busy());
  QVERIFY(!Command(frame, ID_MAIL_SEND)->isEnabled());
  QVERIFY(!Command(frame, ID_MAIL_STATUS)->isEnabled());
  QVERIFY(Command(frame, ID_MAIL_CANCEL)->isEnabled());
  auto* cancelButton = frame->statusBar()->findChild<QWidget*>("cancelMailCommand");
  QVERIFY(cancelButton != nullptr && cancelButton->isVisible());
  Shot(frame, "main_while_sending");

  // Cancel (Esc) gives the window back at once.
  frame->activateWindow();
  // Escape is handled for the window as a whole although it is sent to the subject field, and Qt
  // matches such shortcuts in the active window.
  QVERIFY(QTest::qWaitForWindowActive(frame));
  QTest::keyClick(view->findChild<QWidget*>("IDC_SUBJECT"), Qt::Key_Escape);
  // Checked straight after the key, with no further waiting: the runner is free at once even if
  // the server never answers.
  QVERIFY(!frame->mailRunner()->busy());
  QCOMPARE(StatusText(frame), QStringLiteral("Send cancelled."));
  QVERIFY(Text(view, "IDC_LOG").endsWith(QStringLiteral("Send cancelled.\n")));
  QCOMPARE(Text(view, "IDC_SUBJECT"), QStringLiteral("typed meanwhile"));
  QVERIFY(!cancelButton->isVisible());
  QVERIFY(!Command(frame, ID_MAIL_CANCEL)->isEnabled());

  // The next command runs on a session of its own and reports as usual.
  QString result;
  driver_->On<CResultDlg>([&](CResultDlg* dlg) {
    result = Text(dlg, "IDC_RESULT");
    dlg->accept();
  });
  QVERIFY(RunMailCommand(frame, ID_MAIL_STATUS));
  // These are the figures in the script of the second server, so the result belongs to the new
  // session and not to the cancelled one.
  QVERIFY2(result.endsWith(QStringLiteral("+OK 3 300\n")), qPrintable(result));
  QCOMPARE(StatusText(frame), QStringLiteral("Ready"));
  // The command let go has quit its session by the time the program ends.
  frame->mailRunner()->Finish();
  // Index 0 is the first connection this server took. In the second row it has to begin with HELO;
  // in the first, where no greeting came, nothing particular is expected.
  QVERIFY(QByteArray::fromStdString(silent.Received(0)).startsWith(sent.isEmpty() ? "" : "HELO"));
  QVERIFY(!Text(view, "IDC_LOG").contains(QStringLiteral("E25")));  // nothing of it reached the Log
}

void MailTest::closingTheProgramEndsARunningCommand() {
  // Logs the client in and then leaves LIST unanswered, so the command is in the middle of a call
  // when the window closes.
  pwtest::ScriptedServer silent({pwtest::Send("+OK hi\r\n"), pwtest::Reply("+OK"), pwtest::Reply("+OK in"),
                                 pwtest::Silence()});
  CMainFrame* frame = Start("[Mail Address]\nSmtp Host=127.0.0.1:1\nPop3 Host=" +
                            QByteArray::fromStdString(silent.host()) + "\n");
  QVERIFY(frame != nullptr);
  Command(frame, ID_MAIL_LIST)->trigger();
  // Without this wait the window could close before the command had got as far as the listing, and
  // the test would cover another case.
  QVERIFY(silent.WaitReceived("LIST\r\n"));
  QVERIFY(frame->close());
  // No events are handled between close() and this check, so the running command must have been
  // ended by the close itself.
  QVERIFY(!frame->mailRunner()->busy());
  // The call blocked on the listing was cancelled: the connection is closed.
  QCOMPARE(silent.Received(0), std::string("USER \r\nPASS \r\nLIST\r\n"));
}

void MailTest::sendWithoutARecipientAsksForOne() {
  // Ready to greet, so that an attempt to connect would be noticed: the count of accepted
  // connections has to stay 0.
  pwtest::ScriptedServer server({pwtest::Send("220 hi\r\n")});
  CMainFrame* frame = Start("[Mail Address]\nSmtp Host=" + QByteArray::fromStdString(server.host()) + "\n");
  QVERIFY(frame != nullptr);
  CSmtpView* view = frame->GetActiveView();
  QStringList boxes;
  driver_->On<QMessageBox>([&](QMessageBox* b) {
    boxes.append(b->windowTitle() + QStringLiteral(": ") + b->text());
    b->accept();
  });
  Type(view, "IDC_CC", QStringLiteral("carol@x.test"));
  // A separator between blanks holds no address and counts as no recipient. The CC typed above
  // does not make up for it, as both commands ask for one in TO.
  Type(view, "IDC_TO", QStringLiteral(" , "));
  QVERIFY(RunMailCommand(frame, ID_MAIL_SEND));
  QVERIFY(RunMailCommand(frame, ID_MAIL_SENDMAIL));
  QCOMPARE(boxes, (QStringList{"Send: Enter at least one recipient in TO.",
                               "Send Mail: Enter at least one recipient in TO."}));
  QCOMPARE(server.Accepted(), size_t(0));
  // The status bar writes "SendMail" in one word here, whereas the box is titled "Send Mail". The
  // comparison is exact, so the two names have to be kept apart.
  QCOMPARE(StatusText(frame), QStringLiteral("SendMail failed: Enter at least one recipient in TO."));
}

void MailTest::retrieveShowsTheRefusalOrTheWholeMessage() {
  using pwtest::Reply;
  using pwtest::Send;
  std::string body;
  // Adds whole lines until the text has at least 2,400,000 bytes, so the message arrives in many
  // pieces and has to be put together completely.
  for (int i = 0; body.size() < 2400000; ++i) body += "line " + std::to_string(i) + " of a long message\r\n";
  const std::vector<pwtest::Step> login{Send("+OK hi\r\n"), Reply("+OK"), Reply("+OK in")};
  // One script for each connection, in order: the first session refuses the message and the second
  // delivers it. The line with a single dot after the body is the end mark of a POP3 message and
  // must not appear in the viewer.
  pwtest::ScriptedServer server(std::vector<std::vector<pwtest::Step>>{
      pwtest::Then(login, {Reply("-ERR There's no message 7."), Reply("+OK bye")}),
      pwtest::Then(login, {Reply("+OK big"), Send("Subject: big\r\n\r\n" + body + ".\r\n"), Reply("+OK bye")})});
  CMainFrame* frame = Start("[Mail Address]\nSmtp Host=127.0.0.1:1\nPop3 Host=" +
                            QByteArray::fromStdString(server.host()) + "\n");
  QVERIFY(frame != nullptr);
  QString number = QStringLiteral("7");
  driver_->On<CMailNumberDlg>([&](CMailNumberDlg* d) {
    // number is captured by reference, so setting it to "1" further down changes the answer to the
    // second dialog without a new handler.
    d->findChild<QLineEdit*>("IDC_MAILNUMBER")->setText(number);
    Click(d, "IDOK");
  });
  QStringList boxes;
  driver_->On<QMessageBox>([&](QMessageBox* b) {
    boxes.append(b->windowTitle() + QStringLiteral(": ") + b->text());
    b->accept();
  });
  QString text;
  driver_->On<CMailMessageDlg>([&](CMailMessageDlg* dlg) {
    text = Text(dlg, "IDC_MSG_TEXT");
    Shot(dlg, "mail_message_long");
    dlg->accept();
  });
  QVERIFY(RunMailCommand(frame, ID_MAIL_RETRIEVE));
  QCOMPARE(boxes, QStringList{"Retrieve Mail: -ERR There's no message 7."});
  // After a refusal the viewer must not open at all, not even empty; the driver has the class name
  // of each dialog that was shown.
  QCOMPARE(driver_->shown().count(QStringLiteral("CMailMessageDlg")), 0);
  QCOMPARE(StatusText(frame), QStringLiteral("Retrieve Mail failed: -ERR There's no message 7."));
  number = QStringLiteral("1");
  QVERIFY(RunMailCommand(frame, ID_MAIL_RETRIEVE));
  // The viewer's text has bare newlines, so the CRs are taken out of the expected text first. A
  // line lost or doubled on the way would change the length, and the check of the ending catches a
  // cut at the end.
  QCOMPARE(text.size(), QString::fromStdString(body).remove(QLatin1Char('\r')).size());
  QVERIFY(text.endsWith(QStringLiteral(" of a long message\n")));
  QCOMPARE(StatusText(frame), QStringLiteral("Ready"));
}

void MailTest::mailboxCommandsWithoutAForm() {
  // The script covers a single session. Mail Status uses it up, so List Mail afterwards finds no
  // session to open, and that provides the failure checked at the end.
  pwtest::ScriptedServer server({pwtest::Send("+OK hi\r\n"), pwtest::Reply("+OK"), pwtest::Reply("+OK in"),
                                 pwtest::Reply("+OK 1 20"), pwtest::Reply("+OK bye")});
  CMainFrame* frame = Start("[Mail Address]\nSmtp Host=127.0.0.1:1\nPop3 Host=" +
                            QByteArray::fromStdString(server.host()) + "\n");
  QVERIFY(frame != nullptr);
  Command(frame, ID_FILE_CLOSE)->trigger();
  // Lets the closing finish, including deletions that are only posted, before the frame is asked
  // for its active view.
  Flush();
  QVERIFY(frame->GetActiveView() == nullptr);
  QString result;
  driver_->On<CResultDlg>([&](CResultDlg* dlg) {
    result = Text(dlg, "IDC_RESULT");
    dlg->accept();
  });
  QVERIFY(RunMailCommand(frame, ID_MAIL_STATUS));
  QVERIFY2(result.endsWith(QStringLiteral("+OK 1 20\n")), qPrintable(result));
  // A failure has no Log to go to: the box and the status bar tell it.
  QStringList boxes;
  driver_->On<QMessageBox>([&](QMessageBox* b) {
    boxes.append(b->text());
    b->accept();
  });
  QVERIFY(RunMailCommand(frame, ID_MAIL_LIST));
  QCOMPARE(boxes.size(), 1);
  // The code after the "E" is left open, since the way in which the second connection fails is not
  // what is tested here.
  QVERIFY2(boxes[0].startsWith(QStringLiteral("Error establishing mail session.\n\nE")), qPrintable(boxes[0]));
  QVERIFY(StatusText(frame).startsWith(QStringLiteral("List Mail failed: E")));
  QVERIFY(Command(frame, ID_MAIL_SETUP)->isEnabled());
}

// A real account: STARTTLS with the certificate checked against the CA file
// and a login on both sides, through aiosmtpd and Dovecot. The message goes
// out from the identity with a standard header, and comes back.
void MailTest::secureAccountSendsWithItsIdentityAndReadsOverTls() {
  if (!QFile::exists(QStringLiteral("/usr/sbin/dovecot")) || !pwtest::PythonCanImport("aiosmtpd")) {
    QSKIP("Dovecot or aiosmtpd is not installed");
  }
  const SecurePeers servers;
  const std::string maildir = servers.maildir();
  // The profile is written directly and not through Start, because Start would launch the program
  // before the passwords are stored. Calling Start after storing them would not do either:
  // WriteProfile truncates the file.
  home_->WriteProfile("[Mail Address]\nSmtp Host=" + QByteArray::fromStdString(servers.smtpHost()) +
                      "\nPop3 Host=" + QByteArray::fromStdString(servers.pop3Host()) +
                      "\nDomain=example.org\nSmtp id=demo\nPop3 id=demo\nSmtp Security=STARTTLS\n"
                      "Pop3 Security=STARTTLS\nSmtp Login=demo\nCA File=" +
                      QByteArray::fromStdString(servers.caFile()) +
                      "\nYour Name=Demo User\nYour Address=demo@example.org\n");
  {
    // The inner block ends the life of the profile and the password store before InitInstance, so
    // the program opens a file that no other object here still holds.
    relaydesk::Profile profile(home_->profilePath().toStdString());
    relaydesk::PasswordStore passwords(profile, relaydesk::DefaultKeyDirectory());
    QVERIFY(passwords.Write("pop-pass"));
    QVERIFY(passwords.WriteSmtp("smtp-pass"));
  }
  QVERIFY(App()->InitInstance());
  CMainFrame* frame = App()->GetMainWnd();
  CSmtpView* view = frame->GetActiveView();
  QString box;
  driver_->On<QMessageBox>([&](QMessageBox* b) {
    box = b->text();
    b->accept();
  });
  Type(view, "IDC_TO", QStringLiteral("demo@example.org"));
  Type(view, "IDC_CC", QStringLiteral("copy@example.org"));
  Type(view, "IDC_SUBJECT", QStringLiteral("Over TLS"));
  Type(view, "IDC_MAILTEXT", QStringLiteral("Sent with a login."));
  QVERIFY(RunMailCommand(frame, ID_MAIL_SENDMAIL));
  QCOMPARE(box, QStringLiteral("Mail sent successful."));
  // A login puts the password on the connection, and the Log shows what the server answers; this
  // checks that the password does not end up in it.
  QVERIFY2(!Text(view, "IDC_LOG").contains(QStringLiteral("smtp-pass")), qPrintable(Text(view, "IDC_LOG")));

  // The delivered file, as Python's email package reads it.
  // One copy for each recipient, sent by the login from the identity.
  const QStringList delivered = QDir(QString::fromStdString(maildir + "/new")).entryList(QDir::Files, QDir::Name);
  // TO and CC name one address each, which gives two files. The list is sorted by name, so
  // delivered[0] is the same file in the checks of the envelope and of the message.
  QCOMPARE(delivered.size(), 2);
  // The SMTP peer keeps the envelope of each delivery beside the Maildir, in a JSON file named
  // after the message file. It shows what the header cannot: the login used and the addresses
  // given in MAIL FROM and RCPT TO.
  QFile envelope(QString::fromStdString(maildir + "/envelopes/") + delivered[0] + QStringLiteral(".json"));
  QVERIFY(envelope.open(QIODevice::ReadOnly));
  const QJsonObject meta = QJsonDocument::fromJson(envelope.readAll()).object();
  QCOMPARE(meta.value("login").toString(), QStringLiteral("demo"));
  QCOMPARE(meta.value("mail_from").toString(), QStringLiteral("demo@example.org"));
  // Both addresses stand in one envelope, so the two files come from a single transaction.
  QCOMPARE(meta.value("rcpt_tos").toArray().size(), 2);
  QProcess parse;
  parse.start(QString::fromLatin1(pwtest::kSystemPython),
              {QString::fromStdString(std::string(PWTEST_PEERS_DIR) + "/parse_message.py"),
               QString::fromStdString(maildir + "/new/") + delivered[0]});
  // A parser that hangs, or cannot be started, fails the test here instead of leaving empty JSON
  // to be compared.
  QVERIFY(parse.waitForFinished(30000));
  const QJsonObject parsed = QJsonDocument::fromJson(parse.readAllStandardOutput()).object();
  QCOMPARE(parsed.value("from_name").toString(), QStringLiteral("Demo User"));
  QCOMPARE(parsed.value("from_addr").toString(), QStringLiteral("demo@example.org"));
  QCOMPARE(parsed.value("subject").toString(), QStringLiteral("Over TLS"));
  QCOMPARE(parsed.value("cc").toArray().size(), 1);
  QVERIFY(parsed.value("date").toString().contains(QLatin1Char('T')));
  QVERIFY(parsed.value("message_id").toString().endsWith(QStringLiteral(">")));
  QCOMPARE(parsed.value("defects").toArray().size(), 0);

  // And back over POP3 with STLS.
  QString from, subject;
  driver_->On<CMailNumberDlg>([&](CMailNumberDlg* d) {
    d->findChild<QLineEdit*>("IDC_MAILNUMBER")->setText(QStringLiteral("1"));
    Click(d, "IDOK");
  });
  driver_->On<CMailMessageDlg>([&](CMailMessageDlg* dlg) {
    from = Text(dlg, "IDC_MSG_FROM");
    subject = Text(dlg, "IDC_MSG_SUBJECT");
    dlg->accept();
  });
  QVERIFY(RunMailCommand(frame, ID_MAIL_RETRIEVE));
  // With Your Name and Your Address set in the profile, the sender appears with a display name.
  // The first test, which sets neither, gets "relaydesk@localhost".
  QCOMPARE(from, QStringLiteral("Demo User <demo@example.org>"));
  QCOMPARE(subject, QStringLiteral("Over TLS"));
  QCOMPARE(StatusText(frame), QStringLiteral("Ready"));
}

// The application object is created first because DialogDriver needs qApp when init runs. It
// serves all tests of the run, and qExec's result, which is 0 when no test failed, becomes the
// exit code.
int main(int argc, char** argv) {
  CSmtpApp app(argc, argv);
  MailTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "mail_test.moc"
