#pragma once
// Links to the maker's web pages by a short target key, carrying the
// installation's facts as query parameters in a fixed order: pid, ver, edt,
// loc, rel, the custom and provided parameters, the caller's, then sloc,
// os, osver, bit, ossrv and cur. Values are percent-escaped, names are not.
// Nothing is fetched. Set up (targets, parameters, providers) before use
// from several threads; building locks the builder.

#include <map>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Map.h"
#include "basq/Mutex.h"
#include "basq/SoftwareReleaseStage.h"
#include "basq/String.h"

namespace paneli {

class CGoURLBuilder : public basq::CBase {
 public:
  class IParamProvider : public virtual basq::IBase {
   public:
    // Runs under the builder's lock: it must not call back into it.
    virtual void addParams(const basq::String& target, basq::TMap<basq::String, basq::String>& params) = 0;
  };

  // The base URLs get "/" (unless they end with one) and "$TARGET$?".
  CGoURLBuilder(const basq::String& goBaseURL, const basq::String& secureGoBaseURL, const basq::String& productID,
                const basq::String& version, const basq::String& edition,
                const basq::CSoftwareReleaseStage& releaseStage);

  // The URL template of a target: ends with "&" or "?" (else
  // basq::CInvalidArgError); "$TARGET$" stands for the key.
  void setTargetURL(const basq::String& target, const basq::String& url, bool secure);
  void setTargetURLs(const basq::TMap<basq::String, basq::String>& targets, bool secure);
  void addCustomParam(const basq::String& name, const basq::String& value);
  void addParamProvider(IParamProvider* provider);

  basq::String getURL(const basq::String& target, const std::map<basq::String, basq::String>& params = {});
  basq::String getSecureURL(const basq::String& target, const std::map<basq::String, basq::String>& params = {});

 protected:
  virtual basq::String getURLInternal(const basq::String& target, const std::map<basq::String, basq::String>& params,
                                      bool secure);
  basq::String getTargetURLInternal(const basq::String& target, bool secure);

 private:
  basq::String m_goBaseURL;
  basq::String m_secureGoBaseURL;
  basq::String m_productID;
  basq::String m_version;
  basq::String m_edition;
  basq::CSoftwareReleaseStage m_releaseStage;
  std::map<basq::String, basq::String> m_customParams;
  basq::TArray<basq::P<IParamProvider>> m_providers;
  basq::TMap<basq::String, basq::String> m_targetURLs;
  basq::TMap<basq::String, basq::String> m_secureTargetURLs;
  basq::CMutex m_mutex;
};

}  // namespace paneli
