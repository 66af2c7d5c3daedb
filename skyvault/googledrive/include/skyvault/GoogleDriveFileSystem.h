#pragma once
// CGoogleDriveFileSystem: backups in Google Drive ("googledrive" URIs) over
// the Drive API v2. The first path component is a folder alias ("root":
// the user's drive, "app": the application's data folder); every further
// component is the title of an object below it. Drive addresses objects by
// ID, so each path resolves folder by folder through a path-to-ID cache per
// access token (five minutes per entry), filled by folder listings and
// reconciled against the service where a listing and the cache disagree.
//
// Hosts: every API request goes over https to the API host; downloads come
// from the download URLs the service names, and the bearer token goes only
// to the API host and the download hosts given at construction. Either may
// carry a port ("host:port"); a download host that begins with "." stands
// for every host name that ends with it.
//
// Threads: any. The cache map is guarded by its own mutex; each folder's
// cache entry by its entry lock, held across a listing (so a second lookup
// in the same folder waits, then finds the refreshed entry) and released
// on whichever thread finishes with it.

#include <json/json.h>

#include <vector>

#include "basq/FileSystem.h"
#include "basq/Map.h"
#include "basq/Mutex.h"
#include "skyvault/IDCache.h"
#include "skyvault/RequestMaker.h"
#include "skyvault/SkyvaultFileSystemBase.h"

namespace skyvault {

class CGoogleDriveFileSystem : public COAuthSkyvaultFileSystemBase,
                               public virtual basq::IVersionedFiles,
                               public virtual basq::ISameNameItems {
 public:
  static constexpr const char* kScheme = "googledrive";
  // The published API host and the hosts its download URLs name.
  static basq::String getDefaultAPIHost() { return "www.googleapis.com"; }
  static basq::String getDefaultDownloadHosts() { return "www.googleapis.com,.googleusercontent.com"; }

  // downloadHosts: comma-separated.
  CGoogleDriveFileSystem(CRequestRecycler* recycler, const basq::CURI& oauthProxyBaseURI,
                         const basq::String& oauthAppID, const basq::String& apiHost = getDefaultAPIHost(),
                         const basq::String& downloadHosts = getDefaultDownloadHosts());

  // basq::IFileSystem: the Google Drive part; the rest is the base's.
  basq::P<basq::IFileMetaModifier> createMetaModifier(const basq::CURI& uri, bool followSymLinks) override;
  basq::P<basq::IFolderContentsIterator> getFolderContents(const basq::CURI& uri) override;
  basq::P<basq::IIOStream> createStream(const basq::CURI& uri, basq::IIOStream::Access access,
                                        basq::TFlags<basq::IIOStream::Flags> flags) override;
  bool ensureFolderExists(const basq::CURI& uri, int32_t mode) override;
  basq::CURI getVolumeRootPath(const basq::CURI& uri) override;
  int64_t getFreeSpaceInFolder(const basq::CURI& uri) override;
  basq::String getAccountOrUserNameUsedForAccess(const basq::CURI& uri) override;

  bool isServiceHost(const basq::String& host) const override;

  // basq::IVersionedFiles: the file's etag, and an upload of the source's
  // bytes over the target's ID with If-Match on that etag (the service
  // answers 412 once another writer changed the file); the source goes
  // once its bytes are in place.
  basq::String getFileVersionTag(const basq::CURI& uri) override;
  bool moveOverIfVersion(const basq::CURI& source, const basq::CURI& target, const basq::String& tag) override;

  basq::P<CIDCache> getIDCacheForAccessToken(const basq::String& accessToken);
  // The renewed token shares the old one's cache.
  void accessTokenRenewed(const basq::String& oldToken, const basq::String& newToken) override;
  basq::P<CIDCache> getIDCacheForLogin(const COAuthLogin& login) { return getIDCacheForAccessToken(login.accessToken); }

  // The object's file resource: GET /drive/v2/files/ID.
  Json::Value getObjectMetaInfo(const basq::String& objectID, const COAuthLogin& login, bool retriesAllowed);
  // PUT /drive/v2/files/ID of the URI's object with the body (and the query
  // when not empty); the answer is not read.
  void changeObjectMetaInfo(const basq::CURI& uri, const std::string& jsonBody, const basq::String& query);

  // An API URI: https, the API host, the path (unescaped text) and the
  // query (already escaped).
  basq::CURI makeAPIURI(const basq::String& path, const basq::String& query = basq::String()) const;

  // The ID of the one file named name in the folder, of the size, by a
  // fresh listing of the folder (title and parents); empty when there is
  // none, or more than one. What a retried POST asks before it would make
  // a second object of the name.
  // The listing goes into cache, the asking maker's own (a refreshed token
  // has a cache of its own that must not learn the folder before the file).
  basq::String findListedFile(const COAuthLogin& login, CIDCache* cache, const basq::String& folderID,
                              const basq::CURI& folderURI, const basq::String& name, int64_t size);
  // The same for a folder of the name, its folder's cache entry locked by
  // the caller (a folder's POST holds it until the new ID is stored).
  basq::String findListedFolder_LockAlreadyHeld(const COAuthLogin& login, CIDCache::CParentEntry* entry,
                                                const basq::String& folderID, const basq::CURI& folderURI,
                                                const basq::String& name);
  // Of twins, the objects of one title in a folder as its listing gave
  // them (a lost answer to a folder's creation left twin folders there,
  // before such answers were settled by looking; twinURI: their path), the
  // one that holds childName, by each one's listing into cache; the first
  // when none does, and empty for none. Locks the twins' cache entries only.
  basq::String twinFolderHolding(const COAuthLogin& login, CIDCache* cache, const std::vector<basq::String>& twins,
                                 const basq::CURI& twinURI, const basq::String& childName);

  // Every object of the title in the folder, by its own listing: the
  // folder listing names only the first of them.
  std::vector<CNamedObject> listObjectsNamed(const basq::CURI& uri) override;
  basq::P<basq::IIOStream> openObjectToRead(const basq::CURI& uri, const basq::String& id) override;
  void deleteObject(const basq::CURI& uri, const basq::String& id) override;
  // Held in the ID cache: a listing keeps a cached ID that the service
  // confirms under the title.
  void preferObject(const basq::CURI& uri, const basq::String& id) override;

  // A folder holds any number of items of one title: a move without
  // overwrite is a look-up, then a PATCH of the title.
  bool mayHoldSameNames(const basq::CURI&) override { return true; }
  std::vector<Item> itemsNamed(const basq::CURI& uri) override;
  std::vector<Item> itemsNamedIn(const basq::CURI& uri, const basq::String& folderID,
                                 const basq::String& name) override;
  Item createFolderIn(const basq::CURI& uri, const basq::String& folderID, const basq::String& name) override;
  void deleteItem(const basq::CURI& uri, const basq::String& id) override { deleteObject(uri, id); }

  // Backslashes doubled, then a backslash before each apostrophe.
  static basq::String escapeForSearchString(const basq::String& text);

 private:
  std::vector<Item> itemsTitled(const COAuthLogin& login, const basq::String& folderID, const basq::String& title);

 public:
  static basq::String getOAuthServiceID() { return "google"; }
  // Throws the file-system error the engine expects for the error; returns
  // when the error is to go on as it is.
  static void tryThrowBetterError(const basq::CError& error);

 protected:
  void verifyOurURI(const basq::CURI& uri) const override;

  basq::String getObjectID(const basq::CURI& uri, const COAuthLogin& login, basq::String* parentID = nullptr);
  // twinsAllowed: several children of the name give the broken ID (else
  // they are an error).
  static constexpr bool kTwinsAllowed = true;
  basq::String tryGetChildObjectID(const basq::String& parentID, const basq::CURI& parentURI,
                                   const basq::String& childName, const COAuthLogin& login,
                                   bool twinsAllowed = false);
  // The ID of folder on the way to its child childName: of twin folders of
  // its name (twinFolderHolding) the one that holds the child.
  basq::String parentIDOnPath(const basq::CURI& folder, const basq::String& childName, const COAuthLogin& login);
  basq::String findListed(const COAuthLogin& login, CIDCache::CParentEntry* entry, const basq::String& folderID,
                          const basq::CURI& folderURI, const basq::String& name, basq::IFileInfoBase::Type type,
                          int64_t size);
  basq::P<basq::IFileInfoBase> getFileInfoInternal(const basq::CURI& uri, bool retriesAllowed) override;
  // The name's cached ID goes: a check after a lost answer lists its folder.
  void forgetCachedName(const basq::CURI& uri) override;
  // The caller holds the entry's lock.
  basq::P<basq::IFolderContentsIterator> getFolderContentsFromID(const COAuthLogin& login,
                                                                 const basq::String& folderID,
                                                                 const basq::CURI& folderURI,
                                                                 CIDCache::CParentEntry* entry, bool retriesAllowed);
  basq::P<CRecyclableRequest> doRequest(const COAuthLogin& login, const basq::String& method, const basq::CURI& uri,
                                        const basq::CProps& headers, const std::string& jsonBody,
                                        bool retriesAllowed);

  basq::P<CRequestMaker> newCopyRequestMaker(const basq::CURI& existing, const basq::CURI& newURI,
                                             bool overwrite) override;
  basq::P<CRequestMaker> newMoveRequestMaker(const basq::CURI& oldURI, const basq::CURI& newURI,
                                             bool overwrite) override;
  basq::P<CRequestMaker> newCreateFolderRequestMaker(const basq::CURI& uri) override;
  basq::P<CRequestMaker> newDeleteFileRequestMaker(const basq::CURI& uri, bool ignoreNotFound) override;
  basq::P<CRequestMaker> newUploadRequestMaker(const basq::CURI& uri, int64_t size,
                                               netloom::CNetRequest::IDataSource* source, bool overwrite) override;

 private:
  basq::P<CRecyclableRequest> getAbout(const basq::CURI& uri, Json::Value& about);

  basq::CTimeSpan m_idCacheLifetime;
  basq::CMutex m_cacheMapMutex;
  basq::TMap<basq::String, basq::P<CIDCache>> m_cachesByAccessToken GUARDED_BY(m_cacheMapMutex);
  basq::String m_apiHost;                     // "host" or "host:port"
  std::vector<basq::String> m_downloadHosts;  // lower case, without ports
};

}  // namespace skyvault
