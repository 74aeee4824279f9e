/*
 * Shows one received message in a window of its own. The constructor parses the raw message once
 * and fills the header fields, the text and the attachment list from that parsed view. The raw
 * message is kept beside it, since the source view and the saving of an attachment both go back to
 * it. Reply and Forward open nothing themselves: they emit composeRequested with a finished draft,
 * and whoever is connected makes the form.
 */
#include "messagewindow.h"

#include <QAction>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QSplitter>
#include <QToolBar>
#include <QVBoxLayout>

#include "app.h"
#include "profile.h"
#include "settings.h"

namespace {

QString Utf8(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// The profile is read at each call, so a window already open replies with the identity as it
// stands at the click. With no address stored, an id of ann and a domain of example.org are joined
// with @; if either of them is empty too, the address stays empty and only the name is filled in.
relaydesk::MailAddress CurrentIdentity() {
  const relaydesk::Profile& profile = CSmtpApp::instance()->profile();
  relaydesk::MailAddress identity{profile.GetString(relaydesk::kMailSection, relaydesk::kYourNameKey),
                                  profile.GetString(relaydesk::kMailSection, relaydesk::kYourAddressKey)};
  if (identity.address.empty()) {
    // Without an address of its own the account's is the best guess.
    const std::string id = profile.GetString(relaydesk::kMailSection, relaydesk::kSmtpIdKey);
    const std::string domain = profile.GetString(relaydesk::kMailSection, relaydesk::kDomainKey);
    if (!id.empty() && !domain.empty()) identity.address = id + "@" + domain;
  }
  return identity;
}

QString DisplayDate(const relaydesk::MimeView& view) {
  if (!view.dateTime) return Utf8(view.date);
  const QDateTime local = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(*view.dateTime));
  return QLocale().toString(local, QLocale::ShortFormat);
}

// raw_ is declared before view_, so it is filled first and ParseMessage reads the member, not the
// parameter that std::move has emptied. Swapping the two declarations would parse a string not yet
// constructed.
MessageWindow::MessageWindow(std::string raw, QWidget* parent)
    : QWidget(parent, Qt::Window), raw_(std::move(raw)), view_(relaydesk::ParseMessage(raw_)) {
  // Closing destroys the window, so a pointer to it kept elsewhere must not be used after that.
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("messageWindow"));
  const QString subject = Utf8(view_.subject);
  setWindowTitle(subject.isEmpty() ? tr("(no subject)") : subject);

  auto* tools = new QToolBar(this);
  tools->setToolButtonStyle(Qt::ToolButtonTextOnly);
  reply_ = tools->addAction(tr("&Reply"));
  reply_->setShortcut(Qt::CTRL | Qt::Key_R);
  reply_->setStatusTip(tr("Answers the sender in a new form"));
  forward_ = tools->addAction(tr("&Forward"));
  forward_->setShortcut(Qt::CTRL | Qt::Key_L);
  forward_->setStatusTip(tr("Sends the message on in a new form"));
  tools->addSeparator();
  source_ = tools->addAction(tr("Show &source"));
  source_->setCheckable(true);
  source_->setShortcut(Qt::CTRL | Qt::Key_U);
  save_ = tools->addAction(tr("Save &attachment..."));
  auto* close = new QAction(tr("Close"), this);
  close->setShortcuts({QKeySequence(Qt::Key_Escape), QKeySequence::Close});
  addAction(close);
  connect(close, &QAction::triggered, this, &QWidget::close);

  auto* fields = new QFormLayout;
  // The object name given here is the key that field() searches for. An empty Cc hides its row but
  // keeps the edit, so field("cc") still finds it; the other rows stay visible even when empty.
  auto addField = [&](const char* name, const QString& label, const QString& value) {
    auto* edit = new QLineEdit(value);
    edit->setObjectName(QLatin1String(name));
    edit->setReadOnly(true);
    edit->setCursorPosition(0);
    fields->addRow(label, edit);
    if (value.isEmpty() && std::string_view(name) == "cc") fields->setRowVisible(edit, false);
  };
  addField("from", tr("From:"), Utf8(relaydesk::FormatAddresses(view_.from)));
  addField("to", tr("To:"), Utf8(relaydesk::FormatAddresses(view_.to)));
  addField("cc", tr("Cc:"), Utf8(relaydesk::FormatAddresses(view_.cc)));
  addField("subject", tr("Subject:"), subject);
  addField("date", tr("Date:"), DisplayDate(view_));

  text_ = new QPlainTextEdit;
  text_->setObjectName(QStringLiteral("messageText"));
  text_->setReadOnly(true);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  attachments_ = new QListWidget;
  attachments_->setObjectName(QStringLiteral("attachments"));
  const QLocale locale;
  // Rows are added in the order of view_.attachments and the list is not sorted, so a row number
  // is also the attachment's index. Saving relies on that.
  for (const relaydesk::MimeAttachment& attachment : view_.attachments) {
    const QString name = attachment.name.empty() ? tr("(unnamed)") : Utf8(attachment.name);
    attachments_->addItem(QStringLiteral("%1 (%2, %3)")
                              .arg(name, Utf8(attachment.contentType),
                                   locale.formattedDataSize(static_cast<qint64>(attachment.size))));
  }
  if (!view_.attachments.empty()) attachments_->setCurrentRow(0);
  attachments_->setVisible(!view_.attachments.empty());
  save_->setEnabled(!view_.attachments.empty());
  auto* split = new QSplitter(Qt::Vertical);
  split->addWidget(text_);
  split->addWidget(attachments_);
  split->setStretchFactor(0, 4);
  split->setStretchFactor(1, 1);

  auto* layout = new QVBoxLayout(this);
  layout->setMenuBar(tools);
  layout->addLayout(fields);
  layout->addWidget(split, 1);
  // The toggled signal is not connected yet and would not fire for an action that starts
  // unchecked, so the first text is set by a direct call.
  ShowSource(false);

  connect(source_, &QAction::toggled, this, &MessageWindow::ShowSource);
  connect(save_, &QAction::triggered, this, &MessageWindow::SaveSelectedAttachment);
  connect(attachments_, &QListWidget::itemActivated, this, &MessageWindow::SaveSelectedAttachment);
  connect(reply_, &QAction::triggered, this,
          [this] { emit composeRequested(relaydesk::ReplyDraft(view_, CurrentIdentity())); });
  connect(forward_, &QAction::triggered, this,
          [this] { emit composeRequested(relaydesk::ForwardDraft(view_, CurrentIdentity())); });
  resize(fontMetrics().averageCharWidth() * 90, fontMetrics().height() * 36);
}

QLineEdit* MessageWindow::field(const char* name) const { return findChild<QLineEdit*>(QLatin1String(name)); }

void MessageWindow::ShowSource(bool source) {
  if (source) {
    // The raw message as it came; octets that are not UTF-8 show as U+FFFD.
    text_->setPlainText(QString::fromUtf8(raw_.data(), static_cast<qsizetype>(raw_.size())));
  } else {
    text_->setPlainText(Utf8(view_.text));
  }
  text_->moveCursor(QTextCursor::Start);
}

void MessageWindow::SaveSelectedAttachment() {
  const int index = attachments_->currentRow();
  if (index < 0 || static_cast<std::size_t>(index) >= view_.attachments.size()) return;
  const std::string& name = view_.attachments[static_cast<std::size_t>(index)].name;
  // Only the file name of what the sender proposed; the folder is the user's.
  const QString proposed = QFileInfo(Utf8(name)).fileName();
  const QString path = QFileDialog::getSaveFileName(this, tr("Save Attachment"), proposed);
  if (!path.isEmpty()) SaveAttachment(index, path);
}

// The attachment is decoded again from the raw message, which is why raw_ must stay unchanged for
// the window's life: the index was counted on a parse of the same octets.
bool MessageWindow::SaveAttachment(int index, const QString& path) {
  const std::optional<std::string> data = relaydesk::AttachmentData(raw_, static_cast<std::size_t>(index));
  QSaveFile file(path);
  // QSaveFile writes to a temporary file and replaces the one at path only in commit(). A missing
  // attachment, a failed open or a short write stops the chain before that, so a file already
  // there keeps its old contents.
  if (!data || !file.open(QIODevice::WriteOnly) ||
      file.write(data->data(), static_cast<qint64>(data->size())) != static_cast<qint64>(data->size()) ||
      !file.commit()) {
    QMessageBox::warning(this, tr("Save Attachment"),
                         tr("The attachment could not be saved to %1.\n\n%2").arg(path, file.errorString()));
    return false;
  }
  return true;
}
