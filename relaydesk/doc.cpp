#include "doc.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QSaveFile>

#include "app.h"
#include "resource.h"
#include "view.h"

CSmtpDoc::CSmtpDoc(QObject* parent) : QObject(parent) {}

CSmtpDoc::~CSmtpDoc() = default;

bool CSmtpDoc::OnNewDocument() {
  m_draft = {};
  m_bModified = false;
  return true;
}

bool CSmtpDoc::OnOpenDocument(const QString& path) {
  QFile file(path);
  QByteArray bytes;
  if (file.open(QIODevice::ReadOnly)) bytes = file.readAll();
  if (!file.isOpen() || file.error() != QFileDevice::NoError) {
    CSmtpApp::instance()->MessageBox(
        QStringLiteral("Failed to open document.\n\n%1: %2").arg(path, file.errorString()));
    return false;
  }
  m_draft = relaydesk::ReadMessageFile(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  m_bModified = false;
  for (CSmtpView* view : m_views) view->ShowDraft(m_draft);
  return true;
}

bool CSmtpDoc::OnSaveDocument(const QString& path) {
  const std::string bytes = relaydesk::WriteMessageFile(m_draft);
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes.data(), static_cast<qint64>(bytes.size())) < 0 ||
      !file.commit()) {
    CSmtpApp::instance()->MessageBox(
        QStringLiteral("Failed to save document.\n\n%1: %2").arg(path, file.errorString()));
    return false;
  }
  m_bModified = false;
  return true;
}

void CSmtpDoc::UpdateFromView(CSmtpView* view) {
  relaydesk::MessageDraft draft = view->FormDraft();
  if (draft == m_draft) return;
  m_draft = std::move(draft);
  m_bModified = true;
  for (CSmtpView* other : m_views) {
    if (other != view) other->ShowDraft(m_draft);
  }
}

bool CSmtpDoc::SaveModified() {
  if (!m_bModified) return true;
  CSmtpApp* app = CSmtpApp::instance();
  QMessageBox box(QMessageBox::Warning, app->appTitle(), QStringLiteral("Save changes to %1?").arg(m_strTitle),
                  QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, app->GetSafeOwner());
  box.setDefaultButton(QMessageBox::Save);
  box.setEscapeButton(QMessageBox::Cancel);
  switch (box.exec()) {
    case QMessageBox::Save:
      return DoSave(m_strPathName);
    case QMessageBox::Discard:
      return true;
    default:
      return false;
  }
}

void CSmtpDoc::SetTitle(const QString& title) {
  m_strTitle = title;
  UpdateFrameCounts();
}

void CSmtpDoc::SetPathName(const QString& path) {
  const QFileInfo info(path);
  m_strPathName = info.absoluteFilePath();
  SetTitle(info.fileName());
  CSmtpApp::instance()->AddToRecentFileList(m_strPathName);
}

void CSmtpDoc::AddView(CSmtpView* view) {
  m_views.append(view);
  UpdateFrameCounts();
}

void CSmtpDoc::RemoveView(CSmtpView* view) {
  m_views.removeOne(view);
  if (m_views.isEmpty()) {
    CSmtpApp::instance()->RemoveDocument(this);
  } else {
    UpdateFrameCounts();
  }
}

void CSmtpDoc::UpdateFrameCounts() {
  for (qsizetype i = 0; i < m_views.size(); ++i) {
    // One view shows "Report"; two show "Report:1" and "Report:2", renumbered when one goes.
    m_views[i]->setWindowTitle(m_views.size() == 1 ? m_strTitle
                                                   : QStringLiteral("%1:%2").arg(m_strTitle).arg(i + 1));
  }
}

bool CSmtpDoc::OnCmdMsg(int id) {
  switch (id) {
    case ID_FILE_CLOSE:
      OnFileClose();
      return true;
    case ID_FILE_SAVE:
      OnFileSave();
      return true;
    case ID_FILE_SAVE_AS:
      OnFileSaveAs();
      return true;
    default:
      return false;
  }
}

bool CSmtpDoc::HasHandler(int id) const {
  return id == ID_FILE_CLOSE || id == ID_FILE_SAVE || id == ID_FILE_SAVE_AS;
}

void CSmtpDoc::OnFileClose() {
  if (!SaveModified()) return;
  m_bModified = false;  // saved or discarded: every window of the document closes
  const QList<CSmtpView*> views = m_views;
  for (CSmtpView* view : views) {
    if (auto* frame = qobject_cast<QMdiSubWindow*>(view->parentWidget())) frame->close();
  }
}

// A document that has no path yet passes an empty one, so Save then asks like Save As.
void CSmtpDoc::OnFileSave() { DoSave(m_strPathName); }

void CSmtpDoc::OnFileSaveAs() { DoSave(QString()); }

bool CSmtpDoc::DoSave(QString path) {
  if (path.isEmpty()) {
    CSmtpApp* app = CSmtpApp::instance();
    const QString suffix = app->docStrings().filterExt.mid(1);  // without its dot
    const QString proposed = m_strPathName.isEmpty() ? m_strTitle + app->docStrings().filterExt : m_strPathName;
    QFileDialog dialog(app->GetSafeOwner(), QStringLiteral("Save As"), proposed, app->FileFilter());
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(suffix);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    path = dialog.selectedFiles().constFirst();
  }
  if (!OnSaveDocument(path)) return false;
  SetPathName(path);
  return true;
}
