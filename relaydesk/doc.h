// The document of a compose form. It holds nothing: saving writes an empty
// file, opening reads nothing, and it is never modified, so closing never
// asks to save.
#pragma once

#include <QList>
#include <QObject>
#include <QString>

class CSmtpView;

class CSmtpDoc : public QObject {
  Q_OBJECT
 public:
  explicit CSmtpDoc(QObject* parent = nullptr);
  ~CSmtpDoc() override;

  bool OnNewDocument() { return true; }
  // The file must open for reading; nothing is read. A failure is reported
  // with the framework's message and gives false.
  bool OnOpenDocument(const QString& path);
  // Replaces the file with an empty one. A failure is reported and gives
  // false, with the old file whole.
  bool OnSaveDocument(const QString& path);
  bool IsModified() const { return false; }

  const QString& GetTitle() const { return m_strTitle; }
  void SetTitle(const QString& title);
  const QString& GetPathName() const { return m_strPathName; }
  // Sets the path, the title (the file's name) and adds the file to the
  // recent-file list.
  void SetPathName(const QString& path);

  const QList<CSmtpView*>& GetViews() const { return m_views; }
  void AddView(CSmtpView* view);
  // The document closes when its last view goes.
  void RemoveView(CSmtpView* view);

  // The command map: Close, Save, Save As.
  bool OnCmdMsg(int id);
  bool HasHandler(int id) const;
  void OnFileClose();
  void OnFileSave();
  void OnFileSaveAs();
  // Saves under the path, or asks for one when it is empty.
  bool DoSave(QString path);

 private:
  // The child windows' captions: the title, and ":n" after it while the
  // document has more than one window.
  void UpdateFrameCounts();

  QString m_strTitle;
  QString m_strPathName;
  QList<CSmtpView*> m_views;
};
