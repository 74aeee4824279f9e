/*
 * Lays out the About box once, in the constructor, and offsets it from its owner's corner only at
 * initialisation, when the owner's position is read.
 */
#include "aboutdlg.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>

#include "app.h"
#include "resource.h"

CAboutDlg::CAboutDlg(QWidget* pParent) : ExchangeDialog(pParent) {
  setWindowTitle(QStringLiteral("About Smtp"));
  DialogTemplate dlg(this);
  dlg.SetSize(221, 55);
  auto* icon = new QLabel;
  icon->setPixmap(CSmtpApp::LoadIcon(IDR_MAINFRAME).pixmap(32, 32));
  // The template gives the icon no size; the resize fixes the label at 32 by 32, matching the
  // pixmap.
  dlg.Add(icon, -1, "IDR_MAINFRAME", 11, 17, 0, 0)->resize(32, 32);
  dlg.AddText(QStringLiteral("Relaydesk Application Version 1.0"), 40, 10, 119, 8);
  auto* ok = dlg.Add(new QPushButton(QStringLiteral("OK")), IDOK, "IDOK", 180, 5, 32, 14);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &CAboutDlg::accept);
}

void CAboutDlg::OnInitDialog() {
  ExchangeDialog::OnInitDialog();
  if (QWidget* owner = parentWidget()) {
    move(owner->geometry().topLeft() + DialogUnits(DialogFont()).point(34, 22));
  }
}
