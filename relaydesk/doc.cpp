/*
 * Keeps a document's title, path and list of views, and carries out its Close, Save and Save As
 * commands. Both save commands go through DoSave, which asks for a path if it has none, writes the
 * file, and only then adopts the path through SetPathName. A change of title or of the view list
 * recaptions the windows, and removing the last view hands the document to the application for
 * removal.
 */
#include "doc.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMdiSubWindow>
#include <QSaveFile>

#include "app.h"
#include "resource.h"
#include "view.h"

CSmtpDoc::CSmtpDoc(QObject* parent) : QObject(parent) {}

CSmtpDoc::~CSmtpDoc() = default;

bool CSmtpDoc::OnOpenDocument(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    CSmtpApp::instance()->MessageBox(
        QStringLiteral("Failed to open document.\n\n%1: %2").arg(path, file.errorString()));
    return false;
  }
  return true;
}

bool CSmtpDoc::OnSaveDocument(const QString& path) {
  QSaveFile file(path);
  // QSaveFile writes to a temporary file and commit() puts it in place, so committing with nothing
  // written leaves an empty file.
  if (!file.open(QIODevice::WriteOnly) || !file.commit()) {
    CSmtpApp::instance()->MessageBox(
        QStringLiteral("Failed to save document.\n\n%1: %2").arg(path, file.errorString()));
    return false;
  }
  return true;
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
  // Never modified, so nothing to ask: every window of the document closes.
  const QList<CSmtpView*> views = m_views;
  // Walks the copy, because RemoveView may shrink m_views while the frames close.
  for (CSmtpView* view : views) {
    if (auto* frame = qobject_cast<QMdiSubWindow*>(view->parentWidget())) frame->close();
  }
}

// A document that has no path yet passes an empty one, so Save then asks like Save As.
void CSmtpDoc::OnFileSave() { DoSave(m_strPathName); }

void CSmtpDoc::OnFileSaveAs() { DoSave(QString()); }

bool CSmtpDoc::DoSave(QString path) {
  if (path.isEmpty()) {
    const QString proposed = m_strPathName.isEmpty() ? m_strTitle : m_strPathName;
    path = QFileDialog::getSaveFileName(CSmtpApp::instance()->GetSafeOwner(), QStringLiteral("Save As"), proposed,
                                        CSmtpApp::instance()->FileFilter());
    if (path.isEmpty()) return false;
  }
  if (!OnSaveDocument(path)) return false;
  SetPathName(path);
  return true;
}
