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

class COneDriveFileSystem : public COAuthSkyvaultFileSystemBase {
 public:
  static basq::String getDefaultGraphHost() { return "graph.microsoft.com"; }
  static basq::String getGraphHost();
  // Empty restores the default.
  static void setGraphHost(const basq::String& hostAndPort);

  COneDriveFileSystem(CRequestRecycler* recycler, const basq::CURI& oauthProxyBaseURI, const basq::String& oauthAppID,
                      bool graph, const basq::String& vendorName, const basq::String& applicationName,
                      const basq::String& version);

  static basq::String getOAuthServiceID(bool graph) { return graph ? "onedrivegraph" : "onedrive"; }
  basq::String getUserAgentHeaderOverride() const { return m_userAgentOverride; }
  // "NONISV|vendor|application/version" with the spaces of the two names
  // removed; empty when any of the three is.
  static basq::String makeUserAgentOverride(const basq::String& vendorName, const basq::String& applicationName,
                                            const basq::String& version);
  // Throws problem 6 unless the scheme begins with "onedrivegraph".
  static void verifyOneDriveURI(const basq::CURI& uri);

  bool isServiceHost(const basq::String& host) const override;

  // basq::IFileSystem
  basq::P<basq::IBackgroundOp> backgroundStore(const basq::CURI& uri, int64_t size, basq::IInStream* input,
                                               bool overwrite, basq::IDoneListener* listener) override;
  basq::P<basq::IBackgroundOp> backgroundCreateFolder(const basq::CURI& uri, int32_t mode,
                                                      basq::IDoneListener* listener) override;
  basq::P<basq::IBackgroundOp> backgroundMoveFileOrFolder(const basq::CURI& oldURI, const basq::CURI& newURI,
                                                          bool overwrite, basq::IDoneListener* listener) override;
  basq::P<basq::IBackgroundOp> backgroundDeleteFile(const basq::CURI& uri, basq::IDoneListener* listener) override;
  basq::P<basq::IFileInfoBase> getFileInfo(const basq::CURI& uri, bool followSymLinks) override;
  basq::P<basq::IFileMetaModifier> createMetaModifier(const basq::CURI& uri, bool followSymLinks) override;
  int32_t getFileSectorSize(const basq::CURI& uri) override;
  basq::P<basq::IFolderContentsIterator> getFolderContents(const basq::CURI& uri) override;
  basq::P<basq::IIOStream> createStream(const basq::CURI& uri, basq::IIOStream::Access access,
                                        basq::TFlags<basq::IIOStream::Flags> flags) override;
  basq::P<basq::IIOStream> createSubDataStream(const basq::CURI& uri, const basq::String& name,
                                               basq::IIOStream::Access access,
                                               basq::TFlags<basq::IIOStream::Flags> flags) override;
  void createFolder(const basq::CURI& uri, int32_t mode) override;
  bool ensureFolderExists(const basq::CURI& uri, int32_t mode) override;
  void ensureFileExists(const basq::CURI& uri) override;
  bool fileExists(const basq::CURI& uri) override;
  bool folderExists(const basq::CURI& uri) override;
  bool pathExists(const basq::CURI& uri) override;
  bool quickCheckFolderAccessible(const basq::CURI& uri) override;
  bool isFolderEmpty(const basq::CURI& uri) override;
  void deleteFile(const basq::CURI& uri, bool ignoreNotFound) override;
  void deleteSymLink(const basq::CURI& uri) override;
  void deleteEmptyFolder(const basq::CURI& uri, bool ignoreNotFound) override;
  void unlinkFolder(const basq::CURI& uri) override;
  basq::CURI getVolumeRootPath(const basq::CURI& uri) override;
  basq::CURI createUniqueFilename(const basq::CURI& folder, const basq::String& prefix) override;
  basq::CURI createUniqueFolderName(const basq::CURI& folder, const basq::String& prefix) override;
  void moveFileOrFolder(const basq::CURI& oldURI, const basq::CURI& newURI, bool overwrite) override;
  void copyFile(const basq::CURI& existing, const basq::CURI& newURI, bool overwrite) override;
  int64_t getFreeSpaceInFolder(const basq::CURI& uri) override;
  basq::String getAccountOrUserNameUsedForAccess(const basq::CURI& uri) override;
  basq::P<CNativeMetaData> getNativeMetaData(const basq::CURI& uri, bool followSymLinks,
                                             const basq::String& name) override;
  basq::P<basq::IBackgroundOp> backgroundCopyFileOrFolder(const basq::CURI& source, const basq::CURI& destination,
                                                         bool overwrite, basq::IDoneListener* listener) override;

  // One Graph request on the caller's thread, with every retry.
  basq::P<CRecyclableRequest> doRequest(COAuthLogin& login, const basq::String& method, const basq::CURI& uri,
                                        const basq::CProps& headers, const std::string& jsonBody,
                                        bool temporaryErrorRetries);
  basq::P<CRequestMaker> newCopyRequestMaker(const basq::CURI& source, const basq::CURI& target, bool overwrite);
  basq::P<CRequestMaker> newCreateFolderRequestMaker(const basq::CURI& uri);
  basq::P<CRequestMaker> newDeleteFileRequestMaker(const basq::CURI& uri);
  basq::P<CRequestMaker> newMoveRequestMaker(const basq::CURI& source, const basq::CURI& target, bool overwrite);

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
  // Its refusals say they come from the Graph API, as all its errors do.
  [[noreturn]] void refuseUnsupported(const basq::String& message, const basq::CProps& props) const override;
  basq::P<basq::IFileInfoBase> getFileInfoInternal(const basq::CURI& uri, bool temporaryErrorRetries);

 private:
  template <class Make>
  basq::P<basq::IBackgroundOp> background(basq::IDoneListener* listener, Make&& make);
  basq::CURI createUniqueName(const basq::CURI& folder, const basq::String& prefix, bool folderName);
  Json::Value getJSON(const basq::CURI& uri, const basq::String& relativePath);

  basq::String m_userAgentOverride;
};

}  // namespace skyvault
