#include "strx/RemoteChestOwner.h"

#include <cstdio>
#include <string>

#include "basq/Error.h"
#include "basq/Files.h"
#include "netloom/NetRequestError.h"
#include "strx/SecretFiles.h"

namespace strx {

CRemoteChestOwner::CRemoteChestOwner(const CRemoteClientSettings* settings, netloom::IAsyncNetRequestManager* manager,
                                     const basq::String& userName, const basq::TCryptBuffer<char>& password)
    : m_settings(settings), m_manager(manager), m_userName(userName), m_password(password) {}

void CRemoteChestOwner::setUserPassword(const basq::String& password) {
  m_password = basq::TCryptBuffer<char>::fromString(password.toUTF8());
}

basq::P<netloom::CNetRequest> CRemoteChestOwner::newNetRequest(basq::String relativeURL,
                                                               const basq::TBuffer<unsigned char>* body,
                                                               const basq::String& contentType) const {
  const basq::String password =
      basq::String::fromUTF8(std::string_view(m_password.getData(), m_password.getUsed()));
  return m_settings->newNetRequest(relativeURL, body, m_userName, password, contentType);
}

bool CRemoteChestOwner::areCredentialsOK() const {
  basq::P<netloom::CNetRequest> request = newNetRequest(u"check-login", nullptr, u"application/octet-stream");
  try {
    request->perform();
  } catch (const basq::CError& e) {
    if (netloom::getHTTPStatusCodeFromError(e) == 401) return false;
    throw;
  }
  const int32_t code = request->getResponseCode();
  if (code == 401) return false;
  if (code < 200 || code >= 300)
    throw basq::CError("The account service answered the login check with " + basq::toString(code), u"http", code);
  return true;
}

CRemoteAccount::CRemoteAccount(const CRemoteClientSettings* settings, const WindowsPath& accountsFolder,
                               ProfilePathType type)
    : CRemoteChestOwner(settings, nullptr, basq::String(), basq::TCryptBuffer<char>()),
      m_accountsFolder(accountsFolder),
      m_type(type) {}

CRemoteAccount::WindowsPath CRemoteAccount::getUserProfilePath() const {
  (void)m_type;  // one kind so far
  std::string folder;
  for (const unsigned char c : getUserName().toUTF8()) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      folder += char(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      folder += escaped;
    }
  }
  if (folder.empty()) throw basq::CError("A web-service account without a user name has no profile");
  const WindowsPath path = m_accountsFolder << basq::String::fromUTF8(folder);
  basq::ensureFolderExists(path, 0700);
  return path;
}

void CRemoteAccount::saveUserPassword() const {
  storePasswordInFile(getPassword(), getRemoteAccountPasswordFilePath(getUserProfilePath()));
}

}  // namespace strx
