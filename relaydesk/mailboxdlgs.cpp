#include "mailboxdlgs.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app.h"
#include "mail_commands.h"
#include "resource.h"

namespace {

// A multi-line text to read: selectable and copyable with the mouse and the
// keyboard, not editable, with a vertical scroll bar; it scrolls sideways
// instead of wrapping, as the written edit controls do. Tab leaves it, and
// Enter goes on to the dialog's default button.
class ReadOnlyTextEdit : public QPlainTextEdit {
 protected:
  void keyPressEvent(QKeyEvent* event) override {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
      event->ignore();
      return;
    }
    QPlainTextEdit::keyPressEvent(event);
  }
};

QPlainTextEdit* ReadOnlyText() {
  auto* edit = new ReadOnlyTextEdit;
  edit->setLineWrapMode(QPlainTextEdit::NoWrap);
  edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  edit->setReadOnly(true);
  edit->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  edit->setTabChangesFocus(true);
  return edit;
}

QLineEdit* ReadOnlyLine() {
  auto* edit = new QLineEdit;
  edit->setReadOnly(true);
  return edit;
}

// The dialog's buttons in a row under its controls, named as in the
// template; the first is the default button, and stays the default when the
// focus has been on another button (so the box is the dialog's from the
// start: a button learns its dialog when it is made the default).
QDialogButtonBox* Buttons(QDialog* dialog, QDialogButtonBox::StandardButtons which) {
  auto* box = new QDialogButtonBox(which, dialog);
  const std::pair<QDialogButtonBox::StandardButton, std::pair<int, const char*>> names[] = {
      {QDialogButtonBox::Ok, {IDOK, "IDOK"}},
      {QDialogButtonBox::Cancel, {IDCANCEL, "IDCANCEL"}},
      {QDialogButtonBox::Close, {IDCANCEL, "IDCANCEL"}},
  };
  bool first = true;
  for (const auto& [button, name] : names) {
    if (QPushButton* push = box->button(button)) {
      NameDlgItem(push, name.first, name.second);
      push->setDefault(first);
      push->setAutoDefault(first);
      first = false;
    }
  }
  QObject::connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  return box;
}

}  // namespace

CResultDlg::CResultDlg(QWidget* pParent) : ExchangeDialog(pParent) {
  setWindowTitle(QStringLiteral("Result"));
  // Only something to read and one way out: Close, which Enter and Escape
  // press as well.
  m_editResult = DlgItem(ReadOnlyText(), IDC_RESULT, "IDC_RESULT");
  QDialogButtonBox* buttons = Buttons(this, QDialogButtonBox::Close);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_editResult, 1);
  layout->addWidget(buttons);
  SetTabOrder({m_editResult, buttons->button(QDialogButtonBox::Close)});
  m_editResult->setFocus();  // the first in the template, where the arrow keys scroll
  SetTemplateSize(266, 148);
}

void CResultDlg::DoDataExchange(bool save) {
  if (!save) ExchangeText(false, m_editResult, m_strResult);
}

CMailNumberDlg::CMailNumberDlg(QWidget* pParent) : ExchangeDialog(pParent) {
  setWindowTitle(QStringLiteral("Enter Mail Message Number"));
  m_editMailNumber = DlgItem(new QLineEdit, IDC_MAILNUMBER, "IDC_MAILNUMBER");
  m_editMailNumber->setMaximumWidth(DialogUnits(font()).x(60));
  QDialogButtonBox* buttons = Buttons(this, QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  auto* fields = new QFormLayout;
  fields->addRow(QStringLiteral("Mail Number:"), m_editMailNumber);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(fields);
  layout->addStretch(1);
  layout->addWidget(buttons);
  SetTabOrder({m_editMailNumber, buttons->button(QDialogButtonBox::Ok), buttons->button(QDialogButtonBox::Cancel)});
  SetTemplateSize(185, 92);
}

void CMailNumberDlg::DoDataExchange(bool save) {
  // Only fills the control; the way back can fail, so OnOK parses the text itself.
  if (!save) m_editMailNumber->setText(QString::number(m_nMailNumber));
}

void CMailNumberDlg::OnInitDialog() {
  ExchangeDialog::OnInitDialog();
  // Typing replaces the number shown.
  m_editMailNumber->setFocus();
  m_editMailNumber->selectAll();
}

void CMailNumberDlg::OnOK() {
  const std::optional<int16_t> number = relaydesk::ParseMailNumber(m_editMailNumber->text().toStdString());
  if (!number) {
    CSmtpApp::instance()->MessageBox(QString::fromLatin1(relaydesk::kMailNumberRangeText), this);
    m_editMailNumber->setFocus();
    m_editMailNumber->selectAll();
    return;
  }
  m_nMailNumber = *number;
  QDialog::accept();
}

CMailMessageDlg::CMailMessageDlg(QWidget* pParent) : ExchangeDialog(pParent) {
  setWindowTitle(QStringLiteral("MAIL MESSAGE"));
  // Everything is there to read and copy, nothing to change.
  m_editFrom = DlgItem(ReadOnlyLine(), IDC_MSG_FROM, "IDC_MSG_FROM");
  m_editTo = DlgItem(ReadOnlyLine(), IDC_MSG_TO, "IDC_MSG_TO");
  m_editSubject = DlgItem(ReadOnlyLine(), IDC_MSG_SUBJECT, "IDC_MSG_SUBJECT");
  m_editDate = DlgItem(ReadOnlyLine(), IDC_MSG_DATE, "IDC_MSG_DATE");
  m_editText = DlgItem(ReadOnlyText(), IDC_MSG_TEXT, "IDC_MSG_TEXT");
  QDialogButtonBox* buttons = Buttons(this, QDialogButtonBox::Ok);
  buttons->setCenterButtons(true);
  auto* fields = new QFormLayout;
  fields->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  fields->addRow(QStringLiteral("From:"), m_editFrom);
  fields->addRow(QStringLiteral("To:"), m_editTo);
  fields->addRow(QStringLiteral("Subject:"), m_editSubject);
  fields->addRow(QStringLiteral("Date:"), m_editDate);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(fields);
  layout->addWidget(m_editText, 1);
  layout->addWidget(buttons);
  // The template's tab order begins with OK.
  QWidget* ok = buttons->button(QDialogButtonBox::Ok);
  SetTabOrder({ok, m_editFrom, m_editTo, m_editSubject, m_editDate, m_editText});
  SetTemplateSize(306, 203);
}

void CMailMessageDlg::DoDataExchange(bool save) {
  if (save) return;  // nothing there can be changed
  ExchangeText(false, m_editDate, m_strDate);
  ExchangeText(false, m_editFrom, m_strFrom);
  ExchangeText(false, m_editText, m_strText);
  ExchangeText(false, m_editSubject, m_strSubject);
  ExchangeText(false, m_editTo, m_strTo);
}
