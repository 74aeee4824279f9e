// The main frame: menu 2 while no document window is open and menu 3 while
// one is, accelerator table 2, the toolbar, the status bar with the message
// pane and the CAP, NUM, SCRL indicators, and the MDI area of the child
// windows. Every command is one action, routed to the active view, its
// document, the frame and the application in that order; a command that none
// of them handles is disabled.
#pragma once

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <map>

#include "mailrunner.h"
#include "mime_message.h"

class CSmtpView;
class HelpDialog;
class MailboxWindow;
class QLabel;
class QMdiArea;
class QMdiSubWindow;
class QMenu;
class QToolBar;
class QToolButton;
class QStatusBar;

class CMainFrame : public QMainWindow {
  Q_OBJECT
 public:
  CMainFrame();
  ~CMainFrame() override;

  // Menus 2 and 3, accelerator table 2, icon 2 and title string 2, then the
  // frame's creation (OnCreate). false when the frame cannot be created.
  bool LoadFrame(int nIDResource);

  QMdiArea* mdiArea() const { return m_mdiArea; }
  // The action of a command id (nullptr for none).
  QAction* action(int id) const;
  CSmtpView* GetActiveView() const;

  // Puts a new view in a child window of its own and activates it.
  void AddChildFrame(CSmtpView* view);
  void ActivateView(CSmtpView* view);

  // Routes a command; false when nothing handles it.
  bool OnCmdMsg(int id);
  bool HasHandler(int id) const;

  // The menu of the state (2 or 3), the enabled and checked states of every
  // command, the caption.
  void UpdateMenus();
  // Lock-key indicators as the platform reports them; blank where it reports
  // nothing.
  void UpdateIndicators();
  // The message pane: the text, or, when it is empty and no menu is open,
  // what the running Mail command is doing, the failure of the last one, or
  // "Ready".
  void SetMessageText(const QString& text);

  // The Edit commands act on the focused text field of this window (a
  // QLineEdit, QPlainTextEdit or QTextEdit); each is enabled exactly when it
  // can act there: Undo with something to undo, Cut and Copy with a selection
  // (never of a password), Cut and Paste in an editable field, Paste with
  // text on the clipboard.
  QWidget* EditTarget() const;
  bool CanEdit(int id) const;
  void UpdateEditCommands();
  // Runs a Mail command in the background for the view (nullptr: without a
  // form); false while another one runs.
  bool StartMailCommand(CSmtpView* view, const QString& name, MailRunner::Command command);
  MailRunner* mailRunner() const { return m_mailRunner; }

  // Mail > Mailbox...: shows the Mailbox window (made and read the first
  // time, raised after that).
  MailboxWindow* OnMailMailbox();
  // A new form filled from a reply or forward; nullptr when none could be
  // made.
  CSmtpView* ComposeDraft(const relaydesk::MimeDraft& draft);

 protected:
  // Creates the toolbar from bitmap 2 and the status bar; -1 on failure.
  int OnCreate();
  void closeEvent(QCloseEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  QMenu* createPopupMenu() override { return nullptr; }

 private:
  void CreateActions();
  QMenu* CreateMenu(const char* title, std::initializer_list<int> items);
  bool OnFrameCommand(int id);
  bool FrameHasHandler(int id) const;
  void OnWindowNew();
  void OnWindowArrange();
  void UpdateRecentFileMenu();
  void UpdateWindowMenu();
  void UpdateFrameTitle();
  void OnFocusChanged();
  void OnEditCommand(int id);
  // F1: a window with the keys and the commands of the menus.
  void OnHelp();
  QString HelpText() const;
  void OnMailCommandFinished(bool ok, const QString& text);

  QStatusBar* m_wndStatusBar = nullptr;
  QToolBar* m_wndToolBar = nullptr;
  QMdiArea* m_mdiArea;
  std::map<int, QAction*> m_actions;
  QList<QMenu*> m_menuMainFrame;  // menu 2
  QList<QMenu*> m_menuSmtpType;   // menu 3
  QMenu* m_menuWindow = nullptr;  // of menu 3, with the list of windows
  QList<QAction*> m_windowList;
  QLabel* m_indicators[3] = {};
  QToolButton* m_cancelButton = nullptr;
  int m_menuShown = 0;
  QList<QMetaObject::Connection> m_editTargetConnections;
  QPointer<HelpDialog> m_helpWindow;
  MailRunner* m_mailRunner = nullptr;
  MailboxWindow* m_mailbox = nullptr;  // a child of the frame, hidden when closed
  // What the message pane shows when nothing else is shown: the running
  // command's progress, or the last command's failure.
  QString m_idleText;
};
