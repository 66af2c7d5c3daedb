#include <json/value.h>

#include "basq/BackgroundOp.h"
#include "basq/Log.h"
#include "basq/MTRand.h"
#include "basq/Thread.h"
#include "skyvault/JSON.h"
#include "skyvault/OneDriveFileInfo.h"
#include "skyvault/OneDriveFileSystem.h"
#include "skyvault/OneDriveRequests.h"
#include "skyvault/OneDriveStream.h"
#include "skyvault/RequestBackgroundOp.h"

namespace skyvault {

using basq::CError;
using basq::CFileSystemError;
using basq::CProps;
using basq::CURI;
using basq::P;
using basq::String;

namespace {

CProps withGraph(CProps props) {
  props.set("graphAPI", "true");
  return props;
}

[[noreturn]] void refuse(CFileSystemError::Problem problem, const String& message, const CProps& props) {
  throw CFileSystemError(problem, CError(message, String(), -1, withGraph(props)));
}

template <class F>
auto guarded(F&& f) {
  try {
    return f();
  } catch (const CError& e) {
    COneDriveFileSystem::tryThrowBetterError(e);
    throw;
  }
}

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

String escapedPath(const CURI& uri) {
  const String path = uri.getPath();
  return COneDriveFileSystem::isCloudIDPath(path) ? path : COneDriveFileSystem::toOneDrivePath(path);
}

}  // namespace

// ------------------------------------------------------------ requests

P<CRecyclableRequest> COneDriveFileSystem::doRequest(COAuthLogin& login, const String& method, const CURI& uri,
                                                     const CProps& headers, const std::string& jsonBody,
                                                     bool temporaryErrorRetries) {
  P<COneDriveRequestMaker> maker = new COneDriveRequestMaker(requestRecycler, login, this, uri, method);
  maker->setTemporaryErrorRetriesEnabled(temporaryErrorRetries);
  for (const auto& [name, value] : headers) maker->setHeader(name, value);
  if (!jsonBody.empty()) maker->setJSONSendData(jsonBody);
  return maker->make();
}

P<CRequestMaker> COneDriveFileSystem::newCopyRequestMaker(const CURI& source, const CURI& target, bool overwrite) {
  COAuthLogin login = checkURIAndGetLogin(source);
  checkURIAndGetLogin(target);
  return new COneDriveCopyRequestMaker(requestRecycler, login, this, source, target, overwrite);
}

P<CRequestMaker> COneDriveFileSystem::newMoveRequestMaker(const CURI& source, const CURI& target, bool overwrite) {
  COAuthLogin login = checkURIAndGetLogin(source);
  checkURIAndGetLogin(target);
  return new COneDriveMoveRequestMaker(requestRecycler, login, this, source, target, overwrite);
}

P<CRequestMaker> COneDriveFileSystem::newDeleteFileRequestMaker(const CURI& uri) {
  COAuthLogin login = checkURIAndGetLogin(uri);
  return new COneDriveDeleteFileRequestMaker(requestRecycler, login, this, uri);
}

P<CRequestMaker> COneDriveFileSystem::newCreateFolderRequestMaker(const CURI& uri) {
  COAuthLogin login = checkURIAndGetLogin(uri);
  const CURI parent = uri.getParent();
  if (parent.isEmpty())
    refuse(CFileSystemError::alreadyExists, "Folder already exists",
           CProps{{"uri", uri.toString(true)}, {"action", "COneDriveFileSystem::createFolder"}});
  const CURI request = makeFolderChildrenRequestURI(toOneDrivePath(parent.getPath()));
  const std::string body = "{ \"name\": " + toJSONLiteral(toOneDriveName(uri.getName())) +
                           ",\n  \"folder\": { },\n  \"@microsoft.graph.conflictBehavior\": \"fail\"}";
  P<COneDriveRequestMaker> maker = new COneDriveRequestMaker(requestRecycler, login, this, request, "POST");
  maker->setJSONSendData(body);
  return maker;
}

// ------------------------------------------------------------ background

template <class Make>
P<basq::IBackgroundOp> COneDriveFileSystem::background(basq::IDoneListener* listener, Make&& make) {
  try {
    return guarded([&]() -> P<basq::IBackgroundOp> {
      P<CRequestMaker> maker = make();
      maker->setDoneListener(P<CRequestDoneListener>(new CRequestDoneListener(listener, maker.get())).get());
      ensureAsyncThreadRunning();
      maker->beginAsync(getAsyncThread().get(), false);
      return new CRequestBackgroundOp(maker.get());
    });
  } catch (const std::exception& e) {
    return new basq::CErrorBackgroundOp(e, listener);
  }
}

P<basq::IBackgroundOp> COneDriveFileSystem::backgroundStore(const CURI& uri, int64_t size, basq::IInStream* input,
                                                            bool overwrite, basq::IDoneListener* listener) {
  return background(listener, [&]() -> P<CRequestMaker> {
    COAuthLogin login = checkURIAndGetLogin(uri);
    P<netloom::CNetRequest::CStreamDataSource> source = new netloom::CNetRequest::CStreamDataSource(input);
    return new COneDriveUploadRequestMaker(requestRecycler, uri, source.get(), size, overwrite, login, this);
  });
}

P<basq::IBackgroundOp> COneDriveFileSystem::backgroundCreateFolder(const CURI& uri, int32_t,
                                                                   basq::IDoneListener* listener) {
  return background(listener, [&] { return newCreateFolderRequestMaker(uri); });
}

P<basq::IBackgroundOp> COneDriveFileSystem::backgroundMoveFileOrFolder(const CURI& oldURI, const CURI& newURI,
                                                                       bool overwrite, basq::IDoneListener* listener) {
  return background(listener, [&] { return newMoveRequestMaker(oldURI, newURI, overwrite); });
}

P<basq::IBackgroundOp> COneDriveFileSystem::backgroundDeleteFile(const CURI& uri, basq::IDoneListener* listener) {
  return background(listener, [&] { return newDeleteFileRequestMaker(uri); });
}

P<basq::IBackgroundOp> COneDriveFileSystem::backgroundCopyFileOrFolder(const CURI& source, const CURI& destination,
                                                                      bool overwrite, basq::IDoneListener* listener) {
  return background(listener, [&] { return newCopyRequestMaker(source, destination, overwrite); });
}

// ------------------------------------------------------------ information

P<basq::IFileInfoBase> COneDriveFileSystem::getFileInfoInternal(const CURI& uri, bool temporaryErrorRetries) {
  return guarded([&]() -> P<basq::IFileInfoBase> {
    COAuthLogin login = checkURIAndGetLogin(uri);
    const CURI request = makeRequestURI("drive/root:" + toOneDrivePath(uri.getPath()), String());
    P<CRecyclableRequest> done = doRequest(login, "GET", request, CProps(), std::string(), temporaryErrorRetries);
    Json::Value answer;
    parseJSON(*done, answer);
    return new COneDriveFileInfo(uri, answer);
  });
}

P<basq::IFileInfoBase> COneDriveFileSystem::getFileInfo(const CURI& uri, bool) { return getFileInfoInternal(uri, true); }

P<basq::IFileMetaModifier> COneDriveFileSystem::createMetaModifier(const CURI&, bool) {
  return new COneDriveMetaModifier();
}

int32_t COneDriveFileSystem::getFileSectorSize(const CURI& uri) {
  refuse(CFileSystemError::notSupported, "OneDrive does not have a concept of a sector.",
         CProps{{"uri", uri.toString(true)}});
}

P<basq::IFolderContentsIterator> COneDriveFileSystem::getFolderContents(const CURI& uri) {
  return guarded([&]() -> P<basq::IFolderContentsIterator> {
    COAuthLogin login = checkURIAndGetLogin(uri);
    CURI request = makeFolderChildrenRequestURI(escapedPath(uri));
    P<COneDriveFolderContentsIterator> contents = new COneDriveFolderContentsIterator(uri, false);
    for (;;) {
      P<CRecyclableRequest> page = doRequest(login, "GET", request, CProps(), std::string(), true);
      if (!contents->handleFolderContentsResponse(page.get())) break;
      request = contents->getNextRequestUri();
    }
    contents->allItemsAdded();
    return contents;
  });
}

P<basq::IIOStream> COneDriveFileSystem::createStream(const CURI& uri, basq::IIOStream::Access access,
                                                     basq::TFlags<basq::IIOStream::Flags> flags) {
  return guarded([&]() -> P<basq::IIOStream> {
    checkURIAndGetLogin(uri);
    return new COneDriveStream(requestRecycler, this, uri, access, flags);
  });
}

P<basq::IIOStream> COneDriveFileSystem::createSubDataStream(const CURI& uri, const String& name,
                                                            basq::IIOStream::Access access,
                                                            basq::TFlags<basq::IIOStream::Flags> flags) {
  if (name.isEmpty()) return createStream(uri, access, flags);
  refuse(CFileSystemError::notSupported, "Sub data streams are not supported for OneDrive filesystem.",
         CProps{{"uri", uri.toString(true)}, {"subDataName", name}});
}

// ------------------------------------------------------------ folders and files

void COneDriveFileSystem::createFolder(const CURI& uri, int32_t) {
  guarded([&] { newCreateFolderRequestMaker(uri)->make(); });
}

bool COneDriveFileSystem::ensureFolderExists(const CURI& uri, int32_t mode) {
  return guarded([&] {
    if (folderExists(uri)) return false;
    try {
      createFolder(uri, mode);
      return true;
    } catch (const CFileSystemError& e) {
      if (e.getProblem() == CFileSystemError::alreadyExists) {
        // Another writer may have made it after our look.
        basq::CThread::sleep(250);
        if (folderExists(uri)) return false;
        throw;
      }
      const CURI parent = uri.getParent();
      if (e.getProblem() != CFileSystemError::notFound || parent.isEmpty()) throw;
      ensureFolderExists(parent, mode);
      createFolder(uri, mode);
      return true;
    }
  });
}

void COneDriveFileSystem::ensureFileExists(const CURI& uri) {
  guarded([&] { createStream(uri, basq::IIOStream::accessReadWrite, basq::IIOStream::flagNone)->close(); });
}

void COneDriveFileSystem::refuseUnsupported(const String& message, const CProps& props) const {
  refuse(CFileSystemError::notSupported, message, props);
}

bool COneDriveFileSystem::fileExists(const CURI& uri) {
  return guarded([&] {
    return unlessNotFound([&] { return getFileInfo(uri, true)->getType() == basq::IFileInfoBase::typeFile; });
  });
}

bool COneDriveFileSystem::folderExists(const CURI& uri) {
  return guarded([&] {
    return unlessNotFound([&] { return getFileInfo(uri, true)->getType() == basq::IFileInfoBase::typeFolder; });
  });
}

bool COneDriveFileSystem::pathExists(const CURI& uri) {
  return guarded([&] { return unlessNotFound([&] { return getFileInfo(uri, true) != nullptr; }); });
}

bool COneDriveFileSystem::quickCheckFolderAccessible(const CURI& uri) {
  return guarded([&] {
    return unlessNotFound(
        [&] { return getFileInfoInternal(uri, false)->getType() == basq::IFileInfoBase::typeFolder; });
  });
}

bool COneDriveFileSystem::isFolderEmpty(const CURI& uri) {
  return guarded([&] { return !getFolderContents(uri)->nextItem(); });
}

// Graph deletes a missing item without complaint; the file-system contract
// reports it unless the caller does not mind.
void COneDriveFileSystem::deleteFile(const CURI& uri, bool ignoreNotFound) {
  guarded([&] {
    if (!ignoreNotFound && !pathExists(uri))
      refuse(CFileSystemError::notFound, "OneDrive item not found", CProps{{"uri", uri.toString(true)}});
    newDeleteFileRequestMaker(uri)->make();
  });
}

void COneDriveFileSystem::deleteSymLink(const CURI& uri) { deleteFile(uri, true); }

void COneDriveFileSystem::deleteEmptyFolder(const CURI& uri, bool ignoreNotFound) {
  guarded([&] {
    if (folderToDeleteIsThere(uri, ignoreNotFound)) deleteFile(uri, true);
  });
}

void COneDriveFileSystem::unlinkFolder(const CURI& uri) {
  guarded([&] {
    P<COneDriveDeleteFileRequestMaker> maker = basq::castTo<COneDriveDeleteFileRequestMaker>(newDeleteFileRequestMaker(uri));
    maker->setForceIfNotEmpty(true);
    maker->make();
  });
}

void COneDriveFileSystem::moveFileOrFolder(const CURI& oldURI, const CURI& newURI, bool overwrite) {
  guarded([&] { newMoveRequestMaker(oldURI, newURI, overwrite)->make(); });
}

void COneDriveFileSystem::copyFile(const CURI& existing, const CURI& newURI, bool overwrite) {
  guarded([&] { newCopyRequestMaker(existing, newURI, overwrite)->make(); });
}

// ------------------------------------------------------------ account, space, names

CURI COneDriveFileSystem::getVolumeRootPath(const CURI& uri) {
  return guarded([&] {
    verifyOurURI(uri);
    CURI root;
    root.setScheme(uri.getScheme()).setUserName(uri.getUserName()).setHost(uri.getHost()).setPort(uri.getPort());
    root.setPath("/");
    return root;
  });
}

CURI COneDriveFileSystem::createUniqueName(const CURI& folder, const String& prefix, bool folderName) {
  CURI candidate;
  bool found = false;
  for (int attempt = 0; attempt < 10 && !found; ++attempt) {
    int64_t number;
    {
      basq::CMutexLock lock(basq::CMTRand::getGlobalInstanceMutex());
      number = basq::CMTRand::getGlobal().rand63();
    }
    candidate = folder << (prefix + basq::toHexString(number));
    found = !pathExists(candidate);
  }
  if (!found)
    throw CError(folderName ? "Unable to find unique OneDrive folder name even after 10 tries."
                            : "Unable to find unique OneDrive filename even after 10 tries.",
                 String(), -1, withGraph(CProps{{"folderURI", folder.toString(true)}, {"prefix", prefix}}));
  if (folderName)
    createFolder(candidate, 511);
  else
    ensureFileExists(candidate);
  return candidate;
}

CURI COneDriveFileSystem::createUniqueFilename(const CURI& folder, const String& prefix) {
  return guarded([&] { return createUniqueName(folder, prefix, false); });
}

CURI COneDriveFileSystem::createUniqueFolderName(const CURI& folder, const String& prefix) {
  return guarded([&] { return createUniqueName(folder, prefix, true); });
}

Json::Value COneDriveFileSystem::getJSON(const CURI& uri, const String& relativePath) {
  COAuthLogin login = checkURIAndGetLogin(uri);
  P<CRecyclableRequest> done =
      doRequest(login, "GET", makeRequestURI(relativePath, String()), CProps(), std::string(), true);
  Json::Value answer;
  parseJSON(*done, answer);
  return answer;
}

int64_t COneDriveFileSystem::getFreeSpaceInFolder(const CURI& uri) {
  return guarded([&]() -> int64_t {
    const Json::Value answer = getJSON(uri, "drive");
    const Json::Value& quota = answer.isObject() ? answer["quota"] : Json::Value::nullSingleton();
    if (!quota.isObject() || !quota["remaining"].isIntegral()) return -1;
    return quota["remaining"].asInt64();
  });
}

String COneDriveFileSystem::getAccountOrUserNameUsedForAccess(const CURI& uri) {
  return guarded([&] {
    const Json::Value answer = getJSON(uri, String());
    String name;
    if (answer.isObject() && answer["displayName"].isString()) name = decodeJsonStringVal(answer["displayName"]);
    if (name.isEmpty() && answer.isObject() && answer["userPrincipalName"].isString())
      name = decodeJsonStringVal(answer["userPrincipalName"]);
    if (!name.isEmpty()) return name;
    basq::logError("OneDrive server has not included a name in user info : " +
                   String::fromUTF8(answer.toStyledString()));
    throw CError("OneDrive server has not included a name in user info.", String(), -1,
                 withGraph(CProps{{"action", "COneDriveFileSystem::getAccountOrUserNameUsedForAccess"},
                                  {"uri", uri.toString(true)}}));
  });
}

P<basq::IFileSystem::CNativeMetaData> COneDriveFileSystem::getNativeMetaData(const CURI&, bool, const String&) {
  return new CNativeMetaData();
}

}  // namespace skyvault
