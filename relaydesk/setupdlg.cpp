/*
 * Edits the mail settings: loads them into the dialog, can try them against both servers, and
 * writes them back on OK. The dialog object is itself the settings record, and DoDataExchange
 * moves values between its strings and the widgets, so OK and Test settings both call
 * UpdateData(true) before they read a string. A test runs in the background with a copy of the
 * settings and a temporary profile. Dialog and worker share one Test object: the dialog cancels
 * through it, the worker leaves its result in it, and a completion callback shows that result if
 * the dialog still holds the same run.
 */
#include "setupdlg.h"

#include <postwire.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <atomic>
#include <mutex>

#include "app.h"
#include "mail_commands.h"
#include "mailrunner.h"
#include "password_store.h"
#include "profile.h"
#include "resource.h"

namespace {

using relaydesk::Security;

constexpr Security kSecurities[] = {Security::kStartTls, Security::kTls, Security::kNone};

// STARTTLS begins on an unencrypted connection and upgrades it, so for POP3 it shares port 110
// with None; for SMTP the three securities have three different ports, 587, 465 and 25.
int DefaultPort(Security security, bool pop3) {
  switch (security) {
    case Security::kStartTls:
      return pop3 ? 110 : 587;
    case Security::kTls:
      return pop3 ? 995 : 465;
    case Security::kNone:
      break;
  }
  return pop3 ? 110 : 25;
}

QComboBox* SecurityCombo(const std::string& current) {
  auto* combo = new QComboBox;
  for (Security security : kSecurities) combo->addItem(QString::fromLatin1(relaydesk::SecurityName(security)));
  // A value no command knows stays as it is, to be written back unchanged.
  const QString text = QString::fromStdString(current);
  if (combo->findText(text) < 0) combo->addItem(text);
  return combo;
}

// On load the entry is found by its text, and None is chosen when the text is not in the list.
// SecurityCombo adds the value it was built with, so an unfamiliar stored value is found here and
// survives a load and a save.
void ExchangeCombo(bool save, QComboBox* combo, std::string& field) {
  if (save) {
    field = combo->currentText().toStdString();
  } else {
    const int index = combo->findText(QString::fromStdString(field));
    combo->setCurrentIndex(index >= 0 ? index : combo->findText(QStringLiteral("None")));
  }
}

// The screen of the test's two opens: none, and no one to ask.
class QuietUi : public relaydesk::MailUi {
 public:
  explicit QuietUi(const std::atomic<bool>& cancelled) : cancelled_(cancelled) {}
  void BeginWaitCursor() override {}
  void EndWaitCursor() override {}
  void UpdateData(bool) override {}
  void MessageBox(const std::string&, const std::string&) override {}
  void ShowResult(const std::string&) override {}
  std::optional<int16_t> AskMailNumber() override { return std::nullopt; }
  void ShowMessage(const relaydesk::MailMessageFields&) override {}
  void SessionChanged(int32_t handle, bool pop3) override {
    // The worker records its session here while the dialog's thread may be in CancelSession, so
    // handle and protocol change together under the lock. A handle of 0 means no session.
    std::lock_guard<std::mutex> lock(mutex);
    handle_ = handle;
    pop3_ = pop3;
  }
  bool Cancelled() const override { return cancelled_; }
  // Ends a call blocked on the session now open, if any.
  void CancelSession() {
    std::lock_guard<std::mutex> lock(mutex);
    // The lock is held through the call, so the worker cannot record another session between the
    // test of the handle and the cancel. pop3_ picks the family of calls the handle belongs to.
    if (handle_ > 0) pop3_ ? POP3_CANCEL(handle_) : SMTP_CANCEL(handle_);
  }

 private:
  const std::atomic<bool>& cancelled_;
  std::mutex mutex;
  int32_t handle_ = 0;
  bool pop3_ = false;
};

}  // namespace

// One run of Test settings, shared by the dialog and the worker thread; the
// result is the worker's until it has returned.
struct CSetupDlg::Test {
  // Declared before ui, which is constructed with a reference to it and so must also be destroyed
  // first.
  std::atomic<bool> cancelled{false};
  QuietUi ui{cancelled};
  QString result;
};

CSetupDlg::CSetupDlg(QWidget* pParent) : ExchangeDialog(pParent) {
  CSmtpApp* app = CSmtpApp::instance();
  // Assigns only the MailSettings part of the dialog. It has to come before the widgets are made,
  // because the two security combo boxes are built from the loaded strings.
  static_cast<relaydesk::MailSettings&>(*this) = relaydesk::LoadMailSettings(app->profile(), app->passwords());

  setWindowTitle(QStringLiteral("MAIL SETUP"));
  // The template's six fields in their order, each label above its field,
  // OK and Cancel beside them on the right; the secure settings and the
  // identity after them, grouped by what they are for. Every field grows
  // with the dialog's width.
  m_editSmtpHost = DlgItem(new QLineEdit, IDC_SMTPHOST, "IDC_SMTPHOST");
  m_editPop3Host = DlgItem(new QLineEdit, IDC_POP3HOST, "IDC_POP3HOST");
  m_editDomain = DlgItem(new QLineEdit, IDC_DOMAIN, "IDC_DOMAIN");
  m_editSmtpId = DlgItem(new QLineEdit, IDC_SMTPID, "IDC_SMTPID");
  m_editPop3Id = DlgItem(new QLineEdit, IDC_POP3ID, "IDC_POP3ID");
  m_editPop3Passwd = DlgItem(new QLineEdit, IDC_POP3PASSWD, "IDC_POP3PASSWD");
  m_editPop3Passwd->setEchoMode(QLineEdit::Password);
  m_editSmtpHost->setMinimumWidth(DialogUnits(font()).x(140));
  auto* fields = new QFormLayout;
  fields->setRowWrapPolicy(QFormLayout::WrapAllRows);
  fields->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  fields->addRow(QStringLiteral("SMTP HOST"), m_editSmtpHost);
  fields->addRow(QStringLiteral("POP3 HOST"), m_editPop3Host);
  fields->addRow(QStringLiteral("Your DOMAIN Name"), m_editDomain);
  fields->addRow(QStringLiteral("Your Mail ID"), m_editSmtpId);
  fields->addRow(QStringLiteral("POP3 User ID"), m_editPop3Id);
  fields->addRow(QStringLiteral("POP3 User Password"), m_editPop3Passwd);

  m_comboSmtpSecurity = DlgItem(SecurityCombo(m_strSmtpSecurity), IDC_SMTPSECURITY, "IDC_SMTPSECURITY");
  m_editSmtpLogin = DlgItem(new QLineEdit, IDC_SMTPLOGIN, "IDC_SMTPLOGIN");
  m_editSmtpPasswd = DlgItem(new QLineEdit, IDC_SMTPPASSWD, "IDC_SMTPPASSWD");
  m_editSmtpPasswd->setEchoMode(QLineEdit::Password);
  m_comboPop3Security = DlgItem(SecurityCombo(m_strPop3Security), IDC_POP3SECURITY, "IDC_POP3SECURITY");
  m_editCaFile = DlgItem(new QLineEdit, IDC_CAFILE, "IDC_CAFILE");
  m_editCaFile->setPlaceholderText(QStringLiteral("the system's certificates"));
  m_editCaFile->setMinimumWidth(DialogUnits(font()).x(100));  // room for a path
  auto* browse = DlgItem(new QPushButton(QStringLiteral("&Browse...")), IDC_CAFILE_BROWSE, "IDC_CAFILE_BROWSE");
  // In a QDialog a focused push button otherwise becomes the default, and Enter would open the
  // file chooser instead of pressing OK.
  browse->setAutoDefault(false);
  m_editYourName = DlgItem(new QLineEdit, IDC_YOURNAME, "IDC_YOURNAME");
  m_editYourAddress = DlgItem(new QLineEdit, IDC_YOURADDRESS, "IDC_YOURADDRESS");

  auto* smtp = new QGroupBox(QStringLiteral("Sending (SMTP)"));
  auto* smtpForm = new QFormLayout(smtp);
  smtpForm->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  smtpForm->addRow(QStringLiteral("Security:"), m_comboSmtpSecurity);
  smtpForm->addRow(QStringLiteral("Login name:"), m_editSmtpLogin);
  smtpForm->addRow(QStringLiteral("Password:"), m_editSmtpPasswd);
  auto* pop3 = new QGroupBox(QStringLiteral("Reading (POP3)"));
  auto* pop3Form = new QFormLayout(pop3);
  pop3Form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  pop3Form->addRow(QStringLiteral("Security:"), m_comboPop3Security);
  auto* caRow = new QHBoxLayout;
  caRow->addWidget(m_editCaFile, 1);
  caRow->addWidget(browse);
  pop3Form->addRow(QStringLiteral("CA file (both):"), caRow);
  auto* identity = new QGroupBox(QStringLiteral("Identity"));
  auto* identityForm = new QFormLayout(identity);
  identityForm->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  identityForm->addRow(QStringLiteral("Your name:"), m_editYourName);
  identityForm->addRow(QStringLiteral("Your address:"), m_editYourAddress);
  auto* secure = new QVBoxLayout;
  secure->addWidget(smtp);
  secure->addWidget(pop3);
  secure->addWidget(identity);
  secure->addStretch(1);

  // The box is the dialog's before OK is made the default, so that OK stays it.
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Vertical, this);
  QPushButton* ok = DlgItem(buttons->button(QDialogButtonBox::Ok), IDOK, "IDOK");
  QPushButton* cancel = DlgItem(buttons->button(QDialogButtonBox::Cancel), IDCANCEL, "IDCANCEL");
  // Under OK and Cancel, apart from them: it ends nothing.
  m_buttonTest = DlgItem(new QPushButton(QStringLiteral("&Test settings"), this), IDC_TEST_SETTINGS,
                         "IDC_TEST_SETTINGS");
  m_buttonTest->setAutoDefault(false);
  ok->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &CSetupDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CSetupDlg::reject);
  connect(m_buttonTest, &QPushButton::clicked, this, &CSetupDlg::OnTestSettings);
  connect(browse, &QPushButton::clicked, this, &CSetupDlg::OnBrowseCaFile);
  // activated fires only when the user picks an entry, not when ExchangeCombo sets one, so loading
  // the settings leaves the port of a stored host alone.
  connect(m_comboSmtpSecurity, &QComboBox::activated, this, [this] { OnSecurityChanged(false); });
  connect(m_comboPop3Security, &QComboBox::activated, this, [this] { OnSecurityChanged(true); });

  m_textTestResult = DlgItem(new QPlainTextEdit, IDC_TEST_RESULT, "IDC_TEST_RESULT");
  m_textTestResult->setReadOnly(true);
  m_textTestResult->setFocusPolicy(Qt::ClickFocus);  // there to read, not a stop of Tab
  m_textTestResult->setPlaceholderText(QStringLiteral("Test settings opens both sessions and shows their security."));
  m_textTestResult->setFixedHeight(DialogUnits(font()).y(36));

  auto* columns = new QHBoxLayout;
  columns->addLayout(fields, 1);
  columns->addLayout(secure, 1);
  auto* side = new QVBoxLayout;
  side->addWidget(buttons);
  side->addSpacing(DialogUnits(font()).y(8));
  side->addWidget(m_buttonTest);
  side->addStretch(1);
  columns->addLayout(side);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(columns, 1);
  layout->addWidget(m_textTestResult);
  SetTabOrder({m_editSmtpHost, m_editPop3Host, m_editDomain, m_editSmtpId, m_editPop3Id, m_editPop3Passwd, ok, cancel,
               m_comboSmtpSecurity, m_editSmtpLogin, m_editSmtpPasswd, m_comboPop3Security, m_editCaFile, browse,
               m_editYourName, m_editYourAddress, m_buttonTest});
  SetTemplateSize(231, 173);
  m_editSmtpHost->setFocus();
}

CSetupDlg::~CSetupDlg() {
  // A test still running is given up: it shows nothing, and quits its
  // sessions when its calls return.
  if (m_test) {
    // The flag is set before the session is cancelled: a worker that comes back from the SMTP open
    // then finds the flag and skips POP3. In the other order it could open a second session that
    // nothing would end. The worker's own shared_ptr keeps Test alive after the dialog is gone.
    m_test->cancelled = true;
    m_test->ui.CancelSession();
  }
}

// Tab on the last stop returns to the first, and Shift+Tab on the first goes to the last, without
// passing through whatever else the focus chain holds. The two widgets named here must stay the
// ends of the SetTabOrder list.
bool CSetupDlg::focusNextPrevChild(bool next) {
  QWidget* focus = focusWidget();
  if (next && focus == m_buttonTest) {
    m_editSmtpHost->setFocus(Qt::TabFocusReason);
    return true;
  }
  if (!next && focus == m_editSmtpHost) {
    m_buttonTest->setFocus(Qt::BacktabFocusReason);
    return true;
  }
  return ExchangeDialog::focusNextPrevChild(next);
}

QString CSetupDlg::testResult() const { return m_textTestResult->toPlainText(); }

void CSetupDlg::DoDataExchange(bool save) {
  ExchangeText(save, m_editDomain, m_strDomain);
  ExchangeText(save, m_editSmtpId, m_strSmtpId);
  ExchangeText(save, m_editPop3Host, m_strPop3Host);
  ExchangeText(save, m_editPop3Id, m_strPop3Id);
  ExchangeText(save, m_editPop3Passwd, m_strPop3Passwd);
  ExchangeText(save, m_editSmtpHost, m_strSmtpHost);
  ExchangeCombo(save, m_comboSmtpSecurity, m_strSmtpSecurity);
  ExchangeText(save, m_editSmtpLogin, m_strSmtpLogin);
  ExchangeText(save, m_editSmtpPasswd, m_strSmtpPasswd);
  ExchangeCombo(save, m_comboPop3Security, m_strPop3Security);
  ExchangeText(save, m_editCaFile, m_strCaFile);
  ExchangeText(save, m_editYourName, m_strYourName);
  ExchangeText(save, m_editYourAddress, m_strYourAddress);
}

// Gives the host the standard port of the chosen security unless the user picked a port of their
// own. Changing SMTP from STARTTLS to TLS turns mailhost:587 into mailhost:465, and a bare
// mailhost into mailhost:465, but leaves mailhost:2525 alone. Text that cannot be split with
// certainty comes back exactly as given, untrimmed.
QString CSetupDlg::HostWithPort(const QString& host, Security security, bool pop3) {
  const QString trimmed = host.trimmed();
  // An empty host stays empty; otherwise the field would end up holding just a colon and a port.
  if (trimmed.isEmpty()) return host;
  int portAt = -1;  // where ":port" begins
  // Brackets enclose an IPv6 address whose own colons must not be taken for the port's. In
  // [::1]:25 the bracket closes at 4 and portAt is 5; [::1] alone leaves portAt at -1, and the
  // port is appended below.
  if (trimmed.startsWith(QLatin1Char('['))) {
    const int close = trimmed.indexOf(QLatin1Char(']'));
    if (close < 0) return host;
    if (close + 1 < trimmed.size()) {
      if (trimmed.at(close + 1) != QLatin1Char(':')) return host;
      portAt = close + 1;
    }
  } else if (trimmed.count(QLatin1Char(':')) == 1) {
    portAt = trimmed.indexOf(QLatin1Char(':'));
  } else if (trimmed.count(QLatin1Char(':')) > 1) {
    return host;  // a bare IPv6 address: its port cannot be told from it
  }
  const QString port = QString::number(DefaultPort(security, pop3));
  if (portAt < 0) return trimmed + QLatin1Char(':') + port;
  // A standard port of another security is that security's, not the user's.
  bool number = false;
  const int current = trimmed.mid(portAt + 1).toInt(&number);
  if (!number) return host;
  // Only ports of the same protocol are compared: 995 is replaced in a POP3 host but kept in an
  // SMTP one. left(portAt + 1) keeps the colon.
  for (Security other : kSecurities) {
    if (current == DefaultPort(other, pop3)) return trimmed.left(portAt + 1) + port;
  }
  return host;
}

void CSetupDlg::OnSecurityChanged(bool pop3) {
  QComboBox* combo = pop3 ? m_comboPop3Security : m_comboSmtpSecurity;
  const std::optional<Security> security = relaydesk::ParseSecurity(combo->currentText().toStdString());
  if (!security) return;
  QLineEdit* host = pop3 ? m_editPop3Host : m_editSmtpHost;
  const QString filled = HostWithPort(host->text(), *security, pop3);
  // setText clears the field's undo history and moves the cursor, so it is called only for a real
  // change.
  if (filled != host->text()) host->setText(filled);
}

void CSetupDlg::OnBrowseCaFile() {
  const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("CA file"), m_editCaFile->text(),
                                                    QStringLiteral("Certificates (*.pem *.crt *.cer);;All files (*)"));
  if (!path.isEmpty()) m_editCaFile->setText(path);
}

// Works on the strings, not the widgets, so UpdateData(true) must have run. True means go on:
// either the user agreed, now or earlier, or there is nothing to ask because the security is not
// None or the login or password is empty.
bool CSetupDlg::ConfirmPlaintextPassword() {
  const bool plain = relaydesk::ParseSecurity(m_strSmtpSecurity) == Security::kNone;
  if (!plain || m_strSmtpLogin.empty() || m_strSmtpPasswd.empty() || m_bPlaintextPassword) return true;
  QMessageBox box(QMessageBox::Warning, CSmtpApp::instance()->appTitle(),
                  QStringLiteral("SMTP security is None: the login password will be sent without encryption, "
                                 "readable by anyone on the way to the server.\n\nSend it without TLS?"),
                  QMessageBox::Yes | QMessageBox::No, this);
  box.setDefaultButton(QMessageBox::No);
  if (box.exec() != QMessageBox::Yes) return false;
  m_bPlaintextPassword = true;  // asked once: the profile remembers it
  return true;
}

// Closing is the last step. A declined warning or a failed save returns before the base class's
// OnOK, so the dialog stays open with everything the user typed.
void CSetupDlg::OnOK() {
  UpdateData(true);
  if (!ConfirmPlaintextPassword()) {
    m_comboSmtpSecurity->setFocus();
    return;
  }
  CSmtpApp* app = CSmtpApp::instance();
  if (!relaydesk::StoreMailSettings(app->profile(), app->passwords(), *this)) {
    app->MessageBox(QStringLiteral("The mail settings could not be saved.\n\nProfile: %1\nPassword key: %2")
                        .arg(QString::fromStdString(app->profile().path()),
                             QString::fromStdString(app->passwords().keyPath())),
                    this);
    return;
  }
  ExchangeDialog::OnOK();
}

void CSetupDlg::OnTestSettings() {
  if (m_test) return;  // one at a time
  UpdateData(true);
  // A copy of the settings part alone: the worker does not touch the dialog or its widgets, and
  // the user may go on typing while it runs.
  relaydesk::MailSettings settings = *this;
  auto test = std::make_shared<Test>();
  m_test = test;
  m_buttonTest->setEnabled(false);
  m_textTestResult->setPlainText(QStringLiteral("Testing..."));
  CSmtpApp::instance()->backgroundRunner()->RunInBackground(
      [test, settings] {
        // The commands' own opens, on the dialog's values: they go to a
        // profile of the test's own (the passwords sealed there too, never in
        // clear), removed when the test ends.
        QTemporaryDir dir;
        QStringList lines;
        if (!dir.isValid()) {
          test->result = QStringLiteral("The settings could not be tested: no temporary folder.");
          return;
        }
        // Both objects work inside the temporary folder and are declared after it, so they are
        // destroyed before dir removes it.
        relaydesk::Profile profile((dir.path() + QStringLiteral("/test.ini")).toStdString());
        relaydesk::PasswordStore passwords(profile, dir.path().toStdString());
        if (!relaydesk::StoreMailSettings(profile, passwords, settings)) {
          test->result = QStringLiteral("The settings could not be tested: they could not be written.");
          return;
        }
        relaydesk::ViewFields fields;
        relaydesk::MailCommands commands(fields, test->ui, profile, passwords);
        char security[512] = {};
        std::string why;
        if (const int32_t smtp = commands.OpenSmtpSession(&why); smtp > 0) {
          SMTP_SECURITY(smtp, security, sizeof security);
          lines.append(QStringLiteral("SMTP: ") + QString::fromUtf8(security));
          SMTP_QUIT(smtp);
        } else {
          lines.append(QStringLiteral("SMTP refused: ") + QString::fromStdString(why).trimmed());
        }
        // Forgets the ended session, so that a later CancelSession does not act on its old handle.
        test->ui.SessionChanged(0, false);
        // Both opens report through this string; cleared here, an SMTP refusal cannot show up in
        // the POP3 line.
        why.clear();
        if (!test->cancelled) {
          if (const int32_t pop3 = commands.OpenPop3Session(&why); pop3 > 0) {
            POP3_SECURITY(pop3, security, sizeof security);
            lines.append(QStringLiteral("POP3: ") + QString::fromUtf8(security));
            POP3_QUIT(pop3);
          } else {
            lines.append(QStringLiteral("POP3 refused: ") + QString::fromStdString(why).trimmed());
          }
          test->ui.SessionChanged(0, true);
        }
        test->result = lines.join(QLatin1Char('\n'));
      },
      this,
      [this, test] {
        // Acts only for the run the dialog still holds. m_test is released before testFinished
        // goes out, because a receiver that starts another test would otherwise be turned away by
        // the check at the top of OnTestSettings; the result is in place by then too, so
        // testResult() can be read from the signal.
        if (m_test != test) return;
        m_test.reset();
        m_buttonTest->setEnabled(true);
        m_textTestResult->setPlainText(test->result);
        emit testFinished();
      });
}
