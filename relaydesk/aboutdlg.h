// The About box (dialog 100), and the help window of F1.
#pragma once

#include <QDialog>

#include "dialogtemplate.h"

class CAboutDlg : public ExchangeDialog {
  Q_OBJECT
 public:
  explicit CAboutDlg(QWidget* pParent = nullptr);

 protected:
  // Placed at 34,22 dialog units from the owner's top left corner.
  void OnInitDialog() override;
};

// A window beside the main window with a text (HTML) to read, select and
// copy, and a Close button; Escape closes it too.
class HelpDialog : public QDialog {
  Q_OBJECT
 public:
  HelpDialog(const QString& html, QWidget* parent);
};
