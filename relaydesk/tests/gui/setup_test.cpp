// MAIL SETUP in a real dialog: what OK, Cancel, Escape and the close box
// leave in the profile file (also one reached through a symbolic link), the
// masked and sealed password, that the command leaves the form alone, and a
// password key found unusable at start.
#include <sys/stat.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include "app.h"
#include "gui_test_support.h"
#include "mainframe.h"
#include "peer_process.h"
#include "password_store.h"
#include "profile.h"
#include "resource.h"
#include "settings.h"
#include "setupdlg.h"
#include "test_pki.h"
#include "view.h"

namespace {

// Drives the Setup dialog and checks what each way of leaving it does to the profile, the key file
// and the view. A test registers a handler with the driver, then starts the application or
// triggers a command; the handler runs while the modal dialog is up, fills and closes it, and
// copies what it saw into locals of the test. Once the call returns, the test compares those
// locals and the bytes on disk. The application object is shared by all tests, so each test must
// be bracketed by init and cleanup, and a handler must be set before the step that opens its
// dialog.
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

// Clears first because the dialog loads stored values: typing "new-pass" into a field that holds
// "old-pass" would otherwise append to it. The text arrives as key events, as from a user. A
// failed check returns from this helper alone, and the calling handler goes on.
void Retype(CSetupDlg* dlg, const char* control, const QString& text) {
  auto* edit = dlg->findChild<QLineEdit*>(control);
  QVERIFY2(edit != nullptr, control);
  edit->clear();
  QTest::keyClicks(edit, text);
}

// Picks the entry by its visible text, so a renamed entry fails here with the text in the message.
void Choose(CSetupDlg* dlg, const char* control, const QString& text) {
  auto* combo = dlg->findChild<QComboBox*>(control);
  QVERIFY2(combo != nullptr, control);
  const int index = combo->findText(text);
  QVERIFY2(index >= 0, qPrintable(text));
  combo->setCurrentIndex(index);
  // Qt does not emit activated for an index set by code, and setCurrentIndex emits nothing at all
  // when the entry is already current. The "SMTP None" row, on a profile without security, depends
  // on this explicit signal.
  emit combo->activated(index);  // as the user's choice
}

// Tries a combo box first, then a line edit, so that callers can list both kinds in one loop. An
// unknown name gives a marker such as "<no IDC_X>", which then shows up in the comparison instead
// of passing for an empty field.
QString Field(CSetupDlg* dlg, const char* control) {
  if (auto* combo = dlg->findChild<QComboBox*>(control)) return combo->currentText();
  if (auto* edit = dlg->findChild<QLineEdit*>(control)) return edit->text();
  return QStringLiteral("<no %1>").arg(QLatin1String(control));
}

// The click is handled before this returns, including a message box that OK brings up: its handler
// runs nested inside this call. Code after it can therefore look at the outcome at once.
void ClickOk(CSetupDlg* dlg) { QTest::mouseClick(dlg->findChild<QPushButton*>("IDOK"), Qt::LeftButton); }

}  // namespace

// Qt Test runs the private slots in the order of their declaration, with init and cleanup around
// each. A slot ending in _data is not a test but supplies the rows for the slot of the same name
// without the suffix.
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
  void secureSettingsRoundTripWithBothPasswordsSealed();
  void securityFillsInThePortOfAHostWithoutOne_data();
  void securityFillsInThePortOfAHostWithoutOne();
  void passwordWithoutTlsIsConfirmedOnce();
  void testSettingsShowsTheSecurityOfBothSessionsOrTheRefusal();

 private:
  CMainFrame* Start(const QByteArray& profile);

  // Both are made anew in init and dropped in cleanup, so no profile, key file or handler passes
  // from one test to the next.
  std::unique_ptr<TestHome> home_;
  std::unique_ptr<DialogDriver> driver_;
};

// Runs before each row of a data-driven test too, so the rows of one test do not see each other's
// files.
void SetupTest::init() {
  home_ = std::make_unique<TestHome>();
  driver_ = std::make_unique<DialogDriver>();
}

// Runs after a failed test as well. The application is closed first, while the home directory and
// the driver still exist. The list of unexpected dialogs is copied out before the driver goes, and
// compared last: a failing QCOMPARE returns at once and would skip the resets if it stood before
// them.
void SetupTest::cleanup() {
  App()->ExitInstance();
  Flush();
  const QStringList unexpected = driver_->unexpected();
  driver_.reset();
  home_.reset();
  QCOMPARE(unexpected, QStringList());
}

// Tells a null array from an empty one: Start(QByteArray()) leaves the disk as the test prepared
// it, while any other value, even "", is written as the profile. Returns nullptr when InitInstance
// fails, so callers check the result before using the frame.
CMainFrame* SetupTest::Start(const QByteArray& profile) {
  if (!profile.isNull()) home_->WriteProfile(profile);
  return App()->InitInstance() ? App()->GetMainWnd() : nullptr;
}

// Starts from a profile without a host and checks the whole resulting file, not just single keys.
// The handler has to be set before Start, because the dialog opens inside it.
void SetupTest::okStoresAllSixInTheirOrderWithThePasswordSealed() {
  QString shownPassword;
  driver_->On<CSetupDlg>([&](CSetupDlg* dlg) {
    Retype(dlg, "IDC_SMTPHOST", "mail.example.org");
    Retype(dlg, "IDC_POP3HOST", "pop.example.org");
    Retype(dlg, "IDC_DOMAIN", "example.org");
    Retype(dlg, "IDC_SMTPID", "alice");
    Retype(dlg, "IDC_POP3ID", "alice.pop");
    Retype(dlg, "IDC_POP3PASSWD", "s3cret pass");
    // displayText gives what is painted, that is the mask characters, while text would give the
    // password itself. Both the mode and the painted text are checked.
    auto* password = dlg->findChild<QLineEdit*>("IDC_POP3PASSWD");
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    shownPassword = password->displayText();
    ClickOk(dlg);
  });
  // No host yet: the dialog comes up at start-up.
  CMainFrame* frame = Start("; mine\n[Recent File List]\n");
  QVERIFY(frame != nullptr);
  // The driver lists the dialogs by class name in the order they came up, so this also proves that
  // no message box followed.
  QCOMPARE(driver_->shown(), QStringList{"CSetupDlg"});
  QVERIFY(!shownPassword.contains(QStringLiteral("s3cret")));

  // The keys are new, so each went to the end of the section in the order of
  // storing: Domain, Smtp id, Pop3 Host, Pop3 id, the password, Smtp Host,
  // then the secure settings (no security, no login, no identity).
  const QByteArray bytes = home_->ReadProfile();
  // Only the sealed value is left open, as Base64 characters with optional padding; everything
  // else is escaped and must match literally. The match is anchored at both ends, so an extra key,
  // such as a clear password or a sealed SMTP password, would fail it. The two lines that were
  // there before must come first, unchanged.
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
  // Opens the sealed value again, which shows that the password survived with its space and that
  // the key on disk fits it.
  QCOMPARE(App()->passwords().Read(), std::string("s3cret pass"));

  // The next view finds a host and does not ask again.
  Command(frame, ID_FILE_NEW)->trigger();
  // The list was not cleared since the start, so a single entry means that the new view opened no
  // second dialog.
  QCOMPARE(driver_->shown(), QStringList{"CSetupDlg"});
}

// OK on untouched fields is still a full save: it has to keep the values and also move the clear
// password of the old profile into its sealed form.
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

  // A second Profile object reads the file afresh, so the checks see what reached the disk and not
  // what the application holds in memory.
  relaydesk::Profile profile(home_->profilePath().toStdString());
  using namespace relaydesk;
  QCOMPARE(profile.GetString(kMailSection, kSmtpHostKey), std::string("mail.example.org"));
  QCOMPARE(profile.GetString(kMailSection, kPop3HostKey), std::string("pop.example.org"));
  QCOMPARE(profile.GetString(kMailSection, kDomainKey), std::string("example.org"));
  QCOMPARE(profile.GetString(kMailSection, kSmtpIdKey), std::string("alice"));
  QCOMPARE(profile.GetString(kMailSection, kPop3IdKey), std::string("alice.pop"));
  QCOMPARE(App()->passwords().Read(), std::string("old-pass"));
  // Lookup returns an optional, so this asks for the clear key to be gone, not merely set to an
  // empty value.
  QVERIFY(!profile.Lookup(kMailSection, kPop3PasswdKey).has_value());

  const QByteArray bytes = home_->ReadProfile();
  QVERIFY(!bytes.contains("old-pass"));
  // The hand-written comment at the top and the foreign section at the end must survive the
  // rewriting of the section between them.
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
    // All six fields are changed, so storing any one of them would alter the file.
    for (const char* control :
         {"IDC_SMTPHOST", "IDC_POP3HOST", "IDC_DOMAIN", "IDC_SMTPID", "IDC_POP3ID", "IDC_POP3PASSWD"}) {
      Retype(dlg, control, "changed");
    }
    if (how == "Cancel") {
      QTest::mouseClick(dlg->findChild<QPushButton*>("IDCANCEL"), Qt::LeftButton);
    } else if (how == "Escape") {
      // The key goes to a line edit, not to the dialog, so Escape must also work while the user is
      // in a field.
      QTest::keyClick(dlg->findChild<QLineEdit*>("IDC_DOMAIN"), Qt::Key_Escape);
    } else {
      dlg->close();
    }
    // Taken inside the handler, right after the attempt to leave, while the pointer is still good.
    stillOpen = dlg->isVisible();
  });
  CMainFrame* frame = Start(kOldProfile);
  QVERIFY(frame != nullptr);
  Command(frame, ID_MAIL_SETUP)->trigger();

  QCOMPARE(driver_->shown(), QStringList{"CSetupDlg"});
  QVERIFY(!stillOpen);
  // Compared byte for byte, which includes the clear password: loading it into the dialog must not
  // convert it.
  QCOMPARE(home_->ReadProfile(), kOldProfile);
  // Nothing was sealed, so neither the start nor the opening of the dialog may have made a key.
  QVERIFY(!QFile::exists(home_->keyPath()));
}

// Gives the view's members and its controls different contents, so that a transfer in either
// direction during the command would be noticed.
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
  // Setup stores another domain below, so copying the new settings into the view would overwrite
  // this value.
  view->m_strDomain = "kept";
  view->UpdateData(false);
  // Follows UpdateData(false), which puts the members into the controls. The control now says
  // "typed since" while m_strTo does not: a transfer from the controls would change the member,
  // and one to the controls would lose the text.
  view->findChild<QLineEdit*>("IDC_TO")->setText("typed since");

  // Snapshot of the form texts and of the mail settings that the view holds, taken in the same
  // order as the one after the command.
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
  // The text control turns the line end "\r\n" of the member into "\n".
  QCOMPARE(view->findChild<QPlainTextEdit*>("IDC_LOG")->toPlainText(), QStringLiteral("220 ready\n"));
  // The settings themselves changed.
  QCOMPARE(App()->profile().GetString(relaydesk::kMailSection, relaydesk::kSmtpHostKey),
           std::string("other.example.org"));
}

void SetupTest::failedSaveIsReportedAndTheDialogStaysOpen() {
  // The profile cannot be written: a file stands where its directory goes.
  home_->WriteFile("blocked", "x");
  // A directory cannot be made where a plain file stands, whatever the user's rights, so the save
  // fails even for root, which a read-only directory would not ensure.
  qputenv("RELAYDESK_PROFILE", (home_->path() + "/blocked/Relaydesk.ini").toLocal8Bit());
  QString message;
  bool openBehindMessage = false;
  bool openAfterMessage = false;
  CSetupDlg* setup = nullptr;
  driver_->On<QMessageBox>([&](QMessageBox* box) {
    message = box->text();
    // Runs nested in the ClickOk of the handler below, which has set the pointer by then. The null
    // test covers a box that comes up before the dialog.
    openBehindMessage = setup != nullptr && setup->isVisible();
    box->accept();
  });
  driver_->On<CSetupDlg>([&](CSetupDlg* dlg) {
    setup = dlg;
    Retype(dlg, "IDC_SMTPHOST", "mail.example.org");
    ClickOk(dlg);
    openAfterMessage = dlg->isVisible();
    QCOMPARE(dlg->findChild<QLineEdit*>("IDC_SMTPHOST")->text(), QStringLiteral("mail.example.org"));
    // OK left the dialog open, so the handler has to end it, or Start would not return.
    dlg->reject();
  });
  // No profile is written and so no host is found, which brings up Setup at the start. The start
  // must succeed although the dialog is cancelled.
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
  // QFile::link makes no directories, so the place for the link has to exist first.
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
  // A save that renames a new file onto the profile path would replace the link with a plain file
  // and leave the target as it was. This check and the reading of the target below rule out both.
  QVERIFY(link.isSymLink());
  QCOMPARE(link.symLinkTarget(), target);
  QFile file(target);
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  QVERIFY2(bytes.contains("Domain=new.example.org\n"), bytes.constData());
  QVERIFY2(bytes.contains("Pop3 passwd sealed="), bytes.constData());
  QVERIFY2(!bytes.contains("old-pass"), bytes.constData());
  // The equals sign matters: "Pop3 passwd=" does not occur in "Pop3 passwd sealed=", so just the
  // clear key is excluded.
  QVERIFY2(!bytes.contains("Pop3 passwd="), bytes.constData());
  struct stat st {};
  QCOMPARE(stat(QFile::encodeName(target).constData(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits besides the permissions; the file must be
  // readable and writable by its owner and nobody else.
  QCOMPARE(st.st_mode & 07777, mode_t(0600));
  // Hidden files are listed too, so a temporary file left beside the target would be found even if
  // its name starts with a dot.
  QCOMPARE(QDir(home_->path() + "/dotfiles").entryList(QDir::Files | QDir::Hidden), QStringList{"Relaydesk.ini"});
  QCOMPARE(App()->passwords().Read(), std::string("old-pass"));
}

void SetupTest::unusableKeyFileAtStartIsReportedInTheLogAndReplaced() {
  // A password sealed by an earlier run, whose key file was then emptied.
  home_->WriteProfile(kOldProfile);
  {
    // These objects live in their own block, so the application later starts from the files alone.
    relaydesk::Profile profile(home_->profilePath().toStdString());
    relaydesk::PasswordStore store(profile, (home_->path() + "/data/Relaydesk").toStdString());
    QVERIFY(store.Write("old-pass"));
  }
  QFile key(home_->keyPath());
  // Truncates the key but keeps the file, which gives the "it is empty" case. The sealed password
  // stays in the profile, and no key can open it any more.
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
  // The full size shows that a new key was already written during the start, before any password
  // was stored.
  QCOMPARE(QFileInfo(home_->keyPath()).size(), qint64(relaydesk::kPasswordKeySize));

  // Setup shows no password, and a new one is stored under the new key.
  QString shown = QStringLiteral("<not shown>");
  // The initial marker tells an empty password field from a handler that did not run.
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
  // Ends the first run before the second starts in the same home. The old frame pointer is not
  // used again but replaced by the result of Start.
  Flush();
  frame = Start(QByteArray());
  QVERIFY(frame != nullptr);
  QCOMPARE(frame->GetActiveView()->findChild<QPlainTextEdit*>("IDC_LOG")->toPlainText(), QString());
  QCOMPARE(App()->passwords().Read(), std::string("new-pass"));
}

// The secure settings and the identity go to their keys beside the six and
// come back in the next Setup; both passwords only ever sealed.
void SetupTest::secureSettingsRoundTripWithBothPasswordsSealed() {
  // The profile has hosts, so no dialog comes up here and the handler can be set afterwards.
  CMainFrame* frame = Start(kOldProfile);
  QVERIFY(frame != nullptr);
  QStringList before;
  driver_->On<CSetupDlg>([&](CSetupDlg* dlg) {
    // An old profile: no security, no login, no identity.
    for (const char* name : {"IDC_SMTPSECURITY", "IDC_POP3SECURITY", "IDC_SMTPLOGIN", "IDC_CAFILE", "IDC_YOURNAME"}) {
      before.append(Field(dlg, name));
    }
    QCOMPARE(dlg->findChild<QLineEdit*>("IDC_SMTPPASSWD")->echoMode(), QLineEdit::Password);
    // The choice also completes the host: mail.example.org becomes mail.example.org:465, and
    // STARTTLS for POP3 makes pop.example.org:110. With a security chosen, the login password
    // below raises no question.
    Choose(dlg, "IDC_SMTPSECURITY", "SSL/TLS");
    Choose(dlg, "IDC_POP3SECURITY", "STARTTLS");
    Retype(dlg, "IDC_SMTPLOGIN", "alice@example.org");
    Retype(dlg, "IDC_SMTPPASSWD", "smtp-s3cret");
    Retype(dlg, "IDC_POP3PASSWD", "pop-s3cret");
    Retype(dlg, "IDC_CAFILE", "/etc/ssl/my ca.pem");
    Retype(dlg, "IDC_YOURNAME", "Alice Example");
    Retype(dlg, "IDC_YOURADDRESS", "alice@example.org");
    ClickOk(dlg);
  });
  Command(frame, ID_MAIL_SETUP)->trigger();
  QCOMPARE(before, (QStringList{"None", "None", "", "", ""}));

  const QByteArray bytes = home_->ReadProfile();
  for (const char* line : {"Smtp Host=mail.example.org:465\n", "Pop3 Host=pop.example.org:110\n",
                           "Smtp Security=SSL/TLS\n", "Pop3 Security=STARTTLS\n", "Smtp Login=alice@example.org\n",
                           "CA File=/etc/ssl/my ca.pem\n", "Your Name=Alice Example\n",
                           "Your Address=alice@example.org\n", "Smtp passwd sealed=", "Pop3 passwd sealed=",
                           "[Settings]\nPreviewPages=1\n"}) {
    QVERIFY2(bytes.contains(line), line);
  }
  // The last entry is no secret but the remembered answer to the question about a password without
  // TLS, which was not asked here.
  for (const char* secret : {"smtp-s3cret", "pop-s3cret", "old-pass", "Pop3 passwd=", "Password Without TLS"}) {
    QVERIFY2(!bytes.contains(secret), secret);
  }

  // The next Setup shows what was stored, and the commands read the same.
  QStringList after;
  driver_->Clear();
  driver_->On<CSetupDlg>([&](CSetupDlg* dlg) {
    for (const char* name : {"IDC_SMTPHOST", "IDC_SMTPSECURITY", "IDC_POP3SECURITY", "IDC_SMTPLOGIN", "IDC_SMTPPASSWD",
                             "IDC_POP3PASSWD", "IDC_CAFILE", "IDC_YOURNAME", "IDC_YOURADDRESS"}) {
      after.append(Field(dlg, name));
    }
    dlg->reject();
  });
  Command(frame, ID_MAIL_SETUP)->trigger();
  QCOMPARE(after, (QStringList{"mail.example.org:465", "SSL/TLS", "STARTTLS", "alice@example.org", "smtp-s3cret",
                               "pop-s3cret", "/etc/ssl/my ca.pem", "Alice Example", "alice@example.org"}));
  // Reads with a fresh profile and store, so the settings must be recoverable from the files and
  // the default key directory alone.
  relaydesk::Profile profile(home_->profilePath().toStdString());
  relaydesk::PasswordStore passwords(profile, relaydesk::DefaultKeyDirectory());
  const relaydesk::MailSettings stored = relaydesk::LoadMailSettings(profile, passwords);
  QCOMPARE(stored.m_strSmtpPasswd, std::string("smtp-s3cret"));
  QCOMPARE(stored.m_strPop3Passwd, std::string("pop-s3cret"));
}

// Choosing a security fills in its port when the host has none, or has the
// standard port of another security; a port of the user's own stays.
void SetupTest::securityFillsInThePortOfAHostWithoutOne_data() {
  QTest::addColumn<QString>("host");
  // The enum travels as an int, which Qt's test data can hold without a registered type, and is
  // cast back in the test.
  QTest::addColumn<int>("security");
  QTest::addColumn<bool>("pop3");
  QTest::addColumn<QString>("expected");
  using relaydesk::Security;
  // The port 587 is standard for SMTP with STARTTLS, so SSL/TLS turns it into 465, while 2525
  // belongs to no security and stays. An IPv6 address needs brackets to get a port, because in
  // "::1" a port could not be told from the last group. An empty host stays empty, and "smtp"
  // after the colon is kept as typed.
  const struct {
    const char* name;
    const char* host;
    Security security;
    bool pop3;
    const char* expected;
  } rows[] = {
      {"SMTP STARTTLS", "mail.example.org", Security::kStartTls, false, "mail.example.org:587"},
      {"SMTP SSL/TLS", "mail.example.org", Security::kTls, false, "mail.example.org:465"},
      {"SMTP None", "mail.example.org", Security::kNone, false, "mail.example.org:25"},
      {"POP3 STARTTLS", "pop.example.org", Security::kStartTls, true, "pop.example.org:110"},
      {"POP3 SSL/TLS", "pop.example.org", Security::kTls, true, "pop.example.org:995"},
      {"POP3 None", "pop.example.org", Security::kNone, true, "pop.example.org:110"},
      {"another standard port", "mail.example.org:587", Security::kTls, false, "mail.example.org:465"},
      {"POP3 standard port", "pop.example.org:995", Security::kStartTls, true, "pop.example.org:110"},
      {"a port of the user's", "mail.example.org:2525", Security::kTls, false, "mail.example.org:2525"},
      {"IPv4", "127.0.0.1", Security::kStartTls, false, "127.0.0.1:587"},
      {"IPv6 in brackets", "[::1]", Security::kTls, false, "[::1]:465"},
      {"IPv6 with a port", "[::1]:25", Security::kStartTls, false, "[::1]:587"},
      {"bare IPv6", "::1", Security::kTls, false, "::1"},
      {"no host", "", Security::kTls, false, ""},
      {"not a port", "mail.example.org:smtp", Security::kTls, false, "mail.example.org:smtp"},
  };
  for (const auto& row : rows) {
    QTest::newRow(row.name) << QString::fromLatin1(row.host) << static_cast<int>(row.security) << row.pop3
                            << QString::fromLatin1(row.expected);
  }
}

void SetupTest::securityFillsInThePortOfAHostWithoutOne() {
  QFETCH(QString, host);
  QFETCH(int, security);
  QFETCH(bool, pop3);
  QFETCH(QString, expected);
  // First the bare function, then the dialog, so a failure tells a wrong rule from a control that
  // is not connected to it.
  QCOMPARE(CSetupDlg::HostWithPort(host, static_cast<relaydesk::Security>(security), pop3), expected);
  // The same through the dialog's own controls.
  CMainFrame* frame = Start(kOldProfile);
  QVERIFY(frame != nullptr);
  QString shown;
  driver_->On<CSetupDlg>([&](CSetupDlg* dlg) {
    const char* hostField = pop3 ? "IDC_POP3HOST" : "IDC_SMTPHOST";
    // The host has to stand in the field before the security is chosen, since the choice is what
    // fills in the port.
    dlg->findChild<QLineEdit*>(hostField)->setText(host);
    Choose(dlg, pop3 ? "IDC_POP3SECURITY" : "IDC_SMTPSECURITY",
           QString::fromLatin1(relaydesk::SecurityName(static_cast<relaydesk::Security>(security))));
    shown = Field(dlg, hostField);
    dlg->reject();
  });
  Command(frame, ID_MAIL_SETUP)->trigger();
  QCOMPARE(shown, expected);
}

// SMTP without security but with a login password asks before storing: No
// stores nothing and stays; Yes stores and is remembered, so the next OK
// asks no more.
void SetupTest::passwordWithoutTlsIsConfirmedOnce() {
  CMainFrame* frame = Start(kOldProfile);
  QVERIFY(frame != nullptr);
  QStringList asked;
  // The box handler holds this by reference, so the dialog handler can switch the answer between
  // its two clicks.
  QString answer = QStringLiteral("No");
  driver_->On<QMessageBox>([&](QMessageBox* box) {
    // Keeps the text up to the first colon, so the explanation after it can be reworded without
    // breaking the test.
    asked.append(box->text().section(QLatin1Char(':'), 0, 0));
    box->done(answer == "Yes" ? QMessageBox::Yes : QMessageBox::No);
  });
  bool stayed = false;
  driver_->On<CSetupDlg>([&](CSetupDlg* dlg) {
    // A failed check returns from the handler early. The guard then closes the dialog, which would
    // otherwise stay up and keep the command from returning.
    const auto leave = qScopeGuard([dlg] { if (dlg->isVisible()) dlg->reject(); });
    Retype(dlg, "IDC_SMTPLOGIN", "alice");
    Retype(dlg, "IDC_SMTPPASSWD", "smtp-s3cret");
    ClickOk(dlg);
    stayed = dlg->isVisible();
    // Read while the dialog is still open, between No and Yes, to show that the refusal itself
    // stored nothing.
    QVERIFY(!home_->ReadProfile().contains("Smtp Login"));
    answer = QStringLiteral("Yes");
    ClickOk(dlg);
  });
  Command(frame, ID_MAIL_SETUP)->trigger();
  QVERIFY(stayed);
  // Two entries: the No was not remembered, so the second click asked again.
  QCOMPARE(asked, (QStringList{"SMTP security is None", "SMTP security is None"}));
  QByteArray bytes = home_->ReadProfile();
  QVERIFY2(bytes.contains("Password Without TLS=1\n") && bytes.contains("Smtp Login=alice\n"), bytes.constData());
  QVERIFY(!bytes.contains("smtp-s3cret"));

  // Asked once: the next OK stores without a question; a security set then
  // never asks.
  asked.clear();
  driver_->Clear();
  driver_->On<QMessageBox>([&](QMessageBox* box) {
    asked.append(box->text());
    box->done(QMessageBox::No);
  });
  // Login and password come back from the stored settings, so the condition for the question still
  // holds and only the remembered Yes keeps it away.
  driver_->On<CSetupDlg>([&](CSetupDlg* dlg) { ClickOk(dlg); });
  Command(frame, ID_MAIL_SETUP)->trigger();
  QCOMPARE(asked, QStringList());
  // Removes the remembered Yes from the file. Otherwise it could explain the silence in the last
  // round, where STARTTLS has to be the reason.
  home_->WriteProfile(kOldProfile);  // forgotten again
  driver_->Clear();
  driver_->On<QMessageBox>([&](QMessageBox* box) {
    asked.append(box->text());
    box->done(QMessageBox::No);
  });
  driver_->On<CSetupDlg>([&](CSetupDlg* dlg) {
    Retype(dlg, "IDC_SMTPLOGIN", "alice");
    Retype(dlg, "IDC_SMTPPASSWD", "smtp-s3cret");
    Choose(dlg, "IDC_SMTPSECURITY", "STARTTLS");
    ClickOk(dlg);
  });
  Command(frame, ID_MAIL_SETUP)->trigger();
  QCOMPARE(asked, QStringList());
  QVERIFY(home_->ReadProfile().contains("Smtp Security=STARTTLS\n"));
}

// Test settings opens both sessions with what the dialog shows (not yet
// stored), off the GUI thread, against real servers with STARTTLS and a
// login, and shows the security each reports, or the refusal.
void SetupTest::testSettingsShowsTheSecurityOfBothSessionsOrTheRefusal() {
  if (!QFile::exists(QStringLiteral("/usr/sbin/dovecot")) || !pwtest::PythonCanImport("aiosmtpd")) {
    QSKIP("Dovecot or aiosmtpd is not installed");
  }
  // Declared before the dialog is opened, so the servers run until the last test has ended.
  const SecurePeers servers;
  CMainFrame* frame = Start(kOldProfile);
  QVERIFY(frame != nullptr);
  // Taken after the start, so a change that the start itself might make does not count against the
  // dialog.
  const QByteArray stored = home_->ReadProfile();

  struct Row {
    const char* smtpPassword;
    const char* pop3Password;
    QRegularExpression expected;
  };
  // A dot does not match a line end here, so each part of a pattern stays within its own line, and
  // the anchors allow no third line. A code such as 535 satisfies the 5\d\d of the SMTP refusal.
  const Row rows[] = {
      {"smtp-pass", "pop-pass",
       QRegularExpression(QStringLiteral("^SMTP: TLSv1\\.[23] \\S+; certificate .*verified\\n"
                                         "POP3: TLSv1\\.[23] \\S+; certificate .*verified$"))},
      // A refused login on one side leaves the other's report whole.
      {"wrong", "pop-pass",
       QRegularExpression(QStringLiteral("^SMTP refused: .*5\\d\\d.*\\nPOP3: TLSv1\\.[23] .*verified$"))},
      {"smtp-pass", "wrong",
       QRegularExpression(QStringLiteral("^SMTP: TLSv1\\.[23] .*verified\\nPOP3 refused: .*(ERR|uthenticat).*$"))},
  };
  QStringList results;
  driver_->On<CSetupDlg>([&](CSetupDlg* dlg) {
    const auto leave = qScopeGuard([dlg] { if (dlg->isVisible()) dlg->reject(); });
    Retype(dlg, "IDC_SMTPHOST", QString::fromStdString(servers.smtpHost()));
    Retype(dlg, "IDC_POP3HOST", QString::fromStdString(servers.pop3Host()));
    Retype(dlg, "IDC_DOMAIN", "example.org");
    Retype(dlg, "IDC_SMTPID", "demo");
    Retype(dlg, "IDC_POP3ID", "demo");
    Choose(dlg, "IDC_SMTPSECURITY", "STARTTLS");
    Choose(dlg, "IDC_POP3SECURITY", "STARTTLS");
    Retype(dlg, "IDC_SMTPLOGIN", "demo");
    dlg->findChild<QLineEdit*>("IDC_CAFILE")->setText(QString::fromStdString(servers.caFile()));
    auto* test = dlg->findChild<QPushButton*>("IDC_TEST_SETTINGS");
    for (const Row& row : rows) {
      Retype(dlg, "IDC_SMTPPASSWD", QString::fromLatin1(row.smtpPassword));
      Retype(dlg, "IDC_POP3PASSWD", QString::fromLatin1(row.pop3Password));
      bool ended = false;
      // Connected before the click, so the signal cannot be missed. It is cut again after the
      // wait, because the flag it sets lives for just one row.
      const auto connection = QObject::connect(dlg, &CSetupDlg::testFinished, [&] { ended = true; });
      QTest::mouseClick(test, Qt::LeftButton);
      // The dialog answers while the servers are asked.
      QVERIFY(!test->isEnabled());
      QCOMPARE(dlg->testResult(), QStringLiteral("Testing..."));
      // Runs the event loop while waiting, which the dialog needs to receive the result, and gives
      // up after 30 seconds.
      QTRY_VERIFY_WITH_TIMEOUT(ended, 30000);
      QObject::disconnect(connection);
      QVERIFY(test->isEnabled());
      results.append(dlg->testResult());
      QVERIFY2(row.expected.match(dlg->testResult()).hasMatch(), qPrintable(dlg->testResult()));
      // Both real passwords are looked for in every row, also where the other side was refused.
      for (const char* secret : {"smtp-pass", "pop-pass"}) QVERIFY(!dlg->testResult().contains(secret));
    }
    // A test stores nothing.
    QCOMPARE(home_->ReadProfile(), stored);
    Shot(dlg, "setup_tested");
  });
  Command(frame, ID_MAIL_SETUP)->trigger();
  // A failed check leaves the handler but not this test, so the count confirms that all three rows
  // were reached.
  QCOMPARE(results.size(), 3);
  QCOMPARE(home_->ReadProfile(), stored);  // Cancel at the end
}

// Written out because QTEST_MAIN would create a plain Qt application, while App() needs a
// CSmtpApp. It is built before the test object and outlives it, and the number of failures becomes
// the exit code.
int main(int argc, char** argv) {
  CSmtpApp app(argc, argv);
  SetupTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "setup_test.moc"
