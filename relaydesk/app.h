// The application object: start-up, the one profile and password store, the
// document template (documents "Smtp1", "Smtp2" ... with one compose form in
// each child window), the recent-file list, the printer, and the commands the
// application handles (About, New, Open, Print Setup, the recent files, Exit).
#pragma once

#include <QApplication>
#include <QIcon>
#include <QList>
#include <QMessageBox>
#include <QStringList>
#include <memory>
#include <string>

#include "stringtable.h"

class CMainFrame;
class CSmtpDoc;
class CSmtpView;
class MailRunner;
class QPrinter;

namespace relaydesk {
class PasswordStore;
class Profile;
}  // namespace relaydesk

class CSmtpApp : public QApplication {
  Q_OBJECT
 public:
  CSmtpApp(int& argc, char** argv);
  ~CSmtpApp() override;

  static CSmtpApp* instance();

  // Start-up: dialog colours, the profile and its recent-file list, the
  // look at the password key (PasswordStore::CheckKey), the document
  // template, the main frame, one new document, then the main window is
  // shown, with what the key look found in the new window's Log. false, with
  // nothing shown, when the main frame cannot be created. The command line
  // is not examined.
  bool InitInstance();
  // Closes every window and document without asking and lets go of the
  // profile; InitInstance may run again afterwards.
  int ExitInstance();

  // The profile ($RELAYDESK_PROFILE, else the XDG config place) and the
  // password store (key under the XDG data place), from InitInstance on.
  relaydesk::Profile& profile();
  relaydesk::PasswordStore& passwords();
  // Where work on the mail servers that belongs to no form runs (Setup's
  // Test settings), so that the program waits for it before it ends.
  MailRunner* backgroundRunner() const { return m_backgroundRunner; }

  CMainFrame* GetMainWnd() const { return m_pMainWnd; }
  // The owner of dialogs built without a parent: the main window once it is
  // shown, else none.
  QWidget* GetSafeOwner() const;
  // The application title (string 57344), the caption of message boxes.
  const QString& appTitle() const { return m_strAppTitle; }
  void MessageBox(const QString& text, QWidget* owner = nullptr, QMessageBox::Icon icon = QMessageBox::Warning);
  // Icons 2 and 3, drawn as SVG so that they are sharp at any scale.
  static QIcon LoadIcon(int id);
  // The width a window needs to show its whole caption in the font: every
  // message box the program shows is at least this wide.
  static int CaptionWidth(const QString& caption, const QFont& font);

  // The document template (string 3).
  const DocTemplateStrings& docStrings() const { return m_docStrings; }
  // The document's own filter, "Mail message (*.eml)", then all files.
  QString FileFilter() const;
  // An empty path makes a new document; a path opens the file (or activates
  // the window of a document already open on it). nullptr on failure.
  CSmtpDoc* OpenDocumentFile(const QString& path);
  // A new view of the document in a new child window.
  CSmtpView* CreateNewFrame(CSmtpDoc* doc);
  const QList<CSmtpDoc*>& documents() const { return m_docs; }
  void RemoveDocument(CSmtpDoc* doc);
  // Asks for each modified document in turn (CSmtpDoc::SaveModified); false
  // at the first Cancel, which leaves every document as it is.
  bool SaveAllModified();

  // Most recent first, at most four; kept in section "Recent File List".
  const QStringList& recentFiles() const { return m_recentFiles; }
  void AddToRecentFileList(const QString& path);

  QPrinter* printer();
  int previewPages() const { return m_nNumPreviewPages; }

  // The application's command map.
  bool OnCmdMsg(int id);
  bool HasHandler(int id) const;
  void OnAppAbout();
  void OnFileNew();
  void OnFileOpen();
  void OnFilePrintSetup();
  void OnOpenRecentFile(int index);
  void OnAppExit();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 signals:
  void recentFilesChanged();

 private:
  void SetDialogBkColor(const QColor& background, const QColor& text);
  void LoadStdProfileSettings();
  void WriteRecentFileList();
  // A line for the user in the active window's Log; a message box when there
  // is no window.
  void ReportToLog(const std::string& text);

  QString m_strAppTitle;
  std::unique_ptr<relaydesk::Profile> m_profile;
  std::unique_ptr<relaydesk::PasswordStore> m_passwords;
  CMainFrame* m_pMainWnd = nullptr;
  DocTemplateStrings m_docStrings;
  int m_nUntitledCount = 0;
  QList<CSmtpDoc*> m_docs;
  QStringList m_recentFiles;
  int m_nNumPreviewPages = 0;
  std::unique_ptr<QPrinter> m_printer;
  MailRunner* m_backgroundRunner = nullptr;
};
