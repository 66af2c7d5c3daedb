#pragma once
// The client of the user's online account, as far as a report mailer needs
// it: who the user is, and requests to the account service with its login.

#include "basq/Buffer.h"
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
  // A new request, not yet queued.
  basq::P<netloom::CNetRequest> newNetRequest(basq::String relativeURL, const basq::TBuffer<unsigned char>* body,
                                              const basq::String& contentType) const;

 private:
  const basq::PC<CRemoteClientSettings> m_settings;
  const basq::P<netloom::IAsyncNetRequestManager> m_manager;
  const basq::String m_userName;
  const basq::TCryptBuffer<char> m_password;
};

}  // namespace strx
