#include "paneli/AdminLaunch.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "basq/Error.h"
#include "basq/SystemAccountManager.h"
#include "basq/SystemInfo.h"
#include "basq/Thread.h"
#include "basq/TranslationService.h"
#include "paneli/AppBase.h"
#include "paneli/UIUtils.h"
#include "paneli/WXString.h"

namespace paneli {

namespace {

constexpr int kElevationRequired = 740;
constexpr int kCancelled = 1223;
constexpr int kAccountRestriction = 1327;

// Overwrites a password's characters before the text goes.
void wipe(basq::String& secret) {
  std::fill(secret.u16().begin(), secret.u16().end(), u'\0');
  secret.clear();
}

class CWipedOnExit {
 public:
  explicit CWipedOnExit(basq::String& secret) : m_secret(secret) {}
  ~CWipedOnExit() { wipe(m_secret); }
  CWipedOnExit(const CWipedOnExit&) = delete;
  CWipedOnExit& operator=(const CWipedOnExit&) = delete;

 private:
  basq::String& m_secret;
};

[[noreturn]] void throwLaunchError(int code, const basq::String& function, const basq::CExecCommand& command) {
  throw basq::CError(function + ": " + basq::getSysErrorMessage(code), basq::sysErrorDomain(), code,
                     basq::CProps{{"func", function},
                                  {"action", "execAsyncAsAdminWithGUIPrompt"},
                                  {"commandLine", command.getCommandLine()}});
}

struct CAccountName {
  basq::String user, domain;
};

// "domain\user" and "user@domain" name their domain; anything else is a
// local account, without leading backslashes.
CAccountName splitAccountName(const basq::String& full) {
  const size_t backslash = full.find(u'\\');
  if (backslash != basq::String::npos && backslash > 0 && backslash + 1 < full.size())
    return {full.substr(backslash + 1), full.left(backslash)};
  const size_t at = full.rfind(u'@');
  if (at != basq::String::npos && at > 0 && at + 1 < full.size()) return {full.left(at), full.substr(at + 1)};
  basq::String user = full;
  while (user.startsWith("\\")) user = user.substr(1);
  return {user, "."};
}

// The machine's own accounts are the only ones that can log on here.
int logOn(const CAccountName& account, const basq::String& password) {
  const bool local = account.domain == "." || account.domain.equalsNoCase(basq::CSystemInfo::getComputerName());
  if (!local) return 1326;
  return basq::CSystemAccountManager::get().checkAccountLogon(account.user, password);
}

basq::P<basq::CProcess> promptAndStart(const basq::CExecCommand& command, wxWindow* parent, bool hidden) {
  basq::CSystemAccountManager& accounts = basq::CSystemAccountManager::get();
  auto translation = basq::ITranslationService::get();
  const basq::String title = translation->translate("Administrator Access");
  const basq::String required = translation->translate("Administrator privileges are required to continue.");
  const basq::String select =
      translation->translate("Please select an administrator account for your computer and enter its password.");
  const basq::String noPassword =
      translation->translate("If the account does not have a password then simply leave that field empty.");

  switch (accounts.getElevationMode()) {
    case basq::CSystemAccountManager::elevationUAC: return basq::execAsAdministrator(command, hidden);
    case basq::CSystemAccountManager::elevationRefused:
      throwLaunchError(kElevationRequired, "ShellExecuteEx", command);
    case basq::CSystemAccountManager::elevationCredentials: break;
  }

  const basq::String message = required + "\r\n\r\n" + select + " " + noPassword;
  int authenticationError = 0;
  for (;;) {
    CAdminCredentialsDialog dialog(parent, title, message, authenticationError);
    if (showModal(&dialog) != wxID_OK) throwLaunchError(kCancelled, "CredUIPromptForWindowsCredentials", command);
    basq::String password = dialog.takePassword();
    CWipedOnExit wiped(password);
    const CAccountName account = splitAccountName(dialog.getUserName());
    const int code = logOn(account, password);
    if (code != 0) {
      basq::String text, caption;
      if (code == kAccountRestriction) {
        text = translation->translate(
            "Unable to use the account '$ACCOUNT$'.\n\nPlease ensure that the account is enabled and that it has a "
            "password assigned (accounts without passwords cannot be used for security reasons).");
        text.replace("$ACCOUNT$", account.user);
        if (password.isEmpty() && basq::CSystemInfo::isWindowsVistaOrHigher())
          text += "\n\n" + translation->translate(
                               "Another solution would be to enable a Windows feature called 'User account control' "
                               "(UAC) in the Windows Control Panel and then restart your computer. If that feature is "
                               "enabled then you can also use accounts which have no passwords.");
        caption = translation->translate("Cannot use account");
      } else {
        text = basq::getSysErrorMessage(code);
        caption = translation->translate("Error");
      }
      messageBox(text, caption, wxOK | wxCENTRE | wxICON_EXCLAMATION, parent);
      authenticationError = code;
      continue;
    }
    if (!accounts.isAccountAdmin(account.user)) {
      messageBox(translation->translate(
                     "The selected user account is not an administrator account. Please specify an administrator "
                     "account."),
                 translation->translate("Not an administrator"), wxOK | wxCENTRE | wxICON_ERROR, parent);
      authenticationError = 0;
      continue;
    }
    return basq::execAsAdministrator(command, hidden);
  }
}

}  // namespace

basq::P<basq::CProcess> execAsyncAsAdminWithGUIPrompt(const basq::CExecCommand& command, wxWindow* parent,
                                                      bool useMainThread, bool hidden) {
  if (basq::CSystemAccountManager::get().isProcessUserAdmin())
    return basq::execAsync(command, nullptr, true, nullptr, nullptr, nullptr, nullptr, basq::String(), hidden);
  if (useMainThread) {
    CAppBase* app = CAppBase::get();
    if (!app || app->getMainThreadID() == static_cast<uint64_t>(-1))
      throw basq::CError("Internal error. execAsyncAsAdminWithGUIPrompt called, but app has not yet been initialized.");
    if (basq::CThread::getCurrentID() != app->getMainThreadID()) {
      basq::P<CExecAsyncAsAdminWithGUIPromptAction::COutcome> outcome;
      {
        // The queue holds the only reference: an exit that deletes it
        // unperformed still ends the wait.
        basq::P<CAction> action(new CExecAsyncAsAdminWithGUIPromptAction(command, hidden, parent));
        outcome = static_cast<CExecAsyncAsAdminWithGUIPromptAction*>(action.get())->getOutcome();
        action->post();
      }
      outcome->wait(-1);
      return outcome->get();
    }
  }
  return promptAndStart(command, parent, hidden);
}

// --- the dialog

CAdminCredentialsDialog::CAdminCredentialsDialog(wxWindow* parent, const basq::String& caption,
                                                 const basq::String& message, int authenticationError)
    : wxDialog(parent, wxID_ANY, toWX(caption)), m_message(message), m_authenticationError(authenticationError) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new wxStaticText(this, wxID_ANY, toWX(message)), 0, wxALL, 8);
  if (authenticationError != 0)
    sizer->Add(new wxStaticText(this, wxID_ANY, toWX(basq::getSysErrorMessage(authenticationError))), 0, wxALL, 8);
  m_userName = new wxTextCtrl(this, wxID_ANY);
  m_password = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
  sizer->Add(m_userName, 0, wxEXPAND | wxALL, 8);
  sizer->Add(m_password, 0, wxEXPAND | wxALL, 8);
  sizer->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 8);
  SetSizerAndFit(sizer);
}

basq::String CAdminCredentialsDialog::getUserName() const { return fromWX(m_userName->GetValue()); }

basq::String CAdminCredentialsDialog::takePassword() {
  basq::String password = fromWX(m_password->GetValue());
  m_password->ChangeValue(wxString());
  return password;
}

void CAdminCredentialsDialog::setCredentials(const basq::String& userName, const basq::String& password) {
  m_userName->ChangeValue(toWX(userName));
  m_password->ChangeValue(toWX(password));
}

// --- the posted action

basq::P<basq::CProcess> CExecAsyncAsAdminWithGUIPromptAction::COutcome::get() {
  basq::CMutexLock lock(m_mutex);
  if (m_error) m_error->throwClone();
  return m_result;
}

void CExecAsyncAsAdminWithGUIPromptAction::COutcome::set(basq::CProcess* process, const basq::CError* error) {
  {
    basq::CMutexLock lock(m_mutex);
    if (m_finished.isSet()) return;
    m_result = process;
    m_error = error ? error->clone() : nullptr;
  }
  m_finished.set();
}

CExecAsyncAsAdminWithGUIPromptAction::CExecAsyncAsAdminWithGUIPromptAction(const basq::CExecCommand& command,
                                                                           bool hidden, wxWindow* parent)
    : m_command(command), m_hidden(hidden), m_parent(parent), m_outcome(new COutcome) {}

CExecAsyncAsAdminWithGUIPromptAction::~CExecAsyncAsAdminWithGUIPromptAction() {
  if (m_outcome->isFinished()) return;
  const basq::CError notRun("The administrator launch was not run: the application ended before it.", "", -1,
                            basq::CProps{{"commandLine", m_command.getCommandLine()}});
  m_outcome->set(nullptr, &notRun);
}

void CExecAsyncAsAdminWithGUIPromptAction::performAction() {
  try {
    basq::P<basq::CProcess> process = execAsyncAsAdminWithGUIPrompt(m_command, m_parent, false, m_hidden);
    m_outcome->set(process, nullptr);
  } catch (const basq::CError& e) {
    m_outcome->set(nullptr, &e);
  } catch (const std::exception& e) {
    const basq::CError kept(e.what());
    m_outcome->set(nullptr, &kept);
  } catch (...) {
    const basq::CError kept("Internal error: the administrator launch ended with an unknown exception");
    m_outcome->set(nullptr, &kept);
  }
}

}  // namespace paneli
