// The Mailbox window and the message window against a real Dovecot holding
// messages as other mail programs write them: the list decoded and sorted,
// a message opened with its text, attachments and source, a reply that
// reaches a real SMTP server with its references, and a delete that asks
// first and removes the message from the server.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <QAbstractItemModel>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <fstream>

#include "app.h"
#include "gui_test_support.h"
#include "mailboxwindow.h"
#include "mainframe.h"
#include "messagewindow.h"
#include "peer_process.h"
#include "resource.h"
#include "view.h"

namespace {

CSmtpApp* App() { return CSmtpApp::instance(); }

// A multipart/alternative text with a base64 attachment, from an encoded-word
// name and subject.
const char kMultipart[] =
    "From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <juergen@example.net>\n"
    "To: demo@example.org\n"
    "Subject: =?UTF-8?B?R3LDvMOfZSBhdXMgTcO8bmNoZW4=?=\n"
    "Date: Tue, 01 Dec 2026 10:00:00 +0100\n"
    "Message-ID: <first.1@example.net>\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\n"
    "\n"
    "--outer\n"
    "Content-Type: multipart/alternative; boundary=\"inner\"\n"
    "\n"
    "--inner\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "Sch=C3=B6ne Gr=C3=BC=C3=9Fe!\n"
    "--inner\n"
    "Content-Type: text/html; charset=utf-8\n"
    "\n"
    "<p>Sch&ouml;ne Gr&uuml;&szlig;e!</p>\n"
    "--inner--\n"
    "--outer\n"
    "Content-Type: application/octet-stream; name=\"data.bin\"\n"
    "Content-Disposition: attachment; filename=\"data.bin\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "AAECA/8=\n"
    "--outer--\n";

// Latin-1 with quoted-printable, an older date, a larger size.
const char kLatin1[] =
    "From: Ana <ana@example.com>\n"
    "To: demo@example.org\n"
    "Subject: =?ISO-8859-1?Q?Caf=E9?=\n"
    "Date: Mon, 02 Nov 2026 08:00:00 +0000\n"
    "Message-ID: <second.2@example.com>\n"
    "MIME-Version: 1.0\n"
    "Content-Type: text/plain; charset=iso-8859-1\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "Un caf=E9, s'il vous pla=EEt.\n"
    "Padding padding padding padding padding padding padding padding padding\n"
    "Padding padding padding padding padding padding padding padding padding\n";

// No subject, no date, no MIME: plain old mail.
const char kBare[] =
    "From: old@example.org\n"
    "To: demo@example.org\n"
    "\n"
    "Hi.\n";

class MailboxTest : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();
  void listsOpensRepliesAndDeletes();

 private:
  void Deliver(const std::string& maildir, const std::string& bytes);
  // The row of the sorted table whose Subject reads `subject`, or -1.
  static int RowOf(QTableView* table, const QString& subject);

  std::unique_ptr<TestHome> home_;
  std::unique_ptr<DialogDriver> driver_;
};

void MailboxTest::init() {
  home_ = std::make_unique<TestHome>();
  driver_ = std::make_unique<DialogDriver>();
}

void MailboxTest::cleanup() {
  App()->ExitInstance();
  Flush();
  const QStringList unexpected = driver_->unexpected();
  driver_.reset();
  home_.reset();
  QCOMPARE(unexpected, QStringList());
}

void MailboxTest::Deliver(const std::string& maildir, const std::string& bytes) {
  static int sequence = 0;
  ++sequence;
  // The leading number is a time stamp to Dovecot, which numbers new
  // messages in its order.
  const std::string name = std::to_string(1700000000 + sequence) + ".M" + std::to_string(sequence) + ".test";
  const std::string tmp = maildir + "/tmp/" + name;
  {
    std::ofstream out(tmp, std::ios::binary);
    out << bytes;
    QVERIFY(out.good());
  }
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    QVERIFY(nobody != nullptr);
    QCOMPARE(chown(tmp.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  QCOMPARE(std::rename(tmp.c_str(), (maildir + "/new/" + name).c_str()), 0);
}

int MailboxTest::RowOf(QTableView* table, const QString& subject) {
  QAbstractItemModel* model = table->model();
  for (int row = 0; row < model->rowCount(); ++row) {
    if (model->index(row, MailboxWindow::kSubject).data().toString() == subject) return row;
  }
  return -1;
}

void MailboxTest::listsOpensRepliesAndDeletes() {
  if (!QFile::exists(QStringLiteral("/usr/sbin/dovecot")) || !pwtest::PythonCanImport("aiosmtpd")) {
    QSKIP("Dovecot or aiosmtpd is not installed");
  }
  ShortDir dir;
  const std::string peers = PWTEST_PEERS_DIR;
  pwtest::PeerProcess pop3({pwtest::kSystemPython, peers + "/dovecot_pop3.py", "--dir", dir.path() + "/dv", "--user",
                            "demo", "--password", "demo-pass"});
  const std::string inbox = dir.path() + "/dv/mail/demo/Maildir";
  const std::string sent = dir.path() + "/sent";
  pwtest::PeerProcess smtp({pwtest::kSystemPython, peers + "/maildir_smtpd.py", "--maildir", sent, "--port", "0"});
  Deliver(inbox, kMultipart);
  Deliver(inbox, kLatin1);
  Deliver(inbox, kBare);
  // Every message of the shared collection as well: none may stop the list.
  const QDir corpus(QStringLiteral(RELAYDESK_MESSAGES_DIR));
  const QStringList others = corpus.entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name);
  for (const QString& name : others) {
    QFile file(corpus.filePath(name));
    QVERIFY(file.open(QIODevice::ReadOnly));
    Deliver(inbox, file.readAll().toStdString());
  }
  const int total = 3 + static_cast<int>(others.size());
  home_->WriteProfile("[Mail Address]\nSmtp Host=" + QByteArray::fromStdString(smtp.host()) +
                      "\nPop3 Host=" + QByteArray::fromStdString(pop3.host()) +
                      "\nDomain=example.org\nSmtp id=demo\nPop3 id=demo\nPop3 passwd=demo-pass\n"
                      "Your Name=Demo User\nYour Address=demo@example.org\n");
  QVERIFY(App()->InitInstance());
  CMainFrame* frame = App()->GetMainWnd();

  // The list: one row a message, decoded, numbered as the server does.
  QVERIFY(Command(frame, ID_MAIL_MAILBOX)->isEnabled());
  Command(frame, ID_MAIL_MAILBOX)->trigger();
  auto* box = frame->findChild<MailboxWindow*>();
  QVERIFY(box != nullptr);
  QVERIFY(WaitForMailCommand(frame));
  QTableView* table = box->table();
  QCOMPARE(table->model()->rowCount(), total);
  QCOMPARE(box->statusText(), QStringLiteral("%1 messages").arg(total));
  const int multipart = RowOf(table, QStringLiteral("Grüße aus München"));
  QVERIFY(multipart >= 0);
  QCOMPARE(table->model()->index(multipart, MailboxWindow::kFrom).data().toString(), QStringLiteral("Jürgen Müller"));
  QCOMPARE(table->model()->index(multipart, MailboxWindow::kNumber).data().toString(), QStringLiteral("1"));
  QVERIFY(RowOf(table, QStringLiteral("Café")) >= 0);
  QVERIFY(RowOf(table, QStringLiteral("(no subject)")) >= 0);
  Shot(box, "mailbox");

  // Sorted by date, newest first: December's message before November's.
  table->sortByColumn(MailboxWindow::kDate, Qt::DescendingOrder);
  QVERIFY(RowOf(table, QStringLiteral("Grüße aus München")) < RowOf(table, QStringLiteral("Café")));
  // By size, smallest first: the bare message before the padded Latin-1 one.
  table->sortByColumn(MailboxWindow::kSize, Qt::AscendingOrder);
  QVERIFY(RowOf(table, QStringLiteral("(no subject)")) < RowOf(table, QStringLiteral("Café")));

  // Every message opens, whatever it holds.
  for (int row = 0; row < total; ++row) {
    table->selectRow(row);
    QVERIFY(box->openAction()->isEnabled());
    box->openAction()->trigger();
    QVERIFY(WaitForMailCommand(frame));
    auto* window = box->findChild<MessageWindow*>();
    QVERIFY2(window != nullptr, qPrintable(box->statusText()));
    window->close();
    Flush();
  }

  // Enter opens the selected message in its window, decoded.
  table->setFocus();
  table->selectRow(RowOf(table, QStringLiteral("Grüße aus München")));
  QTest::keyClick(table, Qt::Key_Return);
  QVERIFY(WaitForMailCommand(frame));
  auto* window = box->findChild<MessageWindow*>();
  QVERIFY(window != nullptr);
  QCOMPARE(window->field("from")->text(), QStringLiteral("Jürgen Müller <juergen@example.net>"));
  QVERIFY(window->field("from")->isReadOnly());
  QCOMPARE(window->field("subject")->text(), QStringLiteral("Grüße aus München"));
  QCOMPARE(window->text()->toPlainText(), QStringLiteral("Schöne Grüße!"));
  QCOMPARE(window->attachments()->count(), 1);
  QVERIFY(window->attachments()->item(0)->text().startsWith(QStringLiteral("data.bin (application/octet-stream")));
  Shot(window, "message_multipart");
  const QString saved = home_->path() + QStringLiteral("/data.bin");
  QVERIFY(window->SaveAttachment(0, saved));
  QFile savedFile(saved);
  QVERIFY(savedFile.open(QIODevice::ReadOnly));
  QCOMPARE(savedFile.readAll(), QByteArray("\x00\x01\x02\x03\xff", 5));
  window->sourceAction()->trigger();
  QVERIFY(window->text()->toPlainText().contains(QStringLiteral("Content-Transfer-Encoding: base64")));
  window->sourceAction()->trigger();
  QCOMPARE(window->text()->toPlainText(), QStringLiteral("Schöne Grüße!"));

  // Reply: a new form to the sender, sent with the references.
  window->replyAction()->trigger();
  CSmtpView* reply = frame->GetActiveView();
  QVERIFY(reply != nullptr);
  reply->UpdateData(true);
  QCOMPARE(QString::fromStdString(reply->m_strTo), QStringLiteral("Jürgen Müller <juergen@example.net>"));
  QCOMPARE(QString::fromStdString(reply->m_strSubject), QStringLiteral("Re: Grüße aus München"));
  QVERIFY(QString::fromStdString(reply->m_strMailText).contains(QStringLiteral("> Schöne Grüße!")));
  window->close();
  driver_->On<QMessageBox>([](QMessageBox* done) { done->accept(); });
  QVERIFY(RunMailCommand(frame, ID_MAIL_SENDMAIL));
  driver_->Clear();
  const QStringList delivered = QDir(QString::fromStdString(sent + "/new")).entryList(QDir::Files);
  QCOMPARE(delivered.size(), 1);
  QFile message(QString::fromStdString(sent + "/new/") + delivered[0]);
  QVERIFY(message.open(QIODevice::ReadOnly));
  const QByteArray bytes = message.readAll();
  QVERIFY2(bytes.contains("\nIn-Reply-To: <first.1@example.net>"), bytes.constData());
  QVERIFY2(bytes.contains("\nReferences: <first.1@example.net>"), bytes.constData());
  QVERIFY2(bytes.contains("\nFrom: Demo User <demo@example.org>"), bytes.constData());

  // Forward from the list: a new form with no recipient and the original
  // below its header block.
  table->selectRow(RowOf(table, QStringLiteral("Grüße aus München")));
  box->forwardAction()->trigger();
  QVERIFY(WaitForMailCommand(frame));
  CSmtpView* forward = frame->GetActiveView();
  QVERIFY(forward != nullptr && forward != reply);
  forward->UpdateData(true);
  QCOMPARE(QString::fromStdString(forward->m_strTo), QString());
  QCOMPARE(QString::fromStdString(forward->m_strSubject), QStringLiteral("Fwd: Grüße aus München"));
  QVERIFY(QString::fromStdString(forward->m_strMailText).contains(QStringLiteral("Forwarded message")));
  QVERIFY(QString::fromStdString(forward->m_strMailText).contains(QStringLiteral("Schöne Grüße!")));
  QVERIFY(forward->m_strInReplyTo.empty());

  // Delete: asked first; Cancel keeps the message, Delete removes it.
  table->selectRow(RowOf(table, QStringLiteral("Café")));
  QString question;
  driver_->On<QMessageBox>([&](QMessageBox* ask) {
    question = ask->text();
    ask->reject();
  });
  box->deleteAction()->trigger();
  QVERIFY(question.contains(QStringLiteral("\"Café\"")));
  QVERIFY(!frame->mailRunner()->busy());
  driver_->Clear();
  driver_->On<QMessageBox>([](QMessageBox* ask) { ask->button(QMessageBox::Yes)->click(); });
  box->deleteAction()->trigger();
  QVERIFY(WaitForMailCommand(frame));
  driver_->Clear();
  QCOMPARE(table->model()->rowCount(), total - 1);
  QCOMPARE(RowOf(table, QStringLiteral("Café")), -1);
  QCOMPARE(QDir(QString::fromStdString(inbox + "/cur")).entryList(QDir::Files).size() +
               QDir(QString::fromStdString(inbox + "/new")).entryList(QDir::Files).size(),
           total - 1);

  // The window closed and opened again lists anew.
  box->close();
  Command(frame, ID_MAIL_MAILBOX)->trigger();
  QVERIFY(WaitForMailCommand(frame));
  QCOMPARE(table->model()->rowCount(), total - 1);
}

}  // namespace

int main(int argc, char** argv) {
  CSmtpApp app(argc, argv);
  MailboxTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "mailbox_test.moc"
