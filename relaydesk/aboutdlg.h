// The About box (dialog 100).
#pragma once

#include "dialogtemplate.h"

class CAboutDlg : public ExchangeDialog {
  Q_OBJECT
 public:
  explicit CAboutDlg(QWidget* pParent = nullptr);

 protected:
  // Placed at 34,22 dialog units from the owner's top left corner.
  void OnInitDialog() override;
};
