#include "mainframe.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QStatusBar>
#include <QPlainTextEdit>
#include <QStatusTipEvent>
#include <QSvgRenderer>
#include <QTextEdit>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include "aboutdlg.h"
#include "app.h"
#include "dialogtemplate.h"
#include "doc.h"
#include "lockkeys.h"
#include "mailboxwindow.h"
#include "resource.h"
#include "settings.h"
#include "setupdlg.h"
#include "stringtable.h"
#include "view.h"

namespace {

// Marks a separator in the menu and toolbar lists, so no command in them may have the id 0.
constexpr int kSeparator = 0;

// The id is the key in m_actions and the value routed by OnCmdMsg; "&" in the text precedes the
// mnemonic letter.
struct CommandDef {
  int id;
  const char* text;
};

// Every command of the menus and of accelerator table 2, with its text and
// mnemonic; the recent-file entries get their texts from the list.
constexpr CommandDef kCommands[] = {
    {ID_FILE_NEW, "&New"},
    {ID_FILE_OPEN, "&Open..."},
    {ID_FILE_CLOSE, "&Close"},
    {ID_FILE_SAVE, "&Save"},
    {ID_FILE_SAVE_AS, "Save &As..."},
    {ID_FILE_PRINT, "&Print..."},
    {ID_FILE_PRINT_PREVIEW, "Print Pre&view"},
    {ID_FILE_PRINT_SETUP, "P&rint Setup..."},
    {ID_FILE_MRU_FILE1, "Recent File"},
    {ID_FILE_MRU_FILE1 + 1, ""},
    {ID_FILE_MRU_FILE1 + 2, ""},
    {ID_FILE_MRU_FILE1 + 3, ""},
    {ID_APP_EXIT, "E&xit"},
    {ID_EDIT_UNDO, "&Undo"},
    {ID_EDIT_CUT, "Cu&t"},
    {ID_EDIT_COPY, "&Copy"},
    {ID_EDIT_PASTE, "&Paste"},
    {ID_VIEW_TOOLBAR, "&Toolbar"},
    {ID_VIEW_STATUS_BAR, "&Status Bar"},
    {ID_MAIL_SETUP, "S&etup"},
    {ID_MAIL_SEND, "&Send"},
    {ID_MAIL_SENDMAIL, "Send&Mail"},
    {ID_MAIL_STATUS, "M&ail Status"},
    {ID_MAIL_LIST, "&List Mail"},
    {ID_MAIL_RETRIEVE, "&Retrieve Mail"},
    {ID_MAIL_CANCEL, "&Cancel"},
    {ID_MAIL_MAILBOX, "Mail&box..."},
    {ID_WINDOW_NEW, "&New Window"},
    {ID_WINDOW_CASCADE, "&Cascade"},
    {ID_WINDOW_TILE_HORZ, "&Tile"},
    {ID_WINDOW_ARRANGE, "&Arrange Icons"},
    {ID_HELP, "Relaydesk &Help"},
    {ID_APP_ABOUT, "&About Relaydesk..."},
    {ID_NEXT_PANE, "Next Pane"},
    {ID_PREV_PANE, "Previous Pane"},
    // The child windows' commands, by their keys only.
    {ID_SC_CLOSE, "Close Window"},
    {ID_SC_NEXTWINDOW, "Next Window"},
    {ID_SC_PREVWINDOW, "Previous Window"},
};

// An id may occur in several entries; CreateActions gathers them all on one action.
struct Accelerator {
  QKeyCombination key;
  int id;
};

// Accelerator table 2; one table serves every window.
const Accelerator kAccelerators[] = {
    {Qt::CTRL | Qt::Key_N, ID_FILE_NEW},
    {Qt::CTRL | Qt::Key_O, ID_FILE_OPEN},
    {Qt::CTRL | Qt::Key_S, ID_FILE_SAVE},
    {Qt::CTRL | Qt::Key_P, ID_FILE_PRINT},
    {Qt::CTRL | Qt::Key_Z, ID_EDIT_UNDO},
    {Qt::CTRL | Qt::Key_X, ID_EDIT_CUT},
    {Qt::CTRL | Qt::Key_C, ID_EDIT_COPY},
    {Qt::CTRL | Qt::Key_V, ID_EDIT_PASTE},
    {Qt::ALT | Qt::Key_Backspace, ID_EDIT_UNDO},
    {Qt::SHIFT | Qt::Key_Delete, ID_EDIT_CUT},
    {Qt::CTRL | Qt::Key_Insert, ID_EDIT_COPY},
    {Qt::SHIFT | Qt::Key_Insert, ID_EDIT_PASTE},
    {QKeyCombination(Qt::Key_F6), ID_NEXT_PANE},
    {Qt::SHIFT | Qt::Key_F6, ID_PREV_PANE},
    {QKeyCombination(Qt::Key_F1), ID_HELP},
    {Qt::CTRL | Qt::Key_F4, ID_SC_CLOSE},
    {Qt::CTRL | Qt::Key_F6, ID_SC_NEXTWINDOW},
    {Qt::CTRL | Qt::Key_Tab, ID_SC_NEXTWINDOW},
    {Qt::CTRL | Qt::SHIFT | Qt::Key_F6, ID_SC_PREVWINDOW},
    {Qt::CTRL | Qt::SHIFT | Qt::Key_Tab, ID_SC_PREVWINDOW},
    {QKeyCombination(Qt::Key_Escape), ID_MAIL_CANCEL},
};

// The toolbar's entries; each button takes the next of the images, SVG
// pictures on a 16x15 grid.
constexpr int kToolbarButtons[] = {
    ID_FILE_NEW, ID_FILE_OPEN, ID_FILE_SAVE, kSeparator, ID_EDIT_CUT,   ID_EDIT_COPY, ID_EDIT_PASTE,
    kSeparator,  ID_MAIL_MAILBOX, kSeparator, ID_FILE_PRINT, ID_APP_ABOUT,
};
constexpr const char* kToolbarImages[] = {"new", "open", "save", "cut", "copy", "paste", "mail", "print", "about"};
constexpr QSize kButtonImage(16, 15);

// The order must match the caps, num, scroll order of the array in UpdateIndicators, as both are
// indexed together.
constexpr int kIndicators[] = {ID_INDICATOR_CAPS, ID_INDICATOR_NUM, ID_INDICATOR_SCRL};

QString ToolbarImagePath(const char* name) { return QStringLiteral(":/res/toolbar/%1.svg").arg(QLatin1String(name)); }

// The Edit commands on a QLineEdit, and on a QPlainTextEdit or QTextEdit.
bool CanEditText(const QLineEdit* edit, int id) {
  const bool shown = edit->echoMode() == QLineEdit::Normal;  // a password is never cut or copied
  switch (id) {
    case ID_EDIT_UNDO:
      return !edit->isReadOnly() && edit->isUndoAvailable();
    case ID_EDIT_CUT:
      return !edit->isReadOnly() && shown && edit->hasSelectedText();
    case ID_EDIT_COPY:
      return shown && edit->hasSelectedText();
    case ID_EDIT_PASTE:
      return !edit->isReadOnly() && !QGuiApplication::clipboard()->text().isEmpty();
    default:
      return false;
  }
}

template <class TextEdit>
bool CanEditText(const TextEdit* edit, int id) {
  switch (id) {
    case ID_EDIT_UNDO:
      return !edit->isReadOnly() && edit->document()->isUndoAvailable();
    case ID_EDIT_CUT:
      return !edit->isReadOnly() && edit->textCursor().hasSelection();
    case ID_EDIT_COPY:
      return edit->textCursor().hasSelection();
    case ID_EDIT_PASTE:
      return edit->canPaste();
    default:
      return false;
  }
}

template <class TextControl>
void EditText(TextControl* edit, int id) {
  switch (id) {
    case ID_EDIT_UNDO:
      edit->undo();
      break;
    case ID_EDIT_CUT:
      edit->cut();
      break;
    case ID_EDIT_COPY:
      edit->copy();
      break;
    case ID_EDIT_PASTE:
      edit->paste();
      break;
  }
}

// Prompts of the commands of an MDI child's system menu, by its texts.
struct SystemCommand {
  // Compared with the menu's text after its "&" is removed; an entry whose text does not match
  // gets no prompt.
  const char* text;
  int id;
};
constexpr SystemCommand kSystemCommands[] = {
    {"Restore", ID_SC_RESTORE}, {"Move", ID_SC_MOVE},         {"Size", ID_SC_SIZE},
    {"Minimize", ID_SC_MINIMIZE}, {"Maximize", ID_SC_MAXIMIZE}, {"Close", ID_SC_CLOSE},
};

}  // namespace

CMainFrame::CMainFrame() : m_mdiArea(new QMdiArea), m_mailRunner(new MailRunner(this)) {
  setObjectName(QStringLiteral("IDR_MAINFRAME"));
  connect(m_mailRunner, &MailRunner::busyChanged, this, &CMainFrame::UpdateMenus);
  connect(m_mailRunner, &MailRunner::progress, this, [this](const QString& text) {
    m_idleText = text;
    SetMessageText(QString());
  });
  connect(m_mailRunner, &MailRunner::finished, this, &CMainFrame::OnMailCommandFinished);
}

CMainFrame::~CMainFrame() {
  // No command may outlive the windows it reports to.
  m_mailRunner->Finish();
  // The child windows go with the MDI area, after this frame's members; what
  // they signal on the way must not reach the frame.
  qApp->removeEventFilter(this);
  qApp->disconnect(this);
  QGuiApplication::clipboard()->disconnect(this);
  m_mdiArea->disconnect(this);
  for (QMdiSubWindow* child : m_mdiArea->subWindowList()) child->disconnect(this);
}

bool CMainFrame::LoadFrame(int nIDResource) {
  setWindowTitle(LoadString(nIDResource));
  setWindowIcon(CSmtpApp::LoadIcon(nIDResource));
  CreateActions();

  m_menuMainFrame = {
      CreateMenu("&File", {ID_FILE_NEW, ID_FILE_OPEN, kSeparator, ID_FILE_PRINT_SETUP, kSeparator,
                           ID_FILE_MRU_FILE1, kSeparator, ID_APP_EXIT}),
      CreateMenu("&View", {ID_VIEW_TOOLBAR, ID_VIEW_STATUS_BAR}),
      // The mailbox commands and Setup need no form.
      CreateMenu("&Mail", {ID_MAIL_SETUP, kSeparator, ID_MAIL_MAILBOX, kSeparator, ID_MAIL_STATUS, ID_MAIL_LIST,
                           ID_MAIL_RETRIEVE, kSeparator, ID_MAIL_CANCEL}),
      CreateMenu("&Help", {ID_HELP, kSeparator, ID_APP_ABOUT}),
  };
  m_menuWindow = CreateMenu("&Window", {ID_WINDOW_NEW, ID_WINDOW_CASCADE, ID_WINDOW_TILE_HORZ, ID_WINDOW_ARRANGE});
  m_menuSmtpType = {
      CreateMenu("&File", {ID_FILE_NEW, ID_FILE_OPEN, ID_FILE_CLOSE, ID_FILE_SAVE, ID_FILE_SAVE_AS, kSeparator,
                           ID_FILE_PRINT, ID_FILE_PRINT_PREVIEW, ID_FILE_PRINT_SETUP, kSeparator, ID_FILE_MRU_FILE1,
                           kSeparator, ID_APP_EXIT}),
      CreateMenu("&Edit", {ID_EDIT_UNDO, kSeparator, ID_EDIT_CUT, ID_EDIT_COPY, ID_EDIT_PASTE}),
      CreateMenu("&View", {ID_VIEW_TOOLBAR, ID_VIEW_STATUS_BAR}),
      CreateMenu("&Mail", {ID_MAIL_SETUP, kSeparator, ID_MAIL_SEND, ID_MAIL_SENDMAIL, kSeparator, ID_MAIL_MAILBOX,
                           kSeparator, ID_MAIL_STATUS, ID_MAIL_LIST, ID_MAIL_RETRIEVE, kSeparator, ID_MAIL_CANCEL}),
      m_menuWindow,
      CreateMenu("&Help", {ID_HELP, kSeparator, ID_APP_ABOUT}),
  };
  connect(m_menuWindow, &QMenu::aboutToShow, this, &CMainFrame::UpdateWindowMenu);

  if (OnCreate() == -1) return false;

  connect(m_mdiArea, &QMdiArea::subWindowActivated, this, &CMainFrame::UpdateMenus);
  connect(CSmtpApp::instance(), &CSmtpApp::recentFilesChanged, this, &CMainFrame::UpdateMenus);
  // The Edit commands follow the focused field, its selection and undo, and
  // the clipboard.
  connect(qApp, &QApplication::focusChanged, this, &CMainFrame::OnFocusChanged);
  connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, &CMainFrame::UpdateEditCommands);
  UpdateMenus();
  return true;
}

void CMainFrame::CreateActions() {
  for (const CommandDef& command : kCommands) {
    auto* action = new QAction(QString::fromLatin1(command.text), this);
    action->setData(command.id);
    action->setStatusTip(LoadString(command.id));
    action->setCheckable(command.id == ID_VIEW_TOOLBAR || command.id == ID_VIEW_STATUS_BAR);
    // The toolbar buttons are these same actions, so an icon set for a button would otherwise
    // appear in the menus too.
    action->setIconVisibleInMenu(false);
    connect(action, &QAction::triggered, this, [this, id = command.id] { OnCmdMsg(id); });
    addAction(action);  // the accelerators work whichever menu is shown
    m_actions[command.id] = action;
  }
  for (const Accelerator& accel : kAccelerators) {
    QAction* target = m_actions.at(accel.id);
    // setShortcuts replaces the whole list, so the new key is appended to the existing ones: Undo
    // ends up with both Ctrl+Z and Alt+Backspace.
    QList<QKeySequence> keys = target->shortcuts();
    keys.append(QKeySequence(accel.key));
    target->setShortcuts(keys);
  }
}

// Builds a popup from command ids. The single id ID_FILE_MRU_FILE1 stands for all four recent-file
// actions, which UpdateRecentFileMenu later fills or hides. An id missing from kCommands makes
// at() throw.
QMenu* CMainFrame::CreateMenu(const char* title, std::initializer_list<int> items) {
  auto* menu = new QMenu(QString::fromLatin1(title), this);
  for (int id : items) {
    if (id == kSeparator) {
      menu->addSeparator();
    } else if (id == ID_FILE_MRU_FILE1) {
      for (int i = 0; i < relaydesk::kRecentFileMax; ++i) menu->addAction(m_actions.at(ID_FILE_MRU_FILE1 + i));
    } else {
      menu->addAction(m_actions.at(id));
    }
  }
  connect(menu, &QMenu::aboutToHide, this, [this] {
    // aboutToHide comes while the popup may still count as active. The zero timer waits until it
    // has closed, so that SetMessageText can replace an empty message with the idle text.
    QTimer::singleShot(0, this, [this] { SetMessageText(m_wndStatusBar->currentMessage()); });
  });
  return menu;
}

int CMainFrame::OnCreate() {
  m_mdiArea->setObjectName(QStringLiteral("AFX_IDW_PANE_FIRST"));
  // A form is never squeezed below what it needs: the area scrolls.
  m_mdiArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  m_mdiArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setCentralWidget(m_mdiArea);

  m_wndToolBar = new QToolBar(QStringLiteral("Toolbar"), this);
  m_wndToolBar->setObjectName(QStringLiteral("AFX_IDW_TOOLBAR"));
  m_wndToolBar->setProperty("dlgCtrlId", ID_VIEW_TOOLBAR);
  m_wndToolBar->setMovable(false);
  m_wndToolBar->setFloatable(false);
  m_wndToolBar->setIconSize(kButtonImage);
  addToolBar(Qt::TopToolBarArea, m_wndToolBar);

  for (const char* name : kToolbarImages) {
    const QSvgRenderer image(ToolbarImagePath(name));
    if (!image.isValid() || image.defaultSize() != kButtonImage) return -1;
  }
  int image = 0;
  for (int id : kToolbarButtons) {
    if (id == kSeparator) {
      m_wndToolBar->addSeparator();
      continue;
    }
    QAction* button = m_actions.at(id);
    button->setIcon(QIcon(ToolbarImagePath(kToolbarImages[image++])));
    m_wndToolBar->addAction(button);
  }

  m_wndStatusBar = new QStatusBar(this);
  m_wndStatusBar->setObjectName(QStringLiteral("AFX_IDW_STATUS_BAR"));
  m_wndStatusBar->setProperty("dlgCtrlId", ID_VIEW_STATUS_BAR);
  setStatusBar(m_wndStatusBar);
  for (int i = 0; i < 3; ++i) {
    auto* pane = new QLabel(m_wndStatusBar);
    pane->setObjectName(QString::number(kIndicators[i]));
    pane->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    pane->setAlignment(Qt::AlignCenter);
    pane->setMinimumWidth(pane->fontMetrics().horizontalAdvance(LoadString(kIndicators[i])) + 8);
    m_wndStatusBar->addPermanentWidget(pane);
    m_indicators[i] = pane;
  }
  // Shown while a Mail command runs.
  m_cancelButton = new QToolButton(m_wndStatusBar);
  m_cancelButton->setObjectName(QStringLiteral("cancelMailCommand"));
  m_cancelButton->setDefaultAction(m_actions.at(ID_MAIL_CANCEL));
  m_cancelButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
  m_cancelButton->setAutoRaise(true);
  m_cancelButton->setVisible(false);
  m_wndStatusBar->insertPermanentWidget(0, m_cancelButton);
  SetMessageText(QString());
  qApp->installEventFilter(this);
  UpdateIndicators();

  // Room for one form at its full size.
  resize(DialogUnits(DialogFont()).size(293, 231) + QSize(160, 150));
  return 0;
}

// Gives nullptr for an unknown id, unlike the at() lookups used inside this class.
QAction* CMainFrame::action(int id) const {
  const auto it = m_actions.find(id);
  return it == m_actions.end() ? nullptr : it->second;
}

// Uses the current child rather than the active one, which Qt reports as null while the main
// window is inactive; commands thus keep their target when focus is elsewhere.
CSmtpView* CMainFrame::GetActiveView() const {
  QMdiSubWindow* child = m_mdiArea->currentSubWindow();
  return child != nullptr ? qobject_cast<CSmtpView*>(child->widget()) : nullptr;
}

void CMainFrame::AddChildFrame(CSmtpView* view) {
  auto* child = new QMdiSubWindow;
  child->setAttribute(Qt::WA_DeleteOnClose);
  child->setWidget(view);
  child->setWindowIcon(CSmtpApp::LoadIcon(IDR_SMTPTYPE));
  for (QAction* command : child->systemMenu()->actions()) {
    const QString text = command->text().remove(QLatin1Char('&'));
    for (const SystemCommand& sc : kSystemCommands) {
      if (text == QLatin1String(sc.text)) command->setStatusTip(LoadString(sc.id));
    }
    // Ctrl+F4 is the frame's Close Window for every child; a key of the child's
    // own as well would make it ambiguous, so its menu only shows the key.
    if (text == QLatin1String("Close") && !command->shortcuts().isEmpty()) {
      command->setText(command->text() + QLatin1Char('\t') + QKeySequence(Qt::CTRL | Qt::Key_F4).toString());
      command->setShortcuts({});
    }
  }
  m_mdiArea->addSubWindow(child);
  // Never smaller than the form needs: the MDI area scrolls instead.
  child->setMinimumSize(child->minimumSizeHint());
  child->resize(child->sizeHint());
  connect(child, &QWidget::windowTitleChanged, this, &CMainFrame::UpdateFrameTitle);
  connect(child, &QObject::destroyed, this, &CMainFrame::UpdateMenus, Qt::QueuedConnection);
  child->show();
  view->OnInitialUpdate();
  m_mdiArea->setActiveSubWindow(child);
  UpdateMenus();
}

// Does nothing when the view's parent is not an MDI child window.
void CMainFrame::ActivateView(CSmtpView* view) {
  if (auto* child = qobject_cast<QMdiSubWindow*>(view->parentWidget())) m_mdiArea->setActiveSubWindow(child);
}

// The first handler that returns true ends the search. The view is not touched after its handler
// or its document's has run the command, since Close may destroy it. The menus are refreshed
// whether or not anything handled the id.
bool CMainFrame::OnCmdMsg(int id) {
  bool handled = false;
  if (CSmtpView* view = GetActiveView()) handled = view->OnCmdMsg(id) || view->GetDocument()->OnCmdMsg(id);
  handled = handled || OnFrameCommand(id) || CSmtpApp::instance()->OnCmdMsg(id);
  UpdateMenus();
  return handled;
}

// Must agree with OnCmdMsg on who handles what, because its answer decides whether the action is
// enabled.
bool CMainFrame::HasHandler(int id) const {
  if (CSmtpView* view = GetActiveView(); view != nullptr && (view->HasHandler(id) || view->GetDocument()->HasHandler(id))) {
    return true;
  }
  return FrameHasHandler(id) || CSmtpApp::instance()->HasHandler(id);
}

bool CMainFrame::OnFrameCommand(int id) {
  if (!FrameHasHandler(id)) return false;
  switch (id) {
    case ID_EDIT_UNDO:
    case ID_EDIT_CUT:
    case ID_EDIT_COPY:
    case ID_EDIT_PASTE:
      OnEditCommand(id);
      break;
    case ID_HELP:
      OnHelp();
      break;
    case ID_SC_CLOSE:
      m_mdiArea->closeActiveSubWindow();
      break;
    case ID_SC_NEXTWINDOW:
      m_mdiArea->activateNextSubWindow();
      break;
    case ID_SC_PREVWINDOW:
      m_mdiArea->activatePreviousSubWindow();
      break;
    case ID_VIEW_TOOLBAR:
      m_wndToolBar->setVisible(m_wndToolBar->isHidden());
      break;
    case ID_VIEW_STATUS_BAR:
      m_wndStatusBar->setVisible(m_wndStatusBar->isHidden());
      break;
    case ID_WINDOW_NEW:
      OnWindowNew();
      break;
    case ID_WINDOW_CASCADE:
      m_mdiArea->cascadeSubWindows();
      break;
    case ID_WINDOW_TILE_HORZ:
      m_mdiArea->tileSubWindows();
      break;
    case ID_WINDOW_ARRANGE:
      OnWindowArrange();
      break;
    case ID_MAIL_SETUP: {
      CSetupDlg dlg(nullptr);
      dlg.exec();
      break;
    }
    case ID_MAIL_STATUS:
      StartMailCommand(nullptr, QStringLiteral("Mail Status"), &relaydesk::MailCommands::OnMailStatus);
      break;
    case ID_MAIL_LIST:
      StartMailCommand(nullptr, QStringLiteral("List Mail"), &relaydesk::MailCommands::OnMailList);
      break;
    case ID_MAIL_RETRIEVE:
      StartMailCommand(nullptr, QStringLiteral("Retrieve Mail"), &relaydesk::MailCommands::OnMailRetrieve);
      break;
    case ID_MAIL_CANCEL:
      m_mailRunner->Cancel();
      break;
    case ID_MAIL_MAILBOX:
      OnMailMailbox();
      break;
  }
  return true;
}

bool CMainFrame::FrameHasHandler(int id) const {
  switch (id) {
    case ID_VIEW_TOOLBAR:
    case ID_VIEW_STATUS_BAR:
    case ID_HELP:
      return true;
    case ID_EDIT_UNDO:
    case ID_EDIT_CUT:
    case ID_EDIT_COPY:
    case ID_EDIT_PASTE:
      return CanEdit(id);
    case ID_SC_CLOSE:
    case ID_SC_NEXTWINDOW:
    case ID_SC_PREVWINDOW:
    case ID_WINDOW_NEW:
    case ID_WINDOW_CASCADE:
    case ID_WINDOW_TILE_HORZ:
    case ID_WINDOW_ARRANGE:
      return m_mdiArea->currentSubWindow() != nullptr;
    case ID_MAIL_SETUP:
    case ID_MAIL_STATUS:
    case ID_MAIL_LIST:
    case ID_MAIL_RETRIEVE:
    case ID_MAIL_MAILBOX:
      return true;  // with no form; a form's view takes them first
    case ID_MAIL_CANCEL:
      return m_mailRunner->busy();
    default:
      return false;
  }
}

void CMainFrame::OnWindowNew() {
  // Opens another window on the same document, which makes the captions gain their ":n" numbers.
  if (CSmtpView* view = GetActiveView()) CSmtpApp::instance()->CreateNewFrame(view->GetDocument());
}

// Lines the minimised child windows up along the bottom of the MDI area.
void CMainFrame::OnWindowArrange() {
  int x = 0;
  const int bottom = m_mdiArea->viewport()->height();
  for (QMdiSubWindow* child : m_mdiArea->subWindowList()) {
    if (!child->isMinimized()) continue;
    child->move(x, bottom - child->height());
    // Minimised windows 160 pixels wide would land at x = 0, 160 and 320.
    x += child->width();
  }
}

void CMainFrame::UpdateMenus() {
  const int menu = m_mdiArea->subWindowList().isEmpty() ? IDR_MAINFRAME : IDR_SMTPTYPE;
  if (menu != m_menuShown) {
    menuBar()->clear();
    for (QMenu* popup : menu == IDR_MAINFRAME ? m_menuMainFrame : m_menuSmtpType) menuBar()->addMenu(popup);
    m_menuShown = menu;
  }
  UpdateRecentFileMenu();
  for (const auto& [id, command] : m_actions) command->setEnabled(HasHandler(id));
  if (m_mailRunner->busy()) {
    // One command at a time: the others wait until it ends or is cancelled.
    for (int id : {ID_MAIL_SEND, ID_MAIL_SENDMAIL, ID_MAIL_STATUS, ID_MAIL_LIST, ID_MAIL_RETRIEVE}) {
      m_actions.at(id)->setEnabled(false);
    }
  }
  if (m_cancelButton != nullptr) m_cancelButton->setVisible(m_mailRunner->busy());
  m_actions.at(ID_VIEW_TOOLBAR)->setChecked(!m_wndToolBar->isHidden());
  m_actions.at(ID_VIEW_STATUS_BAR)->setChecked(!m_wndStatusBar->isHidden());
  UpdateFrameTitle();
}

// The recent files as "&1 path" ... ; with none, the greyed "Recent File".
void CMainFrame::UpdateRecentFileMenu() {
  const QStringList& files = CSmtpApp::instance()->recentFiles();
  for (int i = 0; i < relaydesk::kRecentFileMax; ++i) {
    QAction* entry = m_actions.at(ID_FILE_MRU_FILE1 + i);
    if (i < files.size()) {
      // Shortened before "&" is doubled, so the cut cannot split a pair and the doubling does not
      // count towards the 48 average characters. "a&b.txt" as the first file becomes "&1
      // a&&b.txt".
      QString shown = fontMetrics().elidedText(files[i], Qt::ElideMiddle, fontMetrics().averageCharWidth() * 48);
      entry->setText(QStringLiteral("&%1 %2").arg(i + 1).arg(shown.replace(QLatin1Char('&'), QLatin1String("&&"))));
      entry->setVisible(true);
    } else {
      entry->setText(i == 0 ? QStringLiteral("Recent File") : QString());
      // With an empty list only the first entry stays visible, as the placeholder.
      entry->setVisible(i == 0);
    }
  }
}

// The framework's list of windows at the end of the Window menu.
void CMainFrame::UpdateWindowMenu() {
  // Deleting an action also removes it from the menu, so last time's entries and separator go
  // before the current windows are listed. The four fixed commands are not in m_windowList and
  // stay.
  qDeleteAll(m_windowList);
  m_windowList.clear();
  const QList<QMdiSubWindow*> children = m_mdiArea->subWindowList();
  if (children.isEmpty()) return;
  m_windowList.append(m_menuWindow->addSeparator());
  for (qsizetype i = 0; i < children.size(); ++i) {
    QMdiSubWindow* child = children[i];
    QAction* entry = m_menuWindow->addAction(QStringLiteral("&%1 %2").arg(i + 1).arg(child->windowTitle()));
    entry->setData(AFX_IDM_FIRST_MDICHILD + static_cast<int>(i));
    entry->setStatusTip(LoadString(ID_SC_ACTIVATE));
    entry->setCheckable(true);
    entry->setChecked(child == m_mdiArea->currentSubWindow());
    // The captured pointer is renewed with the list each time the Window menu is about to show.
    connect(entry, &QAction::triggered, this, [this, child] { m_mdiArea->setActiveSubWindow(child); });
    m_windowList.append(entry);
  }
}

// Builds the caption from the program's title and the current child's, as in "Title - Child";
// without a child the program's title stands alone.
void CMainFrame::UpdateFrameTitle() {
  QString title = LoadString(IDR_MAINFRAME);
  if (QMdiSubWindow* child = m_mdiArea->currentSubWindow()) title += QStringLiteral(" - ") + child->windowTitle();
  setWindowTitle(title);
}

MailboxWindow* CMainFrame::OnMailMailbox() {
  if (m_mailbox == nullptr) {
    m_mailbox = new MailboxWindow(m_mailRunner, this);
    m_mailbox->setWindowIcon(windowIcon());
    connect(m_mailbox, &MailboxWindow::composeRequested, this, &CMainFrame::ComposeDraft);
    connect(m_mailbox, &MailboxWindow::messageOpened, this, [this](QWidget* window) {
      window->setWindowIcon(windowIcon());
    });
  }
  const bool first = m_mailbox->isHidden();
  m_mailbox->show();
  m_mailbox->raise();
  m_mailbox->activateWindow();
  if (first) m_mailbox->Refresh();
  return m_mailbox;
}

CSmtpView* CMainFrame::ComposeDraft(const relaydesk::MimeDraft& draft) {
  CSmtpDoc* doc = CSmtpApp::instance()->OpenDocumentFile(QString());
  CSmtpView* view = doc != nullptr ? GetActiveView() : nullptr;
  if (view == nullptr) return nullptr;
  view->UpdateData(true);
  view->m_strTo = draft.to;
  view->m_strCc = draft.cc;
  view->m_strSubject = draft.subject;
  view->m_strMailText = draft.text;
  view->m_strInReplyTo = draft.inReplyTo;
  view->m_references = draft.references;
  view->UpdateData(false);
  show();
  raise();
  activateWindow();
  return view;
}

bool CMainFrame::StartMailCommand(CSmtpView* view, const QString& name, MailRunner::Command command) {
  m_idleText.clear();
  return m_mailRunner->Start(view, name, command);
}

void CMainFrame::OnMailCommandFinished(bool ok, const QString& text) {
  m_idleText = ok ? QString() : text;
  SetMessageText(QString());
  UpdateMenus();
}

void CMainFrame::SetMessageText(const QString& text) {
  if (m_wndStatusBar == nullptr) return;
  if (text.isEmpty() && QApplication::activePopupWidget() == nullptr) {
    m_wndStatusBar->showMessage(m_idleText.isEmpty() ? LoadString(AFX_IDS_IDLEMESSAGE) : m_idleText);
  } else {
    m_wndStatusBar->showMessage(text);
  }
}

QWidget* CMainFrame::EditTarget() const {
  QWidget* focus = QApplication::focusWidget();
  if (focus == nullptr || focus->window() != this) return nullptr;
  if (qobject_cast<QLineEdit*>(focus) || qobject_cast<QPlainTextEdit*>(focus) || qobject_cast<QTextEdit*>(focus)) {
    return focus;
  }
  return nullptr;
}

bool CMainFrame::CanEdit(int id) const {
  QWidget* target = EditTarget();
  if (auto* line = qobject_cast<QLineEdit*>(target)) return CanEditText(line, id);
  if (auto* plain = qobject_cast<QPlainTextEdit*>(target)) return CanEditText(plain, id);
  if (auto* rich = qobject_cast<QTextEdit*>(target)) return CanEditText(rich, id);
  return false;
}

void CMainFrame::OnEditCommand(int id) {
  QWidget* target = EditTarget();
  if (auto* line = qobject_cast<QLineEdit*>(target)) EditText(line, id);
  if (auto* plain = qobject_cast<QPlainTextEdit*>(target)) EditText(plain, id);
  if (auto* rich = qobject_cast<QTextEdit*>(target)) EditText(rich, id);
}

void CMainFrame::OnFocusChanged() {
  for (const QMetaObject::Connection& connection : m_editTargetConnections) disconnect(connection);
  m_editTargetConnections.clear();
  QWidget* target = EditTarget();
  auto track = [this](auto* edit, auto... signal) {
    (m_editTargetConnections.append(connect(edit, signal, this, &CMainFrame::UpdateEditCommands)), ...);
  };
  if (auto* line = qobject_cast<QLineEdit*>(target)) {
    track(line, &QLineEdit::textChanged, &QLineEdit::selectionChanged);
  } else if (auto* plain = qobject_cast<QPlainTextEdit*>(target)) {
    track(plain, &QPlainTextEdit::undoAvailable, &QPlainTextEdit::copyAvailable, &QPlainTextEdit::selectionChanged);
  } else if (auto* rich = qobject_cast<QTextEdit*>(target)) {
    track(rich, &QTextEdit::undoAvailable, &QTextEdit::copyAvailable, &QTextEdit::selectionChanged);
  }
  UpdateEditCommands();
}

void CMainFrame::UpdateEditCommands() {
  for (int id : {ID_EDIT_UNDO, ID_EDIT_CUT, ID_EDIT_COPY, ID_EDIT_PASTE}) m_actions.at(id)->setEnabled(CanEdit(id));
}

// What the help window says: what the program is for, then every menu of
// the document windows and every key, read from the actions themselves.
QString CMainFrame::HelpText() const {
  auto plain = [](QString text) { return text.remove(QLatin1Char('&')).toHtmlEscaped(); };
  QString html = QStringLiteral(
      "<h3>Relaydesk</h3>"
      "<p>Each window holds one message: type its recipients (several separated by commas), its subject and its "
      "text, then send it from the Mail menu. The Log at the foot of the window shows what the mail servers "
      "answered. Mail &gt; Setup keeps the servers, your address and the POP3 login; File &gt; Save keeps the "
      "message as a mail file (.eml).</p>"
      "<h4>Keys</h4><table cellspacing=\"2\">");
  QStringList seen;
  for (const auto& [id, command] : m_actions) {
    Q_UNUSED(id);
    for (const QKeySequence& key : command->shortcuts()) {
      const QString text = key.toString(QKeySequence::NativeText);
      if (seen.contains(text)) continue;
      seen.append(text);
      html += QStringLiteral("<tr><td><b>%1</b></td><td>%2</td></tr>").arg(text.toHtmlEscaped(), plain(command->text()));
    }
  }
  html += QStringLiteral(
      "<tr><td><b>Alt+letter</b></td><td>Open the menu of the underlined letter</td></tr>"
      "<tr><td><b>Tab, Shift+Tab</b></td><td>Next, previous field</td></tr></table><h4>Menus</h4>");
  for (QMenu* menu : m_menuSmtpType) {
    html += QStringLiteral("<p><b>%1</b></p><table cellspacing=\"2\">").arg(plain(menu->title()));
    for (QAction* item : menu->actions()) {
      const int id = item->data().toInt();
      if (item->isSeparator() || id == 0 || (id > ID_FILE_MRU_FILE1 && id < ID_FILE_MRU_FILE1 + relaydesk::kRecentFileMax)) {
        continue;
      }
      const QString name = id == ID_FILE_MRU_FILE1 ? QStringLiteral("Recent files") : plain(item->text());
      html += QStringLiteral("<tr><td>%1</td><td>%2</td></tr>").arg(name, LoadString(id).toHtmlEscaped());
    }
    html += QStringLiteral("</table>");
  }
  return html;
}

void CMainFrame::OnHelp() {
  if (m_helpWindow == nullptr) {
    m_helpWindow = new HelpDialog(HelpText(), this);
    m_helpWindow->setAttribute(Qt::WA_DeleteOnClose);
  }
  m_helpWindow->show();
  m_helpWindow->raise();
  m_helpWindow->activateWindow();
}

// Shows a pane's text only while its key is on; when the platform cannot report the keys, all
// three panes stay empty.
void CMainFrame::UpdateIndicators() {
  const std::optional<LockKeys> keys = ReadLockKeys();
  const bool on[3] = {keys && keys->caps, keys && keys->num, keys && keys->scroll};
  for (int i = 0; i < 3; ++i) m_indicators[i]->setText(on[i] ? LoadString(kIndicators[i]) : QString());
}

void CMainFrame::closeEvent(QCloseEvent* event) {
  // Every modified document is asked about first; Cancel at any of them
  // keeps them all, and the window, open. A Mail command still running is
  // cancelled.
  CSmtpApp* app = CSmtpApp::instance();
  if (!app->SaveAllModified()) {
    event->ignore();
    return;
  }
  for (CSmtpDoc* doc : app->documents()) doc->SetModifiedFlag(false);  // saved or discarded
  m_mailRunner->Finish();
  m_mdiArea->closeAllSubWindows();
  event->accept();
}

bool CMainFrame::event(QEvent* event) {
  if (event->type() == QEvent::StatusTip) {
    // Handled here instead of by QMainWindow, so that an empty tip brings back the idle message
    // rather than clearing the line.
    SetMessageText(static_cast<QStatusTipEvent*>(event)->tip());
    return true;
  }
  return QMainWindow::event(event);
}

// Sees the events of the whole application but only watches them: the result comes from the base
// class, so key presses still reach their widgets.
bool CMainFrame::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
      switch (static_cast<QKeyEvent*>(event)->key()) {
        case Qt::Key_CapsLock:
        case Qt::Key_NumLock:
        case Qt::Key_ScrollLock:
          UpdateIndicators();
          break;
        default:
          break;
      }
      break;
    case QEvent::ApplicationStateChange:
      // A lock key may have been pressed while another program had the focus, and no key event
      // arrives here for that.
      UpdateIndicators();
      break;
    default:
      break;
  }
  return QMainWindow::eventFilter(watched, event);
}
