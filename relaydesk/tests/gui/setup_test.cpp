// MAIL SETUP in a real dialog: what OK, Cancel, Escape and the close box
// leave in the profile file (also one reached through a symbolic link), the
// masked and sealed password, that the command leaves the form alone, and a
// password key found unusable at start.
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include "app.h"
#include "gui_test_support.h"
#include "mainframe.h"
#include "password_store.h"
#include "profile.h"
#include "resource.h"
#include "settings.h"
#include "setupdlg.h"
#include "view.h"

namespace {

CSmtpApp* App() { return CSmtpApp::instance(); }

// A profile of an older run: all six settings, the password in clear, and
// lines of others that must stay.
const QByteArray kOldProfile =
    "; written by hand\n"
    "[Mail Address]\n"
    "Smtp Host=mail.example.org\n"
    "Pop3 Host=pop.example.org\n"
    "Domain=example.org\n"
    "Smtp id=alice\n"
    "Pop3 id=alice.pop\n"
    "Pop3 passwd=old-pass\n"
    "[Settings]\n"
    "PreviewPages=1\n";

void Retype(CSetupDlg* dlg, const char* control, const QString& text) {
  auto* edit = dlg->findChild<QLineEdit*>(control);
  QVERIFY2(edit != nullptr, control);
  edit->clear();
  QTest::keyClicks(edit, text);
}

void ClickOk(CSetupDlg* dlg) { QTest::mouseClick(dlg->findChild<QPushButton*>("IDOK"), Qt::LeftButton); }

}  // namespace

class SetupTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void okStoresAllSixInTheirOrderWithThePasswordSealed();
  void okWithoutChangesWritesTheSameSettingsBack();
  void leavingWithoutOkStoresNothing_data();
  void leavingWithoutOkStoresNothing();
  void setupLeavesTheFormAlone();
  void failedSaveIsReportedAndTheDialogStaysOpen();
  void okThroughASymlinkedProfileChangesTheFileItLeadsTo();
  void unusableKeyFileAtStartIsReportedInTheLogAndReplaced();

 private:
  CMainFrame* Start(const QByteArray& profile);

  std::unique_ptr<TestHome> home_;
  std::unique_ptr<DialogDriver> driver_;
};

void SetupTest::init() {
  home_ = std::make_unique<TestHome>();
  driver_ = std::make_unique<DialogDriver>();
}

void SetupTest::cleanup() {
  App()->ExitInstance();
  Flush();
  const QStringList unexpected = driver_->unexpected();
  driver_.reset();
  home_.reset();
  QCOMPARE(unexpected, QStringList());
}

CMainFrame* SetupTest::Start(const QByteArray& profile) {
  if (!profile.isNull()) home_->WriteProfile(profile);
  return App()->InitInstance() ? App()->GetMainWnd() : nullptr;
}

void SetupTest::okStoresAllSixInTheirOrderWithThePasswordSealed() {
  QString shownPassword;
  driver_->On<CSetupDlg>([&](CSetupDlg* dlg) {
    Retype(dlg, "IDC_SMTPHOST", "mail.example.org");
    Retype(dlg, "IDC_POP3HOST", "pop.example.org");
    Retype(dlg, "IDC_DOMAIN", "example.org");
    Retype(dlg, "IDC_SMTPID", "alice");
    Retype(dlg, "IDC_POP3ID", "alice.pop");
    Retype(dlg, "IDC_POP3PASSWD", "s3cret pass");
    auto* password = dlg->findChild<QLineEdit*>("IDC_POP3PASSWD");
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    shownPassword = password->displayText();
    ClickOk(dlg);
  });
  // No host yet: the dialog comes up at start-up.
  CMainFrame* frame = Start("; mine\n[Recent File List]\n");
  QVERIFY(frame != nullptr);
  QCOMPARE(driver_->shown(), QStringList{"CSetupDlg"});
  QVERIFY(!shownPassword.contains(QStringLiteral("s3cret")));

  // The keys are new, so each went to the end of the section in the order of
  // storing: Domain, Smtp id, Pop3 Host, Pop3 id, the password, Smtp Host,
  // then the secure settings (no security, no login, no identity).
  const QByteArray bytes = home_->ReadProfile();
  const QString pattern =
      QRegularExpression::escape(
          "; mine\n[Recent File List]\n\n"
          "[Mail Address]\n"
          "Domain=example.org\n"
          "Smtp id=alice\n"
          "Pop3 Host=pop.example.org\n"
          "Pop3 id=alice.pop\n"
          "Pop3 passwd sealed=") +
      "[A-Za-z0-9+/]+=*" +
      QRegularExpression::escape("\nSmtp Host=mail.example.org\nSmtp Security=None\nPop3 Security=None\n"
                                 "Smtp Login=\nCA File=\nYour Name=\nYour Address=\n");
  QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(QString::fromUtf8(bytes)).hasMatch(),
           bytes.constData());
  QVERIFY(!bytes.contains("s3cret"));
  QCOMPARE(App()->passwords().Read(), std::string("s3cret pass"));

  // The next view finds a host and does not ask again.
  Command(frame, ID_FILE_NEW)->trigger();
  QCOMPARE(driver_->shown(), QStringList{"CSetupDlg"});
}

void SetupTest::okWithoutChangesWritesTheSameSettingsBack() {
  QString loadedPassword;
  driver_->On<CSetupDlg>([&](CSetupDlg* dlg) {
    loadedPassword = dlg->findChild<QLineEdit*>("IDC_POP3PASSWD")->text();
    Shot(dlg, "setup");
    ClickOk(dlg);
  });
  CMainFrame* frame = Start(kOldProfile);
  QVERIFY(frame != nullptr);
  Command(frame, ID_MAIL_SETUP)->trigger();
  QCOMPARE(driver_->shown(), QStringList{"CSetupDlg"});
  QCOMPARE(loadedPassword, QStringLiteral("old-pass"));  // the clear value, read while nothing is sealed

  relaydesk::Profile profile(home_->profilePath().toStdString());
  using namespace relaydesk;
  QCOMPARE(profile.GetString(kMailSection, kSmtpHostKey), std::string("mail.example.org"));
  QCOMPARE(profile.GetString(kMailSection, kPop3HostKey), std::string("pop.example.org"));
  QCOMPARE(profile.GetString(kMailSection, kDomainKey), std::string("example.org"));
  QCOMPARE(profile.GetString(kMailSection, kSmtpIdKey), std::string("alice"));
  QCOMPARE(profile.GetString(kMailSection, kPop3IdKey), std::string("alice.pop"));
  QCOMPARE(App()->passwords().Read(), std::string("old-pass"));
  QVERIFY(!profile.Lookup(kMailSection, kPop3PasswdKey).has_value());

  const QByteArray bytes = home_->ReadProfile();
  QVERIFY(!bytes.contains("old-pass"));
  QVERIFY(bytes.startsWith("; written by hand\n[Mail Address]\n"));
  QVERIFY(bytes.endsWith("[Settings]\nPreviewPages=1\n"));
}

void SetupTest::leavingWithoutOkStoresNothing_data() {
  QTest::addColumn<QString>("how");
  QTest::newRow("Cancel") << "Cancel";
  QTest::newRow("Escape") << "Escape";
  QTest::newRow("close box") << "close";
}

void SetupTest::leavingWithoutOkStoresNothing() {
  QFETCH(QString, how);
  bool stillOpen = false;
  driver_->On<CSetupDlg>([&](CSetupDlg* dlg) {
    for (const char* control :
         {"IDC_SMTPHOST", "IDC_POP3HOST", "IDC_DOMAIN", "IDC_SMTPID", "IDC_POP3ID", "IDC_POP3PASSWD"}) {
      Retype(dlg, control, "changed");
    }
    if (how == "Cancel") {
      QTest::mouseClick(dlg->findChild<QPushButton*>("IDCANCEL"), Qt::LeftButton);
    } else if (how == "Escape") {
      QTest::keyClick(dlg->findChild<QLineEdit*>("IDC_DOMAIN"), Qt::Key_Escape);
    } else {
      dlg->close();
    }
    stillOpen = dlg->isVisible();
  });
  CMainFrame* frame = Start(kOldProfile);
  QVERIFY(frame != nullptr);
  Command(frame, ID_MAIL_SETUP)->trigger();

  QCOMPARE(driver_->shown(), QStringList{"CSetupDlg"});
  QVERIFY(!stillOpen);
  QCOMPARE(home_->ReadProfile(), kOldProfile);
  QVERIFY(!QFile::exists(home_->keyPath()));
}

void SetupTest::setupLeavesTheFormAlone() {
  driver_->On<CSetupDlg>([](CSetupDlg* dlg) {
    Retype(dlg, "IDC_SMTPHOST", "other.example.org");
    Retype(dlg, "IDC_DOMAIN", "other.example.org");
    ClickOk(dlg);
  });
  CMainFrame* frame = Start(kOldProfile);
  QVERIFY(frame != nullptr);
  CSmtpView* view = frame->GetActiveView();
  QTest::keyClicks(view->findChild<QLineEdit*>("IDC_TO"), "bob@example.org");
  QTest::keyClicks(view->findChild<QLineEdit*>("IDC_SUBJECT"), "typed, not taken");
  view->m_strLog = "220 ready\r\n";
  view->m_strDomain = "kept";
  view->UpdateData(false);
  view->findChild<QLineEdit*>("IDC_TO")->setText("typed since");

  const std::vector<std::string> before = {
      view->m_strBcc,      view->m_strCc,      view->m_strLog,    view->m_strSubject,
      view->m_strTo,       view->m_strMailText, view->m_strDomain, view->m_strSmtpHost,
      view->m_strPop3Host, view->m_strPop3Id,  view->m_strSmtpId, view->m_strPop3Passwd};
  Command(frame, ID_MAIL_SETUP)->trigger();
  QCOMPARE(driver_->shown(), QStringList{"CSetupDlg"});

  const std::vector<std::string> after = {
      view->m_strBcc,      view->m_strCc,      view->m_strLog,    view->m_strSubject,
      view->m_strTo,       view->m_strMailText, view->m_strDomain, view->m_strSmtpHost,
      view->m_strPop3Host, view->m_strPop3Id,  view->m_strSmtpId, view->m_strPop3Passwd};
  QVERIFY(before == after);
  QCOMPARE(view->findChild<QLineEdit*>("IDC_TO")->text(), QStringLiteral("typed since"));
  QCOMPARE(view->findChild<QPlainTextEdit*>("IDC_LOG")->toPlainText(), QStringLiteral("220 ready\n"));
  // The settings themselves changed.
  QCOMPARE(App()->profile().GetString(relaydesk::kMailSection, relaydesk::kSmtpHostKey),
           std::string("other.example.org"));
}

void SetupTest::failedSaveIsReportedAndTheDialogStaysOpen() {
  // The profile cannot be written: a file stands where its directory goes.
  home_->WriteFile("blocked", "x");
  qputenv("RELAYDESK_PROFILE", (home_->path() + "/blocked/Relaydesk.ini").toLocal8Bit());
  QString message;
  bool openBehindMessage = false;
  bool openAfterMessage = false;
  CSetupDlg* setup = nullptr;
  driver_->On<QMessageBox>([&](QMessageBox* box) {
    message = box->text();
    openBehindMessage = setup != nullptr && setup->isVisible();
    box->accept();
  });
  driver_->On<CSetupDlg>([&](CSetupDlg* dlg) {
    setup = dlg;
    Retype(dlg, "IDC_SMTPHOST", "mail.example.org");
    ClickOk(dlg);
    openAfterMessage = dlg->isVisible();
    QCOMPARE(dlg->findChild<QLineEdit*>("IDC_SMTPHOST")->text(), QStringLiteral("mail.example.org"));
    dlg->reject();
  });
  QVERIFY(Start(QByteArray()) != nullptr);

  QCOMPARE(driver_->shown(), (QStringList{"CSetupDlg", "QMessageBox"}));
  QVERIFY2(message.startsWith(QStringLiteral("The mail settings could not be saved.")), qPrintable(message));
  QVERIFY(message.contains(home_->path() + "/blocked/Relaydesk.ini"));
  QVERIFY(openBehindMessage);
  QVERIFY(openAfterMessage);
}

void SetupTest::okThroughASymlinkedProfileChangesTheFileItLeadsTo() {
  // The profile kept in a dotfile directory, the usual place a link to it.
  QVERIFY(QDir().mkpath(home_->path() + "/dotfiles"));
  QVERIFY(QDir().mkpath(home_->path() + "/config/Relaydesk"));
  const QString target = home_->WriteFile("dotfiles/Relaydesk.ini", kOldProfile);
  QVERIFY(QFile::link(target, home_->profilePath()));
  driver_->On<CSetupDlg>([&](CSetupDlg* dlg) {
    Retype(dlg, "IDC_DOMAIN", "new.example.org");
    ClickOk(dlg);
  });
  CMainFrame* frame = Start(QByteArray());
  QVERIFY(frame != nullptr);
  Command(frame, ID_MAIL_SETUP)->trigger();
  QCOMPARE(driver_->shown(), QStringList{"CSetupDlg"});

  const QFileInfo link(home_->profilePath());
  QVERIFY(link.isSymLink());
  QCOMPARE(link.symLinkTarget(), target);
  QFile file(target);
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  QVERIFY2(bytes.contains("Domain=new.example.org\n"), bytes.constData());
  QVERIFY2(bytes.contains("Pop3 passwd sealed="), bytes.constData());
  QVERIFY2(!bytes.contains("old-pass"), bytes.constData());
  QVERIFY2(!bytes.contains("Pop3 passwd="), bytes.constData());
  struct stat st {};
  QCOMPARE(stat(QFile::encodeName(target).constData(), &st), 0);
  QCOMPARE(st.st_mode & 07777, mode_t(0600));
  QCOMPARE(QDir(home_->path() + "/dotfiles").entryList(QDir::Files | QDir::Hidden), QStringList{"Relaydesk.ini"});
  QCOMPARE(App()->passwords().Read(), std::string("old-pass"));
}

void SetupTest::unusableKeyFileAtStartIsReportedInTheLogAndReplaced() {
  // A password sealed by an earlier run, whose key file was then emptied.
  home_->WriteProfile(kOldProfile);
  {
    relaydesk::Profile profile(home_->profilePath().toStdString());
    relaydesk::PasswordStore store(profile, (home_->path() + "/data/Relaydesk").toStdString());
    QVERIFY(store.Write("old-pass"));
  }
  QFile key(home_->keyPath());
  QVERIFY(key.resize(0));

  CMainFrame* frame = Start(QByteArray());
  QVERIFY(frame != nullptr);
  QCOMPARE(driver_->shown(), QStringList());  // told in the Log, not in a box
  const QString log = frame->GetActiveView()->findChild<QPlainTextEdit*>("IDC_LOG")->toPlainText();
  // A short sentence a line: the Log does not wrap.
  QVERIFY2(log.startsWith(QStringLiteral("The password key %1\ncould not be used: it is empty.\n").arg(home_->keyPath())),
           qPrintable(log));
  QVERIFY2(log.contains(QStringLiteral("The stored POP3 password was sealed under the old key and is lost:\n"
                                       "enter it again in Mail > Setup.\n")),
           qPrintable(log));
  QCOMPARE(QFileInfo(home_->keyPath()).size(), qint64(relaydesk::kPasswordKeySize));

  // Setup shows no password, and a new one is stored under the new key.
  QString shown = QStringLiteral("<not shown>");
  driver_->On<CSetupDlg>([&](CSetupDlg* dlg) {
    shown = dlg->findChild<QLineEdit*>("IDC_POP3PASSWD")->text();
    Retype(dlg, "IDC_POP3PASSWD", "new-pass");
    ClickOk(dlg);
  });
  Command(frame, ID_MAIL_SETUP)->trigger();
  QCOMPARE(shown, QString());
  QCOMPARE(App()->passwords().Read(), std::string("new-pass"));

  // The next start has nothing to tell.
  App()->ExitInstance();
  Flush();
  frame = Start(QByteArray());
  QVERIFY(frame != nullptr);
  QCOMPARE(frame->GetActiveView()->findChild<QPlainTextEdit*>("IDC_LOG")->toPlainText(), QString());
  QCOMPARE(App()->passwords().Read(), std::string("new-pass"));
}

int main(int argc, char** argv) {
  CSmtpApp app(argc, argv);
  SetupTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "setup_test.moc"
