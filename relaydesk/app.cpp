/*
 * Runs the application from start-up to teardown and holds what its windows share: the profile,
 * the password store, the open documents, the recent-file list and the printer. InitInstance
 * builds these in order of dependence and ExitInstance takes them down again, windows first and
 * profile last. Menu commands enter through OnCmdMsg, and New, Open and the recent files all lead
 * to OpenDocumentFile, which creates the document and then its view. Changes to the recent-file
 * list are written to the profile before recentFilesChanged is emitted.
 */
#include "app.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QPageSetupDialog>
#include <QPalette>
#include <QPrinter>

#include "aboutdlg.h"
#include "doc.h"
#include "mainframe.h"
#include "password_store.h"
#include "profile.h"
#include "resource.h"
#include "mailrunner.h"
#include "settings.h"
#include "view.h"

namespace {

// Dynamic property that marks a box already widened: a box shown a second time would otherwise
// gain another spacer row.
constexpr const char* kCaptionFitted = "relaydeskCaptionFitted";

}  // namespace

CSmtpApp::CSmtpApp(int& argc, char** argv)
    : QApplication(argc, argv), m_strAppTitle(LoadString(AFX_IDS_APP_TITLE)) {
  Q_INIT_RESOURCE(relaydesk);
  setApplicationName(m_strAppTitle);
  setFont(DialogFont());
  // A filter on the application object sees the events of all objects in the GUI thread, which is
  // how eventFilter meets message boxes wherever they are opened.
  installEventFilter(this);
  m_backgroundRunner = new MailRunner(this);
}

// The body runs before the base destructor, so the widgets are deleted while QApplication still
// exists. After an earlier ExitInstance the pointers are null and the document list is empty, so
// the deletions do nothing.
CSmtpApp::~CSmtpApp() { ExitInstance(); }

CSmtpApp* CSmtpApp::instance() { return qobject_cast<CSmtpApp*>(QCoreApplication::instance()); }

bool CSmtpApp::InitInstance() {
  SetDialogBkColor(QColor(192, 192, 192), QColor(0, 0, 0));

  // The profile comes first because the password store is built on it, and LoadStdProfileSettings
  // reads it.
  m_profile = std::make_unique<relaydesk::Profile>(relaydesk::DefaultProfilePath());
  m_passwords = std::make_unique<relaydesk::PasswordStore>(*m_profile, relaydesk::DefaultKeyDirectory());
  // Before the first window can ask for the password; told once it is shown.
  const std::string keyMessage = m_passwords->CheckKey();
  LoadStdProfileSettings();

  // Needed before OnFileNew, which takes the new document's title from docName.
  m_docStrings = ParseDocString(LoadString(IDR_SMTPTYPE));
  m_nUntitledCount = 0;

  auto* frame = new CMainFrame;
  if (!frame->LoadFrame(IDR_MAINFRAME)) {
    delete frame;
    return false;
  }
  // Must be set before OnFileNew: CreateNewFrame adds the child window through this pointer
  // without testing it.
  m_pMainWnd = frame;

  OnFileNew();

  m_pMainWnd->show();
  if (!keyMessage.empty()) ReportToLog(keyMessage);
  return true;
}

void CSmtpApp::ReportToLog(const std::string& text) {
  // The Log of the active window, where the mail commands report as well.
  if (CSmtpView* view = m_pMainWnd != nullptr ? m_pMainWnd->GetActiveView() : nullptr) {
    // Takes the form's present contents into the fields first, so that the write-back two lines on
    // does not replace typed text with older values.
    view->UpdateData(true);
    view->m_strLog.append(text).append("\r\n");
    view->UpdateData(false);
  } else {
    MessageBox(QString::fromStdString(text));
  }
}

int CSmtpApp::ExitInstance() {
  m_backgroundRunner->Finish();  // before the profile it may read goes
  delete m_pMainWnd;  // its child windows, and with them the views
  m_pMainWnd = nullptr;
  qDeleteAll(m_docs);
  m_docs.clear();
  m_printer.reset();
  // The store was built on the profile, so it goes before the profile does.
  m_passwords.reset();
  m_profile.reset();
  return 0;
}

relaydesk::Profile& CSmtpApp::profile() { return *m_profile; }

relaydesk::PasswordStore& CSmtpApp::passwords() { return *m_passwords; }

QWidget* CSmtpApp::GetSafeOwner() const {
  return m_pMainWnd != nullptr && m_pMainWnd->isVisible() ? m_pMainWnd : nullptr;
}

void CSmtpApp::MessageBox(const QString& text, QWidget* owner, QMessageBox::Icon icon) {
  QMessageBox box(icon, m_strAppTitle, text, QMessageBox::Ok, owner != nullptr ? owner : GetSafeOwner());
  box.exec();
}

QIcon CSmtpApp::LoadIcon(int id) {
  switch (id) {
    case IDR_MAINFRAME:
      return QIcon(QStringLiteral(":/res/relaydesk.svg"));
    case IDR_SMTPTYPE:
      return QIcon(QStringLiteral(":/res/smtpdoc.svg"));
    default:
      return {};
  }
}

// A message box sizes itself to its text, and the window manager cuts a
// longer caption short ("Se...il"): every box is made wide enough for its
// caption in a title bar's bold font, with room for the frame's icon and
// buttons beside it.
bool CSmtpApp::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Show) {
    if (auto* box = qobject_cast<QMessageBox*>(watched); box != nullptr && !box->property(kCaptionFitted).toBool()) {
      box->setProperty(kCaptionFitted, true);
      if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        QFont bold = box->font();
        bold.setBold(true);
        const QMargins margins = box->contentsMargins() + grid->contentsMargins();
        // The spacer lies inside the margins, so they are taken off the width wanted. With a
        // caption of 200 pixels and margins of 11 on each side, the window needs 200 + 128 = 328
        // and the spacer gets 306.
        const int width = CaptionWidth(box->windowTitle(), bold) - margins.left() - margins.right();
        // A row of no height below the last one, across all columns: it forces the width without
        // moving the icon, text or buttons.
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                      grid->columnCount());
      }
    }
  }
  return QApplication::eventFilter(watched, event);
}

int CSmtpApp::CaptionWidth(const QString& caption, const QFont& font) {
  constexpr int kTitleBarButtons = 128;  // the window icon, minimize, maximize and close
  return QFontMetrics(font).horizontalAdvance(caption) + kTitleBarButtons;
}

void CSmtpApp::SetDialogBkColor(const QColor& background, const QColor& text) {
  QPalette palette = QApplication::palette();
  palette.setColor(QPalette::Window, background);
  palette.setColor(QPalette::Button, background);
  // The disabled group is left out, so that greyed text keeps its own colour.
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::WindowText, text);
    palette.setColor(group, QPalette::ButtonText, text);
  }
  QApplication::setPalette(palette);
}

// Empty entries are skipped, so a gap in the profile closes up: with only the first and third
// entries set, the list has two paths.
void CSmtpApp::LoadStdProfileSettings() {
  m_recentFiles.clear();
  for (int i = 1; i <= relaydesk::kRecentFileMax; ++i) {
    const std::string path =
        m_profile->GetString(relaydesk::kRecentFileSection, QString::asprintf(relaydesk::kRecentFileEntry, i).toStdString());
    if (!path.empty()) m_recentFiles.append(QString::fromStdString(path));
  }
  m_nNumPreviewPages = m_profile->GetInt(relaydesk::kSettingsSection, relaydesk::kPreviewPagesKey, 0);
}

void CSmtpApp::WriteRecentFileList() {
  for (int i = 0; i < relaydesk::kRecentFileMax; ++i) {
    const std::string key = QString::asprintf(relaydesk::kRecentFileEntry, i + 1).toStdString();
    if (i < m_recentFiles.size()) {
      m_profile->WriteString(relaydesk::kRecentFileSection, key, m_recentFiles[i].toStdString());
    } else {
      // Keys past the end are removed, or a path dropped from a shortened list would come back at
      // the next start.
      m_profile->RemoveKey(relaydesk::kRecentFileSection, key);
    }
  }
}

void CSmtpApp::AddToRecentFileList(const QString& path) {
  // Removing the path first moves a known file to the front instead of listing it twice: adding c
  // to a, b, c gives c, a, b.
  m_recentFiles.removeAll(path);
  m_recentFiles.prepend(path);
  while (m_recentFiles.size() > relaydesk::kRecentFileMax) m_recentFiles.removeLast();
  WriteRecentFileList();
  emit recentFilesChanged();
}

QString CSmtpApp::FileFilter() const {
  const QString all = QStringLiteral("All files (*)");
  return m_docStrings.filterName.isEmpty() ? all : m_docStrings.filterName + QStringLiteral(";;") + all;
}

bool CSmtpApp::SaveAllModified() {
  for (CSmtpDoc* doc : m_docs) {
    if (!doc->SaveModified()) return false;
  }
  return true;
}

CSmtpDoc* CSmtpApp::OpenDocumentFile(const QString& path) {
  if (!path.isEmpty()) {
    const QString full = QFileInfo(path).absoluteFilePath();
    for (CSmtpDoc* doc : m_docs) {
      // Paths are compared in absolute form. A document without a view is passed over, as it has
      // no window to activate.
      if (doc->GetPathName() == full && !doc->GetViews().isEmpty()) {
        m_pMainWnd->ActivateView(doc->GetViews().first());
        return doc;
      }
    }
  }
  auto* doc = new CSmtpDoc(this);
  const bool ok = path.isEmpty() ? doc->OnNewDocument() : doc->OnOpenDocument(path);
  if (!ok) {
    delete doc;
    return nullptr;
  }
  // The document joins the list only once it has loaded, so a failed one can simply be deleted
  // above.
  m_docs.append(doc);
  if (path.isEmpty()) {
    // The counter moves on only here, so a new document that failed uses up no number.
    doc->SetTitle(m_docStrings.docName + QString::number(++m_nUntitledCount));
  } else {
    doc->SetPathName(path);
  }
  CreateNewFrame(doc);
  return doc;
}

CSmtpView* CSmtpApp::CreateNewFrame(CSmtpDoc* doc) {
  auto* view = new CSmtpView(doc);
  m_pMainWnd->AddChildFrame(view);
  return view;
}

void CSmtpApp::RemoveDocument(CSmtpDoc* doc) {
  // The removal succeeds once, so a second call does nothing. The deletion waits for the event
  // loop, which lets functions of the document still on the call stack return first.
  if (m_docs.removeOne(doc)) doc->deleteLater();
}

QPrinter* CSmtpApp::printer() {
  // Created at first use and then kept, so that choices made in Print Setup last for later
  // callers.
  if (!m_printer) m_printer = std::make_unique<QPrinter>();
  return m_printer.get();
}

bool CSmtpApp::OnCmdMsg(int id) {
  if (id >= ID_FILE_MRU_FILE1 && id < ID_FILE_MRU_FILE1 + relaydesk::kRecentFileMax) {
    // An id past the end of the list must stop here: value() would give an empty path, which
    // OpenDocumentFile takes as a request for a new document.
    if (!HasHandler(id)) return false;
    OnOpenRecentFile(id - ID_FILE_MRU_FILE1);
    return true;
  }
  switch (id) {
    case ID_APP_ABOUT:
      OnAppAbout();
      return true;
    case ID_FILE_NEW:
      OnFileNew();
      return true;
    case ID_FILE_OPEN:
      OnFileOpen();
      return true;
    case ID_FILE_PRINT_SETUP:
      OnFilePrintSetup();
      return true;
    case ID_APP_EXIT:
      OnAppExit();
      return true;
    default:
      return false;
  }
}

bool CSmtpApp::HasHandler(int id) const {
  if (id >= ID_FILE_MRU_FILE1 && id < ID_FILE_MRU_FILE1 + relaydesk::kRecentFileMax) {
    return id - ID_FILE_MRU_FILE1 < m_recentFiles.size();
  }
  // Has to name the same commands as the switch in OnCmdMsg.
  return id == ID_APP_ABOUT || id == ID_FILE_NEW || id == ID_FILE_OPEN || id == ID_FILE_PRINT_SETUP ||
         id == ID_APP_EXIT;
}

void CSmtpApp::OnAppAbout() {
  CAboutDlg aboutDlg;
  aboutDlg.exec();
}

void CSmtpApp::OnFileNew() { OpenDocumentFile(QString()); }

void CSmtpApp::OnFileOpen() {
  const QString path =
      QFileDialog::getOpenFileName(GetSafeOwner(), QStringLiteral("Open"), QString(), FileFilter());
  // A cancelled dialog gives an empty path, which would otherwise open a new document.
  if (!path.isEmpty()) OpenDocumentFile(path);
}

void CSmtpApp::OnFilePrintSetup() {
  QPageSetupDialog dialog(printer(), GetSafeOwner());
  dialog.exec();
}

void CSmtpApp::OnOpenRecentFile(int index) {
  // A copy, as the list may change while the file opens and is changed below.
  const QString path = m_recentFiles.value(index);
  if (OpenDocumentFile(path) == nullptr) {
    // A file that no longer opens leaves the list.
    m_recentFiles.removeAll(path);
    WriteRecentFileList();
    emit recentFilesChanged();
  }
}

void CSmtpApp::OnAppExit() {
  if (m_pMainWnd != nullptr) m_pMainWnd->close();
}
