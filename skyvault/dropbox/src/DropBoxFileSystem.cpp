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

[[noreturn]] void throwProblem(CFileSystemError::Problem problem, const String& message,
                               const CProps& props = CProps()) {
  throw CFileSystemError(problem, CError(message, String(), -1, props));
}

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
    : COAuthSkyvaultFileSystemBase(recycler, u"Dropbox", oauthProxyBaseURI, oauthAppID) {}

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
  if (uri.getScheme().toLower() != "dropbox") throwProblem(CFileSystemError::notSupported, "Dropbox URI expected. Got " + uri.toString(true));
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
  auto problem = [&](CFileSystemError::Problem p) { throw CFileSystemError(p, error); };
  if (dynamic_cast<const basq::CURIIncompatibleError*>(&error)) problem(CFileSystemError::notSupported);
  if (error.getDomain() == COAuthError::getErrorCodeDomain()) {
    if (error.getCode() == 3) problem(CFileSystemError::loginExpired);
    if (error.getCode() == 7) problem(CFileSystemError::deviceLost);
  }
  const String code = error.getProp("dropBox.errorCode");
  if (code.endsWith(".not_found")) problem(CFileSystemError::notFound);
  if (code.endsWith(".insufficient_space")) problem(CFileSystemError::insufficientSpace);
  if (code.endsWith(".no_write_permission")) problem(CFileSystemError::accessDenied);
  switch (netloom::getHTTPStatusCodeFromError(error)) {
    case 401:
    case 403:
      problem(CFileSystemError::accessDenied);
      break;
    case 404:
      problem(CFileSystemError::notFound);
      break;
    case 429:
      problem(CFileSystemError::networkFailure);
      break;
    case 503:
    case 504:
      problem(CFileSystemError::deviceLost);
      break;
    case 507:
      problem(CFileSystemError::insufficientSpace);
      break;
    default:
      break;
  }
  if (netloom::isNetworkOrServiceDownError(error)) problem(CFileSystemError::deviceLost);
  if (error.getDomain() == basq::CIOError::errorCodeDomain()) {
    if (error.getCode() == 14) problem(CFileSystemError::notSupported);
    return;
  }
  problem(CFileSystemError::unspecified);
}

template <class F>
auto CDropBoxFileSystem::filtered(F&& f) {
  try {
    return f();
  } catch (const CError& e) {
    tryThrowBetterError(e);
    throw;
  }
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

P<basq::IBackgroundOp> CDropBoxFileSystem::startBackground(CRequestMaker* maker, basq::IDoneListener* listener) {
  maker->setDoneListener(P<CRequestDoneListener>(new CRequestDoneListener(listener, maker)).get());
  ensureAsyncThreadRunning();
  maker->beginAsync(getAsyncThread().get(), false);
  return new CRequestBackgroundOp(maker);
}

template <class Make>
P<basq::IBackgroundOp> CDropBoxFileSystem::background(basq::IDoneListener* listener, Make&& make) {
  try {
    try {
      P<CRequestMaker> maker = make();
      return startBackground(maker.get(), listener);
    } catch (const CError& e) {
      tryThrowBetterError(e);
      throw;
    }
  } catch (const std::exception& e) {
    return new basq::CErrorBackgroundOp(e, listener);
  }
}

// --- background forms --------------------------------------------------------------

P<basq::IBackgroundOp> CDropBoxFileSystem::backgroundStore(const CURI& uri, int64_t size, basq::IInStream* input,
                                                           bool overwrite, basq::IDoneListener* listener) {
  return background(listener, [&]() -> P<CRequestMaker> {
    COAuthLogin login = checkURIAndGetLogin(uri);
    P<netloom::CNetRequest::CStreamDataSource> source = new netloom::CNetRequest::CStreamDataSource(input);
    return new CDropBoxUploadRequestMaker(requestRecycler, login, this, uri, size, source, overwrite);
  });
}

P<basq::IBackgroundOp> CDropBoxFileSystem::backgroundCreateFolder(const CURI& uri, int32_t,
                                                                  basq::IDoneListener* listener) {
  return background(listener, [&]() -> P<CRequestMaker> {
    COAuthLogin login = checkURIAndGetLogin(uri);
    return new CDropBoxCreateFolderRequestMaker(requestRecycler, uri, this, login);
  });
}

P<basq::IBackgroundOp> CDropBoxFileSystem::backgroundMoveFileOrFolder(const CURI& oldURI, const CURI& newURI,
                                                                      bool overwrite, basq::IDoneListener* listener) {
  return background(listener, [&]() -> P<CRequestMaker> {
    COAuthLogin login = checkURIAndGetLogin(oldURI);
    verifyOurURI(newURI);
    return new CDropBoxMoveFileRequestMaker(requestRecycler, oldURI, newURI, overwrite, this, login);
  });
}

P<basq::IBackgroundOp> CDropBoxFileSystem::backgroundDeleteFile(const CURI& uri, basq::IDoneListener* listener) {
  return background(listener, [&]() -> P<CRequestMaker> {
    COAuthLogin login = checkURIAndGetLogin(uri);
    return new CDropBoxDeleteFileRequestMaker(this, requestRecycler, uri, login);
  });
}

P<basq::IBackgroundOp> CDropBoxFileSystem::backgroundCopyFileOrFolder(const CURI&, const CURI&, bool,
                                                                     basq::IDoneListener*) {
  return nullptr;
}

// --- information -------------------------------------------------------------------

P<basq::IFileInfoBase> CDropBoxFileSystem::getFileInfoInternal(const CURI& uri, bool, bool retriesAllowed) {
  return filtered([&]() -> P<basq::IFileInfoBase> {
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
  });
}

P<basq::IFileInfoBase> CDropBoxFileSystem::getFileInfo(const CURI& uri, bool followSymLinks) {
  return getFileInfoInternal(uri, followSymLinks, true);
}

P<basq::IFileMetaModifier> CDropBoxFileSystem::createMetaModifier(const CURI& uri, bool) {
  return filtered([&]() -> P<basq::IFileMetaModifier> {
    verifyOurURI(uri);
    return new CDropBoxMetaModifier();
  });
}

int32_t CDropBoxFileSystem::getFileSectorSize(const CURI& uri) {
  throwProblem(CFileSystemError::notSupported, "DropBox does not have a concept of a sector.",
               CProps{{"uri", uri.toString(true)}});
}

P<basq::IFolderContentsIterator> CDropBoxFileSystem::getFolderContents(const CURI& uri) {
  return filtered([&]() -> P<basq::IFolderContentsIterator> {
    COAuthLogin login = checkURIAndGetLogin(uri);
    P<CDropBoxGetFolderContentsRequestMaker> maker =
        new CDropBoxGetFolderContentsRequestMaker(requestRecycler, uri, this, login);
    maker->make();
    return maker->getContentsIterator();
  });
}

P<basq::IIOStream> CDropBoxFileSystem::createStream(const CURI& uri, basq::IIOStream::Access access,
                                                    basq::TFlags<basq::IIOStream::Flags> flags) {
  return filtered([&]() -> P<basq::IIOStream> {
    checkURIAndGetLogin(uri);
    return new CDropBoxStream(this, requestRecycler, uri, access, flags);
  });
}

P<basq::IIOStream> CDropBoxFileSystem::createSubDataStream(const CURI& uri, const String& name,
                                                           basq::IIOStream::Access access,
                                                           basq::TFlags<basq::IIOStream::Flags> flags) {
  if (name.isEmpty()) return createStream(uri, access, flags);
  throwProblem(CFileSystemError::notSupported, "Sub data streams are not supported for Dropbox filesystem.",
               CProps{{"uri", uri.toString(true)}, {"subDataName", name}});
}

// --- folders and files ---------------------------------------------------------------

void CDropBoxFileSystem::createFolder(const CURI& uri, int32_t) {
  filtered([&] {
    COAuthLogin login = checkURIAndGetLogin(uri);
    P<CRequestMaker> maker = new CDropBoxCreateFolderRequestMaker(requestRecycler, uri, this, login);
    maker->make();
  });
}

bool CDropBoxFileSystem::ensureFolderExists(const CURI& uri, int32_t mode) {
  return filtered([&] {
    try {
      if (folderExists(uri)) return false;
      createFolder(uri, mode);
      return true;
    } catch (const CFileSystemError& e) {
      if (e.getProblem() == CFileSystemError::alreadyExists && folderExists(uri)) return false;
      const CURI parent = uri.getParent();
      if (e.getProblem() != CFileSystemError::notFound || parent.isEmpty() || parent == uri) throw;
      ensureFolderExists(parent, mode);
      try {
        createFolder(uri, mode);
      } catch (const CFileSystemError& again) {
        if (again.getProblem() == CFileSystemError::alreadyExists && folderExists(uri)) return false;
        throw;
      }
      return true;
    }
  });
}

void CDropBoxFileSystem::ensureFileExists(const CURI& uri) {
  filtered([&] { createStream(uri, basq::IIOStream::accessReadWrite, basq::IIOStream::flagNone)->close(); });
}

namespace {

// False for a missing item; any other failure goes on.
template <class F>
bool unlessNotFound(F&& f) {
  try {
    return f();
  } catch (const CFileSystemError& e) {
    if (e.getProblem() == CFileSystemError::notFound) return false;
    throw;
  }
}

}  // namespace

bool CDropBoxFileSystem::fileExists(const CURI& uri) {
  return filtered([&] { return unlessNotFound([&] { return getFileInfo(uri, true)->getType() == basq::IFileInfoBase::typeFile; }); });
}

bool CDropBoxFileSystem::folderExists(const CURI& uri) {
  return filtered([&] { return unlessNotFound([&] { return getFileInfo(uri, true)->getType() == basq::IFileInfoBase::typeFolder; }); });
}

bool CDropBoxFileSystem::pathExists(const CURI& uri) {
  return filtered([&] { return unlessNotFound([&] { return getFileInfo(uri, true) != nullptr; }); });
}

bool CDropBoxFileSystem::quickCheckFolderAccessible(const CURI& uri) {
  return filtered([&] {
    return unlessNotFound(
        [&] { return getFileInfoInternal(uri, true, false)->getType() == basq::IFileInfoBase::typeFolder; });
  });
}

bool CDropBoxFileSystem::isFolderEmpty(const CURI& uri) {
  return filtered([&] { return !getFolderContents(uri)->nextItem(); });
}

// The flags of deleteFile and deleteEmptyFolder are honoured as the
// interface states them: a missing entry is an error only when asked.
void CDropBoxFileSystem::deleteFile(const CURI& uri, bool ignoreNotFound) {
  filtered([&] {
    COAuthLogin login = checkURIAndGetLogin(uri);
    P<CDropBoxDeleteFileRequestMaker> maker = new CDropBoxDeleteFileRequestMaker(this, requestRecycler, uri, login);
    maker->setNotFoundIsSuccess(ignoreNotFound);
    maker->make();
  });
}

void CDropBoxFileSystem::deleteSymLink(const CURI& uri) { deleteFile(uri, true); }

void CDropBoxFileSystem::deleteEmptyFolder(const CURI& uri, bool ignoreNotFound) {
  filtered([&] {
    if (!folderToDeleteIsThere(uri, ignoreNotFound)) return;
    deleteFile(uri, ignoreNotFound);
  });
}

void CDropBoxFileSystem::unlinkFolder(const CURI& uri) { deleteFile(uri, true); }

CURI CDropBoxFileSystem::getVolumeRootPath(const CURI& uri) {
  return filtered([&] {
    verifyOurURI(uri);
    String root, below;
    getOurRootAndPathFromRoot(root, below, uri);
    CURI result;
    result.setScheme(uri.getScheme()).setUserName(uri.getUserName()).setHost(uri.getHost()).setPort(uri.getPort());
    result.setPath("/" + root);
    return result;
  });
}

CURI CDropBoxFileSystem::createUniqueName(const CURI& folder, const String& prefix, bool folderName) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    int64_t number;
    {
      CMutexLock lock(basq::CMTRand::getGlobalInstanceMutex());
      number = basq::CMTRand::getGlobal().rand63();
    }
    const CURI candidate = folder << (prefix + basq::toHexString(number));
    if (pathExists(candidate)) continue;
    if (folderName)
      createFolder(candidate, 511);
    else
      ensureFileExists(candidate);
    return candidate;
  }
  throw CError(folderName ? "Unable to find unique DropBox folder name even after 10 tries."
                          : "Unable to find unique DropBox filename even after 10 tries.",
               String(), -1, CProps{{"folderURI", folder.toString(true)}, {"prefix", prefix}});
}

CURI CDropBoxFileSystem::createUniqueFilename(const CURI& folder, const String& prefix) {
  return filtered([&] { return createUniqueName(folder, prefix, false); });
}

CURI CDropBoxFileSystem::createUniqueFolderName(const CURI& folder, const String& prefix) {
  return filtered([&] { return createUniqueName(folder, prefix, true); });
}

void CDropBoxFileSystem::moveFileOrFolder(const CURI& oldURI, const CURI& newURI, bool overwrite) {
  filtered([&] {
    COAuthLogin login = checkURIAndGetLogin(oldURI);
    verifyOurURI(newURI);
    P<CRequestMaker> maker = new CDropBoxMoveFileRequestMaker(requestRecycler, oldURI, newURI, overwrite, this, login);
    maker->make();
  });
}

void CDropBoxFileSystem::copyFile(const CURI& existing, const CURI& newURI, bool overwrite) {
  filtered([&] {
    COAuthLogin login = checkURIAndGetLogin(existing);
    verifyOurURI(newURI);
    const CProps params{{"from_path", getDropBoxPath(existing)}, {"to_path", getDropBoxPath(newURI)}};
    try {
      doPOST(login, "/2/files/copy", params, nullptr, true);
    } catch (const CError& e) {
      if (propAlongCauses(e, "dropBox.errorCode") != "to.conflict") throw;
      if (!overwrite) throw CFileSystemError(CFileSystemError::alreadyExists, e);
      deleteFile(newURI, true);
      doPOST(login, "/2/files/copy", params, nullptr, true);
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
  return filtered([&] {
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
  return filtered([&] {
    const Json::Value answer = postForJSON(uri, "/2/users/get_current_account");
    if (!answer.isObject() || !answer["name"].isObject() || answer["name"]["display_name"].isNull())
      throw CError("Dropbox server has not included display_name in the account info.", String(), -1,
                   CProps{{"action", "CDropBoxFileSystem::getAccountOrUserNameUsedForAccess"},
                          {"uri", uri.toString(true)}});
    return decodeJsonStringVal(answer["name"]["display_name"]);
  });
}

P<basq::IFileSystem::CNativeMetaData> CDropBoxFileSystem::getNativeMetaData(const CURI&, bool, const String&) {
  return new CNativeMetaData();
}

}  // namespace skyvault
