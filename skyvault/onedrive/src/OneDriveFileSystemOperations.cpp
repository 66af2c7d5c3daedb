/*
 * Turns file system operations on OneDrive URIs into Graph requests. Operations that may take
 * several steps come back as request makers for the caller to run, while the information calls
 * build one request, run it at once through doRequest and parse the JSON answer.
 * checkURIAndGetLogin comes before a request is built, since it checks the URI and supplies the
 * login the request runs under. Public calls wrap their work in translated, and callers further up
 * tell outcomes apart by the problem kept in CFileSystemError, such as notFound or alreadyExists.
 */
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

// A cloud ID path already addresses the item and goes into the request as it is. A path made of
// names is first converted with toOneDrivePath.
String escapedPath(const CURI& uri) {
  const String path = uri.getPath();
  return COneDriveFileSystem::isCloudIDPath(path) ? path : COneDriveFileSystem::toOneDrivePath(path);
}

}  // namespace

// ------------------------------------------------------------ requests

P<CRecyclableRequest> COneDriveFileSystem::doRequest(COAuthLogin& login, const String& method, const CURI& uri,
                                                     const CProps& headers, const std::string& jsonBody,
                                                     bool temporaryErrorRetries) {
  // Runs to the end before it returns: make() hands back the finished request, and the callers
  // parse its answer. An empty jsonBody sets no body at all, which is how the GET callers use it.
  P<COneDriveRequestMaker> maker = new COneDriveRequestMaker(requestRecycler, login, this, uri, method);
  maker->setTemporaryErrorRetriesEnabled(temporaryErrorRetries);
  for (const auto& [name, value] : headers) maker->setHeader(name, value);
  if (!jsonBody.empty()) maker->setJSONSendData(jsonBody);
  return maker->make();
}

P<CRequestMaker> COneDriveFileSystem::newCopyRequestMaker(const CURI& source, const CURI& target, bool overwrite) {
  COAuthLogin login = checkURIAndGetLogin(source);
  // The login returned for the target is dropped. The call is made for its check of the URI; the
  // copy itself runs under the source's login.
  checkURIAndGetLogin(target);
  return new COneDriveCopyRequestMaker(requestRecycler, login, this, source, target, overwrite);
}

P<CRequestMaker> COneDriveFileSystem::newMoveRequestMaker(const CURI& source, const CURI& target, bool overwrite) {
  COAuthLogin login = checkURIAndGetLogin(source);
  checkURIAndGetLogin(target);
  return new COneDriveMoveRequestMaker(requestRecycler, login, this, source, target, overwrite);
}

// The flag makes no difference here, because the delete maker counts a 404 as success in either
// case. A caller that wants a missing item reported has to look for it first, as deleteFile does.
P<CRequestMaker> COneDriveFileSystem::newDeleteFileRequestMaker(const CURI& uri, bool) {
  COAuthLogin login = checkURIAndGetLogin(uri);
  return new COneDriveDeleteFileRequestMaker(requestRecycler, login, this, uri);
}

P<CRequestMaker> COneDriveFileSystem::newUnlinkFolderRequestMaker(const CURI& uri) {
  P<COneDriveDeleteFileRequestMaker> maker =
      basq::castTo<COneDriveDeleteFileRequestMaker>(newDeleteFileRequestMaker(uri, true));
  // Matters when the service refuses to delete a folder for holding too many items. The maker then
  // lists the whole tree below it, files included, instead of the direct sub-folders alone.
  maker->setForceIfNotEmpty(true);
  return maker;
}

P<CRequestMaker> COneDriveFileSystem::newUploadRequestMaker(const CURI& uri, int64_t size,
                                                            netloom::CNetRequest::IDataSource* source,
                                                            bool overwrite) {
  COAuthLogin login = checkURIAndGetLogin(uri);
  return new COneDriveUploadRequestMaker(requestRecycler, uri, source, size, overwrite, login, this);
}

P<CRequestMaker> COneDriveFileSystem::newCreateFolderRequestMaker(const CURI& uri) {
  COAuthLogin login = checkURIAndGetLogin(uri);
  // A folder is created by a POST to its parent's children: for /a/b the request addresses /a and
  // the body names b. The root has no parent and is there from the start, so asking for it is
  // reported as alreadyExists.
  const CURI parent = uri.getParent();
  if (parent.isEmpty())
    throwProblem(CFileSystemError::alreadyExists, "Folder already exists",
                 CProps{{"uri", uri.toString(true)}, {"action", "COneDriveFileSystem::createFolder"}});
  const CURI request = makeFolderChildrenRequestURI(toOneDrivePath(parent.getPath()));
  // toJSONLiteral adds the quotes and escapes the name, so a quote inside it cannot end the string
  // early. With the conflict behavior "fail" an existing name comes back as an error, which
  // ensureFolderExists depends on to notice another writer.
  const std::string body = "{ \"name\": " + toJSONLiteral(toOneDriveName(uri.getName())) +
                           ",\n  \"folder\": { },\n  \"@microsoft.graph.conflictBehavior\": \"fail\"}";
  P<COneDriveRequestMaker> maker = new COneDriveRequestMaker(requestRecycler, login, this, request, "POST");
  maker->setJSONSendData(body);
  return maker;
}

// ------------------------------------------------------------ information

P<basq::IFileInfoBase> COneDriveFileSystem::getFileInfoInternal(const CURI& uri, bool temporaryErrorRetries) {
  COAuthLogin login = checkURIAndGetLogin(uri);
  const CURI request = makeRequestURI("drive/root:" + toOneDrivePath(uri.getPath()), String());
  P<CRecyclableRequest> done = doRequest(login, "GET", request, CProps(), std::string(), temporaryErrorRetries);
  Json::Value answer;
  parseJSON(*done, answer);
  return new COneDriveFileInfo(uri, answer);
}

P<basq::IFileMetaModifier> COneDriveFileSystem::createMetaModifier(const CURI&, bool) {
  return new COneDriveMetaModifier();
}

P<basq::IFolderContentsIterator> COneDriveFileSystem::getFolderContents(const CURI& uri) {
  return translated([&]() -> P<basq::IFolderContentsIterator> {
    COAuthLogin login = checkURIAndGetLogin(uri);
    // This address serves for the first page. Later ones come from the iterator, which takes them
    // from the link in the answer before. The loop ends at the page without such a link, so the
    // whole listing is in memory when the method returns and iterating over it sends no further
    // requests.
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
  return translated([&]() -> P<basq::IIOStream> {
    // The login is not passed on: the stream gets this file system and the URI instead. The check
    // still happens at opening, ahead of the first read or write.
    checkURIAndGetLogin(uri);
    return new COneDriveStream(this, uri, access, flags);
  });
}

// ------------------------------------------------------------ folders and files

bool COneDriveFileSystem::ensureFolderExists(const CURI& uri, int32_t mode) {
  // Returns true when this call made the folder and false when it was there already. The folder
  // itself is tried first, and its parent only after a notFound. For /a/b/c with just /a present,
  // creating c fails, the nested call makes b, and then c is made on the second attempt.
  return translated([&] {
    if (folderExists(uri)) return false;
    try {
      createFolder(uri, mode);
      return true;
    } catch (const CFileSystemError& e) {
      if (e.getProblem() == CFileSystemError::alreadyExists) {
        // Another writer may have made it after our look; 250 ms lets the service show it.
        basq::CThread::sleep(250);
        // If there is still no folder, the name is held by something else, such as a file. Waiting
        // would not help, so the alreadyExists error goes to the caller.
        if (folderExists(uri)) return false;
        throw;
      }
      const CURI parent = uri.getParent();
      // An empty parent means the root has been reached, which ends the recursion. Problems other
      // than a missing parent are not cured by creating folders and are passed on.
      if (e.getProblem() != CFileSystemError::notFound || parent.isEmpty()) throw;
      ensureFolderExists(parent, mode);
      return createFolderUnlessThere(uri, mode);
    }
  });
}

CProps COneDriveFileSystem::withServiceProps(CProps props) const {
  props.set("graphAPI", "true");
  return props;
}

void COneDriveFileSystem::deleteFile(const CURI& uri, bool ignoreNotFound) {
  translated([&] {
    // The look has to come before the delete, whose 404 counts as success. An item that vanishes
    // between the two steps is therefore still reported as deleted.
    if (!ignoreNotFound && !pathExists(uri))
      throwProblem(CFileSystemError::notFound, "OneDrive item not found", CProps{{"uri", uri.toString(true)}});
    checkedDelete(newDeleteFileRequestMaker(uri, ignoreNotFound), uri)->make();
  });
}

// ------------------------------------------------------------ account, space, names

CURI COneDriveFileSystem::getVolumeRootPath(const CURI& uri) {
  return translated([&] {
    verifyOurURI(uri);
    CURI root;
    root.setScheme(uri.getScheme()).setUserName(uri.getUserName()).setHost(uri.getHost()).setPort(uri.getPort());
    root.setPath("/");
    return root;
  });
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
  return translated([&]() -> int64_t {
    const Json::Value answer = getJSON(uri, "drive");
    // The object test comes before the lookup because JsonCpp rejects a member lookup on a value
    // such as a string or an array. A member that is merely absent reads as null, so the next line
    // covers a missing quota too.
    const Json::Value& quota = answer.isObject() ? answer["quota"] : Json::Value::nullSingleton();
    // -1 stands for an unknown amount and must stay distinct from 0, which is a full drive.
    if (!quota.isObject() || !quota["remaining"].isIntegral()) return -1;
    return quota["remaining"].asInt64();
  });
}

String COneDriveFileSystem::getAccountOrUserNameUsedForAccess(const CURI& uri) {
  return translated([&] {
    const Json::Value answer = getJSON(uri, String());
    String name;
    // displayName wins. userPrincipalName is taken when the display name is absent, not a string
    // or empty.
    if (answer.isObject() && answer["displayName"].isString()) name = decodeJsonStringVal(answer["displayName"]);
    if (name.isEmpty() && answer.isObject() && answer["userPrincipalName"].isString())
      name = decodeJsonStringVal(answer["userPrincipalName"]);
    if (!name.isEmpty()) return name;
    basq::logError("OneDrive server has not included a name in user info : " +
                   String::fromUTF8(answer.toStyledString()));
    throw CError("OneDrive server has not included a name in user info.", String(), -1,
                 withServiceProps(CProps{{"action", "COneDriveFileSystem::getAccountOrUserNameUsedForAccess"},
                                         {"uri", uri.toString(true)}}));
  });
}

String COneDriveFileSystem::getFileVersionTag(const CURI& uri) {
  // The try encloses translated, so it sees the error in the form translated lets out. An empty
  // tag means there is no file version to name: the item is missing, is not a file, or came
  // without an eTag. Other problems still reach the caller.
  try {
    return translated([&]() -> String {
      COAuthLogin login = checkURIAndGetLogin(uri);
      const CURI request = makeRequestURI("drive/root:" + toOneDrivePath(uri.getPath()), String());
      P<CRecyclableRequest> done = doRequest(login, "GET", request, CProps(), std::string(), true);
      Json::Value item;
      parseJSON(*done, item);
      if (!item.isObject() || !item["file"].isObject() || !item["eTag"].isString()) return String();
      return String(item["eTag"].asString());
    });
  } catch (const CFileSystemError& e) {
    if (e.getProblem() == CFileSystemError::notFound) return String();
    throw;
  }
}

bool COneDriveFileSystem::moveOverIfVersion(const CURI& source, const CURI& target, const String& tag) {
  // The content goes up as an overwriting upload that carries the expected tag, so the service
  // compares and replaces in one step. Comparing with getFileVersionTag beforehand would leave a
  // gap for another writer. A tag that no longer matches is not thrown as an error; the callback
  // returns true for it.
  return uploadOverIfVersion(source, target, [&](netloom::CNetRequest::IDataSource* data, int64_t size) {
    COAuthLogin login = checkURIAndGetLogin(target);
    P<COneDriveUploadRequestMaker> maker =
        new COneDriveUploadRequestMaker(requestRecycler, target, data, size, true, login, this);
    // The constructor has only prepared the lookup of the parent folder. The upload request is
    // built later, during make(), so the tag set here still gets into it.
    maker->setIfMatch(tag);
    maker->make();
    return maker->wasRefused();
  });
}

}  // namespace skyvault
