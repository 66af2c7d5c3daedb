/*
 * Sends Google Drive requests with Drive's own error rules and turns path URIs into the object IDs
 * the API works with. The base maker copies the JSON error body into error properties, and its
 * retry checks read the reason from there. The ID-based maker walks a path down through the ID
 * cache and inserts folder listings where the cache has no answer. A derived class calls
 * prepareResolve, then initForResolve, which calls initForActualOperation once parentID and
 * objectID are known. The walk locks a folder's cache entry before reading it.
 */
#include "skyvault/GoogleDriveRequestMaker.h"

#include "basq/Log.h"
#include "netloom/NetRequestError.h"
#include "skyvault/GoogleDriveFileSystem.h"
#include "skyvault/GoogleDriveGetFolderContents.h"
#include "skyvault/JSON.h"

namespace skyvault {

using basq::CError;
using basq::CFileSystemError;
using basq::CProps;
using basq::P;
using basq::String;

// Holds the mutex for as long as the object lives, so a maker that keeps another pointer to it
// prolongs the lock.
CIDCacheEntryLock::CIDCacheEntryLock(basq::IMutex* mutex) : m_mutex(mutex) { m_mutex->lock(); }

CIDCacheEntryLock::~CIDCacheEntryLock() { m_mutex->unlock(); }

// ------------------------------------------------------------ request base

CGoogleDriveRequestMaker::CGoogleDriveRequestMaker(CRequestRecycler* recycler, const COAuthLogin& login,
                                                   CGoogleDriveFileSystem* fileSystem, const basq::CURI& uri,
                                                   const String& method)
    : COAuthRequestMaker(recycler, login, fileSystem, uri, method) {
  setServiceKeyForRateLimiter("-googledrive-");
  idCache = fileSystem->getIDCacheForAccessToken(login.accessToken);
}

// The cast holds because the constructor accepts nothing but a CGoogleDriveFileSystem.
CGoogleDriveFileSystem* CGoogleDriveRequestMaker::googleFileSystem() const {
  return static_cast<CGoogleDriveFileSystem*>(fileSystem);
}

// Returns false with the outputs untouched if there is no error object. Only the first entry of
// the errors array is read for the reason, which stays as it was when the array is missing or
// empty.
bool CGoogleDriveRequestMaker::readErrorBody(const Json::Value& body, String& code, String& message,
                                             String& reason) {
  if (!body.isObject()) return false;
  const Json::Value& error = body["error"];
  if (!error.isObject()) return false;
  const Json::Value& errors = error["errors"];
  if (errors.isArray() && errors.size() > 0 && errors[0].isObject() && !errors[0]["reason"].isObject() &&
      !errors[0]["reason"].isArray())
    reason = decodeJsonStringVal(errors[0]["reason"]);
  auto text = [](const Json::Value& v) {
    return v.isObject() || v.isArray() ? String() : decodeJsonStringVal(v);
  };
  code = text(error["code"]);
  message = text(error["message"]);
  return true;
}

CRequestMaker::SuccessAction CGoogleDriveRequestMaker::onSuccess(netloom::CNetRequest* request) {
  return CRequestMaker::onSuccess(request);
}

// The properties are set before the base class decides, because isRateLimitError and
// isNonRateLimitWaitAndRetryError read the reason from them. A 401 with another reason, or one
// whose token refresh fails, goes on to the base class like other errors.
CRequestMaker::ErrorAction CGoogleDriveRequestMaker::onError(CError& error, netloom::CNetRequest* request,
                                                             int32_t status) {
  String code, message, reason;
  // Zero or a negative value is no HTTP status, so there is no server answer to parse.
  if (status > 0) {
    Json::Value body;
    bool parsed = request && request->usesDefaultReceiveBuffer() && request->getDefaultReceiveBuffer() &&
                  tryParseJSON(*request->getDefaultReceiveBuffer(), body);
    if (!parsed) {
      const String serverMessage = error.getProp("serverMessage");
      parsed = !serverMessage.isEmpty() && tryParseJSON(serverMessage, body);
    }
    // An error object without a code sets no properties, yet its reason still counts for the 401
    // test below.
    if (parsed && readErrorBody(body, code, message, reason) && !code.isEmpty()) {
      error.setProp("googleDrive.code", code);
      error.setProp("googleDrive.message", message);
      error.setProp("googleDrive.reason", reason);
    }
  }
  // A download's error body reaches us only as the receiver's short
  // message, often cut before its reason: a 401 without one is the token too.
  if ((reason == "authError" || reason.isEmpty()) && status == 401 && tryOAuthRefresh()) return Retry;
  const ErrorAction action = CRequestMaker::onError(error, request, status);
  // Asked only when no retry follows; it may leave by exception instead of returning Fail.
  if (action == Fail) CGoogleDriveFileSystem::tryThrowBetterError(error);
  return action;
}

// Drive can report a rate limit with status 403, which by itself looks like a refused permission,
// so the reason is checked before the status. waitMillis then keeps the caller's value.
bool CGoogleDriveRequestMaker::isRateLimitError(const CError& error, int32_t status, int32_t& waitMillis) {
  const String reason = error.getProp("googleDrive.reason");
  if (reason == "userRateLimitExceeded" || reason == "rateLimitExceeded") return true;
  return CRequestMaker::isRateLimitError(error, status, waitMillis);
}

bool CGoogleDriveRequestMaker::isNonRateLimitWaitAndRetryError(const CError& error, int32_t status,
                                                               int32_t& waitMillis, bool& onlyIfFirstTry) {
  // Set first, so the caller gets a defined value even when the reason alone decides; false lets a
  // backend error be retried more than once.
  onlyIfFirstTry = false;
  if (error.getProp("googleDrive.reason") == "backendError") return true;
  return CRequestMaker::isNonRateLimitWaitAndRetryError(error, status, waitMillis, onlyIfFirstTry);
}

CGoogleDriveRequestMaker::CAsyncDoneCallThread::CAsyncDoneCallThread(CGoogleDriveRequestMaker* maker,
                                                                     netloom::CNetRequest* request,
                                                                     const CError* error)
    : basq::CThread(String("skvt.google.asyncDone")),
      m_maker(maker),
      m_request(request),
      m_error(error ? error->clone() : nullptr) {}

void CGoogleDriveRequestMaker::CAsyncDoneCallThread::runImpl() {
  m_maker->onAsyncRequestDone_CalledFromExtraThread(m_request, m_error);
  // Released here, on this thread: the maker may end with them.
  m_error = nullptr;
  m_request = nullptr;
  m_maker = nullptr;
}

void CGoogleDriveRequestMaker::onAsyncRequestDone(netloom::CNetRequest* request, const CError* error) {
  // A request its owner drives (a stream's read) completes on the owner's
  // thread, which alone may touch that manager and start the retry there.
  if (asyncManager) {
    onAsyncRequestDone_CalledFromExtraThread(request, error);
    return;
  }
  // Completions may send synchronous requests and wait for cache entries:
  // never on the thread that runs every request of the file system.
  P<CAsyncDoneCallThread> thread = new CAsyncDoneCallThread(this, request, error);
  // Nobody joins this thread. It works on its own members, among them a clone of the error, since
  // the caller's error need not outlive this call.
  thread->start();
  thread->detach();
}

void CGoogleDriveRequestMaker::onAsyncRequestDone_CalledFromExtraThread(netloom::CNetRequest* request,
                                                                        const CError* error) {
  // The qualified call matters: the virtual onAsyncRequestDone would start another thread and come
  // back here.
  CRequestMaker::onAsyncRequestDone(request, error);
}

// ------------------------------------------------------------ ID-based maker

CGoogleDriveIDBasedRequestMaker::CGoogleDriveIDBasedRequestMaker(CRequestRecycler* recycler,
                                                                 const basq::CURI& targetURI,
                                                                 const COAuthLogin& login,
                                                                 CGoogleDriveFileSystem* fileSystem,
                                                                 bool objectMustExist, bool parentsMustExist)
    : CGoogleDriveRequestMaker(recycler, login, fileSystem, basq::CURI(), "GET"),
      targetURI(targetURI),
      objectMustExist(objectMustExist),
      parentsMustExist(parentsMustExist) {}

// Splits targetURI from the leaf upwards until only the folder alias is left. Example:
// /root/docs/a.txt gives objectID and objectName root, with docs and a.txt in remainingComponents.
// The resolve state is reset first, so one maker can resolve a second path.
void CGoogleDriveIDBasedRequestMaker::prepareResolve() {
  initNewSubRequest(uri, "GET");
  remainingComponents.clear();
  parentID.clear();
  objectID.clear();
  resolving = true;
  basq::CURI current = targetURI;
  while (true) {
    const basq::CURI parent = current.getParent();
    if (parent.isEmpty() || current.getPath() == "/" || current.getPath().isEmpty())
      throw CError("Google drive path '" + current.getPath() + "' is not mapped to an actual folder.", String(), -1,
                   CProps{{"uri", targetURI.toString(true)}});
    if (parent.getPath() == "/" || parent.getPath().isEmpty()) {
      const String name = current.getName();
      if (name == "root")
        objectID = "root";
      else if (name == "app")
        objectID = "appfolder";
      else
        throw CError("'" + name + "' is not a valid Google Drive folder alias.", String(), -1,
                     CProps{{"uri", current.toString(true)}});
      parentURI = parent;
      objectName = name;
      return;
    }
    remainingComponents.push_front(current.getName());
    current = parent;
  }
}

void CGoogleDriveIDBasedRequestMaker::throwMultipleObjects() const {
  CError cause("There are multiple object with the same name in this Google Drive storage folder.", String(), -1,
               CProps{{"uri", (parentURI << objectName).toString(true)}});
  throw CFileSystemError(CFileSystemError::unspecified, cause);
}

void CGoogleDriveIDBasedRequestMaker::throwObjectNotFound() const {
  CError cause("Google Drive object not found.", String(), -1,
               CProps{{"parentID", parentID}, {"objectName", objectName}, {"fullURI", targetURI.toString(true)}});
  throw CFileSystemError(CFileSystemError::notFound, cause);
}

// Chooses the ID to go on with when a name may be shared. Without twins an ID other than the
// broken one passes unchanged, even an empty or deleted one. Example: in a/b with two folders a,
// the one holding b is taken; if a is the last component, a usable ID is kept and the broken one
// throws.
String CGoogleDriveIDBasedRequestMaker::twinOnPath(const String& id) const {
  // The entry of the folder that holds objectName is locked here.
  const std::vector<String> twins = parentCacheEntry->getTwins_LockAlreadyHeld(objectName);
  if (twins.empty() && id != CIDCache::getBrokenID()) return id;
  if (remainingComponents.empty()) {
    if (id != CIDCache::getBrokenID()) return id;
    throwMultipleObjects();
  }
  // Twin folders of the name: the path goes on in the one holding the next.
  const String twin = googleFileSystem()->twinFolderHolding(login, idCache, twins, parentURI << objectName,
                                                            remainingComponents.front());
  if (twin.isEmpty()) throwMultipleObjects();
  return twin;
}

// Walks as far as the cache can answer. True means a request is ready, either a folder listing,
// after which onSuccess resumes the walk, or the operation's own; resolving tells them apart.
// False means the operation needs no request.
bool CGoogleDriveIDBasedRequestMaker::initForResolve() {
  while (!remainingComponents.empty()) {
    // Lets go of the previous folder before locking the next, so the loop does not wait for one
    // entry while holding another.
    entryLock = nullptr;
    parentURI = parentURI << objectName;
    parentID = objectID;
    objectName = remainingComponents.front();
    remainingComponents.pop_front();
    objectID.clear();
    parentCacheEntry = idCache->getParentEntry(parentID);
    entryLock = new CIDCacheEntryLock(parentCacheEntry->getMutex());
    parentCacheEntry->garbageCollect_LockAlreadyHeld(basq::CTime::now());
    const String id = twinOnPath(parentCacheEntry->getChildIDWithoutExpirationCheck_LockAlreadyHeld(objectName));
    if (id == CIDCache::getDeletedID() || id == CIDCache::getCreatingID()) {
      // A missing object is accepted only as the last component and only if the operation allows
      // it. objectID then carries the marker for initForActualOperation to judge.
      if (objectMustExist || !remainingComponents.empty()) throwObjectNotFound();
      objectID = id;
    } else if (id.isEmpty()) {
      // Empty means unknown, not absent, so the folder must be listed. The listing writes the
      // entry through calls that expect its lock to be held.
      folderListing = new CGoogleDriveGetFolderContents(googleFileSystem(), parentURI, parentID, parentCacheEntry);
      initNewSubRequest(folderListing->nextStep(nullptr), "GET");
      return true;
    } else {
      objectID = id;
    }
  }
  // Must precede initForActualOperation, which may begin a second resolve and set the flag again.
  resolving = false;
  bool prepared;
  try {
    prepared = initForActualOperation();
  } catch (...) {
    // Without this the lock would last as long as the maker, which can outlive the exception.
    entryLock = nullptr;
    throw;
  }
  entryLock = nullptr;
  return prepared;
}

// While resolving, an answer is a listing page. Pages are fed to the listing until it yields no
// URI; then the name is read from the cache entry it has filled and the walk goes on.
CRequestMaker::SuccessAction CGoogleDriveIDBasedRequestMaker::onSuccess(netloom::CNetRequest* request) {
  if (!resolving) return CGoogleDriveRequestMaker::onSuccess(request);
  CGoogleDriveRequestMaker::onSuccess(request);
  P<const basq::TBuffer<unsigned char>> body = request->getDefaultReceiveBuffer();
  // nextStep takes null only on its first call, so a missing body is passed as an empty buffer.
  basq::TBuffer<unsigned char> empty;
  const basq::CURI next = folderListing->nextStep(body ? body.get() : &empty);
  if (!next.isEmpty()) {
    initNewSubRequest(next, "GET");
    return NextSubRequest;
  }
  const String id =
      twinOnPath(folderListing->getFolderCacheEntry()->getChildIDWithoutExpirationCheck_LockAlreadyHeld(objectName));
  folderListing = nullptr;
  if (id.isEmpty())
    throw CError("Internal error: Google Drive resolve operation ended, but unknown wether item exists or not.",
                 String(), -1,
                 CProps{{"parentID", parentID}, {"itemName", objectName}, {"fullURI", targetURI.toString(true)}});
  if (id == CIDCache::getBrokenID()) throwMultipleObjects();
  if (id == CIDCache::getCreatingID() && !remainingComponents.empty()) {
    // A folder of that name is being uploaded as a file: nothing below it exists.
    throwObjectNotFound();
  }
  if (id == CIDCache::getDeletedID()) {
    // Below a missing folder everything is missing. Example: /root/a/b/c without a ends with
    // parentURI /root/a/b, objectName c and the deleted ID, which the operation then judges like
    // any absent object.
    if (!parentsMustExist) {
      while (!remainingComponents.empty()) {
        parentURI = parentURI << objectName;
        parentID = CIDCache::getDeletedID();
        objectName = remainingComponents.front();
        remainingComponents.pop_front();
        objectID.clear();
      }
    }
    if (objectMustExist || !remainingComponents.empty()) throwObjectNotFound();
  }
  objectID = id;
  return initForResolve() ? NextSubRequest : Done;
}

// Covers an end in the middle of a listing, when the walk has not released the lock itself.
void CGoogleDriveIDBasedRequestMaker::onFullyDone(netloom::CNetRequest* request, const CError* error) {
  entryLock = nullptr;
  folderListing = nullptr;
  CGoogleDriveRequestMaker::onFullyDone(request, error);
}

}  // namespace skyvault
