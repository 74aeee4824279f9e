/*
 * Lays out two windows in code: the About box, a single row of icon, text and OK button, and a
 * separate window that shows an HTML text above a Close button. The position of the first and the
 * size of the second are given in dialog units and converted by DialogUnits, so they scale with
 * the font.
 */
#include "aboutdlg.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "app.h"
#include "resource.h"

CAboutDlg::CAboutDlg(QWidget* pParent) : ExchangeDialog(pParent) {
  setWindowTitle(QStringLiteral("About Relaydesk"));
  // The template's row: the icon, the text, and OK at the top right.
  auto* icon = DlgItem(new QLabel, -1, "IDR_MAINFRAME");
  icon->setPixmap(CSmtpApp::LoadIcon(IDR_MAINFRAME).pixmap(32, 32));
  icon->setAlignment(Qt::AlignTop);
  auto* text = new QLabel(QStringLiteral("Relaydesk Application Version 1.0"));
  text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  auto* ok = DlgItem(new QPushButton(QStringLiteral("OK"), this), IDOK, "IDOK");  // the dialog's before the default
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &CAboutDlg::accept);
  auto* layout = new QHBoxLayout(this);
  layout->addWidget(icon);
  layout->addWidget(text, 1);
  layout->addWidget(ok, 0, Qt::AlignTop);
  SetTemplateSize(221, 55);
}

void CAboutDlg::OnInitDialog() {
  ExchangeDialog::OnInitDialog();
  // Without an owner there is no corner to measure from, and the box keeps the position it has.
  if (QWidget* owner = parentWidget()) {
    move(owner->geometry().topLeft() + DialogUnits(DialogFont()).point(34, 22));
  }
}

HelpDialog::HelpDialog(const QString& html, QWidget* parent) : QDialog(parent, Qt::Window) {
  setWindowTitle(QStringLiteral("Relaydesk Help"));
  auto* text = new QTextBrowser;
  text->setObjectName(QStringLiteral("helpText"));
  text->setHtml(html);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  // Close has the reject role, so the button box emits rejected, the way Escape ends a dialog as
  // well.
  connect(buttons, &QDialogButtonBox::rejected, this, &HelpDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(text);
  layout->addWidget(buttons);
  const DialogUnits units(font());
  resize(units.size(300, 260));
}
