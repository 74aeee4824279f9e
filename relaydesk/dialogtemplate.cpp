/*
 * Gives Qt dialogs the sizes, control ids and data exchange of dialog templates. The dialog font
 * sets the base units by which template sizes become pixels. ExchangeDialog fills its controls
 * from the fields when first shown and reads them back on OK, both through DoDataExchange, which a
 * derived class overrides.
 */
#include "dialogtemplate.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "app.h"

namespace {

constexpr const char* kIdProperty = "dlgCtrlId";

// Rounds units * base / divisor to the nearest pixel, as MulDiv does.
int Scale(int units, int base, int divisor) { return (units * base * 2 + divisor) / (divisor * 2); }

}  // namespace

QFont DialogFont() {
  QFont font(QStringLiteral("Liberation Sans"), 8);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  const int letters =
      metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // Average width of the 52 letters, rounded in integers: a total of 338 gives 13, then (13 + 1) /
  // 2 = 7.
  baseX_ = (letters / 26 + 1) / 2;
  baseY_ = metrics.height();
}

int DialogUnits::x(int units) const { return Scale(units, baseX_, 4); }

int DialogUnits::y(int units) const { return Scale(units, baseY_, 8); }

void NameDlgItem(QWidget* control, int id, const char* symbol) {
  control->setObjectName(QString::fromLatin1(symbol));
  control->setProperty(kIdProperty, id);
}

void SetTabOrder(std::initializer_list<QWidget*> order) {
  QWidget* previous = nullptr;
  for (QWidget* control : order) {
    if (previous != nullptr) QWidget::setTabOrder(previous, control);
    previous = control;
  }
}

QWidget* GetDlgItem(const QWidget* surface, int id) {
  // The search covers all descendants, so controls inside nested containers are found too.
  for (QWidget* child : surface->findChildren<QWidget*>()) {
    if (child->property(kIdProperty).toInt() == id) return child;
  }
  return nullptr;
}

void ExchangeText(bool save, QLineEdit* control, std::string& field) {
  if (save) {
    field = control->text().toStdString();
  } else {
    control->setText(QString::fromStdString(field));
  }
}

void ExchangeText(bool save, QPlainTextEdit* control, std::string& field) {
  if (save) {
    field = control->toPlainText().replace(QLatin1Char('\n'), QLatin1String("\r\n")).toStdString();
  } else {
    QString text = QString::fromStdString(field);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    // Setting the text resets the cursor and the undo history, so equal text is left alone.
    if (control->toPlainText() != text) control->setPlainText(text);
  }
}

ExchangeDialog::ExchangeDialog(QWidget* parent)
    : QDialog(parent != nullptr ? parent : CSmtpApp::instance()->GetSafeOwner(),
              Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setFont(DialogFont());
}

void ExchangeDialog::SetTemplateSize(int cx, int cy) {
  resize(DialogUnits(font()).size(cx, cy).expandedTo(minimumSizeHint()));
}

void ExchangeDialog::OnOK() {
  UpdateData(true);
  // Qualified because accept() in this class calls OnOK, which would recurse without end.
  QDialog::accept();
}

void ExchangeDialog::showEvent(QShowEvent* event) {
  if (!initialized_) {
    // Set before the call, so that a show event raised during OnInitDialog does not initialise the
    // dialog again.
    initialized_ = true;
    OnInitDialog();
  }
  QDialog::showEvent(event);
}
