#pragma once
// CDropBoxFileSystem: backups in a Dropbox account, over the Dropbox API v2.
// A "dropbox" URI's user name selects the stored OAuth login; its first
// path component (the root) is carried but never sent; the rest is the
// Dropbox path. Items are addressed by path, so no ID cache is kept. The
// API and content hosts are settings ("host" or "host:port"); every request
// goes to them over https, and the bearer token goes nowhere else.
//
// Its failures map to file-system problems in tryThrowBetterError, which
// its request makers and its stream use too.

#include "basq/FileSystem.h"
#include "basq/Mutex.h"
#include "basq/Props.h"
#include "skyvault/SkyvaultFileSystemBase.h"

namespace Json {
class Value;
}

namespace skyvault {

class CDropBoxFileSystem : public COAuthSkyvaultFileSystemBase, public virtual basq::IVersionedFiles {
 public:
  static constexpr const char* kScheme = "dropbox";
  static constexpr const char* kDefaultAPIHost = "api.dropboxapi.com";
  static constexpr const char* kDefaultContentHost = "content.dropboxapi.com";

  CDropBoxFileSystem(const basq::CURI& oauthProxyBaseURI, const basq::String& oauthAppID);
  CDropBoxFileSystem(CRequestRecycler* recycler, const basq::CURI& oauthProxyBaseURI,
                     const basq::String& oauthAppID);

  // Before the first operation; empty keeps the default.
  void setServiceHosts(const basq::String& apiHost, const basq::String& contentHost);
  basq::String getAPIHost() const;
  basq::String getContentHost() const;
  basq::CURI apiURI(const char* endpoint) const;
  basq::CURI contentURI(const char* endpoint) const;
  bool isServiceHost(const basq::String& host) const override;

  // basq::IFileSystem: the Dropbox part; the rest is the base's.
  basq::P<basq::IFileMetaModifier> createMetaModifier(const basq::CURI& uri, bool followSymLinks) override;
  basq::P<basq::IFolderContentsIterator> getFolderContents(const basq::CURI& uri) override;
  basq::P<basq::IIOStream> createStream(const basq::CURI& uri, basq::IIOStream::Access access,
                                        basq::TFlags<basq::IIOStream::Flags> flags) override;
  bool ensureFolderExists(const basq::CURI& uri, int32_t mode) override;
  basq::CURI getVolumeRootPath(const basq::CURI& uri) override;
  // A conflict is replaced only with overwrite (a delete, then the copy
  // once more).
  void copyFile(const basq::CURI& existing, const basq::CURI& newURI, bool overwrite) override;
  int64_t getFreeSpaceInFolder(const basq::CURI& uri) override;

  // basq::IVersionedFiles: the file's rev, and an upload of the source's
  // bytes over the target in mode update with that rev (the service
  // refuses it with a conflict once another writer changed the file); the
  // source goes once its bytes are in place.
  basq::String getFileVersionTag(const basq::CURI& uri) override;
  bool moveOverIfVersion(const basq::CURI& source, const basq::CURI& target, const basq::String& tag) override;
  basq::String getAccountOrUserNameUsedForAccess(const basq::CURI& uri) override;

  // No background copy: copyFile copies synchronously.
  basq::P<basq::IBackgroundOp> backgroundCopyFileOrFolder(const basq::CURI& source, const basq::CURI& destination,
                                                         bool overwrite, basq::IDoneListener* listener) override;

  static basq::String getOAuthServiceID() { return "dropbox"; }
  // The path below the root, its last component escaped; "" for the root.
  static basq::String getDropBoxPath(const basq::CURI& uri);
  // Whether a last path component goes to the service with "!!" in front.
  static bool needsNameEscape(const basq::String& component);
  // Styled JSON on one line, every unit from 0x7F up as \uXXXX.
  static basq::String encodeAPIArgHeader(const Json::Value& value);
  // Throws the file-system error that fits the error; returns when none does.
  static void tryThrowBetterError(const basq::CError& error);

 protected:
  void verifyOurURI(const basq::CURI& uri) const override;
  // The root is a folder without a request.
  basq::P<basq::IFileInfoBase> getFileInfoInternal(const basq::CURI& uri, bool retriesAllowed) override;
  basq::P<CRequestMaker> newCreateFolderRequestMaker(const basq::CURI& uri) override;
  basq::P<CRequestMaker> newMoveRequestMaker(const basq::CURI& oldURI, const basq::CURI& newURI,
                                             bool overwrite) override;
  basq::P<CRequestMaker> newDeleteFileRequestMaker(const basq::CURI& uri, bool ignoreNotFound) override;
  basq::P<CRequestMaker> newUploadRequestMaker(const basq::CURI& uri, int64_t size,
                                               netloom::CNetRequest::IDataSource* source, bool overwrite) override;
  static void getOurRootAndPathFromRoot(basq::String& root, basq::String& pathBelowRoot, const basq::CURI& uri);
  basq::P<CRequestMaker> doPOST(const COAuthLogin& login, const char* endpoint, const basq::CProps& params,
                                netloom::CNetRequest::IDoneListener* listener, bool retriesAllowed);
  basq::P<CRequestMaker> createRequestMaker(const COAuthLogin& login, const basq::CURI& endpoint,
                                            const basq::String& method);

 private:
  Json::Value postForJSON(const basq::CURI& uri, const char* endpoint);

  mutable basq::CMutex m_hostMutex;
  basq::String m_apiHost GUARDED_BY(m_hostMutex) = kDefaultAPIHost;
  basq::String m_contentHost GUARDED_BY(m_hostMutex) = kDefaultContentHost;
};

}  // namespace skyvault
