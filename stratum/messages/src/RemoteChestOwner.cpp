#include "strx/RemoteChestOwner.h"

#include <string>

namespace strx {

CRemoteChestOwner::CRemoteChestOwner(const CRemoteClientSettings* settings, netloom::IAsyncNetRequestManager* manager,
                                     const basq::String& userName, const basq::TCryptBuffer<char>& password)
    : m_settings(settings), m_manager(manager), m_userName(userName), m_password(password) {}

basq::P<netloom::CNetRequest> CRemoteChestOwner::newNetRequest(basq::String relativeURL,
                                                               const basq::TBuffer<unsigned char>* body,
                                                               const basq::String& contentType) const {
  const basq::String password =
      basq::String::fromUTF8(std::string_view(m_password.getData(), m_password.getUsed()));
  return m_settings->newNetRequest(relativeURL, body, m_userName, password, contentType);
}

}  // namespace strx
