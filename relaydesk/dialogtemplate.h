// Dialog templates on Qt: controls named as in their template, sizes in
// dialog units, and the plain text exchange between controls and string
// fields.
//
// Dialog units follow the dialog font's base units: baseX is the average width
// of "A".."Z" "a".."z", baseY the font's line height; x dialog units are
// x * baseX / 4 pixels across and y units are y * baseY / 8 pixels down
// (rounded to the nearest pixel).
#pragma once

#include <QDialog>
#include <QFont>
#include <QList>
#include <QRect>
#include <initializer_list>
#include <string>

class QLineEdit;
class QPlainTextEdit;

// The templates were laid out in "MS Sans Serif" 8; Liberation Sans has its
// metrics. When it is not installed, the default sans-serif font stands in.
QFont DialogFont();

class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font);
  int baseX() const { return baseX_; }
  int baseY() const { return baseY_; }
  int x(int units) const;
  int y(int units) const;
  QPoint point(int x, int y) const { return {this->x(x), this->y(y)}; }
  QSize size(int cx, int cy) const { return {x(cx), y(cy)}; }
  QRect rect(int x, int y, int cx, int cy) const { return {point(x, y), size(cx, cy)}; }

 private:
  int baseX_;
  int baseY_;
};

// The controls of a template keep their symbol (as object name) and id; Qt
// layouts place them, in the template's order, and grow them with the window.
void NameDlgItem(QWidget* control, int id, const char* symbol);
template <class Control>
Control* DlgItem(Control* control, int id, const char* symbol) {
  NameDlgItem(control, id, symbol);
  return control;
}

// Makes the tab order the order of the list.
void SetTabOrder(std::initializer_list<QWidget*> order);

// The control of that id on the surface, or nullptr.
QWidget* GetDlgItem(const QWidget* surface, int id);

// Plain text exchange without validation or length limit: save true takes
// the control's text into the field, false puts the field into the control.
// Fields hold UTF-8; a multi-line control's lines end with CR LF in the field,
// as they did in the Windows edit control, and with LF in Qt's.
void ExchangeText(bool save, QLineEdit* control, std::string& field);
void ExchangeText(bool save, QPlainTextEdit* control, std::string& field);

// A modal dialog with data exchange: the fields go into the controls when it
// starts, OK (the default button, Enter) runs OnOK, Cancel, Escape and the
// close box run OnCancel. Built on the stack and run with exec().
class ExchangeDialog : public QDialog {
  Q_OBJECT
 public:
  // Without a parent the dialog is owned by the main window while that is
  // shown, as the framework's dialogs are.
  explicit ExchangeDialog(QWidget* parent);

  void UpdateData(bool saveAndValidate) { DoDataExchange(saveAndValidate); }

  // The size the dialog opens with: its template's, in dialog units, or what
  // its layout needs when that is more.
  void SetTemplateSize(int cx, int cy);

  void accept() final { OnOK(); }
  void reject() final { OnCancel(); }

 protected:
  virtual void DoDataExchange(bool /*saveAndValidate*/) {}
  virtual void OnInitDialog() { UpdateData(false); }
  // Takes the controls into the fields and ends the dialog with OK.
  virtual void OnOK();
  virtual void OnCancel() { QDialog::reject(); }

  void showEvent(QShowEvent* event) override;

 private:
  bool initialized_ = false;
};
