// The application shell in a real window on the offscreen platform: start-up,
// the automatic MAIL SETUP, menus, accelerators, toolbar, status bar,
// documents and their files, the recent-file list, the window commands,
// printing, the About box and the placing of the templates.
#include <QApplication>
#include <QClipboard>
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
#include <QStatusBar>
#include <QTest>
#include <QToolBar>

#include "aboutdlg.h"
#include "app.h"
#include "doc.h"
#include "gui_test_support.h"
#include "mainframe.h"
#include "profile.h"
#include "resource.h"
#include "settings.h"
#include "setupdlg.h"
#include "view.h"

namespace {

const QByteArray kHostsSet = "[Mail Address]\nSmtp Host=mail.example.org\nPop3 Host=pop.example.org\n";

CSmtpApp* App() { return CSmtpApp::instance(); }

QStringList ChildTitles(CMainFrame* frame) {
  QStringList titles;
  for (QMdiSubWindow* child : frame->mdiArea()->subWindowList()) titles.append(child->windowTitle());
  return titles;
}

std::string RecentKey(const TestHome& home, int n) {
  return relaydesk::Profile(home.profilePath().toStdString())
      .GetString(relaydesk::kRecentFileSection, "File" + std::to_string(n));
}

}  // namespace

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
  void toolbarEntriesAndImages();
  void statusBarPanesAndPrompts();
  void saveWritesAnEmptyFileAndOpenShowsAnEmptyForm();
  void saveAsAsksForAName();
  void recentFileList();
  void recentFileThatNoLongerOpensLeavesTheList();
  void windowCommands();
  void closeAndExitNeverAsk();
  void printingGivesOneBlankPage();
  void aboutBox();
  void templatesPlacedInDialogUnits_data();
  void templatesPlacedInDialogUnits();
  void tabOrderIsTemplateOrder();

 private:
  CMainFrame* Start(const QByteArray& profile = kHostsSet);

  std::unique_ptr<TestHome> home_;
  std::unique_ptr<DialogDriver> driver_;
};

void ShellTest::init() {
  home_ = std::make_unique<TestHome>();
  driver_ = std::make_unique<DialogDriver>();
}

void ShellTest::cleanup() {
  App()->ExitInstance();
  Flush();
  const QStringList unexpected = driver_->unexpected();
  driver_.reset();
  home_.reset();
  QCOMPARE(unexpected, QStringList());
}

CMainFrame* ShellTest::Start(const QByteArray& profile) {
  if (!profile.isNull()) home_->WriteProfile(profile);
  if (!App()->InitInstance()) return nullptr;
  return App()->GetMainWnd();
}

void ShellTest::startsWithSetupBeforeTheMainWindowWhileNoHostIsSet_data() {
  QTest::addColumn<QByteArray>("profile");
  QTest::newRow("no profile") << QByteArray();
  QTest::newRow("empty profile") << QByteArray("");
  QTest::newRow("no Mail Address section") << QByteArray("[Settings]\nPreviewPages=1\n");
  QTest::newRow("not INI") << QByteArray("\x00\x01 binary\n[[[\n=\n", 17);
  QTest::newRow("very long lines") << QByteArray(1 << 20, 'x') + "\n[Mail Address]\nDomain=" + QByteArray(1 << 20, 'd');
}

void ShellTest::startsWithSetupBeforeTheMainWindowWhileNoHostIsSet() {
  QFETCH(QByteArray, profile);
  bool mainShownFirst = true;
  driver_->On<CSetupDlg>([&](CSetupDlg* dlg) {
    mainShownFirst = App()->GetMainWnd() == nullptr || App()->GetMainWnd()->isVisible();
    dlg->reject();
  });
  CMainFrame* frame = Start(profile);
  QVERIFY(frame != nullptr);

  QCOMPARE(driver_->shown(), QStringList{"CSetupDlg"});
  QVERIFY(!mainShownFirst);
  QVERIFY(frame->isVisible());
  QCOMPARE(ChildTitles(frame), QStringList{"Smtp1"});
  QCOMPARE(frame->windowTitle(), QStringLiteral("Smtp Windows Application - Smtp1"));
  QCOMPARE(frame->statusBar()->currentMessage(), QStringLiteral("Ready"));

  CSmtpView* view = frame->GetActiveView();
  QVERIFY(view != nullptr);
  for (const std::string* field : {&view->m_strBcc, &view->m_strCc, &view->m_strLog, &view->m_strSubject,
                                   &view->m_strTo, &view->m_strMailText, &view->m_strSmtpHost, &view->m_strPop3Host}) {
    QCOMPARE(*field, std::string());
  }
  for (const char* name : {"IDC_TO", "IDC_CC", "IDC_BCC", "IDC_SUBJECT"}) {
    QCOMPARE(view->findChild<QLineEdit*>(name)->text(), QString());
  }

  // Cancel wrote nothing: the profile is as it was, and no key was made.
  QCOMPARE(home_->ProfileExists(), !profile.isNull());
  QCOMPARE(home_->ReadProfile(), profile.isNull() ? QByteArray() : profile);
  QVERIFY(!QFile::exists(home_->keyPath()));
}

void ShellTest::setupOpensWithEveryNewViewWhileBothHostsAreEmpty_data() {
  QTest::addColumn<QByteArray>("profile");
  QTest::addColumn<int>("dialogs");
  QTest::newRow("both hosts empty") << QByteArray("[Mail Address]\nSmtp Host=\nPop3 Host=\nDomain=x\n") << 4;
  QTest::newRow("only Smtp Host set") << QByteArray("[Mail Address]\nSmtp Host=mail\n") << 0;
  QTest::newRow("only Pop3 Host set") << QByteArray("[Mail Address]\nPop3 Host=pop\n") << 0;
}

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
  QCOMPARE(ChildTitles(frame), (QStringList{"Smtp1", "Smtp2:1", "Smtp2:2", "letter.smtp"}));
  // Cancel wrote no setting (the opened file joined the recent-file list).
  QVERIFY(home_->ReadProfile().startsWith(profile + "\n[Recent File List]\n"));
}

void ShellTest::savingAHostStopsTheSetupDialog() {
  int opened = 0;
  driver_->On<CSetupDlg>([&](CSetupDlg* dlg) {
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

  QCOMPARE(opened, 2);
  QCOMPARE(frame->mdiArea()->subWindowList().size(), 4);
}

void ShellTest::menusFollowTheActiveChild() {
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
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
      "&Help: &About Smtp...=57664",
  };
  const QStringList menu2 = {
      "&File: &New\tCtrl+N=57600 | &Open...\tCtrl+O=57601 | - | P&rint Setup...=57606 | - | "
      "Recent File=57616 (greyed) | - | E&xit=57665",
      "&View: &Toolbar=59392 | &Status Bar=59393",
      "&Mail: S&etup=32771 | - | Mail&box...=32779 | - | M&ail Status=32775 | &List Mail=32776 | "
      "&Retrieve Mail=32777 | - | &Cancel\tEsc=32778 (greyed)",
      "&Help: &About Smtp...=57664",
  };
  QCOMPARE(MenuText(frame->menuBar()), menu3);

  Command(frame, ID_FILE_CLOSE)->trigger();
  Flush();
  QCOMPARE(MenuText(frame->menuBar()), menu2);
  QCOMPARE(frame->windowTitle(), QStringLiteral("Smtp Windows Application"));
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
  QMenu* window = frame->menuBar()->actions().at(4)->menu();
  emit window->aboutToShow();
  QStringList list;
  for (QAction* entry : window->actions()) {
    if (entry->data().toInt() >= AFX_IDM_FIRST_MDICHILD) {
      list.append(entry->text() + (entry->isChecked() ? QStringLiteral(" *") : QString()));
    }
  }
  QCOMPARE(list, (QStringList{"&1 Smtp2:1", "&2 Smtp2:2 *"}));
}

void ShellTest::acceleratorTable() {
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  QStringList table;
  for (QAction* action : frame->actions()) {
    for (const QKeySequence& key : action->shortcuts()) {
      table.append(key.toString() + QLatin1Char('=') + QString::number(action->data().toInt()));
    }
  }
  table.sort();
  QStringList expected = {
      "Ctrl+N=57600",     "Ctrl+O=57601",      "Ctrl+S=57603",     "Ctrl+P=57607",       "Ctrl+Z=57643",
      "Ctrl+X=57635",     "Ctrl+C=57634",      "Ctrl+V=57637",     "Alt+Backspace=57643", "Shift+Del=57635",
      "Ctrl+Ins=57634",   "Shift+Ins=57637",   "F6=57680",         "Shift+F6=57681",     "Esc=32778",
  };
  expected.sort();
  QCOMPARE(table, expected);
}

void ShellTest::acceleratorsReachTheirCommandsAndEditsKeepTheirKeys() {
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  frame->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(frame));
  auto* to = frame->GetActiveView()->findChild<QLineEdit*>("IDC_TO");
  to->setFocus();

  QTest::keyClick(to, Qt::Key_N, Qt::ControlModifier);
  QCOMPARE(ChildTitles(frame), (QStringList{"Smtp1", "Smtp2"}));

  // The Edit commands have no handler, yet an edit's own keys still work.
  to = frame->GetActiveView()->findChild<QLineEdit*>("IDC_TO");
  to->setFocus();
  QTest::keyClicks(to, "bob@example.org");
  to->selectAll();
  QTest::keyClick(to, Qt::Key_C, Qt::ControlModifier);
  QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("bob@example.org"));

  // Ctrl+S on a document with a file writes it.
  const QString path = home_->WriteFile("letter.smtp", "old bytes");
  QVERIFY(App()->OpenDocumentFile(path) != nullptr);
  QTest::keyClick(frame->GetActiveView()->findChild<QLineEdit*>("IDC_TO"), Qt::Key_S, Qt::ControlModifier);
  QCOMPARE(QFileInfo(path).size(), 0);
}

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
  QCOMPARE(entries, (QStringList{"57600", "57601", "57603", "-", "57635", "57634", "57637", "-", "57607", "57664"}));

  const QImage strip = QImage(":/res/toolbar.png").convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QCOMPARE(strip.size(), QSize(144, 15));
  QList<QImage> images;
  for (int i = 0; i < 9; ++i) {
    const QImage image = strip.copy(i * 16, 0, 16, 15);
    QSet<QRgb> colours;
    for (int y = 0; y < 15; ++y) {
      for (int x = 0; x < 16; ++x) colours.insert(image.pixel(x, y));
    }
    QVERIFY2(colours.size() >= 3, qPrintable(QStringLiteral("image %1 is blank").arg(i)));
    QVERIFY2(!images.contains(image), qPrintable(QStringLiteral("image %1 repeats another").arg(i)));
    images.append(image);
  }
  int next = 0;
  for (QAction* entry : bar->actions()) {
    if (entry->isSeparator()) continue;
    const QImage shown =
        entry->icon().pixmap(QSize(16, 15)).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QCOMPARE(shown, images[next++]);
  }
  QCOMPARE(next, 8);  // the ninth image is not shown

  QAction* toggle = Command(frame, ID_VIEW_TOOLBAR);
  QVERIFY(toggle->isChecked());
  toggle->trigger();
  QVERIFY(!bar->isVisible());
  QVERIFY(!toggle->isChecked());
  toggle->trigger();
  QVERIFY(bar->isVisible());
  QVERIFY(toggle->isChecked());
}

void ShellTest::statusBarPanesAndPrompts() {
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
      // The Mail commands have no prompt: the pane goes back to its idle text.
      {32771, "Ready"},
      {32772, "Ready"},
      {32773, "Ready"},
      {32775, "Ready"},
      {32776, "Ready"},
      {32777, "Ready"},
  };
  for (const auto& [id, prompt] : prompts) {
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

void ShellTest::saveWritesAnEmptyFileAndOpenShowsAnEmptyForm() {
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  const QString path = home_->WriteFile("letter.smtp", "bytes that the document does not hold");
  QVERIFY(App()->OpenDocumentFile(path) != nullptr);
  QCOMPARE(ChildTitles(frame), (QStringList{"Smtp1", "letter.smtp"}));
  QCOMPARE(frame->windowTitle(), QStringLiteral("Smtp Windows Application - letter.smtp"));

  QTest::keyClicks(frame->GetActiveView()->findChild<QLineEdit*>("IDC_TO"), "typed, never saved");
  Command(frame, ID_FILE_SAVE)->trigger();
  QVERIFY(QFileInfo::exists(path));
  QCOMPARE(QFileInfo(path).size(), 0);
  QCOMPARE(driver_->shown(), QStringList());  // a document with a file is saved without asking

  // The open document is activated again rather than opened twice.
  frame->mdiArea()->activatePreviousSubWindow();
  QVERIFY(App()->OpenDocumentFile(path) != nullptr);
  QCOMPARE(frame->mdiArea()->subWindowList().size(), 2);
  QCOMPARE(frame->mdiArea()->currentSubWindow()->windowTitle(), QStringLiteral("letter.smtp"));

  // Closed and opened again: an empty form titled after the file.
  Command(frame, ID_FILE_CLOSE)->trigger();
  Flush();
  QVERIFY(App()->OpenDocumentFile(path) != nullptr);
  QCOMPARE(frame->mdiArea()->currentSubWindow()->windowTitle(), QStringLiteral("letter.smtp"));
  QCOMPARE(frame->GetActiveView()->findChild<QLineEdit*>("IDC_TO")->text(), QString());
}

void ShellTest::saveAsAsksForAName() {
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  const QString path = home_->path() + "/saved";
  QString proposed;
  driver_->On<QFileDialog>([&](QFileDialog* dialog) {
    proposed = dialog->selectedFiles().value(0);
    dialog->selectFile(path);
    static_cast<QDialog*>(dialog)->accept();  // QFileDialog's own is protected
  });
  Command(frame, ID_FILE_SAVE)->trigger();  // no file yet: Save asks as Save As does

  QCOMPARE(driver_->shown(), QStringList{"QFileDialog"});
  QCOMPARE(QFileInfo(proposed).fileName(), QStringLiteral("Smtp1"));
  QVERIFY(QFileInfo::exists(path));
  QCOMPARE(QFileInfo(path).size(), 0);
  QCOMPARE(ChildTitles(frame), QStringList{"saved"});
  QCOMPARE(RecentKey(*home_, 1), path.toStdString());

  // Cancel in the dialog saves nothing.
  driver_->Clear();
  driver_->On<QFileDialog>([](QFileDialog* dialog) { dialog->reject(); });
  QVERIFY(QFile::remove(path));
  Command(frame, ID_FILE_SAVE_AS)->trigger();
  QVERIFY(!QFileInfo::exists(path));
}

void ShellTest::recentFileList() {
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  QStringList files;
  for (int i = 1; i <= 5; ++i) files.append(home_->WriteFile(QStringLiteral("f%1.smtp").arg(i), ""));
  for (const QString& file : files) QVERIFY(App()->OpenDocumentFile(file) != nullptr);

  const QStringList expected = {files[4], files[3], files[2], files[1]};
  QCOMPARE(App()->recentFiles(), expected);
  for (int n = 1; n <= 4; ++n) QCOMPARE(RecentKey(*home_, n), expected[n - 1].toStdString());
  QCOMPARE(RecentKey(*home_, 5), std::string());

  const QString fileMenu = MenuText(frame->menuBar()).value(0);
  QVERIFY2(fileMenu.contains(QStringLiteral("&1 %1=57616 | &2 %2=57617 | &3 %3=57618 | &4 %4=57619 | - | E&xit")
                                 .arg(files[4], files[3], files[2], files[1])),
           qPrintable(fileMenu));

  // The next run reads the list back, and an entry opens its file.
  App()->ExitInstance();
  Flush();
  frame = Start(QByteArray());
  QVERIFY(frame != nullptr);
  QCOMPARE(App()->recentFiles(), expected);
  Command(frame, ID_FILE_MRU_FILE1 + 2)->trigger();
  QCOMPARE(frame->mdiArea()->currentSubWindow()->windowTitle(), QStringLiteral("f3.smtp"));
  QCOMPARE(App()->recentFiles(), (QStringList{files[2], files[4], files[3], files[1]}));
}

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

  QVERIFY2(message.startsWith(QStringLiteral("Relaydesk Windows Application|Failed to open document.")),
           qPrintable(message));
  QCOMPARE(App()->recentFiles(), QStringList());
  QCOMPARE(RecentKey(*home_, 1), std::string());
  QVERIFY(MenuText(frame->menuBar()).value(0).contains(QStringLiteral("Recent File=57616 (greyed)")));
  QCOMPARE(frame->mdiArea()->subWindowList().size(), 1);
}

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
  QVERIFY(frame->mdiArea()->viewport()->rect().contains(children[0]->geometry() | children[1]->geometry()));

  Command(frame, ID_WINDOW_CASCADE)->trigger();
  const QRect first = children[0]->geometry();
  const QRect second = children[1]->geometry();
  QVERIFY(first.intersects(second));
  QVERIFY(second.x() > first.x() && second.y() > first.y());

  for (QMdiSubWindow* child : children) {
    child->showMinimized();
    child->move(40, 40);
  }
  Command(frame, ID_WINDOW_ARRANGE)->trigger();
  const int bottom = frame->mdiArea()->viewport()->height();
  QCOMPARE(children[0]->geometry().bottom() + 1, bottom);
  QCOMPARE(children[1]->geometry().bottom() + 1, bottom);
  QVERIFY(!children[0]->geometry().intersects(children[1]->geometry()));

  children[1]->close();
  Flush();
  QCOMPARE(ChildTitles(frame), QStringList{"Smtp1"});
}

void ShellTest::closeAndExitNeverAsk() {
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  Command(frame, ID_FILE_NEW)->trigger();
  QTest::keyClicks(frame->GetActiveView()->findChild<QLineEdit*>("IDC_SUBJECT"), "typed");
  Command(frame, ID_FILE_CLOSE)->trigger();
  Flush();
  QCOMPARE(ChildTitles(frame), QStringList{"Smtp1"});
  QCOMPARE(App()->documents().size(), 1);

  Command(frame, ID_APP_EXIT)->trigger();
  Flush();
  QVERIFY(!frame->isVisible());
  QCOMPARE(frame->mdiArea()->subWindowList().size(), 0);
  QCOMPARE(App()->documents().size(), 0);
  QCOMPARE(driver_->shown(), QStringList());
}

void ShellTest::printingGivesOneBlankPage() {
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  int previewPages = -1;
  driver_->On<QPrintPreviewDialog>([&](QPrintPreviewDialog* preview) {
    previewPages = preview->findChild<QPrintPreviewWidget*>()->pageCount();
    preview->reject();
  });
  Command(frame, ID_FILE_PRINT_PREVIEW)->trigger();
  QCOMPARE(previewPages, 1);

  const QString pdf = home_->path() + "/printed.pdf";
  App()->printer()->setOutputFileName(pdf);
  driver_->On<QPrintDialog>([](QPrintDialog* dialog) { dialog->accept(); });
  Command(frame, ID_FILE_PRINT)->trigger();
  QFile printed(pdf);
  QVERIFY(printed.open(QIODevice::ReadOnly));
  const QByteArray bytes = printed.readAll();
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
  driver_->On<CAboutDlg>([&](CAboutDlg* about) {
    caption = about->windowTitle();
    for (QLabel* label : about->findChildren<QLabel*>()) {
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
  QCOMPARE(caption, QStringLiteral("About Smtp"));
  QCOMPARE(texts, QStringList{"Relaydesk Application Version 1.0"});
  QCOMPARE(icon, QSize(32, 32));
  const DialogUnits units(DialogFont());
  QCOMPARE(offset, units.point(34, 22));
}

// Every control of the three templates at its place in the template, converted with
// base units measured here from the font.
void ShellTest::templatesPlacedInDialogUnits_data() {
  QTest::addColumn<int>("dialog");
  QTest::addColumn<QString>("control");  // object name, or the text of a label
  QTest::addColumn<QRect>("units");      // a label's size is its text's: -1
  const struct {
    int dialog;
    const char* control;
    QRect units;
  } rows[] = {
      {IDD_MAIL_SETUP, "IDC_SMTPHOST", {10, 15, 140, 14}},
      {IDD_MAIL_SETUP, "IDC_POP3HOST", {10, 45, 140, 14}},
      {IDD_MAIL_SETUP, "IDC_DOMAIN", {10, 75, 140, 14}},
      {IDD_MAIL_SETUP, "IDC_SMTPID", {10, 100, 140, 14}},
      {IDD_MAIL_SETUP, "IDC_POP3ID", {10, 125, 140, 14}},
      {IDD_MAIL_SETUP, "IDC_POP3PASSWD", {10, 150, 140, 14}},
      {IDD_MAIL_SETUP, "IDOK", {165, 55, 50, 14}},
      {IDD_MAIL_SETUP, "IDCANCEL", {165, 105, 50, 14}},
      {IDD_MAIL_SETUP, "SMTP HOST", {10, 5, -1, -1}},
      {IDD_MAIL_SETUP, "POP3 HOST", {10, 35, -1, -1}},
      {IDD_MAIL_SETUP, "Your DOMAIN Name", {10, 60, -1, -1}},
      {IDD_MAIL_SETUP, "Your Mail ID", {10, 90, -1, -1}},
      {IDD_MAIL_SETUP, "POP3 User ID", {10, 115, -1, -1}},
      {IDD_MAIL_SETUP, "POP3 User Password", {10, 140, -1, -1}},
      {IDD_SMTP_FORM, "IDC_TO", {40, 0, 140, 17}},
      {IDD_SMTP_FORM, "IDC_CC", {40, 20, 140, 17}},
      {IDD_SMTP_FORM, "IDC_BCC", {40, 40, 140, 17}},
      {IDD_SMTP_FORM, "IDC_SUBJECT", {40, 60, 140, 17}},
      {IDD_SMTP_FORM, "IDC_MAILTEXT", {5, 100, 270, 60}},
      {IDD_SMTP_FORM, "IDC_LOG", {5, 180, 270, 40}},
      {IDD_SMTP_FORM, "TO:", {5, 5, -1, -1}},
      {IDD_SMTP_FORM, "CC:", {5, 25, -1, -1}},
      {IDD_SMTP_FORM, "BCC:", {5, 45, -1, -1}},
      {IDD_SMTP_FORM, "Subject:", {5, 65, -1, -1}},
      {IDD_SMTP_FORM, "Mail Text", {5, 90, -1, -1}},
      {IDD_SMTP_FORM, "Log", {5, 165, -1, -1}},
      {IDD_ABOUTBOX, "Relaydesk Application Version 1.0", {40, 10, 119, 8}},
      {IDD_ABOUTBOX, "IDOK", {180, 5, 32, 14}},
      {IDD_ABOUTBOX, "IDR_MAINFRAME", {11, 17, -1, -1}},
  };
  for (const auto& row : rows) {
    QTest::addRow("%d %s", row.dialog, row.control) << row.dialog << QString::fromLatin1(row.control) << row.units;
  }
}

void ShellTest::templatesPlacedInDialogUnits() {
  QFETCH(int, dialog);
  QFETCH(QString, control);
  QFETCH(QRect, units);
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);

  const QFont font(QStringLiteral("Liberation Sans"), 8);
  QCOMPARE(QFontInfo(font).family(), QStringLiteral("Liberation Sans"));  // installed with the packages
  const QFontMetrics metrics(font);
  const int baseX = (metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 26 + 1) / 2;
  const int baseY = metrics.height();
  auto px = [&](int x, int y) { return QPoint(qRound(x * baseX / 4.0), qRound(y * baseY / 8.0)); };

  std::unique_ptr<QWidget> owned;
  QWidget* surface = nullptr;
  QSize size;
  switch (dialog) {
    case IDD_MAIL_SETUP:
      owned = std::make_unique<CSetupDlg>();
      size = QSize(231, 173);
      break;
    case IDD_ABOUTBOX:
      owned = std::make_unique<CAboutDlg>();
      size = QSize(221, 55);
      break;
    default:
      surface = frame->GetActiveView()->widget();
      size = QSize(293, 231);
  }
  if (owned) surface = owned.get();
  QCOMPARE(QFontInfo(surface->font()).family(), QStringLiteral("Liberation Sans"));
  QCOMPARE(surface->size(), QSize(px(size.width(), size.height()).x(), px(size.width(), size.height()).y()));

  QWidget* widget = surface->findChild<QWidget*>(control);
  if (widget == nullptr) {
    for (QLabel* label : surface->findChildren<QLabel*>()) {
      if (label->text() == control) widget = label;
    }
  }
  QVERIFY(widget != nullptr);
  QCOMPARE(widget->pos(), px(units.x(), units.y()));
  if (units.width() >= 0) {
    const QPoint extent = px(units.width(), units.height());
    QCOMPARE(widget->size(), QSize(extent.x(), extent.y()));
  }
}

void ShellTest::tabOrderIsTemplateOrder() {
  CMainFrame* frame = Start();
  QVERIFY(frame != nullptr);
  QStringList setupOrder;
  driver_->On<CSetupDlg>([&](CSetupDlg* dlg) {
    for (int i = 0; i < 9; ++i) {
      QWidget* focus = dlg->focusWidget();
      QVERIFY(focus != nullptr);
      setupOrder.append(focus->objectName());
      QTest::keyClick(focus, Qt::Key_Tab);
    }
    dlg->reject();
  });
  Command(frame, ID_MAIL_SETUP)->trigger();
  QCOMPARE(setupOrder, (QStringList{"IDC_SMTPHOST", "IDC_POP3HOST", "IDC_DOMAIN", "IDC_SMTPID", "IDC_POP3ID",
                                    "IDC_POP3PASSWD", "IDOK", "IDCANCEL", "IDC_SMTPHOST"}));

  frame->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(frame));
  frame->GetActiveView()->findChild<QLineEdit*>("IDC_TO")->setFocus();
  QStringList formOrder;
  for (int i = 0; i < 7; ++i) {
    QWidget* focus = frame->focusWidget();
    QVERIFY(focus != nullptr);
    formOrder.append(focus->objectName());
    QTest::keyClick(focus, Qt::Key_Tab);
  }
  QCOMPARE(formOrder,
           (QStringList{"IDC_TO", "IDC_CC", "IDC_BCC", "IDC_SUBJECT", "IDC_MAILTEXT", "IDC_LOG", "IDC_TO"}));
}

int main(int argc, char** argv) {
  CSmtpApp app(argc, argv);
  ShellTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "shell_test.moc"
