#include "skyvault/OneDriveFileSystem.h"

#include "basq/Mutex.h"
#include "netloom/NetRequestError.h"
#include "skyvault/OAuthClient.h"

namespace skyvault {

using basq::CError;
using basq::CFileSystemError;
using basq::CURI;
using basq::String;

namespace {

basq::CMutex g_graphHostMutex;
String g_graphHost GUARDED_BY(g_graphHostMutex);  // empty: the default

String withoutSpaces(const String& s) { return s.replaced(" ", ""); }

template <class F>
String mapComponents(const String& path, F&& map) {
  if (path.isEmpty()) return path;
  std::vector<String> parts = path.split(u'/');
  for (String& part : parts)
    if (!part.isEmpty()) part = map(part);
  return String::join(parts, "/");
}

}  // namespace

String COneDriveFileSystem::getGraphHost() {
  basq::CMutexLock lock(g_graphHostMutex);
  return g_graphHost.isEmpty() ? getDefaultGraphHost() : g_graphHost;
}

void COneDriveFileSystem::setGraphHost(const String& hostAndPort) {
  basq::CMutexLock lock(g_graphHostMutex);
  g_graphHost = hostAndPort.trim();
}

COneDriveFileSystem::COneDriveFileSystem(CRequestRecycler* recycler, const CURI& oauthProxyBaseURI,
                                         const String& oauthAppID, bool /*graph*/, const String& vendorName,
                                         const String& applicationName, const String& version)
    : COAuthSkyvaultFileSystemBase(recycler, CServiceNames{u"OneDrive", u"OneDrive", u"OneDrive", u"OneDrive"},
                                   &COneDriveFileSystem::tryThrowBetterError, oauthProxyBaseURI, oauthAppID),
      m_userAgentOverride(makeUserAgentOverride(vendorName, applicationName, version)) {}

String COneDriveFileSystem::makeUserAgentOverride(const String& vendorName, const String& applicationName,
                                                  const String& version) {
  if (vendorName.isEmpty() || applicationName.isEmpty() || version.isEmpty()) return String();
  return "NONISV|" + withoutSpaces(vendorName) + "|" + withoutSpaces(applicationName) + "/" + version;
}

bool COneDriveFileSystem::isServiceHost(const String& host) const {
  return host.toLower() == hostWithoutPort(getGraphHost());
}

void COneDriveFileSystem::verifyOneDriveURI(const CURI& uri) {
  if (!uri.getScheme().toLower().startsWith(kScheme))
    throw CFileSystemError(CFileSystemError::notSupported,
                           CError("OneDrive Graph URI expected. Got " + uri.toString(true), String(), -1));
}

void COneDriveFileSystem::verifyOurURI(const CURI& uri) const { verifyOneDriveURI(uri); }

// ------------------------------------------------------------ names

String COneDriveFileSystem::toOneDriveName(const String& name) {
  String result = name;
  if (result.startsWith(".") || result.startsWith(" ") || result.startsWith("~") || result.startsWith("!!"))
    result = "!!" + result;
  if (result.endsWith(".") || result.endsWith(" ") || result.endsWith("!!")) result += "!!";
  return result;
}

String COneDriveFileSystem::fromOneDriveName(const String& oneDriveName) {
  String result = oneDriveName;
  if (result.startsWith("!!")) result = result.mid(2);
  if (result.endsWith("!!")) result = result.left(result.size() - 2);
  return result;
}

String COneDriveFileSystem::toOneDrivePath(const String& path) {
  return mapComponents(path, [](const String& n) { return toOneDriveName(n); });
}

String COneDriveFileSystem::fromOneDrivePath(const String& oneDrivePath) {
  return mapComponents(oneDrivePath, [](const String& n) { return fromOneDriveName(n); });
}

// ------------------------------------------------------------ request URIs

CURI COneDriveFileSystem::makeRequestURI(const String& relativePath, const String& query) {
  String path = relativePath.startsWith("/v1.0/") ? relativePath : "/v1.0/me/" + relativePath;
  path.replace("//", "/");
  // A cloud ID put behind "/v1.0/me/" doubles the user or names a drive
  // through the user. Only the head before "root:" is mended: item names
  // such as "/me/media" below it are the user's own.
  const String::size_type rootAt = path.find(String("root:"));
  String head = rootAt == String::npos ? path : path.left(rootAt);
  const String tail = rootAt == String::npos ? String() : path.mid(rootAt);
  head.replace("/me/me", "/me");
  head.replace("/me/drives", "/drives");
  path = head + tail;
  if (path.endsWith("root:/")) path = path.left(path.size() - 2);
  if (path.endsWith(":")) path = path.left(path.size() - 1);
  CURI uri(String("https://" + getGraphHost()));
  uri.setPath(path);
  if (!query.isEmpty()) uri.setQuery(query);
  return uri;
}

CURI COneDriveFileSystem::makeFolderChildrenRequestURI(const String& escapedFolderPath) {
  if (escapedFolderPath.isEmpty() || escapedFolderPath == "/") return makeRequestURI("drive/root/children", String());
  if (isCloudIDPath(escapedFolderPath)) return makeRequestURI(escapedFolderPath + "/children", String());
  return makeRequestURI("drive/root:" + escapedFolderPath + ":/children", String());
}

// ------------------------------------------------------------ error mapping

void COneDriveFileSystem::tryThrowBetterError(const CError& error) {
  if (errormap::isFileSystemError(error)) return;
  errormap::translateIncompatibleURI(error);
  errormap::translateOAuthError(error);
  const String code = error.getProps().get("oneDrive.code");
  auto problem = [&](CFileSystemError::Problem p) { throw CFileSystemError(p, error); };
  if (code == "nameAlreadyExists") problem(CFileSystemError::alreadyExists);
  if (code == "itemNotFound") problem(CFileSystemError::notFound);
  if (code == "quotaLimitReached") problem(CFileSystemError::insufficientSpace);
  if (code == "BadRequest") problem(CFileSystemError::notSupported);
  if (code == "serviceNotAvailable") problem(CFileSystemError::deviceLost);
  errormap::translateCommonHTTPStatus(error);
  errormap::translateTransportError(error);
}

}  // namespace skyvault
