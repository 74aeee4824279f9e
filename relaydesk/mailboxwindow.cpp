#include "mailboxwindow.h"

#include <QAction>
#include <QPointer>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QProgressBar>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QTableView>
#include <QToolBar>

#include <climits>

#include "mailrunner.h"
#include "messagewindow.h"

namespace {

QString Utf8(const std::string& text) { return QString::fromStdString(text); }

QStandardItem* Cell(const QString& text, const QVariant& sortKey, std::size_t entry) {
  auto* item = new QStandardItem(text);
  item->setEditable(false);
  item->setData(sortKey, MailboxWindow::kSortRole);
  item->setData(static_cast<qulonglong>(entry), MailboxWindow::kEntryRole);
  return item;
}

}  // namespace

MailboxWindow::MailboxWindow(MailRunner* runner, QWidget* parent)
    : QMainWindow(parent, Qt::Window),
      runner_(runner),
      table_(new QTableView),
      model_(new QStandardItemModel(0, kColumns, this)),
      sorted_(new QSortFilterProxyModel(this)),
      progress_(new QProgressBar),
      status_(new QLabel) {
  setObjectName(QStringLiteral("mailboxWindow"));
  setWindowTitle(tr("Mailbox"));
  model_->setHorizontalHeaderLabels({tr("#"), tr("From"), tr("Subject"), tr("Date"), tr("Size")});
  sorted_->setSourceModel(model_);
  sorted_->setSortRole(kSortRole);
  sorted_->setSortCaseSensitivity(Qt::CaseInsensitive);

  table_->setObjectName(QStringLiteral("mailboxTable"));
  table_->setModel(sorted_);
  table_->setSortingEnabled(true);
  table_->sortByColumn(kNumber, Qt::AscendingOrder);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setWordWrap(false);
  table_->verticalHeader()->hide();
  table_->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  QHeaderView* header = table_->horizontalHeader();
  header->setSectionResizeMode(QHeaderView::Interactive);
  header->setSectionResizeMode(kSubject, QHeaderView::Stretch);
  const int ch = fontMetrics().averageCharWidth();
  table_->setColumnWidth(kNumber, ch * 6);
  table_->setColumnWidth(kFrom, ch * 28);
  table_->setColumnWidth(kDate, ch * 18);
  table_->setColumnWidth(kSize, ch * 10);
  setCentralWidget(table_);

  auto* tools = addToolBar(tr("Mailbox"));
  tools->setObjectName(QStringLiteral("mailboxTools"));
  tools->setMovable(false);
  tools->setToolButtonStyle(Qt::ToolButtonTextOnly);
  refresh_ = tools->addAction(tr("&Refresh"), this, &MailboxWindow::Refresh);
  refresh_->setShortcuts(QKeySequence::Refresh);
  refresh_->setStatusTip(tr("Reads the list of messages from the server again"));
  open_ = tools->addAction(tr("&Open"), this, &MailboxWindow::OpenSelected);
  open_->setStatusTip(tr("Reads the selected message and shows it"));
  tools->addSeparator();
  reply_ = tools->addAction(tr("Re&ply"), this, &MailboxWindow::ReplyToSelected);
  reply_->setShortcut(Qt::CTRL | Qt::Key_R);
  reply_->setStatusTip(tr("Answers the sender of the selected message in a new form"));
  forward_ = tools->addAction(tr("&Forward"), this, &MailboxWindow::ForwardSelected);
  forward_->setShortcut(Qt::CTRL | Qt::Key_L);
  forward_->setStatusTip(tr("Sends the selected message on in a new form"));
  tools->addSeparator();
  delete_ = tools->addAction(tr("&Delete"), this, &MailboxWindow::DeleteSelected);
  delete_->setShortcuts(QKeySequence::Delete);
  delete_->setStatusTip(tr("Removes the selected message from the server"));
  // The table's keys: Enter opens, as a double click does.
  for (QAction* action : {refresh_, open_, reply_, forward_, delete_}) action->setShortcutContext(Qt::WindowShortcut);
  open_->setShortcuts({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
  connect(table_, &QAbstractItemView::activated, this, &MailboxWindow::OpenSelected);
  connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &MailboxWindow::UpdateActions);

  progress_->setObjectName(QStringLiteral("mailboxProgress"));
  progress_->setMaximumWidth(ch * 24);
  progress_->setVisible(false);
  status_->setObjectName(QStringLiteral("mailboxStatus"));
  statusBar()->addWidget(status_, 1);
  statusBar()->addPermanentWidget(progress_);

  connect(runner_, &MailRunner::progress, this, [this](const QString& text) {
    if (busy_) ShowStatus(text);
  });
  connect(runner_, &MailRunner::advanced, this, [this](int done, int total) {
    if (!busy_) return;
    progress_->setRange(0, total);
    progress_->setValue(done);
  });
  connect(runner_, &MailRunner::busyChanged, this, &MailboxWindow::UpdateActions);
  resize(ch * 110, fontMetrics().height() * 30);
  UpdateActions();
}

QString MailboxWindow::statusText() const { return status_->text(); }

void MailboxWindow::ShowStatus(const QString& text) { status_->setText(text); }

bool MailboxWindow::Run(const QString& name, MailRunner* runner,
                        const std::function<void(relaydesk::MailCommands&, relaydesk::MailUi&)>& task,
                        const std::function<void(bool completed)>& done) {
  if (!runner->Start(name, task, [self = QPointer<MailboxWindow>(this), done](bool completed) {
        if (self.isNull()) return;
        self->SetBusy(false);
        done(completed);
      })) {
    ShowStatus(tr("Another mail command is running; try again when it has ended."));
    return false;
  }
  SetBusy(true);
  return true;
}

void MailboxWindow::SetBusy(bool busy) {
  busy_ = busy;
  progress_->setRange(0, 0);  // busy until a count comes
  progress_->setVisible(busy);
  UpdateActions();
}

void MailboxWindow::UpdateActions() {
  const bool free = !busy_ && !runner_->busy();
  const bool selected = Selected() != nullptr;
  refresh_->setEnabled(free);
  for (QAction* action : {open_, reply_, forward_, delete_}) action->setEnabled(free && selected);
}

const relaydesk::MailboxEntry* MailboxWindow::Selected() const {
  const QModelIndex current = table_->selectionModel()->currentIndex();
  if (!current.isValid() || !table_->selectionModel()->isRowSelected(current.row(), QModelIndex())) return nullptr;
  const auto entry = current.data(kEntryRole).toULongLong();
  return entry < entries_.size() ? &entries_[entry] : nullptr;
}

void MailboxWindow::Refresh() {
  struct Result {
    std::vector<relaydesk::MailboxEntry> entries;
    std::string failure;
    bool ok = false;
  };
  auto result = std::make_shared<Result>();
  Run(
      tr("Mailbox"), runner_,
      [result](relaydesk::MailCommands& commands, relaydesk::MailUi& screen) {
        result->ok = commands.ReadMailbox(&result->entries, &result->failure);
        if (!result->ok && !screen.Cancelled()) screen.Failed(result->failure);
      },
      [this, result](bool completed) {
        if (!completed) {
          ShowStatus(tr("Reading the mailbox was cancelled."));
        } else if (!result->ok) {
          ShowStatus(tr("The mailbox could not be read: %1").arg(Utf8(result->failure)));
        } else {
          entries_ = std::move(result->entries);
          Fill();
          ShowStatus(entries_.empty()        ? tr("The mailbox is empty.")
                     : entries_.size() == 1 ? tr("1 message")
                                            : tr("%1 messages").arg(entries_.size()));
        }
      });
}

void MailboxWindow::Fill() {
  table_->setSortingEnabled(false);
  model_->removeRows(0, model_->rowCount());
  const QLocale locale;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const relaydesk::MailboxEntry& entry = entries_[i];
    const relaydesk::MimeView view = relaydesk::ParseMessage(entry.header);
    QString from;
    for (const relaydesk::MailAddress& address : view.from) {
      if (!from.isEmpty()) from += QStringLiteral(", ");
      from += Utf8(address.name.empty() ? address.address : address.name);
    }
    const QString subject = Utf8(view.subject);
    auto* number = Cell(QString::number(entry.number), entry.number, i);
    number->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* size = Cell(locale.formattedDataSize(entry.size), static_cast<qlonglong>(entry.size), i);
    size->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // A message without a readable date sorts before every dated one.
    const qlonglong when = view.dateTime ? static_cast<qlonglong>(*view.dateTime) : LLONG_MIN;
    auto* fromCell = Cell(from, from.toLower(), i);
    fromCell->setToolTip(Utf8(relaydesk::FormatAddresses(view.from)));
    auto* subjectCell = Cell(subject.isEmpty() ? tr("(no subject)") : subject, subject.toLower(), i);
    subjectCell->setToolTip(subject);
    model_->appendRow({number, fromCell, subjectCell, Cell(DisplayDate(view), when, i), size});
  }
  table_->setSortingEnabled(true);
  table_->resizeColumnToContents(kDate);
  if (sorted_->rowCount() > 0) table_->selectRow(0);
  UpdateActions();
}

void MailboxWindow::OpenSelected() { ReadSelected(After::Show); }
void MailboxWindow::ReplyToSelected() { ReadSelected(After::Reply); }
void MailboxWindow::ForwardSelected() { ReadSelected(After::Forward); }

void MailboxWindow::ReadSelected(After after) {
  const relaydesk::MailboxEntry* selected = Selected();
  if (selected == nullptr) return;
  struct Result {
    std::string message;
    std::string failure;
    bool ok = false;
  };
  auto result = std::make_shared<Result>();
  const relaydesk::MailboxEntry entry = *selected;
  Run(
      tr("Reading message %1").arg(entry.number), runner_,
      [result, entry](relaydesk::MailCommands& commands, relaydesk::MailUi& screen) {
        result->ok = commands.ReadMailboxMessage(entry, &result->message, &result->failure);
        if (!result->ok && !screen.Cancelled()) screen.Failed(result->failure);
      },
      [this, result, after](bool completed) {
        if (!completed) {
          ShowStatus(tr("Reading the message was cancelled."));
          return;
        }
        if (!result->ok) {
          ShowStatus(tr("The message could not be read: %1").arg(Utf8(result->failure)));
          return;
        }
        ShowStatus(QString());
        if (after == After::Show) {
          auto* window = new MessageWindow(std::move(result->message), this);
          connect(window, &MessageWindow::composeRequested, this, &MailboxWindow::composeRequested);
          window->show();
          emit messageOpened(window);
        } else {
          const relaydesk::MimeView view = relaydesk::ParseMessage(result->message);
          emit composeRequested(after == After::Reply ? relaydesk::ReplyDraft(view, CurrentIdentity())
                                                      : relaydesk::ForwardDraft(view, CurrentIdentity()));
        }
      });
}

void MailboxWindow::DeleteSelected() {
  const relaydesk::MailboxEntry* selected = Selected();
  if (selected == nullptr || busy_) return;
  const relaydesk::MailboxEntry entry = *selected;
  const QString subject = Utf8(relaydesk::ParseMessage(entry.header).subject);
  QMessageBox ask(QMessageBox::Question, tr("Delete Message"),
                  tr("Delete message %1 (\"%2\") from the server?\n\nIt cannot be brought back.")
                      .arg(entry.number)
                      .arg(subject.isEmpty() ? tr("no subject") : subject),
                  QMessageBox::Yes | QMessageBox::Cancel, this);
  ask.button(QMessageBox::Yes)->setText(tr("&Delete"));
  ask.setDefaultButton(QMessageBox::Cancel);
  if (ask.exec() != QMessageBox::Yes) return;
  struct Result {
    std::string failure;
    bool ok = false;
  };
  auto result = std::make_shared<Result>();
  Run(
      tr("Deleting message %1").arg(entry.number), runner_,
      [result, entry](relaydesk::MailCommands& commands, relaydesk::MailUi& screen) {
        result->ok = commands.DeleteMailboxMessage(entry, &result->failure);
        if (!result->ok && !screen.Cancelled()) screen.Failed(result->failure);
      },
      [this, result](bool completed) {
        if (!completed) {
          ShowStatus(tr("Deleting was cancelled; the message stays."));
        } else if (!result->ok) {
          ShowStatus(tr("The message was not deleted: %1").arg(Utf8(result->failure)));
        } else {
          // The numbers of the messages after it have changed: read the list
          // again, which also shows whether the server removed it.
          Refresh();
        }
      });
}
