#pragma once
// The client of the user's online account, as far as a report mailer and
// the web-account login need it: who the user is, requests to the account
// service with its login, and whether the service accepts that login.

#include "basq/Buffer.h"
#include "basq/Path.h"
#include "basq/String.h"
#include "netloom/AsyncNetRequestManager.h"
#include "netloom/NetRequest.h"
#include "strx/RemoteClientSettings.h"

namespace strx {

class CRemoteChestOwner : public basq::CBase {
 public:
  // Keeps the settings and the manager (may be null); the password is kept
  // in memory only.
  CRemoteChestOwner(const CRemoteClientSettings* settings, netloom::IAsyncNetRequestManager* manager,
                    const basq::String& userName, const basq::TCryptBuffer<char>& password);

  basq::String getUserName() const { return m_userName; }
  // The login of the requests made from now on.
  void setUserName(const basq::String& userName) { m_userName = userName; }
  void setUserPassword(const basq::String& password);
  // A new request, not yet queued.
  basq::P<netloom::CNetRequest> newNetRequest(basq::String relativeURL, const basq::TBuffer<unsigned char>* body,
                                              const basq::String& contentType) const;
  // Asks the service ("check-login") whether it accepts the login: an
  // answer 401 is false; an outage or any other failure is an error.
  bool areCredentialsOK() const;

 protected:
  const basq::TCryptBuffer<char>& getPassword() const { return m_password; }

 private:
  const basq::PC<CRemoteClientSettings> m_settings;
  const basq::P<netloom::IAsyncNetRequestManager> m_manager;
  basq::String m_userName;
  basq::TCryptBuffer<char> m_password;
};

// A web-service account whose profile (the folder that keeps its password
// in the engine's protected form) lies in an accounts folder, named after
// the account's user name.
class CRemoteAccount : public CRemoteChestOwner {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;
  enum ProfilePathType : int {
    profilePathInAccountsFolder = 0,  // accounts folder / the user name made safe as a folder name
  };

  CRemoteAccount(const CRemoteClientSettings* settings, const WindowsPath& accountsFolder, ProfilePathType type);

  // Made when missing. Every character of the user name outside letters,
  // digits, "-" and "_" is written "%XX" (its UTF-8 bytes), so no name
  // leaves the accounts folder or collides with another.
  WindowsPath getUserProfilePath() const;
  // "remoteAccountParams" in the profile, replaced atomically.
  void saveUserPassword() const;

 private:
  const WindowsPath m_accountsFolder;
  const ProfilePathType m_type;
};

}  // namespace strx
