// The Mailbox window: the messages on the POP3 server as a table (number,
// From, Subject, Date, size), read in the background with progress, sorted
// by any column; a message opens in a message window by Enter or a double
// click, and Delete removes it from the server after asking.
#pragma once

#include <QMainWindow>
#include <memory>
#include <vector>

#include "mail_commands.h"
#include "mime_message.h"

class MailRunner;
class QAction;
class QLabel;
class QProgressBar;
class QSortFilterProxyModel;
class QStandardItemModel;
class QTableView;

class MailboxWindow : public QMainWindow {
  Q_OBJECT
 public:
  // The columns of the table.
  enum Column { kNumber, kFrom, kSubject, kDate, kSize, kColumns };
  // The role by which a column sorts (a number, a time, text in lower case).
  static constexpr int kSortRole = Qt::UserRole + 1;
  // The role of the index into the list read, on every cell of a row.
  static constexpr int kEntryRole = Qt::UserRole + 2;

  MailboxWindow(MailRunner* runner, QWidget* parent = nullptr);

  QTableView* table() const { return table_; }
  QAction* refreshAction() const { return refresh_; }
  QAction* openAction() const { return open_; }
  QAction* replyAction() const { return reply_; }
  QAction* forwardAction() const { return forward_; }
  QAction* deleteAction() const { return delete_; }
  // The line under the table: what is being done, or what went wrong.
  QString statusText() const;

  // Reads the list anew; nothing while another mail command runs.
  void Refresh();
  // The selected message: opened in a message window, answered, forwarded,
  // or removed from the server (asked first).
  void OpenSelected();
  void ReplyToSelected();
  void ForwardSelected();
  void DeleteSelected();

 signals:
  // A message was opened: its window is shown.
  void messageOpened(QWidget* window);
  // A reply or forward to put into a new form.
  void composeRequested(const relaydesk::MimeDraft& draft);

 private:
  enum class After { Show, Reply, Forward };
  // The entry of the current row, or nullptr.
  const relaydesk::MailboxEntry* Selected() const;
  // Runs a task of this window: false (and says so) while another command runs.
  bool Run(const QString& name, MailRunner* runner, const std::function<void(relaydesk::MailCommands&,
                                                                                relaydesk::MailUi&)>& task,
           const std::function<void(bool completed)>& done);
  void ReadSelected(After after);
  void Fill();
  void SetBusy(bool busy);
  void UpdateActions();
  void ShowStatus(const QString& text);

  MailRunner* runner_;
  QTableView* table_;
  QStandardItemModel* model_;
  QSortFilterProxyModel* sorted_;
  QProgressBar* progress_;
  QLabel* status_;
  QAction* refresh_;
  QAction* open_;
  QAction* reply_;
  QAction* forward_;
  QAction* delete_;
  std::vector<relaydesk::MailboxEntry> entries_;
  bool busy_ = false;
};
