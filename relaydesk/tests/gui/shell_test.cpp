// The application shell in a real window on the offscreen platform: start-up,
// the automatic MAIL SETUP, menus, accelerators, toolbar, status bar,
// documents and their files, the recent-file list, the window commands,
// printing, the About box and the placing of the templates.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPageSetupDialog>
#include <QPlainTextEdit>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QToolBar>

#include "aboutdlg.h"
#include "app.h"
#include "doc.h"
#include "mailboxdlgs.h"
#include "gui_test_support.h"
#include "mainframe.h"
#include "message_file.h"
#include "profile.h"
#include "resource.h"
#include "settings.h"
#include "setupdlg.h"
#include "view.h"

namespace {

// Drives the running application through the commands, keys and clicks a user would give, then
// checks windows, files and the profile. Qt Test calls init() and cleanup() around each test
// function and each data row, so a test gets its own TestHome and DialogDriver; Start() then runs
// InitInstance() on the single CSmtpApp made in main(). Modal dialogs block the call that opens
// them, so a test registers its answer with driver_->On() before triggering the command. A dialog
// reported as unexpected fails the test in cleanup(). The profile below names both hosts, which
// keeps the setup dialog from opening at start-up.
const QByteArray kHostsSet = "[Mail Address]\nSmtp Host=mail.example.org\nPop3 Host=pop.example.org\n";

CSmtpApp* App() { return CSmtpApp::instance(); }

// Lists the child windows in creation order, which is subWindowList()'s default, not in stacking
// or activation order. Tests rely on this when they compare whole lists or pick a window by index.
QStringList ChildTitles(CMainFrame* frame) {
  QStringList titles;
  for (QMdiSubWindow* child : frame->mdiArea()->subWindowList()) titles.append(child->windowTitle());
  return titles;
}

// Returns a default draft when the file cannot be opened, so comparing the result with an empty
// draft does not prove that the file exists; saveAsAsksForAName() checks existence first for that
// reason.
relaydesk::MessageDraft ReadDraft(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = file.readAll();
  // The view is built with an explicit length, so a zero byte in the file does not cut the content
  // short. It points into `bytes`, which has to outlive the call.
  return relaydesk::ReadMessageFile(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

// Builds a new Profile over the path on each call, so the answer comes from the profile file and
// not from the list the application holds in memory. Entries count from 1, as in File1, and the
// tests expect an empty string for an entry that is not there.
std::string RecentKey(const TestHome& home, int n) {
  return relaydesk::Profile(home.profilePath().toStdString())
      .GetString(relaydesk::kRecentFileSection, "File" + std::to_string(n));
}

}  // namespace

// Each private slot is a test that Qt Test finds by name. A slot ending in _data fills the table
// for the test of the same name, which then runs once for each row. A new test needs a declaration
// here, or it is not run.
class ShellTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void startsWithSetupBeforeTheMainWindowWhileNoHostIsSet_data();
  void startsWithSetupBeforeTheMainWindowWhileNoHostIsSet();
  void setupOpensWithEveryNewViewWhileBothHostsAreEmpty_data();
  void setupOpensWithEveryNewViewWhileBothHostsAreEmpty();
  void savingAHostStopsTheSetupDialog();
  void menusFollowTheActiveChild();
  void acceleratorTable();
  void acceleratorsReachTheirCommandsAndEditsKeepTheirKeys();
  void editCommandsActOnTheFocusedField();
  void menuMnemonicsAndWindowKeys();
  void toolbarEntriesAndImages();
  void statusBarPanesAndPrompts();
  void saveAndOpenKeepTheFormInAMessageFile();
  void saveThatFailsKeepsTheDocumentChanged();
  void saveAsAsksForAName();
  void recentFileList();
  void recentFileThatNoLongerOpensLeavesTheList();
  void windowCommands();
  void closePromptsToSaveAChangedForm_data();
  void closePromptsToSaveAChangedForm();
  void exitAsksForEachChangedDocumentAndCancelKeepsThemAll();
  void printingGivesOneBlankPage();
  void aboutBox();
  void messageBoxesAreWideEnoughForTheirCaption();
  void templatesKeepTheirOrderAndGrowWithTheWindow_data();
  void templatesKeepTheirOrderAndGrowWithTheWindow();
  void smallWindowScrollsTheFormInsteadOfSqueezingIt();
  void tabOrderIsTemplateOrder();

 private:
  // Without an argument, both hosts are set and no setup dialog is due. A null QByteArray leaves
  // the profile as it stands, which is how a test starts on a profile it wrote itself or on the
  // one an earlier run left behind.
  CMainFrame* Start(const QByteArray& profile = kHostsSet);

  // The profile, key and message files of the current test lie under this home. It is replaced for
  // each test, so no setting or recent file carries over to the next one.
  std::unique_ptr<TestHome> home_;
  // Answers the dialogs and records the class names of those shown, in order. It has to exist
  // before Start(), because the setup dialog can already open during start-up.
  std::unique_ptr<DialogDriver> driver_;
};

void ShellTest::init() {
  home_ = std::make_unique<TestHome>();
  driver_ = std::make_unique<DialogDriver>();
}

// The order matters: the application is shut down while the driver can still see a dialog and the
// home still exists. The comparison comes last because a failing QCOMPARE returns at once, which
// would otherwise skip the two resets.
void ShellTest::cleanup() {
  App()->ExitInstance();
  Flush();
  // Copied out before the driver is destroyed, since the check follows the resets.
  const QStringList unexpected = driver_->unexpected();
  driver_.reset();
  home_.reset();
  QCOMPARE(unexpected, QStringList());
}

// Gives the main window, or null when InitInstance() fails; callers test for null before they use
// the frame. It may be called again in one test after ExitInstance(), as recentFileList() does to
// act out a second run.
CMainFrame* ShellTest::Start(const QByteArray& profile) {
  // Null and empty differ here: QByteArray() writes nothing, so there may be no profile file,
  // while QByteArray("") writes a file of zero bytes.
  if (!profile.isNull()) home_->WriteProfile(profile);
  if (!App()->InitInstance()) return nullptr;
  return App()->GetMainWnd();
}

// In none of these rows does the profile name a host, whether it is absent, empty, damaged or
// huge, so each of them must lead to the same start-up.
void ShellTest::startsWithSetupBeforeTheMainWindowWhileNoHostIsSet_data() {
  QTest::addColumn<QByteArray>("profile");
  QTest::newRow("no profile") << QByteArray();
  QTest::newRow("empty profile") << QByteArray("");
  QTest::newRow("no Mail Address section") << QByteArray("[Settings]\nPreviewPages=1\n");
  // The explicit length is needed because the data begins with a zero byte; without it the
  // constructor would take the literal for an empty string.
  QTest::newRow("not INI") << QByteArray("\x00\x01 binary\n[[[\n=\n", 17);
  // Lines of 1 << 20, or 1,048,576, characters stand before the section and in a value. A domain
  // is set here but no host, so setup is still expected.
  QTest::newRow("very long lines") << QByteArray(1 << 20, 'x') + "\n[Mail Address]\nDomain=" + QByteArray(1 << 20, 'd');
}

void ShellTest::startsWithSetupBeforeTheMainWindowWhileNoHostIsSet() {
  QFETCH(QByteArray, profile);
  // Starts as true so that the test fails when the handler never runs. Inside the handler a
  // missing main window counts as a failure too: the frame has to exist already but still be
  // hidden while setup is open.
  bool mainShownFirst = true;
  driver_->On<CSetupDlg>([&](CSetupDlg* dlg) {
    mainShownFirst = App()->GetMainWnd() == nullptr || App()->GetMainWnd()->isVisible();
    dlg->reject();
  });
  CMainFrame* frame = Start(profile);
  QVERIFY(frame != nullptr);

  // Exactly one dialog: start-up must not ask a second time for the first view after the dialog
  // was cancelled.
  QCOMPARE(driver_->shown(), QStringList{"CSetupDlg"});
  QVERIFY(!mainShownFirst);
  QVERIFY(frame->isVisible());
  QCOMPARE(ChildTitles(frame), QStringList{"Smtp1"});
  QCOMPARE(frame->windowTitle(), QStringLiteral("Relaydesk - Smtp1"));
  QCOMPARE(frame->statusBar()->currentMessage(), QStringLiteral("Ready"));

  CSmtpView* view = frame->GetActiveView();
  QVERIFY(view != nullptr);
  // Checks the view's own strings, and the loop after it checks the edit fields, since the two are
  // separate copies of the form and both must start empty.
  for (const std::string* field : {&view->m_strBcc, &view->m_strCc, &view->m_strLog, &view->m_strSubject,
                                   &view->m_strTo, &view->m_strMailText, &view->m_strSmtpHost, &view->m_strPop3Host}) {
    QCOMPARE(*field, std::string());
  }
  for (const char* name : {"IDC_TO", "IDC_CC", "IDC_BCC", "IDC_SUBJECT"}) {
    QCOMPARE(view->findChild<QLineEdit*>(name)->text(), QString());
  }

  // Cancel wrote nothing: the profile is as it was, and no key was made.
  QCOMPARE(home_->ProfileExists(), !profile.isNull());
  // ReadProfile() is expected to give an empty array when there is no file, so the null row
  // compares with an empty array and the others with the exact bytes that were written.
  QCOMPARE(home_->ReadProfile(), profile.isNull() ? QByteArray() : profile);
  QVERIFY(!QFile::exists(home_->keyPath()));
}

// The second column is the number of setup dialogs expected over the whole test, not per view.
void ShellTest::setupOpensWithEveryNewViewWhileBothHostsAreEmpty_data() {
  QTest::addColumn<QByteArray>("profile");
  QTest::addColumn<int>("dialogs");
  // Four views are made: one at start-up, one by File New, one by New Window and one by opening a
  // file. With both hosts empty each of them asks, which gives 4; a single host of either kind
  // brings the count down to 0.
  QTest::newRow("both hosts empty") << QByteArray("[Mail Address]\nSmtp Host=\nPop3 Host=\nDomain=x\n") << 4;
  QTest::newRow("only Smtp Host set") << QByteArray("[Mail Address]\nSmtp Host=mail\n") << 0;
  QTest::newRow("only Pop3 Host set") << QByteArray("[Mail Address]\nPop3 Host=pop\n") << 0;
}

// Creates a view in each of the four ways while the handler cancels setup, so the hosts stay as
// the row gave them and the number of dialogs shows which views asked.
void ShellTest::setupOpensWithEveryNewViewWhileBothHostsAreEmpty() {
  QFETCH(QByteArray, profile);
  QFETCH(int, dialogs);
  driver_->On<CSetupDlg>([](CSetupDlg* dlg) { dlg->reject(); });
  CMainFrame* frame = Start(profile);
  QVERIFY(frame != nullptr);

  Command(frame, ID_FILE_NEW)->trigger();
  Command(frame, ID_WINDOW_NEW)->trigger();
  QVERIFY(App()->OpenDocumentFile(home_->WriteFile("letter.smtp", "")) != nullptr);

  QCOMPARE(driver_->shown().count(QStringLiteral("CSetupDlg")), dialogs);
  // New Window acts on the active document, Smtp2, whose two windows then carry the numbers :1 and
  // :2. Documents with a single window show their name alone.
  QCOMPARE(ChildTitles(frame), (QStringList{"Smtp1", "Smtp2:1", "Smtp2:2", "letter.smtp"}));
  // Cancel wrote no setting (the opened file joined the recent-file list).
  QVERIFY(home_->ReadProfile().startsWith(profile + "\n[Recent File List]\n"));
}

// Shows that the hosts are looked up again for each new view: a host saved through the dialog
// takes effect without a restart.
void ShellTest::savingAHostStopsTheSetupDialog() {
  int opened = 0;
  driver_->On<CSetupDlg>([&](CSetupDlg* dlg) {
    // The first dialog, at start-up, is cancelled so that the hosts stay empty and the next new
    // view asks again. The second one types a POP3 host and confirms it; one host is enough to end
    // the asking.
    if (++opened == 1) {
      dlg->reject();
      return;
    }
    QTest::keyClicks(dlg->findChild<QLineEdit*>("IDC_POP3HOST"), "pop.example.org");
    QTest::mouseClick(dlg->findChild<QPushButton*>("IDOK"), Qt::LeftButton);
  });
  CMainFrame* frame = Start(QByteArray());
  QVERIFY(frame != nullptr);
  Command(frame, ID_FILE_NEW)->trigger();  // opens it again; OK saves a host
  Command(frame, ID_WINDOW_NEW)->trigger();
  Command(frame, ID_FILE_NEW)->trigger();

  // Two dialogs for four windows: Smtp1 and Smtp2:1 asked, Smtp2:2 and Smtp3 came after the host
  // was saved and did not.
  QCOMPARE(opened, 2);
  QCOMPARE(frame->mdiArea()->subWindowList().size(), 4);
}

// Compares the whole menu bar as text in its two states, with a child window open and with none.
// In MenuText() form each menu is one string: entries are parted by " | ", a separator is "-", the
// number after "=" is the command id, and (greyed) marks a disabled entry.
void ShellTest::menusFollowTheActiveChild() {
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  // The bar with a form active. Cut, Copy, Paste and Undo are greyed because nothing is typed or
  // selected yet, the recent file entry because the list is empty, and Cancel because no mail
  // command is running.
  const QStringList menu3 = {
      "&File: &New\tCtrl+N=57600 | &Open...\tCtrl+O=57601 | &Close=57602 | &Save\tCtrl+S=57603 | "
      "Save &As...=57604 | - | &Print...\tCtrl+P=57607 | Print Pre&view=57608 | P&rint Setup...=57606 | - | "
      "Recent File=57616 (greyed) | - | E&xit=57665",
      "&Edit: &Undo\tCtrl+Z=57643 (greyed) | - | Cu&t\tCtrl+X=57635 (greyed) | &Copy\tCtrl+C=57634 (greyed) | "
      "&Paste\tCtrl+V=57637 (greyed)",
      "&View: &Toolbar=59392 | &Status Bar=59393",
      "&Mail: S&etup=32771 | - | &Send=32772 | Send&Mail=32773 | - | Mail&box...=32779 | - | "
      "M&ail Status=32775 | &List Mail=32776 | &Retrieve Mail=32777 | - | &Cancel\tEsc=32778 (greyed)",
      "&Window: &New Window=57648 | &Cascade=57650 | &Tile=57651 | &Arrange Icons=57649",
      "&Help: Relaydesk &Help\tF1=57670 | - | &About Relaydesk...=57664",
  };
  // The bar without a child window: Edit and Window are gone, and File and Mail have lost the
  // entries that need a form.
  const QStringList menu2 = {
      "&File: &New\tCtrl+N=57600 | &Open...\tCtrl+O=57601 | - | P&rint Setup...=57606 | - | "
      "Recent File=57616 (greyed) | - | E&xit=57665",
      "&View: &Toolbar=59392 | &Status Bar=59393",
      "&Mail: S&etup=32771 | - | Mail&box...=32779 | - | M&ail Status=32775 | &List Mail=32776 | "
      "&Retrieve Mail=32777 | - | &Cancel\tEsc=32778 (greyed)",
      "&Help: Relaydesk &Help\tF1=57670 | - | &About Relaydesk...=57664",
  };
  QCOMPARE(MenuText(frame->menuBar()), menu3);

  // Smtp1 is untouched, so closing it raises no question and needs no dialog handler.
  Command(frame, ID_FILE_CLOSE)->trigger();
  Flush();
  QCOMPARE(MenuText(frame->menuBar()), menu2);
  QCOMPARE(frame->windowTitle(), QStringLiteral("Relaydesk"));
  // No form command can be given, not even through an action's own key; the
  // mailbox commands and Setup need no form.
  for (int id : {ID_MAIL_SEND, ID_MAIL_SENDMAIL, ID_FILE_SAVE, ID_FILE_PRINT, ID_FILE_CLOSE, ID_WINDOW_NEW}) {
    QVERIFY2(!Command(frame, id)->isEnabled(), qPrintable(QString::number(id)));
  }
  for (int id : {ID_MAIL_SETUP, ID_MAIL_STATUS, ID_MAIL_LIST, ID_MAIL_RETRIEVE}) {
    QVERIFY2(Command(frame, id)->isEnabled(), qPrintable(QString::number(id)));
  }

  Command(frame, ID_FILE_NEW)->trigger();
  QCOMPARE(MenuText(frame->menuBar()), menu3);

  // The Window menu ends with the framework's list of the windows.
  Command(frame, ID_WINDOW_NEW)->trigger();
  // Position 4 holds only for the longer bar: File 0, Edit 1, View 2, Mail 3, Window 4, Help 5.
  QMenu* window = frame->menuBar()->actions().at(4)->menu();
  // The menu is never opened here, so the signal is sent by hand; this lets the code that prepares
  // the menu on opening bring the list up to date.
  emit window->aboutToShow();
  QStringList list;
  for (QAction* entry : window->actions()) {
    // Ids from AFX_IDM_FIRST_MDICHILD upward belong to the window list. An action without data
    // gives 0 and is passed over along with the fixed commands. The star stands for the check mark
    // on the active window.
    if (entry->data().toInt() >= AFX_IDM_FIRST_MDICHILD) {
      list.append(entry->text() + (entry->isChecked() ? QStringLiteral(" *") : QString()));
    }
  }
  QCOMPARE(list, (QStringList{"&1 Smtp2:1", "&2 Smtp2:2 *"}));
}

// Collects each shortcut of the frame's actions as "key=id", so a command with two keys gives two
// lines: 57643 appears for Ctrl+Z and for Alt+Backspace. Comparing the full lists makes a missing,
// extra or doubled key fail.
void ShellTest::acceleratorTable() {
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  QStringList table;
  for (QAction* action : frame->actions()) {
    for (const QKeySequence& key : action->shortcuts()) {
      table.append(key.toString() + QLatin1Char('=') + QString::number(action->data().toInt()));
    }
  }
  // Both lists are sorted, because the order in which the actions were added to the frame has no
  // meaning here.
  table.sort();
  QStringList expected = {
      "Ctrl+N=57600",     "Ctrl+O=57601",      "Ctrl+S=57603",     "Ctrl+P=57607",       "Ctrl+Z=57643",
      "Ctrl+X=57635",     "Ctrl+C=57634",      "Ctrl+V=57637",     "Alt+Backspace=57643", "Shift+Del=57635",
      "Ctrl+Ins=57634",   "Shift+Ins=57637",   "F6=57680",         "Shift+F6=57681",     "Esc=32778",
      // F1 for help, and the keys of the child windows: close, next, previous.
      "F1=57670",         "Ctrl+F4=61190",     "Ctrl+F6=61188",    "Ctrl+Tab=61188",     "Ctrl+Shift+F6=61189",
      "Ctrl+Shift+Tab=61189",
  };
  expected.sort();
  QCOMPARE(table, expected);
}

void ShellTest::acceleratorsReachTheirCommandsAndEditsKeepTheirKeys() {
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  frame->activateWindow();
  // Shortcuts and keyboard focus depend on an active window, so the keys must not be sent before
  // the window has become active.
  QVERIFY(QTest::qWaitForWindowActive(frame));
  auto* to = frame->GetActiveView()->findChild<QLineEdit*>("IDC_TO");
  to->setFocus();

  // The key is sent to the edit field and not to the frame: it has to get past the field and reach
  // the command while the field has the focus.
  QTest::keyClick(to, Qt::Key_N, Qt::ControlModifier);
  QCOMPARE(ChildTitles(frame), (QStringList{"Smtp1", "Smtp2"}));

  // An edit's own keys work as the Edit commands do.
  to = frame->GetActiveView()->findChild<QLineEdit*>("IDC_TO");
  to->setFocus();
  QTest::keyClicks(to, "bob@example.org");
  to->selectAll();
  QTest::keyClick(to, Qt::Key_C, Qt::ControlModifier);
  QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("bob@example.org"));

  // Ctrl+S on a document with a file writes it.
  const QString path = home_->WriteFile("letter.eml", "old bytes");
  QVERIFY(App()->OpenDocumentFile(path) != nullptr);
  to = frame->GetActiveView()->findChild<QLineEdit*>("IDC_TO");
  QTest::keyClicks(to, "ann@example.org");
  QTest::keyClick(to, Qt::Key_S, Qt::ControlModifier);
  // Reading the address back from the file shows that the shortcut saved the form in place of the
  // old content.
  QCOMPARE(ReadDraft(path).to, std::string("ann@example.org"));
}

// Undo, Cut, Copy and Paste act on the focused field, from the menu and the
// toolbar alike, and are enabled exactly when they can act there.
void ShellTest::editCommandsActOnTheFocusedField() {
  // Follows one sequence of edits through four fields. The steps build on each other: the
  // clipboard and each field's undo history carry over from one check to the next.
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  frame->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(frame));
  QClipboard* clipboard = QApplication::clipboard();
  // The clipboard belongs to the application and not to TestHome, so an earlier test may have left
  // text on it that would enable Paste.
  clipboard->clear();
  // Gives the state of Undo, Cut, Copy and Paste as four digits in that order. "1001", for
  // instance, means that Undo and Paste are enabled while Cut and Copy are greyed for lack of a
  // selection.
  auto enabled = [&] {
    QString state;
    for (int id : {ID_EDIT_UNDO, ID_EDIT_CUT, ID_EDIT_COPY, ID_EDIT_PASTE}) {
      state += Command(frame, id)->isEnabled() ? QLatin1Char('1') : QLatin1Char('0');
    }
    return state;
  };
  CSmtpView* view = frame->GetActiveView();
  auto* to = view->findChild<QLineEdit*>("IDC_TO");
  auto* subject = view->findChild<QLineEdit*>("IDC_SUBJECT");
  auto* text = view->findChild<QPlainTextEdit*>("IDC_MAILTEXT");
  to->setFocus();
  QCOMPARE(enabled(), QStringLiteral("0000"));  // nothing typed, nothing selected, an empty clipboard

  QTest::keyClicks(to, "ann@example.org");
  QCOMPARE(enabled(), QStringLiteral("1000"));
  // Selects "ann", the first three characters. Cut and Copy come on, while Paste stays off until
  // the clipboard has text.
  to->setSelection(0, 3);
  QCOMPARE(enabled(), QStringLiteral("1110"));
  Command(frame, ID_EDIT_COPY)->trigger();  // the menu's item
  QCOMPARE(clipboard->text(), QStringLiteral("ann"));
  QCOMPARE(enabled(), QStringLiteral("1111"));

  // Another field: its own state, and Paste puts the clipboard there.
  subject->setFocus();
  QCOMPARE(enabled(), QStringLiteral("0001"));
  auto* bar = frame->findChild<QToolBar*>("AFX_IDW_TOOLBAR");
  // The click has to leave the keyboard focus in Subject, since Paste goes to the focused field.
  // The check that TO is unchanged shows that the text went nowhere else.
  QTest::mouseClick(bar->widgetForAction(Command(frame, ID_EDIT_PASTE)), Qt::LeftButton);  // the toolbar's button
  QCOMPARE(subject->text(), QStringLiteral("ann"));
  QCOMPARE(to->text(), QStringLiteral("ann@example.org"));
  QCOMPARE(enabled(), QStringLiteral("1001"));
  Command(frame, ID_EDIT_UNDO)->trigger();
  QCOMPARE(subject->text(), QString());

  // The multi-line text: Cut takes its selection to the clipboard.
  text->setFocus();
  QTest::keyClicks(text, "one two");
  QTextCursor cursor = text->textCursor();
  // From the start of the line, moving to the next word with the anchor kept selects "one " with
  // its trailing space. That is why the clipboard holds "one " and just "two" remains after the
  // cut.
  cursor.movePosition(QTextCursor::StartOfLine);
  cursor.movePosition(QTextCursor::NextWord, QTextCursor::KeepAnchor);
  text->setTextCursor(cursor);
  QCOMPARE(enabled(), QStringLiteral("1111"));
  Command(frame, ID_EDIT_CUT)->trigger();
  QCOMPARE(text->toPlainText(), QStringLiteral("two"));
  QCOMPARE(clipboard->text(), QStringLiteral("one "));
  QCOMPARE(enabled(), QStringLiteral("1001"));

  // Each field has its own undo; an empty clipboard greys Paste again.
  auto* log = view->findChild<QPlainTextEdit*>("IDC_LOG");
  log->setFocus();
  // Nothing was typed into the Log, so Undo is off there although the other fields have a history.
  // Paste is on because the clipboard still holds "one ".
  QCOMPARE(enabled(), QStringLiteral("0001"));
  clipboard->clear();
  to->setFocus();
  to->selectAll();
  QCOMPARE(enabled(), QStringLiteral("1110"));
  // The form has been typed in, so closing it asks whether to save; the handler discards it.
  driver_->On<QMessageBox>([](QMessageBox* box) { box->done(QMessageBox::Discard); });
  Command(frame, ID_FILE_CLOSE)->trigger();
  Flush();
  QCOMPARE(frame->mdiArea()->subWindowList().size(), 0);
  // With no child window left there is no field to act on, and the four commands are greyed.
  QCOMPARE(enabled(), QStringLiteral("0000"));
}

// Every menu has a mnemonic of its own (Alt and the letter opens it), F1 opens
// the help, and Ctrl+F4, Ctrl+F6 and Ctrl+Tab close and walk the child
// windows.
void ShellTest::menuMnemonicsAndWindowKeys() {
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  frame->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(frame));
  QString letters;
  for (QAction* popup : frame->menuBar()->actions()) {
    const QString title = popup->text();
    const int amp = title.indexOf(QLatin1Char('&'));
    QVERIFY2(amp >= 0 && amp + 1 < title.size(), qPrintable(title));
    const QChar letter = title.at(amp + 1).toLower();
    // Letters are compared in lower case, because a mnemonic works without regard to case. Two
    // menus with the same letter would make Alt and that letter ambiguous.
    QVERIFY2(!letters.contains(letter), qPrintable(title));
    letters += letter;
  }
  QCOMPARE(letters, QStringLiteral("fevmwh"));
  auto* to = frame->GetActiveView()->findChild<QLineEdit*>("IDC_TO");
  to->setFocus();
  // Mail is the fourth title of the longer menu bar, hence position 3.
  QMenu* mail = frame->menuBar()->actions().at(3)->menu();
  QTest::keyClick(to, Qt::Key_M, Qt::AltModifier);
  // Polls until the popup is up, since the menu need not be open by the time keyClick() returns.
  QTRY_COMPARE(QApplication::activePopupWidget(), mail);
  QCOMPARE(to->text(), QString());  // Alt+M opened the menu and typed nothing
  // An open popup takes the keyboard, so it is closed and the frame made active again before the
  // next key is sent.
  mail->close();
  frame->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(frame));
  to->setFocus();

  // F1: a window with the keys and the commands, each with its prompt.
  QTest::keyClick(to, Qt::Key_F1);
  // The help window is found right after the key because it does not block: it is a child of the
  // frame that stays open while the test goes on, so it needs no driver handler.
  auto* help = frame->findChild<HelpDialog*>();
  QVERIFY(help != nullptr && help->isVisible());
  const QString helpText = help->findChild<QTextBrowser*>("helpText")->toPlainText();
  for (const char* expected : {"Ctrl+F4", "Ctrl+Tab", "Retrieve Mail", "Show a message of the mailbox"}) {
    QVERIFY2(helpText.contains(QLatin1String(expected)), expected);
  }
  QTest::keyClick(help, Qt::Key_Escape);
  QVERIFY(!help->isVisible());

  Command(frame, ID_FILE_NEW)->trigger();
  Command(frame, ID_FILE_NEW)->trigger();
  QMdiArea* area = frame->mdiArea();
  // Asks for the current window anew at each call, since each key pressed below changes it.
  auto active = [&] { return area->currentSubWindow()->windowTitle(); };
  QCOMPARE(active(), QStringLiteral("Smtp3"));
  frame->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(frame));
  auto key = [&](Qt::Key k, Qt::KeyboardModifiers modifiers) {
    // The key goes to whatever has the focus at that moment. The focus moves along with the active
    // child, so a field kept from before could belong to another window.
    QTest::keyClick(QApplication::focusWidget(), k, modifiers);
    Flush();
  };
  // The walk follows creation order and wraps at both ends: from Smtp3 forward to Smtp1 and Smtp2,
  // back to Smtp1, then back past the start to Smtp3. Ctrl+F4 then closes Smtp3, leaving two.
  key(Qt::Key_F6, Qt::ControlModifier);
  QCOMPARE(active(), QStringLiteral("Smtp1"));
  key(Qt::Key_Tab, Qt::ControlModifier);
  QCOMPARE(active(), QStringLiteral("Smtp2"));
  key(Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier);
  QCOMPARE(active(), QStringLiteral("Smtp1"));
  key(Qt::Key_F6, Qt::ControlModifier | Qt::ShiftModifier);
  QCOMPARE(active(), QStringLiteral("Smtp3"));
  key(Qt::Key_F4, Qt::ControlModifier);
  QCOMPARE(ChildTitles(frame), (QStringList{"Smtp1", "Smtp2"}));
  QCOMPARE(driver_->unexpected(), QStringList());
}

// Checks the buttons by id and order, then their pictures at two scales, and last that the View
// command and the bar's visibility stay in step.
void ShellTest::toolbarEntriesAndImages() {
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  auto* bar = frame->findChild<QToolBar*>("AFX_IDW_TOOLBAR");
  QVERIFY(bar != nullptr && bar->isVisible());
  QCOMPARE(bar->property("dlgCtrlId").toInt(), ID_VIEW_TOOLBAR);

  QStringList entries;
  for (QAction* entry : bar->actions()) {
    entries.append(entry->isSeparator() ? QStringLiteral("-") : QString::number(entry->data().toInt()));
  }
  // Twelve entries with three separators, which leaves the nine buttons counted further down.
  QCOMPARE(entries, (QStringList{"57600", "57601", "57603", "-", "57635", "57634", "57637", "-", "32779", "-", "57607",
                                 "57664"}));

  // Each button has a picture of its own, drawn for the scale it is shown at:
  // at 2x it has the detail of 32x30 pixels, not the 1x picture made bigger.
  QList<QImage> images;
  for (QAction* entry : bar->actions()) {
    if (entry->isSeparator()) continue;
    const QString name = QString::number(entry->data().toInt());
    // The size passed is in logical pixels and the second argument is the device pixel ratio, so
    // 16x15 at 2.0 must give an image of 32x30. Converting both to one format lets them be
    // compared pixel by pixel.
    const QImage one = entry->icon().pixmap(QSize(16, 15), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage two = entry->icon().pixmap(QSize(16, 15), 2.0).toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(one.size(), QSize(16, 15));
    QCOMPARE(two.size(), QSize(32, 30));
    QSet<QRgb> colours;
    for (int y = 0; y < 15; ++y) {
      for (int x = 0; x < 16; ++x) colours.insert(one.pixel(x, y));
    }
    // A missing or empty image would have one or two colours at most; three stand for an actual
    // drawing on its background.
    QVERIFY2(colours.size() >= 3, qPrintable(name + " is blank"));
    QVERIFY2(!images.contains(one), qPrintable(name + " repeats another"));
    images.append(one);
    // Enlarging with the fast transformation just repeats pixels. If the 2x picture equals that
    // result, it holds no more detail than the 1x one.
    QVERIFY2(two != one.scaled(32, 30, Qt::IgnoreAspectRatio, Qt::FastTransformation),
             qPrintable(name + " is only enlarged at 2x"));
  }
  QCOMPARE(images.size(), 9);
  for (int id : {IDR_MAINFRAME, IDR_SMTPTYPE}) {
    const QIcon icon = CSmtpApp::LoadIcon(id);
    // QIcon does not enlarge its stored pixmaps to meet a request, so getting 64x64 shows that the
    // icon has an image of at least that size.
    QCOMPARE(icon.pixmap(QSize(32, 32), 2.0).size(), QSize(64, 64));
  }

  QAction* toggle = Command(frame, ID_VIEW_TOOLBAR);
  QVERIFY(toggle->isChecked());
  // Triggered twice, to check the way back too: the mark in the menu must follow the bar in both
  // directions.
  toggle->trigger();
  QVERIFY(!bar->isVisible());
  QVERIFY(!toggle->isChecked());
  toggle->trigger();
  QVERIFY(bar->isVisible());
  QVERIFY(toggle->isChecked());
}

// Reads the prompts by sending each action's status text to the frame, without opening a menu or
// running a command.
void ShellTest::statusBarPanesAndPrompts() {
  // The recent file is put into the profile beforehand so that command 57616 is a real entry here
  // instead of the greyed placeholder. Start() then gets a null array, because another profile
  // would overwrite this one.
  home_->WriteProfile(kHostsSet + "[Recent File List]\nFile1=" + home_->WriteFile("a.smtp", "").toUtf8() + "\n");
  CMainFrame* frame = Start(QByteArray());
  QVERIFY(frame != nullptr);
  QStatusBar* bar = frame->statusBar();
  QCOMPARE(bar->objectName(), QStringLiteral("AFX_IDW_STATUS_BAR"));
  QCOMPARE(bar->currentMessage(), QStringLiteral("Ready"));

  // CAP, NUM, SCRL in this order at the right; the offscreen platform
  // reports no lock states, so they are blank.
  int left = bar->width() / 2;
  for (const char* name : {"59137", "59138", "59139"}) {
    auto* pane = bar->findChild<QLabel*>(name);
    QVERIFY2(pane != nullptr && pane->isVisible(), name);
    QVERIFY(pane->x() > left);
    left = pane->x();
    QCOMPARE(pane->text(), QString());
  }

  const std::pair<int, const char*> prompts[] = {
      {57600, "Create a new document"},
      {57601, "Open an existing document"},
      {57602, "Close the active document"},
      {57603, "Save the active document"},
      {57604, "Save the active document with a new name"},
      {57606, "Change the printer and printing options"},
      {57607, "Print the active document"},
      {57608, "Display full pages"},
      {57616, "Open this document"},
      {57643, "Undo the last action"},
      {57635, "Cut the selection and put it on the Clipboard"},
      {57634, "Copy the selection and put it on the Clipboard"},
      {57637, "Insert Clipboard contents"},
      {57648, "Open another window for the active document"},
      {57649, "Arrange icons at the bottom of the window"},
      {57650, "Arrange windows so they overlap"},
      {57651, "Arrange windows as non-overlapping tiles"},
      {57664, "Display program information, version number and copyright"},
      {57665, "Quit the application; prompts to save documents"},
      {57680, "Switch to the next window pane"},
      {57681, "Switch back to the previous window pane"},
      {59392, "Show or hide the toolbar"},
      {59393, "Show or hide the status bar"},
      {57670, "List the keys and commands of Relaydesk"},
      // The Mail commands say what they do, too.
      {32771, "Change the mail servers, your address and the POP3 login"},
      {32772, "Send the message to its TO recipients, each server reply in the Log"},
      {32773, "Send the message to its TO, CC and BCC recipients in one step"},
      {32775, "Show the number and total size of the messages in the mailbox"},
      {32776, "List the messages in the mailbox with their sizes"},
      {32777, "Show a message of the mailbox, chosen by its number"},
  };
  for (const auto& [id, prompt] : prompts) {
    // showStatusText() sends the frame the event that hovering over the menu entry would cause,
    // and the main window passes its text to the status bar.
    Command(frame, id)->showStatusText(frame);
    QCOMPARE(bar->currentMessage(), QString::fromLatin1(prompt));
  }

  QAction* toggle = Command(frame, ID_VIEW_STATUS_BAR);
  toggle->trigger();
  QVERIFY(!bar->isVisible());
  QVERIFY(!toggle->isChecked());
  toggle->trigger();
  QVERIFY(bar->isVisible());
}

// File > Save keeps the form as a message file, and File > Open (or opening
// it again later) shows it as it was typed; every window of the document
// shows the same text.
void ShellTest::saveAndOpenKeepTheFormInAMessageFile() {
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  const QString path = home_->WriteFile("letter.eml", "bytes that are not a message");
  QVERIFY(App()->OpenDocumentFile(path) != nullptr);
  QCOMPARE(ChildTitles(frame), (QStringList{"Smtp1", "letter.eml"}));
  QCOMPARE(frame->windowTitle(), QStringLiteral("Relaydesk - letter.eml"));
  // A file without a header is all text.
  QCOMPARE(frame->GetActiveView()->findChild<QPlainTextEdit*>("IDC_MAILTEXT")->toPlainText(),
           QStringLiteral("bytes that are not a message"));

  CSmtpView* view = frame->GetActiveView();
  const std::pair<const char*, QString> typed[] = {
      {"IDC_TO", QStringLiteral("Ann <ann@example.org>, bob@example.org")},
      {"IDC_CC", QStringLiteral("Zoë <zoe@example.org>")},
      {"IDC_BCC", QStringLiteral("boss@example.org")},
      {"IDC_SUBJECT", QStringLiteral("Grüße: the plan")},
  };
  for (const auto& [name, text] : typed) view->findChild<QLineEdit*>(name)->insert(text);  // as typed
  auto* body = view->findChild<QPlainTextEdit*>("IDC_MAILTEXT");
  // Selects the text read from the file, so that the first key typed replaces it.
  body->selectAll();
  QTest::keyClicks(body, "First line");
  QTest::keyClick(body, Qt::Key_Return);
  // A line with a single period ends the message in an SMTP transfer. In the file it is ordinary
  // text and must come back as typed.
  QTest::keyClick(body, Qt::Key_Period);
  QTest::keyClick(body, Qt::Key_Return);
  QTest::keyClicks(body, "From here on");
  Command(frame, ID_WINDOW_NEW)->trigger();  // a second window shows the same form
  CSmtpView* second = frame->GetActiveView();
  QVERIFY(second != view);
  QCOMPARE(second->findChild<QLineEdit*>("IDC_SUBJECT")->text(), QStringLiteral("Grüße: the plan"));
  // The cursor goes to the end so that the words are appended. They are typed in the second window
  // and read in the first, which shows that a change travels between the views of one document.
  second->findChild<QPlainTextEdit*>("IDC_MAILTEXT")->moveCursor(QTextCursor::End);
  QTest::keyClicks(second->findChild<QPlainTextEdit*>("IDC_MAILTEXT"), " and on");
  QCOMPARE(body->toPlainText(), QStringLiteral("First line\n.\nFrom here on and on"));

  frame->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(frame));
  second->findChild<QLineEdit*>("IDC_TO")->setFocus();
  QTest::keyClick(second->findChild<QLineEdit*>("IDC_TO"), Qt::Key_S, Qt::ControlModifier);
  QCOMPARE(driver_->shown(), QStringList());  // a document with a file is saved without asking
  QVERIFY(!App()->documents().at(1)->IsModified());
  const relaydesk::MessageDraft saved = ReadDraft(path);
  QCOMPARE(saved.to, std::string("Ann <ann@example.org>, bob@example.org"));
  QCOMPARE(saved.cc, std::string("Zoë <zoe@example.org>"));
  QCOMPARE(saved.bcc, std::string("boss@example.org"));
  QCOMPARE(saved.subject, std::string("Grüße: the plan"));
  // The edit field parts its lines with a line feed, while the saved message uses CR LF; the text
  // reads back with CR LF.
  QCOMPARE(saved.text, std::string("First line\r\n.\r\nFrom here on and on"));
  // The file is a message other programs read: ASCII headers ending in CR LF.
  QFile file(path);
  QVERIFY(file.open(QIODevice::ReadOnly));
  // Splitting at the line feed leaves the carriage return at the end of the first line, so the
  // check below covers the line ending as well as the plain ASCII header.
  const QByteArray header = file.readAll().split('\n').value(0);
  QVERIFY2(header.startsWith("To: Ann <ann@example.org>, bob@example.org\r"), header.constData());

  // The open document is activated again rather than opened twice.
  frame->mdiArea()->activatePreviousSubWindow();
  QVERIFY(App()->OpenDocumentFile(path) != nullptr);
  QCOMPARE(frame->mdiArea()->subWindowList().size(), 3);
  QVERIFY(frame->mdiArea()->currentSubWindow()->windowTitle().startsWith(QStringLiteral("letter.eml")));

  // Closed, then opened again through File > Open: the form as it was saved,
  // not modified.
  Command(frame, ID_FILE_CLOSE)->trigger();
  Flush();
  QCOMPARE(ChildTitles(frame), QStringList{"Smtp1"});
  driver_->On<QFileDialog>([&](QFileDialog* dialog) {
    QVERIFY2(dialog->nameFilters().value(0).contains(QStringLiteral("*.eml")), qPrintable(dialog->nameFilters().join(";")));
    dialog->selectFile(path);
    static_cast<QDialog*>(dialog)->accept();  // QFileDialog's own is protected
  });
  Command(frame, ID_FILE_OPEN)->trigger();
  // The earlier view went away with its window, so the pointer is fetched again before the fields
  // are read.
  view = frame->GetActiveView();
  QCOMPARE(frame->mdiArea()->currentSubWindow()->windowTitle(), QStringLiteral("letter.eml"));
  for (const auto& [name, text] : typed) QCOMPARE(view->findChild<QLineEdit*>(name)->text(), text);
  QCOMPARE(view->findChild<QPlainTextEdit*>("IDC_MAILTEXT")->toPlainText(),
           QStringLiteral("First line\n.\nFrom here on and on"));
  QVERIFY(!App()->documents().at(1)->IsModified());
  QCOMPARE(App()->recentFiles().value(0), path);
}

// A file that cannot be read or written is reported, and the document stays
// as it was: changed, with its old file whole.
void ShellTest::saveThatFailsKeepsTheDocumentChanged() {
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  const QString path = home_->WriteFile("kept.eml", "Subject: kept\r\n\r\n");
  QVERIFY(App()->OpenDocumentFile(path) != nullptr);
  // Typing goes on after the loaded subject, which turns "kept" into "kept more" and marks the
  // document as changed.
  QTest::keyClicks(frame->GetActiveView()->findChild<QLineEdit*>("IDC_SUBJECT"), " more");
  // The file's name now leads to a folder: no file can replace it.
  QVERIFY(QFile::remove(path));
  // With a folder under this name the save has to fail, independent of the rights of the user who
  // runs the tests.
  QVERIFY(QDir().mkdir(path));
  QString box;
  driver_->On<QMessageBox>([&](QMessageBox* b) {
    box = b->text();
    b->accept();
  });
  Command(frame, ID_FILE_SAVE)->trigger();
  QVERIFY2(box.startsWith(QStringLiteral("Failed to save document.")), qPrintable(box));
  QVERIFY(QFileInfo(path).isDir());
  // The document must still count as changed after the failure; otherwise closing it would drop
  // the text without a question.
  QVERIFY(App()->documents().at(1)->IsModified());
  QCOMPARE(frame->GetActiveView()->findChild<QLineEdit*>("IDC_SUBJECT")->text(), QStringLiteral("kept more"));

  // The next save, once the name is free again, writes the file.
  QVERIFY(QDir().rmdir(path));
  Command(frame, ID_FILE_SAVE)->trigger();
  QCOMPARE(ReadDraft(path).subject, std::string("kept more"));
  QVERIFY(!App()->documents().at(1)->IsModified());
}

void ShellTest::saveAsAsksForAName() {
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  QString proposed;
  // The handler holds this variable by reference, so assigning another name further down changes
  // what the same handler selects the next time.
  QString typed = home_->path() + "/saved";  // a name without a suffix gets .eml
  driver_->On<QFileDialog>([&](QFileDialog* dialog) {
    proposed = dialog->selectedFiles().value(0);
    dialog->selectFile(typed);
    static_cast<QDialog*>(dialog)->accept();  // QFileDialog's own is protected
  });
  Command(frame, ID_FILE_SAVE)->trigger();  // no file yet: Save asks as Save As does

  // Worked out now, because `typed` gets another value later in the test.
  const QString path = typed + ".eml";
  QCOMPARE(driver_->shown(), QStringList{"QFileDialog"});
  // The proposal is made from the document's title, Smtp1, and the message suffix.
  QCOMPARE(QFileInfo(proposed).fileName(), QStringLiteral("Smtp1.eml"));
  QVERIFY(QFileInfo::exists(path));
  // An untouched form saves as a message with no content, which reads back equal to a default
  // draft. The existence check before it is what rules out a missing file.
  QCOMPARE(ReadDraft(path), relaydesk::MessageDraft());
  QCOMPARE(ChildTitles(frame), QStringList{"saved.eml"});
  QCOMPARE(RecentKey(*home_, 1), path.toStdString());

  // Another suffix typed is kept.
  typed = home_->path() + "/letter.txt";
  Command(frame, ID_FILE_SAVE_AS)->trigger();
  QVERIFY(QFileInfo::exists(typed));
  QCOMPARE(ChildTitles(frame), QStringList{"letter.txt"});

  // Cancel in the dialog saves nothing.
  driver_->Clear();
  driver_->On<QFileDialog>([](QFileDialog* dialog) { dialog->reject(); });
  // The file from the step before is removed, so that finding it again would mean that the
  // cancelled command had saved.
  QVERIFY(QFile::remove(typed));
  Command(frame, ID_FILE_SAVE_AS)->trigger();
  QVERIFY(!QFileInfo::exists(typed));
}

// Opens five files, one more than the list holds, and then restarts the application on the same
// profile.
void ShellTest::recentFileList() {
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  QStringList files;
  for (int i = 1; i <= 5; ++i) files.append(home_->WriteFile(QStringLiteral("f%1.smtp").arg(i), ""));
  for (const QString& file : files) QVERIFY(App()->OpenDocumentFile(file) != nullptr);

  // Newest first, at most four: f5, f4, f3, f2. The first file opened, f1, has dropped off, and
  // the profile has no File5.
  const QStringList expected = {files[4], files[3], files[2], files[1]};
  QCOMPARE(App()->recentFiles(), expected);
  for (int n = 1; n <= 4; ++n) QCOMPARE(RecentKey(*home_, n), expected[n - 1].toStdString());
  QCOMPARE(RecentKey(*home_, 5), std::string());

  const QString fileMenu = MenuText(frame->menuBar()).value(0);
  // Entries are numbered from 1 with the digit as mnemonic, and their ids run on from 57616, the
  // id the greyed placeholder uses while the list is empty.
  QVERIFY2(fileMenu.contains(QStringLiteral("&1 %1=57616 | &2 %2=57617 | &3 %3=57618 | &4 %4=57619 | - | E&xit")
                                 .arg(files[4], files[3], files[2], files[1])),
           qPrintable(fileMenu));

  // The next run reads the list back, and an entry opens its file.
  App()->ExitInstance();
  Flush();
  // A null array keeps the profile from the first run; passing the default one would wipe the
  // saved list.
  frame = Start(QByteArray());
  QVERIFY(frame != nullptr);
  QCOMPARE(App()->recentFiles(), expected);
  // The offset counts from 0, so + 2 is the third entry, f3. Opening it moves it to the front and
  // leaves the others in their order: f3, f5, f4, f2.
  Command(frame, ID_FILE_MRU_FILE1 + 2)->trigger();
  QCOMPARE(frame->mdiArea()->currentSubWindow()->windowTitle(), QStringLiteral("f3.smtp"));
  QCOMPARE(App()->recentFiles(), (QStringList{files[2], files[4], files[3], files[1]}));
}

// The profile lists a file that was never created. Choosing it must show the message and then drop
// the entry from the list, the profile and the menu, without opening a window.
void ShellTest::recentFileThatNoLongerOpensLeavesTheList() {
  const QString gone = home_->path() + "/gone.smtp";
  QString message;
  driver_->On<QMessageBox>([&](QMessageBox* box) {
    message = box->windowTitle() + QLatin1Char('|') + box->text();
    box->accept();
  });
  CMainFrame* frame = Start(kHostsSet + "[Recent File List]\nFile1=" + gone.toUtf8() + "\n");
  QVERIFY(frame != nullptr);
  Command(frame, ID_FILE_MRU_FILE1)->trigger();

  QVERIFY2(message.startsWith(QStringLiteral("Relaydesk|Failed to open document.")),
           qPrintable(message));
  QCOMPARE(App()->recentFiles(), QStringList());
  QCOMPARE(RecentKey(*home_, 1), std::string());
  QVERIFY(MenuText(frame->menuBar()).value(0).contains(QStringLiteral("Recent File=57616 (greyed)")));
  QCOMPARE(frame->mdiArea()->subWindowList().size(), 1);
}

// Uses two windows on one document, as the arranging commands depend on the windows and not on how
// many documents there are.
void ShellTest::windowCommands() {
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  Command(frame, ID_WINDOW_NEW)->trigger();
  QCOMPARE(ChildTitles(frame), (QStringList{"Smtp1:1", "Smtp1:2"}));
  QCOMPARE(App()->documents().size(), 1);
  QCOMPARE(App()->documents()[0]->GetViews().size(), 2);
  const QList<QMdiSubWindow*> children = frame->mdiArea()->subWindowList();

  Command(frame, ID_WINDOW_TILE_HORZ)->trigger();
  QVERIFY(!children[0]->geometry().intersects(children[1]->geometry()));
  // The united rectangle covers both windows, so this one check proves that neither reaches beyond
  // the visible area.
  QVERIFY(frame->mdiArea()->viewport()->rect().contains(children[0]->geometry() | children[1]->geometry()));

  Command(frame, ID_WINDOW_CASCADE)->trigger();
  const QRect first = children[0]->geometry();
  const QRect second = children[1]->geometry();
  QVERIFY(first.intersects(second));
  QVERIFY(second.x() > first.x() && second.y() > first.y());

  // Both minimized windows are put on the same spot, so that they overlap and Arrange Icons has
  // something to sort out.
  for (QMdiSubWindow* child : children) {
    child->showMinimized();
    child->move(40, 40);
  }
  Command(frame, ID_WINDOW_ARRANGE)->trigger();
  const int bottom = frame->mdiArea()->viewport()->height();
  // QRect::bottom() is the last row inside the rectangle, one less than the height counted from 0,
  // hence the + 1 before comparing with the viewport's height.
  QCOMPARE(children[0]->geometry().bottom() + 1, bottom);
  QCOMPARE(children[1]->geometry().bottom() + 1, bottom);
  QVERIFY(!children[0]->geometry().intersects(children[1]->geometry()));

  children[1]->close();
  Flush();
  // With one window left, the document's title loses its number.
  QCOMPARE(ChildTitles(frame), QStringList{"Smtp1"});
}

// Closing a changed form asks Save / Discard / Cancel, the same whether the
// document is closed, its last window is, or the program is left: Save writes
// the file, Discard loses the text, Cancel keeps everything open.
void ShellTest::closePromptsToSaveAChangedForm_data() {
  QTest::addColumn<QString>("how");
  QTest::addColumn<int>("answer");
  // Four ways of closing and three answers give twelve rows, named like "Exit, Cancel". The answer
  // is stored as an int because the column was declared with that type.
  for (const char* how : {"File Close", "window", "Exit", "main window"}) {
    for (const auto& [name, answer] : {std::pair{"Save", QMessageBox::Save}, std::pair{"Discard", QMessageBox::Discard},
                                       std::pair{"Cancel", QMessageBox::Cancel}}) {
      QTest::addRow("%s, %s", how, name) << QString::fromLatin1(how) << static_cast<int>(answer);
    }
  }
}

void ShellTest::closePromptsToSaveAChangedForm() {
  QFETCH(QString, how);
  QFETCH(int, answer);
  const QString path = home_->WriteFile("draft.eml", "Subject: old\r\n\r\nold text");
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  // An untouched form and a document just opened close without a question.
  QVERIFY(App()->OpenDocumentFile(path) != nullptr);
  Command(frame, ID_WINDOW_NEW)->trigger();
  QCOMPARE(ChildTitles(frame), (QStringList{"Smtp1", "draft.eml:1", "draft.eml:2"}));
  QVERIFY(!App()->documents().at(1)->IsModified());
  // The active view is the one in draft.eml:2. The window closed further down is draft.eml:1, so
  // this field stays valid and can be read again after Cancel.
  auto* subject = frame->GetActiveView()->findChild<QLineEdit*>("IDC_SUBJECT");
  subject->selectAll();
  QTest::keyClicks(subject, "new");
  QVERIFY(App()->documents().at(1)->IsModified());

  QStringList asked;
  driver_->On<QMessageBox>([&](QMessageBox* box) {
    asked.append(box->windowTitle() + QLatin1Char('|') + box->text());
    QCOMPARE(box->standardButtons(), QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
    QCOMPARE(box->defaultButton(), box->button(QMessageBox::Save));
    // Ends the box with the button's value as its result, just as a click on that button would.
    box->done(answer);
  });
  const QStringList before = ChildTitles(frame);
  // Of two windows on the document, the first closes without a question.
  frame->mdiArea()->subWindowList().at(1)->close();
  Flush();
  QCOMPARE(asked, QStringList());
  // The four ways must lead to the same single question. The last two leave the whole program,
  // which also takes in the unchanged Smtp1.
  if (how == "File Close") {
    Command(frame, ID_FILE_CLOSE)->trigger();
  } else if (how == "window") {
    frame->mdiArea()->currentSubWindow()->close();
  } else if (how == "Exit") {
    Command(frame, ID_APP_EXIT)->trigger();
  } else {
    frame->close();
  }
  Flush();
  QCOMPARE(asked, QStringList{"Relaydesk|Save changes to draft.eml?"});  // Smtp1 is unchanged: no question

  // Read after the close is finished, so it shows what the answer did to the file on disk.
  const relaydesk::MessageDraft saved = ReadDraft(path);
  const bool program = how == "Exit" || how == "main window";
  if (answer == QMessageBox::Cancel) {
    QCOMPARE(saved.subject, std::string("old"));
    QVERIFY(frame->isVisible());
    QCOMPARE(ChildTitles(frame), (QStringList{"Smtp1", "draft.eml"}));
    QCOMPARE(subject->text(), QStringLiteral("new"));
    QVERIFY(App()->documents().at(1)->IsModified());
    // Asked again the next time, and Discard then closes.
    driver_->Clear();
    driver_->On<QMessageBox>([&](QMessageBox* box) { box->done(QMessageBox::Discard); });
    Command(frame, ID_FILE_CLOSE)->trigger();
    Flush();
    QCOMPARE(ChildTitles(frame), QStringList{"Smtp1"});
    return;
  }
  // Only Save may reach the file. The body was never edited, so it has to be the old one after
  // Save and after Discard alike.
  QCOMPARE(saved.subject, std::string(answer == QMessageBox::Save ? "new" : "old"));
  QCOMPARE(saved.text, std::string("old text"));
  if (program) {
    QVERIFY(!frame->isVisible());
    QCOMPARE(App()->documents().size(), 0);
  } else {
    QCOMPARE(ChildTitles(frame), QStringList{"Smtp1"});
    QCOMPARE(App()->documents().size(), 1);
  }
}

// With two changed documents, Cancel at the second leaves both open and
// changed, the first not saved twice.
void ShellTest::exitAsksForEachChangedDocumentAndCancelKeepsThemAll() {
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  const QString first = home_->WriteFile("one.eml", "Subject: one\r\n\r\n");
  const QString second = home_->WriteFile("two.eml", "Subject: two\r\n\r\n");
  for (const QString& path : {first, second}) {
    QVERIFY(App()->OpenDocumentFile(path) != nullptr);
    QTest::keyClicks(frame->GetActiveView()->findChild<QLineEdit*>("IDC_TO"), "x@example.org");
  }
  QStringList asked;
  driver_->On<QMessageBox>([&](QMessageBox* box) {
    asked.append(box->text());
    // The text has just been appended, so the size is 1 during the first question: one.eml is
    // saved, and the question for two.eml is cancelled.
    box->done(asked.size() == 1 ? QMessageBox::Save : QMessageBox::Cancel);
  });
  Command(frame, ID_APP_EXIT)->trigger();
  Flush();
  QCOMPARE(asked, (QStringList{"Save changes to one.eml?", "Save changes to two.eml?"}));
  QVERIFY(frame->isVisible());
  QCOMPARE(ChildTitles(frame), (QStringList{"Smtp1", "one.eml", "two.eml"}));
  // The first document was written before Cancel came, so it stays open but no longer counts as
  // changed. The second keeps its change in the window, and its file still has no TO address.
  QCOMPARE(ReadDraft(first).to, std::string("x@example.org"));
  QCOMPARE(ReadDraft(second).to, std::string());
  QVERIFY(!App()->documents().at(1)->IsModified());
  QVERIFY(App()->documents().at(2)->IsModified());
}

void ShellTest::printingGivesOneBlankPage() {
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  // A value no preview can give, so the test fails if the handler never runs.
  int previewPages = -1;
  driver_->On<QPrintPreviewDialog>([&](QPrintPreviewDialog* preview) {
    previewPages = preview->findChild<QPrintPreviewWidget*>()->pageCount();
    preview->reject();
  });
  Command(frame, ID_FILE_PRINT_PREVIEW)->trigger();
  QCOMPARE(previewPages, 1);

  const QString pdf = home_->path() + "/printed.pdf";
  // With a file name ending in .pdf, QPrinter writes a PDF instead of using a printer, which gives
  // the test a result it can read.
  App()->printer()->setOutputFileName(pdf);
  driver_->On<QPrintDialog>([](QPrintDialog* dialog) { dialog->accept(); });
  Command(frame, ID_FILE_PRINT)->trigger();
  QFile printed(pdf);
  QVERIFY(printed.open(QIODevice::ReadOnly));
  const QByteArray bytes = printed.readAll();
  // A page object has the type /Page, while the page tree has /Pages. Asking for a newline or a
  // blank after the name keeps the tree out of the count.
  QCOMPARE(bytes.count("/Type /Page\n") + bytes.count("/Type /Page "), 1);

  driver_->On<QPageSetupDialog>([](QPageSetupDialog* dialog) { dialog->reject(); });
  Command(frame, ID_FILE_PRINT_SETUP)->trigger();
  QCOMPARE(driver_->shown(), (QStringList{"QPrintPreviewDialog", "QPrintDialog", "QPageSetupDialog"}));
}

void ShellTest::aboutBox() {
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  QString caption;
  QStringList texts;
  QPoint offset;
  QSize icon;
  // The measurements are taken inside the handler, because the dialog exists only while the
  // command that opened it is running. They are compared after trigger() returns.
  driver_->On<CAboutDlg>([&](CAboutDlg* about) {
    caption = about->windowTitle();
    for (QLabel* label : about->findChildren<QLabel*>()) {
      // The icon's label has a pixmap and no text, so it is left out of the texts and gives the
      // icon size instead.
      if (!label->text().isEmpty()) texts.append(label->text());
      if (!label->pixmap().isNull()) icon = label->pixmap().size();
    }
    offset = about->pos() - frame->geometry().topLeft();  // from the owner's client area
    auto* ok = about->findChild<QPushButton*>("IDOK");
    QVERIFY(ok->isDefault());
    QTest::mouseClick(ok, Qt::LeftButton);
  });
  Command(frame, ID_APP_ABOUT)->trigger();

  QCOMPARE(driver_->shown(), QStringList{"CAboutDlg"});
  QCOMPARE(caption, QStringLiteral("About Relaydesk"));
  QCOMPARE(texts, QStringList{"Relaydesk Application Version 1.0"});
  QCOMPARE(icon, QSize(32, 32));
  // The place is given in dialog units, which depend on the dialog font. It is converted to pixels
  // here so that the check holds for whatever size the font has.
  const DialogUnits units(DialogFont());
  QCOMPARE(offset, units.point(34, 22));
}

// A message box with a short text is still wide enough for its caption in a
// title bar's bold font, beside the frame's icon and buttons.
void ShellTest::messageBoxesAreWideEnoughForTheirCaption() {
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  for (const char* caption : {"Send Mail", "Retrieve Mail: the message and its long caption"}) {
    int width = 0;
    int needed = 0;
    // The handler refers to the two variables of this pass. It has to be dropped before the next
    // pass, where those variables are new ones.
    driver_->Clear();
    driver_->On<QMessageBox>([&](QMessageBox* box) {
      QFont bold = box->font();
      bold.setBold(true);
      // Three times 24, or 72 pixels, are added to the caption's width in bold for the icon and
      // the buttons of the title bar.
      needed = QFontMetrics(bold).horizontalAdvance(box->windowTitle()) + 3 * 24;
      width = box->width();
      box->accept();
    });
    // The text is kept to "No." so that the box cannot become wide enough through its text alone;
    // the long second caption then really tests the width.
    QMessageBox box(QMessageBox::Warning, QString::fromLatin1(caption), QStringLiteral("No."), QMessageBox::Ok, frame);
    box.exec();
    QVERIFY2(width >= needed, qPrintable(QStringLiteral("%1: %2 < %3").arg(caption).arg(width).arg(needed)));
  }
}

// The templates' controls keep their written order (each label before its
// field, the fields from top to bottom), open at least at the template's
// size, and the fields grow with the window: a maximized form gives its
// room to Mail Text and the Log, 60 to 40 as in the template.
void ShellTest::templatesKeepTheirOrderAndGrowWithTheWindow_data() {
  QTest::addColumn<int>("dialog");
  QTest::addColumn<QSize>("units");
  QTest::addColumn<QStringList>("order");  // labels by their text, controls by name
  QTest::addColumn<QStringList>("growing");
  QTest::newRow("setup") << IDD_MAIL_SETUP << QSize(231, 173)
                         << QStringList{"SMTP HOST",    "IDC_SMTPHOST", "POP3 HOST",    "IDC_POP3HOST",
                                        "Your DOMAIN Name", "IDC_DOMAIN", "Your Mail ID", "IDC_SMTPID",
                                        "POP3 User ID", "IDC_POP3ID",   "POP3 User Password", "IDC_POP3PASSWD"}
                         << QStringList{"IDC_SMTPHOST", "IDC_POP3HOST", "IDC_DOMAIN", "IDC_SMTPID", "IDC_POP3ID",
                                        "IDC_POP3PASSWD"};
  QTest::newRow("form") << IDD_SMTP_FORM << QSize(293, 231)
                        << QStringList{"TO:", "IDC_TO", "CC:", "IDC_CC", "BCC:", "IDC_BCC", "Subject:", "IDC_SUBJECT",
                                       "Mail Text", "IDC_MAILTEXT", "Log", "IDC_LOG"}
                        << QStringList{"IDC_TO", "IDC_CC", "IDC_BCC", "IDC_SUBJECT", "IDC_MAILTEXT", "IDC_LOG"};
  QTest::newRow("result") << IDD_RESULT << QSize(266, 148) << QStringList{"IDC_RESULT", "IDCANCEL"}
                          << QStringList{"IDC_RESULT"};
  QTest::newRow("viewer") << IDD_MAIL_MESSAGE << QSize(306, 203)
                          << QStringList{"From:", "IDC_MSG_FROM", "To:", "IDC_MSG_TO", "Subject:", "IDC_MSG_SUBJECT",
                                         "Date:", "IDC_MSG_DATE", "IDC_MSG_TEXT", "IDOK"}
                          << QStringList{"IDC_MSG_FROM", "IDC_MSG_SUBJECT", "IDC_MSG_TEXT"};
  QTest::newRow("number") << IDD_MAIL_NUMBER << QSize(185, 92) << QStringList{"Mail Number:", "IDC_MAILNUMBER", "IDOK"}
                          << QStringList{};
  QTest::newRow("about") << IDD_ABOUTBOX << QSize(221, 55)
                         << QStringList{"IDR_MAINFRAME", "Relaydesk Application Version 1.0", "IDOK"} << QStringList{};
}

// Finds the controls of one template, checks their sequence and position at the opening size, then
// doubles the window and measures what has grown.
void ShellTest::templatesKeepTheirOrderAndGrowWithTheWindow() {
  QFETCH(int, dialog);
  QFETCH(QSize, units);
  QFETCH(QStringList, order);
  QFETCH(QStringList, growing);
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  driver_->On<QDialog>([](QDialog*) {});  // shown here, not run
  const DialogUnits dlu(DialogFont());
  QCOMPARE(QFontInfo(DialogFont()).family(), QStringLiteral("Liberation Sans"));  // installed with the packages

  std::unique_ptr<QWidget> owned;
  QWidget* window = nullptr;   // what is resized
  QWidget* surface = nullptr;  // what holds the controls
  switch (dialog) {
    case IDD_MAIL_SETUP: owned = std::make_unique<CSetupDlg>(); break;
    case IDD_RESULT: owned = std::make_unique<CResultDlg>(); break;
    case IDD_MAIL_MESSAGE: owned = std::make_unique<CMailMessageDlg>(); break;
    case IDD_MAIL_NUMBER: owned = std::make_unique<CMailNumberDlg>(); break;
    case IDD_ABOUTBOX: owned = std::make_unique<CAboutDlg>(); break;
    // The form is no dialog of its own but sits in the child window made at start-up. The child is
    // what gets resized, and the view's inner widget is what holds the controls, so the two
    // pointers differ only here.
    default:
      window = frame->mdiArea()->currentSubWindow();
      surface = frame->GetActiveView()->widget();
  }
  if (owned) {
    owned->show();
    window = surface = owned.get();
  }
  QVERIFY(QTest::qWaitForWindowExposed(window));
  QCOMPARE(QFontInfo(surface->font()).family(), QStringLiteral("Liberation Sans"));
  // The template's size is converted to pixels with the dialog font. One pixel of width is allowed
  // for rounding, and up to 16 pixels of height may be missing.
  QVERIFY2(surface->width() >= dlu.x(units.width()) - 1 && surface->height() >= dlu.y(units.height()) - 16,
           qPrintable(QStringLiteral("%1x%2").arg(surface->width()).arg(surface->height())));

  // Looks for an object name first and then for a label with that text, since the order lists use
  // both. Null means that neither was found.
  auto find = [&](const QString& name) -> QWidget* {
    if (QWidget* widget = surface->findChild<QWidget*>(name)) return widget;
    for (QLabel* label : surface->findChildren<QLabel*>()) {
      if (label->text() == name) return label;
    }
    return nullptr;
  };
  // Maps into the coordinates of the surface, because controls nested in inner widgets have
  // positions relative to their own parents.
  auto place = [&](QWidget* widget) { return QRect(widget->mapTo(surface, QPoint(0, 0)), widget->size()); };
  // An empty QRect has its bottom at -1, so the first control passes the order check without a
  // special case.
  QRect previous;
  for (const QString& name : order) {
    QWidget* widget = find(name);
    QVERIFY2(widget != nullptr && widget->isVisible(), qPrintable(name));
    const QRect rect = place(widget);
    QVERIFY2(surface->rect().contains(rect), qPrintable(name));
    // After the one before: below it, or on its row to its right.
    QVERIFY2(rect.top() >= previous.bottom() || (rect.center().y() >= previous.top() && rect.left() >= previous.right()),
             qPrintable(name));
    previous = rect;
  }

  std::map<QString, QSize> before;
  for (const QString& name : growing) before[name] = find(name)->size();
  const QSize bigger = window->size() * 2;
  if (dialog == IDD_SMTP_FORM) {
    // The frame is enlarged first, because a maximized child only fills the MDI area and cannot
    // become larger than it.
    frame->resize(bigger + QSize(200, 200));
    window->showMaximized();
  } else {
    window->resize(bigger);
  }
  Flush();
  for (const QString& name : growing) {
    // The window has doubled, and a growing field must become more than half as wide again: a
    // field of 200 pixels has to exceed 300.
    QVERIFY2(find(name)->width() > before[name].width() * 3 / 2, qPrintable(name));
  }
  if (dialog == IDD_SMTP_FORM) {
    const int text = find("IDC_MAILTEXT")->height() - before["IDC_MAILTEXT"].height();
    const int log = find("IDC_LOG")->height() - before["IDC_LOG"].height();
    // With growth of 300 for the text and 200 for the Log, 300 * 40 - 200 * 60 is 0, the exact 60
    // to 40 split. The limit is 600: 305 and 195 give 500 and pass, while 310 and 190 give 1000
    // and fail.
    QVERIFY2(text > 0 && log > 0 && std::abs(text * 40 - log * 60) <= 60 * 40 / 4,
             qPrintable(QStringLiteral("%1 %2").arg(text).arg(log)));
  }
  // The window's other controls keep their height: only the texts grow.
  for (QLineEdit* line : surface->findChildren<QLineEdit*>()) QCOMPARE(line->height(), line->sizeHint().height());
}

// A window smaller than a form leaves the form its size, and the MDI area
// scrolls to the rest.
void ShellTest::smallWindowScrollsTheFormInsteadOfSqueezingIt() {
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  QMdiSubWindow* child = frame->mdiArea()->currentSubWindow();
  CSmtpView* view = frame->GetActiveView();
  frame->resize(260, 200);
  // Asks for far less than the form needs. The child has to stop at the view's minimum size, and
  // the frame of 260x200 is too small to show that, so both scroll bars must have somewhere to go.
  child->resize(20, 20);
  Flush();
  QVERIFY(child->width() >= view->minimumSizeHint().width());
  QVERIFY(child->height() >= view->minimumSizeHint().height());
  QVERIFY(view->widget()->findChild<QPlainTextEdit*>("IDC_MAILTEXT")->height() > 0);
  QMdiArea* area = frame->mdiArea();
  QVERIFY(area->verticalScrollBar()->maximum() > 0);
  QVERIFY(area->horizontalScrollBar()->maximum() > 0);
}

void ShellTest::tabOrderIsTemplateOrder() {
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  QStringList setupOrder;
  driver_->On<CSetupDlg>([&](CSetupDlg* dlg) {
    // Seventeen stops and one more Tab, which must lead back to the first field. That proves that
    // the chain is closed and that nothing beyond the list takes the focus.
    for (int i = 0; i < 18; ++i) {
      // Asks the dialog where the focus is before each Tab, so the list records the order actually
      // walked and not the order in which the controls were created.
      QWidget* focus = dlg->focusWidget();
      QVERIFY(focus != nullptr);
      setupOrder.append(focus->objectName());
      QTest::keyClick(focus, Qt::Key_Tab);
    }
    dlg->reject();
  });
  Command(frame, ID_MAIL_SETUP)->trigger();
  // The written six, OK and Cancel, then the secure settings and the identity.
  QCOMPARE(setupOrder, (QStringList{"IDC_SMTPHOST",     "IDC_POP3HOST",     "IDC_DOMAIN",     "IDC_SMTPID",
                                    "IDC_POP3ID",       "IDC_POP3PASSWD",   "IDOK",           "IDCANCEL",
                                    "IDC_SMTPSECURITY", "IDC_SMTPLOGIN",    "IDC_SMTPPASSWD", "IDC_POP3SECURITY",
                                    "IDC_CAFILE",       "IDC_CAFILE_BROWSE", "IDC_YOURNAME",  "IDC_YOURADDRESS",
                                    "IDC_TEST_SETTINGS", "IDC_SMTPHOST"}));

  frame->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(frame));
  frame->GetActiveView()->findChild<QLineEdit*>("IDC_TO")->setFocus();
  QStringList formOrder;
  // Six fields and the return to TO make seven steps. Getting from Mail Text to the Log also shows
  // that Tab leaves the text field instead of putting a tab character into it.
  for (int i = 0; i < 7; ++i) {
    QWidget* focus = frame->focusWidget();
    QVERIFY(focus != nullptr);
    formOrder.append(focus->objectName());
    QTest::keyClick(focus, Qt::Key_Tab);
  }
  QCOMPARE(formOrder,
           (QStringList{"IDC_TO", "IDC_CC", "IDC_BCC", "IDC_SUBJECT", "IDC_MAILTEXT", "IDC_LOG", "IDC_TO"}));
}

// The application object is made once and has to exist before any widget; the tests start and end
// it through InitInstance() and ExitInstance(). The arguments go on to Qt Test, so a single test
// can be named on the command line, and the exit code is zero only when nothing failed.
int main(int argc, char** argv) {
  CSmtpApp app(argc, argv);
  ShellTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "shell_test.moc"
