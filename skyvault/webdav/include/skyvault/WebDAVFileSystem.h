#pragma once
// CWebDAVFileSystem: backup locations on a WebDAV server ("http" and
// "https" URIs). Keeps no state between operations: every question is one
// new request (PROPFIND for information, listings and existence; MKCOL,
// COPY, MOVE, DELETE, PUT and ranged GETs through the makers and the
// stream). The login comes from the URI's own user information or from the
// login manager, never travels inside the request URI, and "--USERNAME--"
// in host or path stands for the login's user name. Every failure reaches
// the caller as a basq::CFileSystemError with its problem.
//
// Threads: synchronous operations run on the caller's thread, background
// ones on the file system's one asynchronous request thread.

#include <cstdint>
#include <optional>
#include <string>

#include "basq/FileSystem.h"
#include "basq/Props.h"
#include "skyvault/SimpleFileInfo.h"
#include "skyvault/SkyvaultFileSystemBase.h"
#include "skyvault/WebDAVMultiStatus.h"
#include "skyvault/WebDAVRequestMakers.h"

namespace skyvault {


class CWebDAVFileSystem : public CSkyvaultFileSystemBase, public virtual basq::IVersionedFiles {
 public:
  static constexpr const char* kPlainScheme = "http";
  static constexpr const char* kSecureScheme = "https";
  // -2: no "Depth" header; -1: "infinity"; else the number.
  enum Depth : int32_t { depthNone = -2, depthInfinity = -1 };

  explicit CWebDAVFileSystem(CRequestRecycler* recycler);
  CWebDAVFileSystem();

  // The most a multistatus answer (a listing, a file's properties) may
  // hold, for every WebDAV request of the process; 16 MiB unless set.
  static constexpr int64_t kDefaultMaxMultiStatusBytes = 16 << 20;
  static void setMaxMultiStatusBytes(int64_t bytes);
  static int64_t getMaxMultiStatusBytes();

  // basq::IFileSystem: the WebDAV part; the rest is the base's.
  basq::P<basq::IFileMetaModifier> createMetaModifier(const basq::CURI& uri, bool followSymLinks) override;
  basq::P<basq::IFolderContentsIterator> getFolderContents(const basq::CURI& uri) override;
  basq::P<basq::IIOStream> createStream(const basq::CURI& uri, basq::IIOStream::Access access,
                                        basq::TFlags<basq::IIOStream::Flags> flags) override;
  bool ensureFolderExists(const basq::CURI& uri, int32_t mode) override;
  // A missing entry is problem 1: the server tells.
  void deleteSymLink(const basq::CURI& uri) override;
  // The highest folder above the URI that the server shows.
  basq::CURI getVolumeRootPath(const basq::CURI& uri) override;
  int64_t getFreeSpaceInFolder(const basq::CURI& uri) override;
  // The login's user name; no request.
  basq::String getAccountOrUserNameUsedForAccess(const basq::CURI& uri) override;

  // basq::IVersionedFiles: the ETag (PROPFIND's getetag, which the server's
  // If header is checked against), and a MOVE that the server carries out
  // only while the destination has that ETag (a server that refuses the If
  // header while it still shows that ETag gets the plain move).
  basq::String getFileVersionTag(const basq::CURI& uri) override;
  bool moveOverIfVersion(const basq::CURI& source, const basq::CURI& target, const basq::String& tag) override;

  // The URI a request goes to: no user information, "--USERNAME--"
  // replaced.
  basq::CURI makeRequestURI(const basq::CURI& uri);
  basq::P<CProperty> getProperty(const basq::CURI& uri, const basq::String& ns, const basq::String& name,
                                 bool retriesAllowed);
  basq::P<CProperty_ResourceType> getResourceType(const basq::CURI& uri, bool retriesAllowed);
  bool isCollection(const basq::CURI& uri, bool retriesAllowed);
  // -1 when the server names no length.
  int64_t getContentLength(const basq::CURI& uri);
  bool trySetProperty(const basq::CURI& uri, const basq::String& ns, const basq::String& name,
                      const basq::String& value);

  // Throws the file-system error an HTTP or network failure means; returns
  // when there is none (the caller rethrows).
  static void tryThrowBetterError(const basq::CError& error);

  // A user name that cannot stand in a host or path: it would send the
  // login to another place ("/", "\", "@", ":", "?", "#", control
  // characters).
  static bool isUserNameSafeForPlaceholder(const basq::String& userName);

 protected:
  void getUserNameAndPassword(const basq::CURI& uri, basq::String& userName, basq::String& password);
  void initRequestLogin(const basq::CURI& uri, CRequestMaker* maker);
  basq::P<CWebDAVRequestMaker> prepareRequest(const basq::CURI& uri, const basq::String& method, int32_t depth,
                                              const std::optional<std::string>& body,
                                              const std::optional<basq::String>& contentType,
                                              const basq::CProps& headers);
  basq::P<CMultiStatus> performMultiStatusRequest(const basq::CURI& uri, const basq::String& method, int32_t depth,
                                                  const std::optional<std::string>& body, bool retriesAllowed);
  basq::CURI prepareCopyFile(const basq::CURI& existing, const basq::CURI& newURI);
  basq::CURI prepareMoveFile(const basq::CURI& oldURI, const basq::CURI& newURI);

  basq::P<basq::IFileInfoBase> getFileInfoInternal(const basq::CURI& uri, bool retriesAllowed) override;
  // One PROPFIND of the resource type; a resource without one is a file.
  basq::IFileInfoBase::Type getItemType(const basq::CURI& uri, bool retriesAllowed) override;
  basq::P<CRequestMaker> newCreateFolderRequestMaker(const basq::CURI& uri) override;
  basq::P<CRequestMaker> newCopyRequestMaker(const basq::CURI& existing, const basq::CURI& newURI,
                                             bool overwrite) override;
  basq::P<CRequestMaker> newMoveRequestMaker(const basq::CURI& oldURI, const basq::CURI& newURI,
                                             bool overwrite) override;
  basq::P<CRequestMaker> newDeleteFileRequestMaker(const basq::CURI& uri, bool ignoreNotFound) override;
  // A plain DELETE in collection form: nginx deletes a folder only so.
  basq::P<CRequestMaker> newDeleteFolderRequestMaker(const basq::CURI& uri, bool ignoreNotFound) override;
  basq::P<CRequestMaker> newUploadRequestMaker(const basq::CURI& uri, int64_t size,
                                               netloom::CNetRequest::IDataSource* source, bool overwrite) override;

 private:
  basq::CURI prepareDestination(const basq::CURI& source, const basq::CURI& destination, const char* message,
                                const char* sourceKey);
};

// A listing from a Depth 1 PROPFIND: the hrefs that name a direct child of
// the folder (same scheme, host and port; a collection's trailing "/" does
// not count); the folder's own entry and every other href are left out.
class CWebDAVFolderContentsIterator : public CSimpleFolderContentsIterator {
 public:
  CWebDAVFolderContentsIterator(const basq::CURI& folderURI, CMultiStatus* multiStatus);
  // folderRequestURI: where the PROPFIND went (the placeholder replaced),
  // against which the hrefs are resolved; entries are named below folderURI.
  CWebDAVFolderContentsIterator(const basq::CURI& folderURI, CMultiStatus* multiStatus,
                                const basq::CURI& folderRequestURI);
};

// WebDAV keeps no times, attributes or modes of ours: every change is
// dropped.
class CWebDAVMetaModifier : public basq::CBase, public virtual basq::IFileMetaModifier {
 public:
  CWebDAVMetaModifier(CWebDAVFileSystem* fileSystem, const basq::CURI& uri) : fileSystem(fileSystem), uri(uri) {}
  void applyCachedChanges() override {}
  void setCreatedTime(basq::CTime) override {}
  void setDataModifiedTime(basq::CTime) override {}
  void setIndexable(bool) override {}
  void setHidden(bool) override {}
  void setReadOnly(bool) override {}
  void setWindowsAttributes(uint64_t) override {}
  void setUnixMode(uint64_t) override {}

 private:
  basq::P<CWebDAVFileSystem> fileSystem;
  basq::CURI uri;
};

}  // namespace skyvault
