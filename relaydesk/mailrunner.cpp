#include "mailrunner.h"

#include <postwire.h>

#include <QMessageBox>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "app.h"
#include "mailboxdlgs.h"
#include "mainframe.h"
#include "view.h"

namespace {

QWidget* Owner(CSmtpView* view) {
  if (view != nullptr) return view;
  return CSmtpApp::instance()->GetSafeOwner();
}

void ShowBox(CSmtpView* view, const std::string& text, const std::string& caption) {
  QMessageBox box(QMessageBox::NoIcon, QString::fromStdString(caption), QString::fromStdString(text),
                  QMessageBox::Ok, Owner(view));
  box.exec();
}

}  // namespace

// One command: the worker thread's side of the Mail commands' screen. Shared
// by the worker and the runner; the worker's fields are its own.
struct MailRunner::Job : relaydesk::MailUi, std::enable_shared_from_this<MailRunner::Job> {
  MailRunner* runner = nullptr;
  QPointer<CSmtpView> view;
  QString name;
  relaydesk::ViewFields fields;
  std::size_t logShown = 0;  // how much of fields.m_strLog the form has
  std::string failure;       // the worker's until it has ended
  MailRunner::Done done;     // the GUI thread's

  std::atomic<bool> cancelled{false};
  std::atomic<bool> pop3{false};
  std::atomic<int32_t> handle{0};

  // A call on the GUI thread that the worker waits for; given up when the
  // command is cancelled before it runs.
  std::mutex mutex;
  std::condition_variable changed;

  void OnGui(const std::function<void()>& fn) {
    if (cancelled) return;
    struct State {
      bool running = false;
      bool done = false;
    };
    auto state = std::make_shared<State>();
    QMetaObject::invokeMethod(
        runner,
        [job = shared_from_this(), state, &fn] {
          std::mutex& mutex = job->mutex;
          {
            std::lock_guard<std::mutex> lock(mutex);
            if (job->cancelled) {
              state->done = true;
              job->changed.notify_all();
              return;
            }
            state->running = true;
          }
          fn();
          std::lock_guard<std::mutex> lock(mutex);
          state->done = true;
          job->changed.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return state->done || (cancelled && !state->running); });
  }

  void Cancel() {
    std::lock_guard<std::mutex> lock(mutex);
    cancelled = true;
    changed.notify_all();
  }

  void BeginWaitCursor() override {}
  void EndWaitCursor() override {}
  void UpdateData(bool saveAndValidate) override {
    // The controls were copied when the command started; at its end only
    // the new entries of the Log go back to the form.
    if (saveAndValidate || fields.m_strLog.size() <= logShown) return;
    const std::string added = fields.m_strLog.substr(logShown);
    logShown = fields.m_strLog.size();
    OnGui([&] {
      if (view) view->AppendToLog(added);
    });
  }
  void MessageBox(const std::string& text, const std::string& caption) override {
    OnGui([&] { ShowBox(view, text, caption); });
  }
  void ShowResult(const std::string& text) override {
    OnGui([&] {
      CResultDlg dlg;
      dlg.m_strResult = text;
      dlg.exec();
    });
  }
  std::optional<int16_t> AskMailNumber() override {
    std::optional<int16_t> number;
    OnGui([&] {
      CMailNumberDlg dlg;
      if (dlg.exec() == QDialog::Accepted) number = dlg.m_nMailNumber;
    });
    return number;
  }
  void ShowMessage(const relaydesk::MailMessageFields& message) override {
    OnGui([&] {
      CMailMessageDlg dlg;
      dlg.m_strDate = message.m_strDate;
      dlg.m_strFrom = message.m_strFrom;
      dlg.m_strText = message.m_strText;
      dlg.m_strSubject = message.m_strSubject;
      dlg.m_strTo = message.m_strTo;
      dlg.exec();
    });
  }
  void Progress(const std::string& text) override {
    if (cancelled) return;
    QMetaObject::invokeMethod(
        runner,
        [runner = runner, job = this, text = QString::fromStdString(text)] {
          if (runner->current_.get() == job) emit runner->progress(text);
        },
        Qt::QueuedConnection);
  }
  void SessionChanged(int32_t session, bool isPop3) override {
    pop3 = isPop3;
    handle = session;
  }
  void Advanced(int count, int total) override {
    if (cancelled) return;
    QMetaObject::invokeMethod(
        runner,
        [runner = runner, job = this, count, total] {
          if (runner->current_.get() == job) emit runner->advanced(count, total);
        },
        Qt::QueuedConnection);
  }
  bool Cancelled() const override { return cancelled; }
  void Failed(const std::string& status) override { failure = status; }
};

MailRunner::MailRunner(QObject* parent) : QObject(parent) {}

MailRunner::~MailRunner() { Finish(); }

CSmtpView* MailRunner::view() const { return current_ ? current_->view.data() : nullptr; }

bool MailRunner::Start(CSmtpView* view, const QString& name, Command command) {
  if (current_) return false;
  auto job = std::make_shared<Job>();
  job->view = view;
  if (view != nullptr) {
    view->UpdateData(true);
    job->fields = *view;
    job->logShown = job->fields.m_strLog.size();
  }
  return Run(job, name, [command](relaydesk::MailCommands& commands, relaydesk::MailUi&) { (commands.*command)(); });
}

bool MailRunner::Start(const QString& name, Task task, Done done) {
  if (current_) return false;
  auto job = std::make_shared<Job>();
  job->done = std::move(done);
  return Run(job, name, std::move(task));
}

bool MailRunner::Run(const std::shared_ptr<Job>& job, const QString& name, Task task) {
  job->runner = this;
  job->name = name;
  current_ = job;
  CSmtpApp* app = CSmtpApp::instance();
  relaydesk::Profile& profile = app->profile();
  relaydesk::PasswordStore& passwords = app->passwords();
  QThread* thread = QThread::create([job, task = std::move(task), &profile, &passwords] {
    relaydesk::MailCommands commands(job->fields, *job, profile, passwords);
    task(commands, *job);
  });
  threads_.append(thread);
  connect(thread, &QThread::finished, this, [this, job, thread] {
    threads_.removeOne(thread);
    thread->deleteLater();
    End(job);
  });
  emit busyChanged(true);
  emit progress(name + QStringLiteral("..."));
  thread->start();
  return true;
}

void MailRunner::RunInBackground(std::function<void()> work, QObject* context, std::function<void()> done) {
  QThread* thread = QThread::create(std::move(work));
  threads_.append(thread);
  connect(thread, &QThread::finished, this, [this, thread, context = QPointer<QObject>(context), done] {
    threads_.removeOne(thread);
    thread->deleteLater();
    if (context && done) done();
  });
  thread->start();
}

void MailRunner::End(const std::shared_ptr<Job>& job) {
  if (current_ != job) return;  // cancelled: already told
  current_.reset();
  const bool ok = job->failure.empty();
  // The status bar has one line: the last of the reason (a refusal ends a
  // reply).
  QString reason = QString::fromStdString(job->failure).trimmed();
  reason = reason.mid(reason.lastIndexOf(QLatin1Char('\n')) + 1).trimmed();
  const QString text = ok ? QString() : QStringLiteral("%1 failed: %2").arg(job->name, reason);
  emit busyChanged(false);
  emit finished(ok, text);
  // Last: what it does may start the next command.
  if (job->done) job->done(true);
}

void MailRunner::Cancel() {
  if (!current_) return;
  const std::shared_ptr<Job> job = std::move(current_);
  job->Cancel();
  if (const int32_t session = job->handle; session > 0) {
    if (job->pop3) {
      POP3_CANCEL(session);
    } else {
      SMTP_CANCEL(session);
    }
  }
  const QString text = job->name + QStringLiteral(" cancelled.");
  if (job->view) job->view->AppendToLog(text.toStdString());
  emit busyChanged(false);
  emit finished(false, text);
  if (job->done) std::exchange(job->done, nullptr)(false);
}

void MailRunner::Finish() {
  Cancel();
  // Once cancelled, no worker waits on this thread, so waiting here cannot
  // block one.
  for (QThread* thread : threads_) thread->wait();
  qDeleteAll(threads_);
  threads_.clear();
}
