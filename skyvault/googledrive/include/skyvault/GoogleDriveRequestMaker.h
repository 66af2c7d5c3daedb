#pragma once
// CGoogleDriveRequestMaker: the base of every request to the Drive API. It
// shares the rate limiter of the service key "-googledrive-", reads the
// provider's error body into the error ("googleDrive.code",
// "googleDrive.message", "googleDrive.reason"), classifies failures by the
// reason (rate limits, "backendError" waits, "authError" refreshes the
// token once per sub-request) and hands every asynchronous completion to a
// short-lived thread of its own ("skvt.google.asyncDone"), which keeps the
// maker alive until the completion has been handled.
//
// CGoogleDriveIDBasedRequestMaker: the base of the makers that act on one
// object given by path. Before its own request it resolves the path one
// component at a time from the ID cache, listing a folder (as its own
// sub-requests) where the cache knows nothing; the folder's entry stays
// locked from the look-up until the next component is taken or the actual
// request is prepared. One entry lock at a time, top-down.

#include <json/json.h>

#include <deque>

#include "basq/Base.h"
#include "basq/Mutex.h"
#include "basq/Thread.h"
#include "skyvault/GoogleDriveGetFolderContents.h"
#include "skyvault/IDCache.h"
#include "skyvault/OAuthRequestMaker.h"

namespace skyvault {

class CGoogleDriveFileSystem;

// Holds a cache entry's lock while it lives; the last release unlocks, on
// whichever thread that is (entries use semaphore mutexes for that).
class CIDCacheEntryLock : public basq::CBase {
 public:
  explicit CIDCacheEntryLock(basq::IMutex* mutex);
  ~CIDCacheEntryLock() override;

 private:
  basq::P<basq::IMutex> m_mutex;
};

class CGoogleDriveRequestMaker : public COAuthRequestMaker {
 public:
  CGoogleDriveRequestMaker(CRequestRecycler* recycler, const COAuthLogin& login, CGoogleDriveFileSystem* fileSystem,
                           const basq::CURI& uri, const basq::String& method);

  // The reason of the first entry of a Drive error body's "errors", with
  // its "code" and "message"; false when the body holds no error object.
  static bool readErrorBody(const Json::Value& body, basq::String& code, basq::String& message,
                            basq::String& reason);

 protected:
  class CAsyncDoneCallThread : public basq::CThread {
   public:
    CAsyncDoneCallThread(CGoogleDriveRequestMaker* maker, netloom::CNetRequest* request, const basq::CError* error);

   protected:
    void runImpl() override;

   private:
    basq::P<CGoogleDriveRequestMaker> m_maker;
    basq::P<netloom::CNetRequest> m_request;
    basq::P<basq::CError> m_error;  // null on success
  };

  SuccessAction onSuccess(netloom::CNetRequest* request) override;
  ErrorAction onError(basq::CError& error, netloom::CNetRequest* request, int32_t status) override;
  void onAsyncRequestDone(netloom::CNetRequest* request, const basq::CError* error) override;
  bool isRateLimitError(const basq::CError& error, int32_t status, int32_t& waitMillis) override;
  bool isNonRateLimitWaitAndRetryError(const basq::CError& error, int32_t status, int32_t& waitMillis,
                                       bool& onlyIfFirstTry) override;
  virtual void onAsyncRequestDone_CalledFromExtraThread(netloom::CNetRequest* request, const basq::CError* error);

  CGoogleDriveFileSystem* googleFileSystem() const;

  basq::P<CIDCache> idCache;
};

class CGoogleDriveIDBasedRequestMaker : public CGoogleDriveRequestMaker {
 public:
  // What resolving the URI to file IDs demands before the request goes.
  static constexpr bool kTargetMayBeMissing = false;
  static constexpr bool kParentsMustExist = true, kParentsMayBeMissing = false;
  CGoogleDriveIDBasedRequestMaker(CRequestRecycler* recycler, const basq::CURI& targetURI, const COAuthLogin& login,
                                  CGoogleDriveFileSystem* fileSystem, bool objectMustExist, bool parentsMustExist);

 protected:
  void prepareResolve();
  // True when a request has been prepared (a listing page or the actual
  // request); false when nothing needs to be sent.
  virtual bool initForResolve();
  // Every component resolved, the entry lock held: prepare the request and
  // answer true, or answer false when nothing needs to be sent.
  virtual bool initForActualOperation() = 0;

  SuccessAction onSuccess(netloom::CNetRequest* request) override;
  void onFullyDone(netloom::CNetRequest* request, const basq::CError* error) override;

  // The resolved ID of objectName, or of twin folders of the name on the
  // path the one holding the next component.
  basq::String twinOnPath(const basq::String& id) const;
  [[noreturn]] void throwMultipleObjects() const;
  [[noreturn]] void throwObjectNotFound() const;

  bool resolving = false;
  basq::CURI targetURI;
  bool objectMustExist;
  bool parentsMustExist;
  std::deque<basq::String> remainingComponents;
  basq::String parentID;
  basq::CURI parentURI;
  basq::String objectName;
  basq::String objectID;
  basq::P<CIDCache::CParentEntry> parentCacheEntry;
  basq::P<CIDCacheEntryLock> entryLock;
  basq::P<CGoogleDriveGetFolderContents> folderListing;
};

}  // namespace skyvault
