#pragma once
// The requests of the OneDrive storage on top of COneDriveRequestMaker.
//
// COneDriveFolderContentsIterator: one folder's listing, page by page
// ("@odata.nextLink"), or the one item at a path (single-item mode, named
// "/"). Listed names go through the safe-name check after unescaping;
// lookups by name ignore case, as Graph's names do.
//
// COneDriveIDBasedRequestMaker: resolves its target to the cloud IDs of
// the target and of its parent by listing at most two folders (from the
// grandparent down), then hands over to onResolvingDone.
//
// On it: the move (PATCH with recovery from conflicts, bad requests and
// transport failures), the copy (a monitored job; a copy that lands under
// another name is renamed into place or removed) and the upload (one PUT up
// to 4 MiB, else an upload session of 10 MiB fragments that follow
// "nextExpectedRanges"). COneDriveDeleteFileRequestMaker deletes by path
// and, when Graph refuses a big folder, deletes its contents first.

#include <json/json.h>

#include <utility>

#include "basq/FileSystem.h"
#include "basq/List.h"
#include "skyvault/OneDriveFileInfo.h"
#include "skyvault/OneDriveRequestMaker.h"
#include "skyvault/SimpleFileInfo.h"

namespace skyvault {

class COneDriveFolderContentsIterator : public CSimpleFolderContentsIterator {
 public:
  COneDriveFolderContentsIterator(const basq::CURI& folderURI, bool singleItem);

  basq::CURI getNextRequestUri() const { return m_nextRequestURI; }
  // True when another page must be asked for.
  bool handleFolderContentsResponse(netloom::CNetRequest* request);
  bool handleFolderContentsAnswer(const Json::Value& answer);
  // Case-insensitive; null when absent.
  basq::P<COneDriveFileInfo> findItemByName(const basq::String& name) const;

 private:
  basq::CURI m_folderURI;
  bool m_singleItem;
  basq::CURI m_nextRequestURI;
  basq::TMap<basq::String, basq::P<COneDriveFileInfo>> m_byName;
};

class COneDriveIDBasedRequestMaker : public COneDriveRequestMaker {
 public:
  // What resolving the URI to an item ID demands before the request goes.
  static constexpr bool kTargetMayBeMissing = false;
  static constexpr bool kParentsMustExist = true;
  COneDriveIDBasedRequestMaker(CRequestRecycler* recycler, const basq::CURI& fullURI, const COAuthLogin& login,
                               COneDriveFileSystem* fileSystem, bool objectMustExist, bool parentFoldersMustExist);

 protected:
  void prepareResolve();
  virtual bool initForResolve();
  // With isResolving already false; true when a sub-request was set up.
  virtual bool onResolvingDone() = 0;

  SuccessAction handleSuccess(netloom::CNetRequest* request) override;
  ErrorAction handleError(basq::CError& error, netloom::CNetRequest* request, int32_t status) override;
  void onSubRequestStarting(bool isRetry) override;

  // A request addressed by path: "drive/root:" + the escaped path.
  static basq::CURI pathRequestURI(const basq::CURI& location, const basq::String& suffix = basq::String());
  // The body's "parentReference" members for a parent's cloud ID: by ID
  // when it decodes into a drive and an item, else empty.
  static bool parentByID(const basq::String& parentID, basq::String& driveID, basq::String& itemID);
  // "/drive/root" or "/drive/root:" + the escaped parent path.
  static basq::String parentPathOf(const basq::CURI& location);

  bool isResolving = false;
  basq::CURI fullURI;
  bool objectMustExist;
  bool parentFoldersMustExist;
  basq::TList<basq::String> pendingNames;
  basq::String parentID;
  basq::CURI parentURI;
  basq::String objectName;
  basq::String objectID;
  basq::P<basq::CError> resolveError;
  basq::P<COneDriveFolderContentsIterator> resolveIterator;

 private:
  void markRemainingMissing();
  [[noreturn]] void throwNotFound(const basq::String& rememberedParentURI, const basq::String& rememberedParentID);
};

class COneDriveDeleteFileRequestMaker : public COneDriveRequestMaker {
 public:
  COneDriveDeleteFileRequestMaker(CRequestRecycler* recycler, const COAuthLogin& login,
                                  COneDriveFileSystem* fileSystem, const basq::CURI& uri);
  void setForceIfNotEmpty(bool force) { m_forceIfNotEmpty = force; }

 protected:
  using Entry = std::pair<basq::CURI, basq::String>;
  void initDeleteRequest();
  int32_t addFolderContentsToList(const Entry& folder, bool recursive);
  bool continueAfterSuccessfulDelete();
  SuccessAction onSuccessImpl(netloom::CNetRequest* request) override;
  ErrorAction onErrorImpl(basq::CError& error, netloom::CNetRequest* request, int32_t status,
                          const basq::String& code, const basq::TSet<basq::String>& innerCodes) override;

 private:
  basq::CURI m_currentURI;
  basq::String m_currentCloudID;
  basq::TList<Entry> m_deletionList;
  int32_t m_deleteCount = 0;
  bool m_forceIfNotEmpty = false;
};

class COneDriveMoveRequestMaker : public COneDriveIDBasedRequestMaker {
 public:
  enum State : int32_t {
    Resolving = 0,
    Moving = 1,
    CheckingDestination = 2,
    CheckingDestinationAfterConflict = 3,
    CheckingSource = 4,
    DeletingDestination = 5,
    MovingAfterDelete = 6,
    Done = 7,
    // After transport failures: is the source still there?
    CheckingSourceAfterTransport = 8,
  };

  COneDriveMoveRequestMaker(CRequestRecycler* recycler, const COAuthLogin& login, COneDriveFileSystem* fileSystem,
                            const basq::CURI& oldURI, const basq::CURI& newURI, bool overwrite);

 protected:
  bool onResolvingDone() override;
  SuccessAction onSuccessImpl(netloom::CNetRequest* request) override;
  ErrorAction onErrorImpl(basq::CError& error, netloom::CNetRequest* request, int32_t status,
                          const basq::String& code, const basq::TSet<basq::String>& innerCodes) override;
  void initMove(State state);
  void initGetDestInfo(State state);
  void initGetSourceInfo(State state = CheckingSource);
  void initDeleteDest();

 private:
  basq::CProps actionProps(const char* action) const;

  basq::CURI oldURI;
  basq::CURI newURI;
  bool overwrite;
  State state = Resolving;
  bool transportCheckStarted = false;
  bool transportFailed = false;
  bool destExistsAsFile = false;
  // The transport recovery found the source gone: the move may be done.
  bool sourceGoneAfterTransport = false;
  basq::P<basq::CError> lastError;
  basq::String destParentID;
  bool resourceModifiedRetried = false;
  bool resourceModifiedRetriedAfterDelete = false;
};

class COneDriveCopyRequestMaker : public COneDriveIDBasedRequestMaker {
 public:
  enum State : int32_t {
    Resolving = 0,
    Copying = 1,
    CheckingDestination = 2,
    DeletingDestination = 3,
    CopyingAfterDelete = 4,
    DeletingStrayCopy = 5,
    RenamingStrayCopy = 6,
    CheckingCreatedItem = 7,
    Finished = 8,
  };

  COneDriveCopyRequestMaker(CRequestRecycler* recycler, const COAuthLogin& login, COneDriveFileSystem* fileSystem,
                            const basq::CURI& existingURI, const basq::CURI& newURI, bool overwrite);

 protected:
  bool onResolvingDone() override;
  SuccessAction onSuccessImpl(netloom::CNetRequest* request) override;
  ErrorAction onErrorImpl(basq::CError& error, netloom::CNetRequest* request, int32_t status,
                          const basq::String& code, const basq::TSet<basq::String>& innerCodes) override;
  void initCopy(State next);
  void initGetDestInfo();
  void initDeleteDest();
  void initDestExistsErrorDeleteRenamedCopy();
  void initFinalCopyOrRename();
  void initCheckDestInfo(const basq::String& itemID);

 private:
  basq::CProps uriProps(const char* action) const;
  [[noreturn]] void throwAlreadyExists();
  // The stray copy's place, when its name is one we may address.
  bool setStrayCopy(const basq::String& name);

  basq::CURI m_existingURI;
  basq::CURI m_newURI;
  bool m_overwrite;
  State m_state = Resolving;
  basq::CURI m_strayCopyURI;
  basq::String m_destParentID;
  basq::String m_destID;
  basq::P<basq::CError> m_lastError;
};

class COneDriveUploadRequestMaker : public COneDriveIDBasedRequestMaker {
 public:
  // Up to 4 MiB in one PUT (the service's limit), larger in fragments of 10 MiB (32 × 320 KiB, its unit).
  static constexpr int64_t kSimpleUploadLimit = 4194304;
  static constexpr int64_t kFragmentSize = 10485760;

  COneDriveUploadRequestMaker(CRequestRecycler* recycler, const basq::CURI& fileURI,
                              netloom::CNetRequest::IDataSource* dataSource, int64_t size, bool overwrite,
                              const COAuthLogin& login, COneDriveFileSystem* fileSystem);

  // The first of "nextExpectedRanges" as [start, end); end is exclusive,
  // an open range ends at size.
  static bool getNextExpectedRange(const Json::Value& answer, int64_t size, int64_t& start, int64_t& end);

  // Before make: the upload replaces the item only while it has this eTag
  // (If-Match); a 412 ends the run as refused instead.
  void setIfMatch(const basq::String& eTag) { m_ifMatch = eTag; }
  bool wasRefused() const { return m_refused; }

 protected:
  bool onResolvingDone() override;
  SuccessAction onSuccessImpl(netloom::CNetRequest* request) override;
  ErrorAction onErrorImpl(basq::CError& error, netloom::CNetRequest* request, int32_t status,
                          const basq::String& code, const basq::TSet<basq::String>& innerCodes) override;
  void initSimpleUpload();
  void initCreateUploadSession();
  void initCancelOldSession();
  void initGetUploadStatus();
  void initNextFragmentUpload(int64_t start, int64_t end);
  void initCheckDestInfo(const basq::String& relativePath);

 private:
  basq::CURI itemRequestURI(const char* suffix, const basq::String& query) const;
  basq::CProps uploadProps() const;

  int32_t m_uploadState = 0;
  basq::P<netloom::CNetRequest::IDataSource> m_dataSource;
  int64_t m_size;
  bool m_overwrite;
  basq::P<basq::CError> m_savedError;
  basq::CURI m_fileURI;
  basq::CURI m_uploadUri;
  bool m_sessionCancelled = false;
  basq::String m_uploadUrl;
  int64_t m_fragmentStart = 0;
  int64_t m_fragmentEnd = -1;
  bool m_resourceModifiedRetried = false;
  basq::String m_ifMatch;
  bool m_refused = false;
  // Whether the item existed before this upload: only then can an item of
  // the right name and size after a broken PUT be somebody else's.
  bool m_itemExistedBefore = false;
};

// OneDrive keeps no times or attributes of ours: every change is dropped.
class COneDriveMetaModifier : public basq::CBase, public virtual basq::IFileMetaModifier {
 public:
  void applyCachedChanges() override {}
  void setCreatedTime(basq::CTime) override {}
  void setDataModifiedTime(basq::CTime) override {}
  void setIndexable(bool) override {}
  void setHidden(bool) override {}
  void setReadOnly(bool) override {}
  void setWindowsAttributes(uint64_t) override {}
  void setUnixMode(uint64_t) override {}
};

}  // namespace skyvault
