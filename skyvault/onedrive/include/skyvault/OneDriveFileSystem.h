#pragma once
// COneDriveFileSystem: backups in OneDrive ("onedrivegraph..." URIs) over
// Microsoft Graph v1.0. A location's path is either an item path below the
// drive root (its components escaped with toOneDrivePath before they reach
// a request) or a cloud ID ("/me/drive/items/ID", "/drives/D/items/ID")
// that addresses the item directly.
//
// The Graph host is one setting for the process (setGraphHost, "host:port"
// allowed); the bearer token goes to it alone.
//
// Every operation runs its requests on the caller's thread or, for the
// background ones, on the file system's one request thread; failures come
// out as file-system errors with problem codes (tryThrowBetterError), and
// background operations report theirs through the operation returned.
//
// Threads: any. Everything here is fixed after construction, but for the
// Graph host, which is read under a lock.

#include "basq/Error.h"
#include "basq/FileSystem.h"
#include "basq/Props.h"
#include "basq/String.h"
#include "basq/URI.h"
#include "skyvault/SkyvaultFileSystemBase.h"

namespace Json {
class Value;
}

namespace skyvault {

class COneDriveFileSystem : public COAuthSkyvaultFileSystemBase, public virtual basq::IVersionedFiles {
 public:
  // Graph locations: a personal or a business account.
  static constexpr const char* kScheme = "onedrivegraph";
  static constexpr const char* kBusinessScheme = "onedrivegraphbusiness";
  // The API before Graph; such locations are refused.
  static constexpr const char* kLegacyScheme = "onedrive";
  static basq::String getDefaultGraphHost() { return "graph.microsoft.com"; }
  static basq::String getGraphHost();
  // Empty restores the default.
  static void setGraphHost(const basq::String& hostAndPort);

  COneDriveFileSystem(CRequestRecycler* recycler, const basq::CURI& oauthProxyBaseURI, const basq::String& oauthAppID,
                      bool graph, const basq::String& vendorName, const basq::String& applicationName,
                      const basq::String& version);

  static basq::String getOAuthServiceID(bool graph) { return graph ? kScheme : kLegacyScheme; }
  basq::String getUserAgentHeaderOverride() const { return m_userAgentOverride; }
  // "NONISV|vendor|application/version" with the spaces of the two names
  // removed; empty when any of the three is.
  static basq::String makeUserAgentOverride(const basq::String& vendorName, const basq::String& applicationName,
                                            const basq::String& version);
  // Throws problem 6 unless the scheme begins with kScheme.
  static void verifyOneDriveURI(const basq::CURI& uri);

  bool isServiceHost(const basq::String& host) const override;

  // basq::IFileSystem: the OneDrive part; the rest is the base's.
  basq::P<basq::IFileMetaModifier> createMetaModifier(const basq::CURI& uri, bool followSymLinks) override;
  basq::P<basq::IFolderContentsIterator> getFolderContents(const basq::CURI& uri) override;
  basq::P<basq::IIOStream> createStream(const basq::CURI& uri, basq::IIOStream::Access access,
                                        basq::TFlags<basq::IIOStream::Flags> flags) override;
  bool ensureFolderExists(const basq::CURI& uri, int32_t mode) override;
  // Graph deletes a missing item without complaint; a missing one is looked
  // for first unless ignoreNotFound.
  void deleteFile(const basq::CURI& uri, bool ignoreNotFound) override;
  basq::CURI getVolumeRootPath(const basq::CURI& uri) override;
  int64_t getFreeSpaceInFolder(const basq::CURI& uri) override;
  basq::String getAccountOrUserNameUsedForAccess(const basq::CURI& uri) override;

  // basq::IVersionedFiles: the item's eTag, and an upload of the source's
  // bytes over the target with If-Match on that eTag (the service answers
  // 412 once another writer changed the item); the source goes once its
  // bytes are in place.
  basq::String getFileVersionTag(const basq::CURI& uri) override;
  bool moveOverIfVersion(const basq::CURI& source, const basq::CURI& target, const basq::String& tag) override;

  // One Graph request on the caller's thread, with every retry.
  basq::P<CRecyclableRequest> doRequest(COAuthLogin& login, const basq::String& method, const basq::CURI& uri,
                                        const basq::CProps& headers, const std::string& jsonBody,
                                        bool temporaryErrorRetries);

  // A leading ".", " ", "~" or "!!" and a trailing ".", " " or "!!" are
  // protected by "!!", which OneDrive would otherwise refuse or change.
  static basq::String toOneDriveName(const basq::String& name);
  static basq::String fromOneDriveName(const basq::String& oneDriveName);
  // Every non-empty component mapped; the separators stay as they stand.
  static basq::String toOneDrivePath(const basq::String& path);
  static basq::String fromOneDrivePath(const basq::String& oneDrivePath);
  // A path that contains "/items/" addresses an item by its cloud ID.
  static bool isCloudIDPath(const basq::String& path) { return path.contains(basq::String("/items/")); }

  // relativePath: "drive/root:" + escaped path [+ ":/children" ...],
  // "drive/root/children", "drive/items/ID", a cloud ID, "drive" or "".
  static basq::CURI makeRequestURI(const basq::String& relativePath, const basq::String& query);
  static basq::CURI makeFolderChildrenRequestURI(const basq::String& escapedFolderPath);

  // Returns when it knows no better error; else throws a CFileSystemError.
  static void tryThrowBetterError(const basq::CError& error);

 protected:
  void verifyOurURI(const basq::CURI& uri) const override;
  // Its own errors say they come from the Graph API ("graphAPI").
  basq::CProps withServiceProps(basq::CProps props) const override;
  basq::P<basq::IFileInfoBase> getFileInfoInternal(const basq::CURI& uri, bool temporaryErrorRetries) override;
  basq::P<CRequestMaker> newCopyRequestMaker(const basq::CURI& source, const basq::CURI& target,
                                             bool overwrite) override;
  basq::P<CRequestMaker> newCreateFolderRequestMaker(const basq::CURI& uri) override;
  // Graph's delete takes a missing item as deleted whatever the flag.
  basq::P<CRequestMaker> newDeleteFileRequestMaker(const basq::CURI& uri, bool ignoreNotFound) override;
  // The delete that also cuts down a folder Graph finds too big, item by item.
  basq::P<CRequestMaker> newUnlinkFolderRequestMaker(const basq::CURI& uri) override;
  basq::P<CRequestMaker> newMoveRequestMaker(const basq::CURI& source, const basq::CURI& target,
                                             bool overwrite) override;
  basq::P<CRequestMaker> newUploadRequestMaker(const basq::CURI& uri, int64_t size,
                                               netloom::CNetRequest::IDataSource* source, bool overwrite) override;

 private:
  Json::Value getJSON(const basq::CURI& uri, const basq::String& relativePath);

  basq::String m_userAgentOverride;
};

}  // namespace skyvault
