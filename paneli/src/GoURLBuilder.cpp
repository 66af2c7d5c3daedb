#include "paneli/GoURLBuilder.h"

#include <wx/intl.h>

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/SystemInfo.h"
#include "paneli/AppBase.h"
#include "paneli/WXString.h"

namespace paneli {

namespace {

const basq::String kTargetPlaceholder(u"$TARGET$");

basq::String normalizedBaseURL(basq::String url) {
  if (!url.endsWith("/")) url += "/";
  return url + kTargetPlaceholder + "?";
}

// de_DE gives de-de.
basq::String localeText(const wxString& canonicalName) {
  basq::String text = fromWX(canonicalName).toLower();
  text.replace("_", "-");
  return text;
}

template <class Map>
void appendParams(basq::String& out, const Map& params) {
  for (const auto& [name, value] : params) out += "&" + name + "=" + basq::uriEscape(value);
}

}  // namespace

CGoURLBuilder::CGoURLBuilder(const basq::String& goBaseURL, const basq::String& secureGoBaseURL,
                             const basq::String& productID, const basq::String& version, const basq::String& edition,
                             const basq::CSoftwareReleaseStage& releaseStage)
    : m_goBaseURL(normalizedBaseURL(goBaseURL)),
      m_secureGoBaseURL(normalizedBaseURL(secureGoBaseURL)),
      m_productID(productID),
      m_version(version),
      m_edition(edition),
      m_releaseStage(releaseStage) {}

void CGoURLBuilder::setTargetURL(const basq::String& target, const basq::String& url, bool secure) {
  if (!url.endsWith("&") && !url.endsWith("?"))
    throw basq::CInvalidArgError("CGoURLBuilder::setTargetURL", "URL must end with either & or ?");
  (secure ? m_secureTargetURLs : m_targetURLs).set(target, url);
}

void CGoURLBuilder::setTargetURLs(const basq::TMap<basq::String, basq::String>& targets, bool secure) {
  for (const auto& [target, url] : targets) setTargetURL(target, url, secure);
}

void CGoURLBuilder::addCustomParam(const basq::String& name, const basq::String& value) {
  basq::CMutexLock lock(m_mutex);
  m_customParams[name] = value;
}

void CGoURLBuilder::addParamProvider(IParamProvider* provider) {
  basq::CMutexLock lock(m_mutex);
  m_providers.add(provider);
}

basq::String CGoURLBuilder::getURL(const basq::String& target, const std::map<basq::String, basq::String>& params) {
  return getURLInternal(target, params, false);
}

basq::String CGoURLBuilder::getSecureURL(const basq::String& target,
                                         const std::map<basq::String, basq::String>& params) {
  return getURLInternal(target, params, true);
}

basq::String CGoURLBuilder::getTargetURLInternal(const basq::String& target, bool secure) {
  const basq::String* own = (secure ? m_secureTargetURLs : m_targetURLs).find(target);
  basq::String url = own && !own->isEmpty() ? *own : (secure ? m_secureGoBaseURL : m_goBaseURL);
  url.replace(kTargetPlaceholder, target);
  return url;
}

basq::String CGoURLBuilder::getURLInternal(const basq::String& target,
                                           const std::map<basq::String, basq::String>& params, bool secure) {
  basq::CMutexLock lock(m_mutex);
  basq::String url = getTargetURLInternal(target, secure);

  const wxLanguageInfo* systemLanguage = wxLocale::GetLanguageInfo(wxLocale::GetSystemLanguage());
  const int bits = basq::CSystemInfo::is64Bit() ? 64 : 32;
  const bool server = basq::CSystemInfo::isServerOS();

  basq::String extra;
  appendParams(extra, m_customParams);
  for (const auto& provider : m_providers) {
    basq::TMap<basq::String, basq::String> provided;
    provider->addParams(target, provided);
    appendParams(extra, provided);
  }
  basq::String callers;
  appendParams(callers, params);

  basq::String appLocale;
  if (CAppBase* app = CAppBase::get())
    if (app->hasLocale()) appLocale = localeText(app->getLocale().GetCanonicalName());
  const basq::String systemLocale = systemLanguage ? localeText(systemLanguage->CanonicalName) : basq::String();

  url += "pid=" + basq::uriEscape(m_productID) + "&ver=" + basq::uriEscape(m_version) +
         "&edt=" + basq::uriEscape(m_edition) + "&loc=" + basq::uriEscape(appLocale) +
         "&rel=" + basq::uriEscape(m_releaseStage.toString()) + extra + callers;
  if (!systemLocale.isEmpty()) url += "&sloc=" + basq::uriEscape(systemLocale);
  url += "&os=" + basq::uriEscape(basq::CSystemInfo::getOSType());
  std::vector<int> version = basq::CSystemInfo::getOSVersion();
  version.resize(3, 0);
  url += "&osver=" + basq::uriEscape(fromWX(wxString::Format("%d.%d.%d", version[0], version[1], version[2])));
  url += "&bit=" + basq::toString(static_cast<int64_t>(bits));
  url += server ? "&ossrv=1" : "&ossrv=0";
  basq::String currency;
  try {
    currency = basq::CSystemInfo::getUserDefaultCurrencyISO4217();
  } catch (const basq::CError& e) {
    basq::logError(e, "Error obtaining user's default currency for go URL. Ignoring.");
  }
  if (!currency.isEmpty()) url += "&cur=" + basq::uriEscape(currency);
  return url;
}

}  // namespace paneli
