// Runs the Mail commands off the GUI thread, one at a time, so that the
// window keeps repainting and answering while a server is slow or silent.
//
// A command works on a copy of its form's fields taken when it starts; what
// it adds to the Log reaches the form when it ends, and nothing else of the
// form is written back, so text typed meanwhile stays. Its dialogs and boxes
// are shown on the GUI thread while the command waits for them. Cancel ends
// the wait at once: the call blocked on the session is cancelled, and a
// command still opening its session is let go; it quits that session when
// the call returns and shows nothing more.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

#include "mail_commands.h"

class CSmtpView;
class QThread;

class MailRunner : public QObject {
  Q_OBJECT
 public:
  using Command = void (relaydesk::MailCommands::*)();
  // Work of a window of its own on the worker thread: it reports through the
  // screen it is given (progress, a failure) and keeps its results itself.
  using Task = std::function<void(relaydesk::MailCommands& commands, relaydesk::MailUi& screen)>;
  // Runs on the GUI thread once the task has returned, or at once when it is
  // cancelled (completed false; the task's results are then not to be used).
  using Done = std::function<void(bool completed)>;

  explicit MailRunner(QObject* parent = nullptr);
  ~MailRunner() override;

  // Starts the command on the view's fields, or with no form (view nullptr:
  // nothing goes to a Log; a failure is shown in a box). false while another
  // command runs.
  bool Start(CSmtpView* view, const QString& name, Command command);
  // Starts a task with no form.
  bool Start(const QString& name, Task task, Done done);
  bool busy() const { return current_ != nullptr; }
  // The running command's view (nullptr for none, or without a form).
  CSmtpView* view() const;

  // Other work on the mail servers (Setup's Test settings): on a thread of
  // its own, beside the commands. `done` runs on the GUI thread once the work
  // has returned, unless `context` is gone by then; Finish waits for it too.
  void RunInBackground(std::function<void()> work, QObject* context, std::function<void()> done);

  // Gives up on the running command; nothing when none runs.
  void Cancel();
  // Cancels the running command and waits until every command let go has
  // returned from the library (used before the program ends). Events keep
  // being handled meanwhile.
  void Finish();

 signals:
  void busyChanged(bool busy);
  // What the running command is doing, for the status bar.
  void progress(const QString& text);
  // How far a command over many messages has come.
  void advanced(int done, int total);
  // The command has ended: ok false with the reason when it failed or was
  // cancelled.
  void finished(bool ok, const QString& text);

 private:
  struct Job;
  bool Run(const std::shared_ptr<Job>& job, const QString& name, Task task);
  void End(const std::shared_ptr<Job>& job);

  std::shared_ptr<Job> current_;
  QList<QPointer<QThread>> threads_;
};
