#pragma once
// Starting a program with administrator rights for a program with a user
// interface, returning the started process without waiting for it.
//
// A process that is an administrator starts the command at once. Otherwise
// the machine's elevation setting decides (basq::CSystemAccountManager):
// with user account control the command starts elevated without a dialog;
// with the credential prompt the user names an administrator account of
// the machine and its password (CAdminCredentialsDialog, run through
// showModal) until one logs on; refused, nothing starts. Elevated means
// effective uid 0: directly when the process is root, else through pkexec.
// Failures are basq::CError of domain "sys" with the Windows code: 740
// refused, 1223 cancelled, 2 no pkexec. Passwords go into no message,
// property or log.
//
// Dialogs run on the main thread; with useMainThread a call from another
// thread is posted there as a CExecAsyncAsAdminWithGUIPromptAction and
// waits for it, so the main loop must be running.

#include <wx/dialog.h>

#include "basq/Mutex.h"
#include "basq/Process.h"
#include "basq/Signal.h"
#include "paneli/Action.h"

class wxTextCtrl;

namespace paneli {

basq::P<basq::CProcess> execAsyncAsAdminWithGUIPrompt(const basq::CExecCommand& command, wxWindow* parent,
                                                      bool useMainThread, bool hidden);

// Asks for an administrator account: name ("domain\user", "user@domain" or
// a local "user") and password.
class CAdminCredentialsDialog : public wxDialog {
 public:
  // authenticationError: the Windows code of the attempt before (0: none).
  CAdminCredentialsDialog(wxWindow* parent, const basq::String& caption, const basq::String& message,
                          int authenticationError);

  const basq::String& getMessage() const { return m_message; }
  int getAuthenticationError() const { return m_authenticationError; }
  basq::String getUserName() const;
  // The password, cleared from the dialog.
  basq::String takePassword();
  // What a user would type; lets a modal-dialog listener answer.
  void setCredentials(const basq::String& userName, const basq::String& password);

 private:
  basq::String m_message;
  int m_authenticationError;
  wxTextCtrl* m_userName;
  wxTextCtrl* m_password;
};

// The launch posted to the main thread. Its outcome is set exactly once:
// when the launch ended (an exception of any kind is kept as a CError), or
// with a "not run" error when the action is destroyed unperformed (an exit
// deleted it from the queue), so a waiter is never left waiting.
class CExecAsyncAsAdminWithGUIPromptAction : public CAction {
 public:
  class COutcome : public basq::CBase {
   public:
    bool wait(int timeoutMillis) { return m_finished.wait(timeoutMillis); }
    bool isFinished() const { return m_finished.isSet(); }
    // Throws the kept error; null before the end.
    basq::P<basq::CProcess> get();
    // The first call counts.
    void set(basq::CProcess* process, const basq::CError* error);

   private:
    basq::CSignal m_finished;
    basq::CMutex m_mutex;
    basq::P<basq::CProcess> m_result;
    basq::P<basq::CError> m_error;
  };

  CExecAsyncAsAdminWithGUIPromptAction(const basq::CExecCommand& command, bool hidden, wxWindow* parent);
  ~CExecAsyncAsAdminWithGUIPromptAction() override;

  void performAction() override;
  // -1: no limit; true when finished.
  bool waitFinished(int timeoutMillis) { return m_outcome->wait(timeoutMillis); }
  basq::P<basq::CProcess> getResult() { return m_outcome->get(); }
  // For a waiter that does not hold the action itself.
  basq::P<COutcome> getOutcome() const { return m_outcome; }

 private:
  basq::CExecCommand m_command;
  bool m_hidden;
  wxWindow* m_parent;
  basq::P<COutcome> m_outcome;
};

}  // namespace paneli
