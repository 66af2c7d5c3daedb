#include "skyvault/GoogleDriveFileSystem.h"

#include "basq/Log.h"
#include "basq/MTRand.h"
#include "basq/Time.h"
#include "basq/Thread.h"
#include "netloom/NetRequestError.h"
#include "skyvault/GoogleDriveFileInfo.h"
#include "skyvault/GoogleDriveGetFolderContents.h"
#include "skyvault/GoogleDriveRequests.h"
#include "skyvault/GoogleDriveStream.h"
#include "skyvault/GoogleDriveUpload.h"
#include "skyvault/JSON.h"
#include "skyvault/RequestBackgroundOp.h"

namespace skyvault {

using basq::CError;
using basq::CFileSystemError;
using basq::CProps;
using basq::CURI;
using basq::P;
using basq::String;

CGoogleDriveFileSystem::CGoogleDriveFileSystem(CRequestRecycler* recycler, const CURI& oauthProxyBaseURI,
                                               const String& oauthAppID, const String& apiHost,
                                               const String& downloadHosts)
    : COAuthSkyvaultFileSystemBase(recycler, CServiceNames{u"GoogleDrive", u"Google Drive", u"GoogleDrive", u"GoogleDrive"},
                                   &CGoogleDriveFileSystem::tryThrowBetterError, oauthProxyBaseURI, oauthAppID),
      // Child IDs live 5 minutes: another writer's change is seen within that, and a run asks few times.
      m_idCacheLifetime(basq::CTimeSpan::fromSeconds(300)),
      m_apiHost(apiHost.isEmpty() ? getDefaultAPIHost() : apiHost) {
  const std::string list = downloadHosts.toUTF8();
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    String host = String::fromUTF8(list.substr(start, end - start)).trim();
    if (!host.isEmpty()) m_downloadHosts.push_back(hostWithoutPort(host));
    start = end + 1;
  }
}

void CGoogleDriveFileSystem::verifyOurURI(const CURI& uri) const {
  if (uri.getScheme().toLower() != kScheme)
    throwProblem(CFileSystemError::notSupported, "GoogleDrive URI expected. Got " + uri.toString(true), CProps());
}

bool CGoogleDriveFileSystem::isServiceHost(const String& host) const {
  const String h = host.toLower();
  if (h == hostWithoutPort(m_apiHost)) return true;
  for (const String& d : m_downloadHosts) {
    if (d == h) return true;
    if (d.startsWith(".") && h.endsWith(d)) return true;
  }
  return false;
}

CURI CGoogleDriveFileSystem::makeAPIURI(const String& path, const String& query) const {
  CURI uri(String("https://" + m_apiHost));
  uri.setPath(path);
  if (!query.isEmpty()) uri.setQuery(query);
  return uri;
}

P<CIDCache> CGoogleDriveFileSystem::getIDCacheForAccessToken(const String& accessToken) {
  basq::CMutexLock lock(m_cacheMapMutex);
  if (P<CIDCache>* found = m_cachesByAccessToken.find(accessToken)) return *found;
  P<CIDCache> cache = new CIDCache(m_idCacheLifetime, CIDCache::mutexSemaphore);
  m_cachesByAccessToken.set(accessToken, cache);
  return cache;
}

// Makers under way with the old token record their uploads, moves and
// deletes in its cache: an empty one for the new token would list a folder
// without a file still being uploaded and then answer "absent" for it, and a
// later upload would make a second object of its title.
void CGoogleDriveFileSystem::accessTokenRenewed(const String& oldToken, const String& newToken) {
  basq::CMutexLock lock(m_cacheMapMutex);
  if (oldToken == newToken || m_cachesByAccessToken.find(newToken)) return;
  if (P<CIDCache>* found = m_cachesByAccessToken.find(oldToken)) m_cachesByAccessToken.set(newToken, *found);
}

// ------------------------------------------------------------ error mapping

void CGoogleDriveFileSystem::tryThrowBetterError(const CError& error) {
  if (errormap::isFileSystemError(error)) return;
  errormap::translateIncompatibleURI(error);
  errormap::translateOAuthError(error);
  errormap::translateCommonHTTPStatus(error);
  errormap::translateTransportError(error);
}

String CGoogleDriveFileSystem::escapeForSearchString(const String& text) {
  std::u16string out;
  for (char16_t c : text.u16()) {
    if (c == u'\\') out += u"\\\\";
    else if (c == u'\'') out += u"\\'";
    else out += c;
  }
  return String(out);
}

// ------------------------------------------------------------ path to ID

String CGoogleDriveFileSystem::getObjectID(const CURI& uri, const COAuthLogin& login, String* parentID) {
  const CURI parent = uri.getParent();
  if (parent.isEmpty() || uri.getPath() == "/" || uri.getPath().isEmpty())
    throw CError("Google drive path '" + uri.getPath() + "' is not mapped to an actual folder.", String(), -1,
                 CProps{{"uri", uri.toString(true)}});
  if (parent.getPath() == "/" || parent.getPath().isEmpty()) {
    const String name = uri.getName();
    if (parentID) parentID->clear();
    if (name == "root") return "root";
    if (name == "app") return "appfolder";
    throw CError("'" + name + "' is not a valid Google Drive folder alias.", String(), -1,
                 CProps{{"uri", uri.toString(true)}});
  }
  const String parentObjectID = parentIDOnPath(parent, uri.getName(), login);
  const String id = tryGetChildObjectID(parentObjectID, parent, uri.getName(), login);
  if (id == CIDCache::getDeletedID() || id == CIDCache::getCreatingID())
    throwProblem(CFileSystemError::notFound, "Google Drive object not found", CProps{{"uri", uri.toString(true)}});
  if (parentID) *parentID = parentObjectID;
  return id;
}

String CGoogleDriveFileSystem::parentIDOnPath(const CURI& folder, const String& childName, const COAuthLogin& login) {
  const CURI above = folder.getParent();
  if (above.isEmpty() || above.getPath() == "/" || above.getPath().isEmpty()) return getObjectID(folder, login);
  const String aboveID = parentIDOnPath(above, folder.getName(), login);
  const String id = tryGetChildObjectID(aboveID, above, folder.getName(), login, kTwinsAllowed);
  std::vector<String> twins;
  {
    P<CIDCache::CParentEntry> entry = getIDCacheForLogin(login)->getParentEntry(aboveID);
    CIDCacheEntryLock lock(entry->getMutex());
    twins = entry->getTwins_LockAlreadyHeld(folder.getName());
  }
  if (twins.empty() && id != CIDCache::getBrokenID()) {
    if (id == CIDCache::getDeletedID() || id == CIDCache::getCreatingID())
      throwProblem(CFileSystemError::notFound, "Google Drive object not found", CProps{{"uri", folder.toString(true)}});
    return id;
  }
  // Twin folders of the name: the path goes on in the one holding the child.
  const String twin =
      twinFolderHolding(login, getIDCacheForLogin(login).get(), twins, above << folder.getName(), childName);
  if (twin.isEmpty())
    throwProblem(CFileSystemError::unspecified,
                 "There are multiple object with the same name in this Google Drive storage folder.",
                 CProps{{"uri", folder.toString(true)}});
  return twin;
}

String CGoogleDriveFileSystem::tryGetChildObjectID(const String& parentID, const CURI& parentURI,
                                                   const String& childName, const COAuthLogin& login,
                                                   bool twinsAllowed) {
  P<CIDCache::CParentEntry> entry = getIDCacheForLogin(login)->getParentEntry(parentID);
  CIDCacheEntryLock lock(entry->getMutex());
  entry->garbageCollect_LockAlreadyHeld(basq::CTime::invalid());
  String id = entry->getChildIDWithoutExpirationCheck_LockAlreadyHeld(childName);
  const CProps props{{"uri", (parentURI << childName).toString(true)}};
  if (id.isEmpty()) {
    getFolderContentsFromID(login, parentID, parentURI, entry, true);
    id = entry->getChildIDWithoutExpirationCheck_LockAlreadyHeld(childName);
    if (id.isEmpty())
      throwProblem(CFileSystemError::unspecified,
                   "Internal error: Unknown if Google Drive file exists or not, even though folder contents were "
                   "refreshed.",
                   props);
  }
  if (id == CIDCache::getBrokenID() && !twinsAllowed)
    throwProblem(CFileSystemError::unspecified,
                 "There are multiple object with the same name in this Google Drive storage folder.", props);
  return id;
}

Json::Value CGoogleDriveFileSystem::getObjectMetaInfo(const String& objectID, const COAuthLogin& login,
                                                      bool retriesAllowed) {
  P<CRecyclableRequest> r = doRequest(login, "GET", makeAPIURI("/drive/v2/files/" + objectID), CProps(),
                                      std::string(), retriesAllowed);
  Json::Value meta;
  parseJSON(*r, meta);
  return meta;
}

void CGoogleDriveFileSystem::changeObjectMetaInfo(const CURI& uri, const std::string& jsonBody, const String& query) {
  translated([&] {
    const COAuthLogin login = checkURIAndGetLogin(uri);
    const String id = getObjectID(uri, login);
    doRequest(login, "PUT", makeAPIURI("/drive/v2/files/" + id, query), CProps(), jsonBody, true);
  });
}

P<CRecyclableRequest> CGoogleDriveFileSystem::doRequest(const COAuthLogin& login, const String& method,
                                                        const CURI& uri, const CProps& headers,
                                                        const std::string& jsonBody, bool retriesAllowed) {
  P<CGoogleDriveRequestMaker> maker = new CGoogleDriveRequestMaker(requestRecycler, login, this, uri, method);
  maker->setTemporaryErrorRetriesEnabled(retriesAllowed);
  for (const auto& [name, value] : headers.entries()) maker->setHeader(name, value);
  if (!jsonBody.empty()) maker->setJSONSendData(jsonBody);
  return maker->make();
}

// ------------------------------------------------------------ makers

P<CRequestMaker> CGoogleDriveFileSystem::newCreateFolderRequestMaker(const CURI& uri) {
  const COAuthLogin login = checkURIAndGetLogin(uri);
  verifyOurURI(uri);
  return new CGoogleDriveCreateFolderRequestMaker(requestRecycler, uri, login, this);
}

P<CRequestMaker> CGoogleDriveFileSystem::newDeleteFileRequestMaker(const CURI& uri, bool ignoreNotFound) {
  const COAuthLogin login = checkURIAndGetLogin(uri);
  verifyOurURI(uri);
  return new CGoogleDriveDeleteRequestMaker(requestRecycler, uri, login, this, ignoreNotFound);
}

P<CRequestMaker> CGoogleDriveFileSystem::newCopyRequestMaker(const CURI& existing, const CURI& newURI,
                                                             bool overwrite) {
  const CURI source = existing.toNormalized();
  const CURI destination = newURI.toNormalized();
  const COAuthLogin login = checkURIAndGetLogin(source);
  verifyOurURI(destination);
  const CProps props{{"existingURI", source.toString(true)}, {"newURI", destination.toString(true)}};
  if (source == destination)
    throwProblem(CFileSystemError::notSupported, "GoogleDrive copy destination cannot be the same as the source.", props);
  if (destination.getParent().isEmpty())
    throwProblem(CFileSystemError::notSupported, "Cannot copy an object to BE the root folder.", props);
  return new CGoogleDriveCopyRequestMaker(requestRecycler, source, destination, overwrite, login, this);
}

P<CRequestMaker> CGoogleDriveFileSystem::newMoveRequestMaker(const CURI& oldURI, const CURI& newURI, bool overwrite) {
  const CURI source = oldURI.toNormalized();
  const CURI destination = newURI.toNormalized();
  const COAuthLogin login = checkURIAndGetLogin(source);
  verifyOurURI(destination);
  const CProps props{{"oldURI", source.toString(true)}, {"newURI", destination.toString(true)}};
  if (source == destination)
    throwProblem(CFileSystemError::notSupported, "GoogleDrive move destination cannot be the same as the source.", props);
  if (destination.getParent().isEmpty())
    throwProblem(CFileSystemError::notSupported, "Cannot move an object to BE the root folder.", props);
  return new CGoogleDriveMoveRequestMaker(requestRecycler, source, destination, overwrite, login, this);
}

P<CRequestMaker> CGoogleDriveFileSystem::newUploadRequestMaker(const CURI& uri, int64_t size,
                                                               netloom::CNetRequest::IDataSource* source,
                                                               bool overwrite) {
  const COAuthLogin login = checkURIAndGetLogin(uri);
  return new CGoogleDriveUploadRequestMaker(requestRecycler, uri, source, size, overwrite, login, this, String(),
                                            String());
}

// ------------------------------------------------------------ information and listings

P<basq::IFileInfoBase> CGoogleDriveFileSystem::getFileInfoInternal(const CURI& uri, bool retriesAllowed) {
  const COAuthLogin login = checkURIAndGetLogin(uri);
  const String id = getObjectID(uri, login);
  return new CGoogleDriveFileInfo(uri, getObjectMetaInfo(id, login, retriesAllowed));
}

void CGoogleDriveFileSystem::forgetCachedName(const CURI& uri) {
  const CURI parent = uri.getParent();
  if (parent.isEmpty() || parent.getPath() == "/" || parent.getPath().isEmpty()) return;
  const COAuthLogin login = checkURIAndGetLogin(uri);
  String parentID;
  try {
    parentID = parentIDOnPath(parent, uri.getName(), login);
  } catch (const CError&) {
    // The check's own lookup meets the same failure and says so.
    return;
  }
  getIDCacheForLogin(login)->markChildUnknown(parentID, uri.getName());
}

String CGoogleDriveFileSystem::findListedFile(const COAuthLogin& login, CIDCache* cache, const String& folderID,
                                              const CURI& folderURI, const String& name, int64_t size) {
  P<CIDCache::CParentEntry> entry = cache->getParentEntry(folderID);
  CIDCacheEntryLock lock(entry->getMutex());
  return findListed(login, entry.get(), folderID, folderURI, name, basq::IFileInfoBase::typeFile, size);
}

String CGoogleDriveFileSystem::findListedFolder_LockAlreadyHeld(const COAuthLogin& login, CIDCache::CParentEntry* entry,
                                                                const String& folderID, const CURI& folderURI,
                                                                const String& name) {
  return findListed(login, entry, folderID, folderURI, name, basq::IFileInfoBase::typeFolder, -1);
}

String CGoogleDriveFileSystem::findListed(const COAuthLogin& login, CIDCache::CParentEntry* entry,
                                          const String& folderID, const CURI& folderURI, const String& name,
                                          basq::IFileInfoBase::Type type, int64_t size) {
  entry->markChildUnknown_LockAlreadyHeld(name);
  P<basq::IFolderContentsIterator> listing = getFolderContentsFromID(login, folderID, folderURI, entry, true);
  bool found = false;
  while (listing->nextItem()) {
    if (listing->getItemName() != name) continue;
    P<basq::IFileInfoBase> info = listing->getItemInfo();
    found = info->getType() == type && (size < 0 || info->getSize() == size);
  }
  const String id = entry->getChildIDWithoutExpirationCheck_LockAlreadyHeld(name);
  return found && CIDCache::isValidID(id, false) ? id : String();
}

String CGoogleDriveFileSystem::twinFolderHolding(const COAuthLogin& login, CIDCache* cache,
                                                 const std::vector<String>& twins, const CURI& twinURI,
                                                 const String& childName) {
  for (const String& twin : twins) {
    P<CIDCache::CParentEntry> entry = cache->getParentEntry(twin);
    CIDCacheEntryLock lock(entry->getMutex());
    String id = entry->getChildIDWithoutExpirationCheck_LockAlreadyHeld(childName);
    if (id.isEmpty()) {
      getFolderContentsFromID(login, twin, twinURI, entry, true);
      id = entry->getChildIDWithoutExpirationCheck_LockAlreadyHeld(childName);
    }
    if (CIDCache::isValidID(id, false) || id == CIDCache::getBrokenID()) return twin;
  }
  return twins.empty() ? String() : twins.front();
}

std::vector<CSkyvaultFileSystemBase::CNamedObject> CGoogleDriveFileSystem::listObjectsNamed(const CURI& uri) {
  return translated([&] {
    std::vector<CNamedObject> found;
    const CURI parent = uri.getParent();
    if (parent.isEmpty() || uri.getPath() == "/") return found;
    const COAuthLogin login = checkURIAndGetLogin(uri);
    const String folderID = parentIDOnPath(parent, uri.getName(), login);
    const String search = "'" + escapeForSearchString(folderID) + "' in parents and trashed = false";
    String pageToken;
    do {
      // Pages of at most 1000 items, the service's largest.
      String query = "maxResults=1000&q=" + CURI::escape(search);
      if (!pageToken.isEmpty()) query += "&pageToken=" + CURI::escape(pageToken);
      P<CRecyclableRequest> r =
          doRequest(login, "GET", makeAPIURI("/drive/v2/files", query), CProps(), std::string(), true);
      Json::Value page;
      parseJSON(*r, page);
      for (const Json::Value& item : page["items"]) {
        if (String::fromUTF8(item["title"].asString()) != uri.getName()) continue;
        if (item["mimeType"].asString() == "application/vnd.google-apps.folder") continue;
        CNamedObject o;
        o.id = String::fromUTF8(item["id"].asString());
        o.size = item.isMember("fileSize") ? std::stoll("0" + item["fileSize"].asString()) : -1;
        if (!o.id.isEmpty()) found.push_back(o);
      }
      pageToken = String::fromUTF8(page["nextPageToken"].asString());
    } while (!pageToken.isEmpty());
    return found;
  });
}

namespace {

basq::ISameNameItems::Item sameNameItemOf(const Json::Value& resource) {
  basq::ISameNameItems::Item item;
  item.id = googleDriveText(resource["id"]);
  const String created = googleDriveText(resource["createdDate"]);
  if (!created.isEmpty()) item.created = basq::CTimeFields::parseISODateTime(created).toTime();
  return item;
}

}  // namespace

std::vector<basq::ISameNameItems::Item> CGoogleDriveFileSystem::itemsTitled(const COAuthLogin& login,
                                                                            const String& folderID,
                                                                            const String& title) {
  std::vector<Item> found;
  const String search = "'" + escapeForSearchString(folderID) + "' in parents and trashed = false";
  String pageToken;
  do {
    String query = "maxResults=1000&q=" + CURI::escape(search);
    if (!pageToken.isEmpty()) query += "&pageToken=" + CURI::escape(pageToken);
    P<CRecyclableRequest> r = doRequest(login, "GET", makeAPIURI("/drive/v2/files", query), CProps(), std::string(), true);
    Json::Value page;
    parseJSON(*r, page);
    for (const Json::Value& resource : page["items"]) {
      if (String::fromUTF8(resource["title"].asString()) != title) continue;
      const Item item = sameNameItemOf(resource);
      if (!item.id.isEmpty()) found.push_back(item);
    }
    pageToken = String::fromUTF8(page["nextPageToken"].asString());
  } while (!pageToken.isEmpty());
  return found;
}

std::vector<basq::ISameNameItems::Item> CGoogleDriveFileSystem::itemsNamed(const CURI& uri) {
  return translated([&] {
    const CURI parent = uri.getParent();
    if (parent.isEmpty() || uri.getPath() == "/") return std::vector<Item>();
    const COAuthLogin login = checkURIAndGetLogin(uri);
    return itemsTitled(login, getObjectID(parent, login), uri.getName());
  });
}

std::vector<basq::ISameNameItems::Item> CGoogleDriveFileSystem::itemsNamedIn(const CURI& uri, const String& folderID,
                                                                             const String& name) {
  return translated([&] { return itemsTitled(checkURIAndGetLogin(uri), folderID, name); });
}

basq::ISameNameItems::Item CGoogleDriveFileSystem::createFolderIn(const CURI& uri, const String& folderID,
                                                                  const String& name) {
  return translated([&] {
    const COAuthLogin login = checkURIAndGetLogin(uri);
    P<CRecyclableRequest> r = doRequest(login, "POST", makeAPIURI("/drive/v2/files"), CProps(),
                                        CGoogleDriveCreateFolderRequestMaker::folderBody(name, folderID), true);
    Json::Value answer;
    parseJSON(*r, answer);
    const Item item = sameNameItemOf(answer);
    if (item.id.isEmpty())
      throw CError("GoogleDrive server response did not include the ID of the newly created folder.", String(), -1,
                   CProps{{"uri", (uri << name).toString(true)}});
    // A listing of the folder cached before would not show it to a path.
    getIDCacheForLogin(login)->storeChildID(folderID, name, item.id);
    return item;
  });
}

P<basq::IIOStream> CGoogleDriveFileSystem::openObjectToRead(const CURI& uri, const String& id) {
  return translated([&]() -> P<basq::IIOStream> {
    const COAuthLogin login = checkURIAndGetLogin(uri);
    const String parentID = parentIDOnPath(uri.getParent(), uri.getName(), login);
    const Json::Value meta = getObjectMetaInfo(id, login, true);
    return new CGoogleDriveStream(this, getIDCacheForLogin(login), id, meta, parentID, login, uri,
                                  basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>());
  });
}

void CGoogleDriveFileSystem::deleteObject(const CURI& uri, const String& id) {
  translated([&] {
    const COAuthLogin login = checkURIAndGetLogin(uri);
    try {
      doRequest(login, "DELETE", makeAPIURI("/drive/v2/files/" + id), CProps(), std::string(), true);
    } catch (const CError& e) {
      if (netloom::getHTTPStatusCodeFromError(e) != 404) throw;
    }
    forgetCachedName(uri);
  });
}

void CGoogleDriveFileSystem::preferObject(const CURI& uri, const String& id) {
  translated([&] {
    const COAuthLogin login = checkURIAndGetLogin(uri);
    const String parentID = parentIDOnPath(uri.getParent(), uri.getName(), login);
    getIDCacheForLogin(login)->storeChildID(parentID, uri.getName(), id);
  });
}

P<basq::IFileMetaModifier> CGoogleDriveFileSystem::createMetaModifier(const CURI& uri, bool) {
  return translated([&]() -> P<basq::IFileMetaModifier> { return new CGoogleDriveMetaModifier(this, uri); });
}

P<basq::IFolderContentsIterator> CGoogleDriveFileSystem::getFolderContentsFromID(const COAuthLogin& login,
                                                                               const String& folderID,
                                                                               const CURI& folderURI,
                                                                               CIDCache::CParentEntry* entry,
                                                                               bool retriesAllowed) {
  return translated([&]() -> P<basq::IFolderContentsIterator> {
    P<CGoogleDriveGetFolderContents> listing = new CGoogleDriveGetFolderContents(this, folderURI, folderID, entry);
    CURI next = listing->nextStep(nullptr);
    while (!next.isEmpty()) {
      P<CRecyclableRequest> r = doRequest(login, "GET", next, CProps(), std::string(), retriesAllowed);
      P<const basq::TBuffer<unsigned char>> body = r->getDefaultReceiveBuffer();
      basq::TBuffer<unsigned char> empty;
      next = listing->nextStep(body ? body.get() : &empty);
    }
    return listing->getContentsIterator();
  });
}

P<basq::IFolderContentsIterator> CGoogleDriveFileSystem::getFolderContents(const CURI& uri) {
  return translated([&] {
    const COAuthLogin login = checkURIAndGetLogin(uri);
    const String id = getObjectID(uri, login);
    P<CIDCache::CParentEntry> entry = getIDCacheForLogin(login)->getParentEntry(id);
    CIDCacheEntryLock lock(entry->getMutex());
    return getFolderContentsFromID(login, id, uri, entry, true);
  });
}

// ------------------------------------------------------------ streams

P<basq::IIOStream> CGoogleDriveFileSystem::createStream(const CURI& uri, basq::IIOStream::Access access,
                                                        basq::TFlags<basq::IIOStream::Flags> flags) {
  return translated([&]() -> P<basq::IIOStream> {
    const COAuthLogin login = checkURIAndGetLogin(uri);
    const CURI parent = uri.getParent();
    if (parent.isEmpty() || uri.getPath() == "/")
      throw CError("Cannot open GoogleDrive root folder as a file.", String(), -1, CProps{{"uri", uri.toString(true)}});
    const String parentID = parentIDOnPath(parent, uri.getName(), login);
    const String fileID = tryGetChildObjectID(parentID, parent, uri.getName(), login);
    Json::Value meta;
    if (fileID != CIDCache::getDeletedID() && fileID != CIDCache::getCreatingID())
      meta = getObjectMetaInfo(fileID, login, true);
    return new CGoogleDriveStream(this, getIDCacheForLogin(login), fileID, meta, parentID, login, uri, access, flags);
  });
}

// ------------------------------------------------------------ folders and files

bool CGoogleDriveFileSystem::ensureFolderExists(const CURI& uri, int32_t mode) {
  return translated([&] {
    try {
      if (folderExists(uri)) return false;
      createFolder(uri, mode);
      return true;
    } catch (const CFileSystemError& e) {
      if (e.getProblem() == CFileSystemError::alreadyExists) {
        if (folderExists(uri)) return false;
        throw;
      }
      if (e.getProblem() != CFileSystemError::notFound) throw;
      const CURI parent = uri.getParent();
      if (parent.isEmpty()) throw;
      ensureFolderExists(parent, mode);
      for (int attempt = 0;; ++attempt) {
        try {
          return createFolderUnlessThere(uri, mode);
        } catch (const CFileSystemError& again) {
          if (again.getProblem() != CFileSystemError::notFound || attempt > 0) throw;
          // The service may show a new parent to its children's creation only a little later: 5 s,
          // once: long enough for the service, short enough for a real absence.
          basq::CThread::sleep(5000);
        }
      }
    }
  });
}

CURI CGoogleDriveFileSystem::getVolumeRootPath(const CURI& uri) {
  return translated([&] {
    verifyOurURI(uri);
    const String path = uri.toNormalized().getPath();
    if (!path.startsWith("/") || path == "/")
      throwProblem(CFileSystemError::notSupported, "Google Drive path must start with /FOLDERALIAS.",
                   CProps{{"uri", uri.toString(true)}});
    const std::u16string p = path.u16();
    const size_t slash = p.find(u'/', 1);
    CURI root = uri;
    root.setPath(String(slash == std::u16string::npos ? p : p.substr(0, slash)));
    root.setQuery(String());
    root.setFragment(String());
    return root;
  });
}

// ------------------------------------------------------------ account

P<CRecyclableRequest> CGoogleDriveFileSystem::getAbout(const CURI& uri, Json::Value& about) {
  const COAuthLogin login = checkURIAndGetLogin(uri);
  P<CRecyclableRequest> r = doRequest(login, "GET", makeAPIURI("/drive/v2/about"), CProps(), std::string(), true);
  parseJSON(*r, about);
  if (!about.isObject()) throw CError("Not valid JSON data.");
  return r;
}

int64_t CGoogleDriveFileSystem::getFreeSpaceInFolder(const CURI& uri) {
  return translated([&]() -> int64_t {
    Json::Value about;
    getAbout(uri, about);
    auto number = [&](const char* name) {
      const String text = about.isMember(name) ? googleDriveText(about[name]) : String("-1");
      return text.isEmpty() ? int64_t(-1) : basq::parseInt64(text);
    };
    const int64_t total = number("quotaBytesTotal");
    const int64_t used = number("quotaBytesUsed");
    if (total == -1 || used == -1) return -1;
    return total - used < 0 ? 0 : total - used;
  });
}

String CGoogleDriveFileSystem::getAccountOrUserNameUsedForAccess(const CURI& uri) {
  return translated([&] {
    Json::Value about;
    getAbout(uri, about);
    const CProps props{{"action", "CGoogleDriveFileSystem::getAccountOrUserNameUsedForAccess"},
                       {"uri", uri.toString(true)}};
    const Json::Value& user = about["user"];
    if (!user.isObject()) throw CError("Google drive server has not user information in about info.", String(), -1, props);
    if (!user.isMember("emailAddress") || user["emailAddress"].isNull())
      throw CError("Google drive server has no e-mail address in the user information of about info.", String(), -1,
                   props);
    return googleDriveText(user["emailAddress"]);
  });
}

String CGoogleDriveFileSystem::getFileVersionTag(const CURI& uri) {
  try {
    return translated([&]() -> String {
      const COAuthLogin login = checkURIAndGetLogin(uri);
      const Json::Value meta = getObjectMetaInfo(getObjectID(uri, login), login, true);
      if (!meta.isObject() || meta["mimeType"] == "application/vnd.google-apps.folder" || !meta["etag"].isString())
        return String();
      return googleDriveText(meta["etag"]);
    });
  } catch (const CFileSystemError& e) {
    if (e.getProblem() == CFileSystemError::notFound) return String();
    throw;
  }
}

bool CGoogleDriveFileSystem::moveOverIfVersion(const CURI& source, const CURI& target, const String& tag) {
  return uploadOverIfVersion(source, target, [&](netloom::CNetRequest::IDataSource* data, int64_t size) {
    const COAuthLogin login = checkURIAndGetLogin(target);
    P<CGoogleDriveUploadRequestMaker> maker = new CGoogleDriveUploadRequestMaker(
        requestRecycler, target, data, size, true, login, this, String(), String(), tag);
    maker->make();
    return maker->wasRefused();
  });
}

}  // namespace skyvault
