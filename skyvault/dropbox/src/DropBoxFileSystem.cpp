#include "skyvault/DropBoxFileSystem.h"

#include <json/value.h>
#include <json/writer.h>

#include <cstdio>

#include "basq/BackgroundOp.h"
#include "basq/Log.h"
#include "basq/MTRand.h"
#include "netloom/NetRequestError.h"
#include "skyvault/DropBoxRequests.h"
#include "skyvault/DropBoxStream.h"
#include "skyvault/JSON.h"
#include "skyvault/OAuthClient.h"
#include "skyvault/RequestBackgroundOp.h"

namespace skyvault {

using basq::CError;
using basq::CFileSystemError;
using basq::CMutexLock;
using basq::CProps;
using basq::CURI;
using basq::P;
using basq::String;

namespace {

// A property of the error or of the first of its causes that has it: the
// request base's mapping wraps the service's error as a cause.
String propAlongCauses(const CError& error, const char* key) {
  for (const CError* e = &error; e; e = e->getCause().get())
    if (e->hasProp(key)) return e->getProp(key);
  return String();
}

String hostPart(const String& hostAndPort) {
  const size_t colon = hostAndPort.rfind(u':');
  return colon == String::npos ? hostAndPort : hostAndPort.left(colon);
}

}  // namespace

CDropBoxFileSystem::CDropBoxFileSystem(const CURI& oauthProxyBaseURI, const String& oauthAppID)
    : CDropBoxFileSystem(P<CRequestRecycler>(new CRequestRecycler(10)).get(), oauthProxyBaseURI, oauthAppID) {}

CDropBoxFileSystem::CDropBoxFileSystem(CRequestRecycler* recycler, const CURI& oauthProxyBaseURI,
                                       const String& oauthAppID)
    : COAuthSkyvaultFileSystemBase(recycler, CServiceNames{u"Dropbox", u"DropBox", u"Dropbox", u"DropBox"},
                                   &CDropBoxFileSystem::tryThrowBetterError, oauthProxyBaseURI, oauthAppID) {}

void CDropBoxFileSystem::setServiceHosts(const String& apiHost, const String& contentHost) {
  CMutexLock lock(m_hostMutex);
  if (!apiHost.isEmpty()) m_apiHost = apiHost;
  if (!contentHost.isEmpty()) m_contentHost = contentHost;
}

String CDropBoxFileSystem::getAPIHost() const {
  CMutexLock lock(m_hostMutex);
  return m_apiHost;
}

String CDropBoxFileSystem::getContentHost() const {
  CMutexLock lock(m_hostMutex);
  return m_contentHost;
}

CURI CDropBoxFileSystem::apiURI(const char* endpoint) const { return CURI("https://" + getAPIHost() + endpoint); }

CURI CDropBoxFileSystem::contentURI(const char* endpoint) const {
  return CURI("https://" + getContentHost() + endpoint);
}

bool CDropBoxFileSystem::isServiceHost(const String& host) const {
  return host.equalsNoCase(hostPart(getAPIHost())) || host.equalsNoCase(hostPart(getContentHost()));
}

// --- mapping ----------------------------------------------------------------------

void CDropBoxFileSystem::verifyOurURI(const CURI& uri) const {
  if (uri.getScheme().toLower() != kScheme)
    throwProblem(CFileSystemError::notSupported, "Dropbox URI expected. Got " + uri.toString(true), CProps());
}

bool CDropBoxFileSystem::needsNameEscape(const String& component) {
  const String lower = component.toLower();
  static const char* const kReserved[] = {"desktop.ini", "thumbs.db", ".ds_store", "icon\r", ".dropbox",
                                          ".dropbox.attr"};
  for (const char* name : kReserved)
    if (lower == name) return true;
  if (lower.startsWith(" ") || lower.startsWith("~$") || lower.startsWith(".~")) return true;
  if (lower.startsWith("~") && lower.endsWith(".tmp")) return true;
  return component.startsWith("!!");
}

void CDropBoxFileSystem::getOurRootAndPathFromRoot(String& root, String& pathBelowRoot, const CURI& uri) {
  const String& path = uri.getPath();
  if (path.isEmpty() || path[0] != u'/') {
    root.clear();
    return;
  }
  const size_t slash = path.find(u'/', 1);
  if (slash == String::npos) {
    root = path.substr(1);
    pathBelowRoot.clear();
    return;
  }
  root = path.substr(1, slash - 1);
  pathBelowRoot = path.substr(slash);
  const size_t last = pathBelowRoot.rfind(u'/');
  const String component = pathBelowRoot.substr(last + 1);
  if (needsNameEscape(component)) pathBelowRoot = pathBelowRoot.left(last + 1) + "!!" + component;
}

String CDropBoxFileSystem::getDropBoxPath(const CURI& uri) {
  String root, below;
  getOurRootAndPathFromRoot(root, below, uri);
  return below == "/" ? String() : below;
}

String CDropBoxFileSystem::encodeAPIArgHeader(const Json::Value& value) {
  // The styled layout without comments: a parsed value may keep a "//"
  // comment, which would swallow the rest of the one header line.
  Json::StreamWriterBuilder writer;
  writer["commentStyle"] = "None";
  String text = String::fromUTF8(Json::writeString(writer, value));
  text.replace("\r", " ");
  text.replace("\n", " ");
  String out;
  for (char16_t c : text.u16()) {
    if (c < 0x7f) {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(c));
      out += hex;
    }
  }
  return out;
}

void CDropBoxFileSystem::tryThrowBetterError(const CError& error) {
  if (dynamic_cast<const CFileSystemError*>(&error)) return;
  errormap::translateIncompatibleURI(error);
  errormap::translateOAuthError(error);
  const String code = error.getProp("dropBox.errorCode");
  auto problem = [&](CFileSystemError::Problem p) { throw CFileSystemError(p, error); };
  if (code.endsWith(".not_found")) problem(CFileSystemError::notFound);
  if (code.endsWith(".insufficient_space")) problem(CFileSystemError::insufficientSpace);
  if (code.endsWith(".no_write_permission")) problem(CFileSystemError::accessDenied);
  errormap::translateHTTPStatus(error, {{401, CFileSystemError::accessDenied},
                                        {403, CFileSystemError::accessDenied},
                                        {404, CFileSystemError::notFound},
                                        {429, CFileSystemError::networkFailure},
                                        {503, CFileSystemError::deviceLost},
                                        {504, CFileSystemError::deviceLost},
                                        {507, CFileSystemError::insufficientSpace}});
  errormap::translateTransportError(error);
}

// --- requests --------------------------------------------------------------------

P<CRequestMaker> CDropBoxFileSystem::createRequestMaker(const COAuthLogin& login, const CURI& endpoint,
                                                        const String& method) {
  return new CDropBoxRequestMaker(requestRecycler, login, this, endpoint, method);
}

P<CRequestMaker> CDropBoxFileSystem::doPOST(const COAuthLogin& login, const char* endpoint, const CProps& params,
                                            netloom::CNetRequest::IDoneListener* listener, bool retriesAllowed) {
  P<CRequestMaker> maker = createRequestMaker(login, apiURI(endpoint), "POST");
  maker->setJSONSendData(encodeJSONMap(params));
  maker->setTemporaryErrorRetriesEnabled(retriesAllowed);
  if (listener) maker->setDoneListener(listener);
  maker->make();
  return maker;
}

// --- the makers --------------------------------------------------------------------

P<CRequestMaker> CDropBoxFileSystem::newUploadRequestMaker(const CURI& uri, int64_t size,
                                                           netloom::CNetRequest::IDataSource* source, bool overwrite) {
  COAuthLogin login = checkURIAndGetLogin(uri);
  return new CDropBoxUploadRequestMaker(requestRecycler, login, this, uri, size, source, overwrite);
}

P<CRequestMaker> CDropBoxFileSystem::newCreateFolderRequestMaker(const CURI& uri) {
  COAuthLogin login = checkURIAndGetLogin(uri);
  return new CDropBoxCreateFolderRequestMaker(requestRecycler, uri, this, login);
}

P<CRequestMaker> CDropBoxFileSystem::newMoveRequestMaker(const CURI& oldURI, const CURI& newURI, bool overwrite) {
  COAuthLogin login = checkURIAndGetLogin(oldURI);
  verifyOurURI(newURI);
  return new CDropBoxMoveFileRequestMaker(requestRecycler, oldURI, newURI, overwrite, this, login);
}

P<CRequestMaker> CDropBoxFileSystem::newDeleteFileRequestMaker(const CURI& uri, bool ignoreNotFound) {
  COAuthLogin login = checkURIAndGetLogin(uri);
  P<CDropBoxDeleteFileRequestMaker> maker = new CDropBoxDeleteFileRequestMaker(this, requestRecycler, uri, login);
  maker->setNotFoundIsSuccess(ignoreNotFound);
  return maker;
}

P<basq::IBackgroundOp> CDropBoxFileSystem::backgroundCopyFileOrFolder(const CURI&, const CURI&, bool,
                                                                     basq::IDoneListener*) {
  return nullptr;
}

// --- information -------------------------------------------------------------------

P<basq::IFileInfoBase> CDropBoxFileSystem::getFileInfoInternal(const CURI& uri, bool retriesAllowed) {
  COAuthLogin login = checkURIAndGetLogin(uri);
  const String path = getDropBoxPath(uri);
  Json::Value metadata(Json::objectValue);
  if (path.isEmpty()) {
    metadata[".tag"] = "folder";
  } else {
    P<CRequestMaker> maker = doPOST(login, "/2/files/get_metadata", CProps{{"path", path}}, nullptr, retriesAllowed);
    parseJSON(*maker->getRequest(), metadata);
  }
  return new CDropBoxFileInfo(uri, metadata);
}

P<basq::IFileMetaModifier> CDropBoxFileSystem::createMetaModifier(const CURI& uri, bool) {
  return translated([&]() -> P<basq::IFileMetaModifier> {
    verifyOurURI(uri);
    return new CDropBoxMetaModifier();
  });
}

P<basq::IFolderContentsIterator> CDropBoxFileSystem::getFolderContents(const CURI& uri) {
  return translated([&]() -> P<basq::IFolderContentsIterator> {
    COAuthLogin login = checkURIAndGetLogin(uri);
    P<CDropBoxGetFolderContentsRequestMaker> maker =
        new CDropBoxGetFolderContentsRequestMaker(requestRecycler, uri, this, login);
    maker->make();
    return maker->getContentsIterator();
  });
}

P<basq::IIOStream> CDropBoxFileSystem::createStream(const CURI& uri, basq::IIOStream::Access access,
                                                    basq::TFlags<basq::IIOStream::Flags> flags) {
  return translated([&]() -> P<basq::IIOStream> {
    checkURIAndGetLogin(uri);
    return new CDropBoxStream(this, uri, access, flags);
  });
}

// --- folders and files ---------------------------------------------------------------

bool CDropBoxFileSystem::ensureFolderExists(const CURI& uri, int32_t mode) {
  return translated([&] {
    try {
      if (folderExists(uri)) return false;
      createFolder(uri, mode);
      return true;
    } catch (const CFileSystemError& e) {
      if (e.getProblem() == CFileSystemError::alreadyExists && folderExists(uri)) return false;
      const CURI parent = uri.getParent();
      if (e.getProblem() != CFileSystemError::notFound || parent.isEmpty() || parent == uri) throw;
      ensureFolderExists(parent, mode);
      return createFolderUnlessThere(uri, mode);
    }
  });
}

CURI CDropBoxFileSystem::getVolumeRootPath(const CURI& uri) {
  return translated([&] {
    verifyOurURI(uri);
    String root, below;
    getOurRootAndPathFromRoot(root, below, uri);
    CURI result;
    result.setScheme(uri.getScheme()).setUserName(uri.getUserName()).setHost(uri.getHost()).setPort(uri.getPort());
    result.setPath("/" + root);
    return result;
  });
}

void CDropBoxFileSystem::copyFile(const CURI& existing, const CURI& newURI, bool overwrite) {
  translated([&] {
    COAuthLogin login = checkURIAndGetLogin(existing);
    verifyOurURI(newURI);
    const CProps params{{"from_path", getDropBoxPath(existing)}, {"to_path", getDropBoxPath(newURI)}};
    // A copy that meets a passing error may be sent again: it makes the same file.
    constexpr bool kRetriesAllowed = true;
    try {
      doPOST(login, "/2/files/copy", params, nullptr, kRetriesAllowed);
    } catch (const CError& e) {
      if (propAlongCauses(e, "dropBox.errorCode") != "to.conflict") throw;
      if (!overwrite) throw CFileSystemError(CFileSystemError::alreadyExists, e);
      deleteFile(newURI, true);
      doPOST(login, "/2/files/copy", params, nullptr, kRetriesAllowed);
    }
  });
}

Json::Value CDropBoxFileSystem::postForJSON(const CURI& uri, const char* endpoint) {
  COAuthLogin login = checkURIAndGetLogin(uri);
  P<CRequestMaker> maker = createRequestMaker(login, apiURI(endpoint), "POST");
  maker->ensureNoContentTypeHeaderIsSent();
  maker->make();
  Json::Value answer;
  parseJSON(*maker->getRequest(), answer);
  return answer;
}

int64_t CDropBoxFileSystem::getFreeSpaceInFolder(const CURI& uri) {
  return translated([&] {
    const Json::Value answer = postForJSON(uri, "/2/users/get_space_usage");
    int64_t used = -1, allocated = -1;
    if (answer.isObject() && answer["used"].isIntegral()) used = answer["used"].asInt64();
    if (answer.isObject() && answer["allocation"].isObject() && answer["allocation"]["allocated"].isIntegral())
      allocated = answer["allocation"]["allocated"].asInt64();
    if (used == -1 || allocated == -1)
      throw CError("Dropbox server has returned an invalid result to get_space_usage.", String(), -1,
                   CProps{{"action", "CDropBoxFileSystem::getFreeSpaceInFolder"}, {"uri", uri.toString(true)}});
    return std::max<int64_t>(allocated - used, 0);
  });
}

String CDropBoxFileSystem::getAccountOrUserNameUsedForAccess(const CURI& uri) {
  return translated([&] {
    const Json::Value answer = postForJSON(uri, "/2/users/get_current_account");
    if (!answer.isObject() || !answer["name"].isObject() || answer["name"]["display_name"].isNull())
      throw CError("Dropbox server has not included display_name in the account info.", String(), -1,
                   CProps{{"action", "CDropBoxFileSystem::getAccountOrUserNameUsedForAccess"},
                          {"uri", uri.toString(true)}});
    return decodeJsonStringVal(answer["name"]["display_name"]);
  });
}

String CDropBoxFileSystem::getFileVersionTag(const CURI& uri) {
  try {
    return translated([&]() -> String {
      COAuthLogin login = checkURIAndGetLogin(uri);
      const String path = getDropBoxPath(uri);
      if (path.isEmpty()) return String();
      P<CRequestMaker> maker = doPOST(login, "/2/files/get_metadata", CProps{{"path", path}}, nullptr, true);
      Json::Value metadata;
      parseJSON(*maker->getRequest(), metadata);
      if (!metadata.isObject() || metadata[".tag"] != "file" || !metadata["rev"].isString()) return String();
      return String(metadata["rev"].asString());
    });
  } catch (const CFileSystemError& e) {
    if (e.getProblem() == CFileSystemError::notFound) return String();
    throw;
  }
}

bool CDropBoxFileSystem::moveOverIfVersion(const CURI& source, const CURI& target, const String& tag) {
  return uploadOverIfVersion(source, target, [&](netloom::CNetRequest::IDataSource* data, int64_t size) {
    COAuthLogin login = checkURIAndGetLogin(target);
    P<CRequestMaker> maker = new CDropBoxUploadRequestMaker(requestRecycler, login, this, target, size, data, true, tag);
    try {
      maker->make();
    } catch (const CFileSystemError& e) {
      if (e.getProblem() != CFileSystemError::alreadyExists) throw;  // a conflict: not at that rev
      return true;
    }
    return false;
  });
}

}  // namespace skyvault
