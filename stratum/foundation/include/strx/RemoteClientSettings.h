#pragma once
// Who the client of the online backup account is and where it sends its
// messages.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/String.h"

namespace netloom {
class CNetRequest;
}

namespace strx {

class CRemoteStorageSettings;

class CRemoteClientSettingsBase : public basq::CBase {
 public:
  CRemoteClientSettingsBase() = default;
  CRemoteClientSettingsBase(const CRemoteClientSettingsBase&) = default;
  CRemoteClientSettingsBase(CRemoteClientSettingsBase&&) = default;
  CRemoteClientSettingsBase& operator=(const CRemoteClientSettingsBase&) = default;
  CRemoteClientSettingsBase& operator=(CRemoteClientSettingsBase&&) = default;
  ~CRemoteClientSettingsBase() override = default;

  basq::String getClientProductID() const { return m_clientProductID; }
  void setClientProductID(const basq::String& v) { m_clientProductID = v; }
  basq::String getClientEdition() const { return m_clientEdition; }
  void setClientEdition(const basq::String& v) { m_clientEdition = v; }
  basq::String getClientVersion() const { return m_clientVersion; }
  void setClientVersion(const basq::String& v) { m_clientVersion = v; }
  int32_t getMaxActiveDecoupledRequests() const { return m_maxActiveDecoupledRequests; }
  void setMaxActiveDecoupledRequests(int32_t v) { m_maxActiveDecoupledRequests = v; }
  void copyFromClientSettingsBase(const CRemoteClientSettingsBase& o) { CRemoteClientSettingsBase::operator=(o); }

 private:
  basq::String m_clientProductID;
  basq::String m_clientEdition;
  basq::String m_clientVersion;
  int32_t m_maxActiveDecoupledRequests = 3;
};

class CRemoteClientSettings : public CRemoteClientSettingsBase {
 public:
  CRemoteClientSettings() = default;
  CRemoteClientSettings(const CRemoteClientSettings&) = default;
  CRemoteClientSettings(CRemoteClientSettings&&) = default;
  CRemoteClientSettings& operator=(const CRemoteClientSettings&) = default;
  CRemoteClientSettings& operator=(CRemoteClientSettings&&) = default;
  ~CRemoteClientSettings() override = default;

  basq::String getBaseURL() const { return m_baseURL; }
  void setBaseURL(const basq::String& url) { m_baseURL = url; }

  // The relative URL is appended to the base URL unchanged: no separator is
  // inserted or removed.
  basq::P<CRemoteStorageSettings> newStorageSettings(basq::String relativeURL, basq::String userName,
                                                     basq::String userPassword) const;
  // A POST of body to the base URL + relativeURL with the account's login
  // and the client's headers (strx/RemoteStorageNetRequestBuilder.h); not
  // yet queued.
  basq::P<netloom::CNetRequest> newNetRequest(basq::String relativeURL, const basq::TBuffer<unsigned char>* body,
                                              basq::String userName, basq::String password,
                                              const basq::String& contentType) const;

 private:
  basq::String m_baseURL;
};

class CRemoteStorageSettings : public CRemoteClientSettingsBase {
 public:
  CRemoteStorageSettings() = default;
  CRemoteStorageSettings(const CRemoteStorageSettings&) = default;
  CRemoteStorageSettings(CRemoteStorageSettings&&) = default;
  CRemoteStorageSettings& operator=(const CRemoteStorageSettings&) = default;
  CRemoteStorageSettings& operator=(CRemoteStorageSettings&&) = default;
  ~CRemoteStorageSettings() override = default;

  basq::String getMessageURL() const { return m_messageURL; }
  void setMessageURL(const basq::String& url) { m_messageURL = url; }
  basq::String getUserName() const { return m_userName; }
  void setUserName(const basq::String& name) { m_userName = name; }
  basq::String getUserPassword() const { return m_userPassword; }
  void setUserPassword(const basq::String& password) { m_userPassword = password; }

 private:
  basq::String m_messageURL;
  basq::String m_userName;
  basq::String m_userPassword;  // in memory only
};

inline basq::P<CRemoteStorageSettings> CRemoteClientSettings::newStorageSettings(basq::String relativeURL,
                                                                                basq::String userName,
                                                                                basq::String userPassword) const {
  auto settings = basq::makeP<CRemoteStorageSettings>();
  settings->copyFromClientSettingsBase(*this);
  settings->setUserName(userName);
  settings->setUserPassword(userPassword);
  settings->setMessageURL(m_baseURL + relativeURL);
  return settings;
}

}  // namespace strx
