/*
 * Uploads content to Google Drive, as a multipart POST for a new name or a PUT over an existing
 * object. The parent and object IDs are either handed in or first resolved from the path, and
 * initForActualOperation then picks the request. For a new name it puts a "creating" marker into
 * the parent's cache entry, which makes other uploads of that name fail until this one ends.
 * Success replaces the marker with the real ID; failure or destruction takes it away. After a
 * broken connection the folder is searched before the POST is repeated.
 */
#include "skyvault/GoogleDriveUpload.h"

#include <climits>

#include "basq/Log.h"
#include "netloom/MimeMessage.h"
#include "skyvault/GoogleDriveFileInfo.h"
#include "skyvault/GoogleDriveFileSystem.h"
#include "skyvault/GoogleDriveRequests.h"
#include "skyvault/JSON.h"

namespace skyvault {

using basq::CError;
using basq::CFileSystemError;
using basq::CProps;
using basq::P;
using basq::String;

CGoogleDriveUploadRequestMaker::CGoogleDriveUploadRequestMaker(CRequestRecycler* recycler, const basq::CURI& targetURI,
                                                               netloom::CNetRequest::IDataSource* source,
                                                               int64_t contentSize, bool overwrite,
                                                               const COAuthLogin& login,
                                                               CGoogleDriveFileSystem* fileSystem,
                                                               const String& knownParentID, const String& knownObjectID,
                                                               const String& ifMatch)
    : CGoogleDriveIDBasedRequestMaker(recycler, targetURI, login, fileSystem, kTargetMayBeMissing, kParentsMustExist),
      dataSource(source),
      contentSize(contentSize),
      overwrite(overwrite),
      ifMatch(ifMatch) {
  // Both IDs are needed to skip the look-up; if one is missing, both come from resolving the path.
  if (knownParentID.isEmpty() || knownObjectID.isEmpty()) {
    prepareResolve();
    if (!initForResolve()) noRequestNeeded = true;
    return;
  }
  parentID = knownParentID;
  parentURI = targetURI.getParent();
  objectName = targetURI.getName();
  objectID = knownObjectID;
  parentCacheEntry = idCache->getParentEntry(parentID);
  // initForActualOperation stores its marker through a call that expects the entry's mutex to be
  // held already.
  entryLock = new CIDCacheEntryLock(parentCacheEntry->getMutex());
  // From here on, onSuccess and onError take answers as the upload's own, not as those of a
  // look-up.
  resolving = false;
  try {
    if (objectID == CIDCache::getBrokenID())
      throw CFileSystemError(
          CFileSystemError::unspecified,
          CError("There are multiple object with the same name in this Google Drive storage folder.", String(), -1,
                 CProps{{"uri", targetURI.toString(true)}}));
    if (!initForActualOperation()) noRequestNeeded = true;
  } catch (...) {
    entryLock = nullptr;
    throw;
  }
  // The lock is a member and would outlast the constructor. Held on, it would block other users of
  // the folder's entry during the upload, and the marker's removal locks the same mutex.
  entryLock = nullptr;
}

// Covers a maker dropped before onFullyDone: a marker left behind would have later uploads of the
// name refused as already in progress. Exceptions stop here because one leaving a destructor ends
// the process.
CGoogleDriveUploadRequestMaker::~CGoogleDriveUploadRequestMaker() {
  try {
    removeCreatingIDIfStillThere();
  } catch (...) {
    basq::onExceptionInDestructorIgnored("skyvault::CGoogleDriveUploadRequestMaker");
  }
}

// Builds the whole body in memory: a JSON part with title and parent, then the content, so one
// request creates, names and fills the file. The caller gets the matching headers through the map.
P<basq::CBufferStream> CGoogleDriveUploadRequestMaker::createInitialUploadData(
    netloom::CNetRequest::IDataSource* source, int64_t contentSize, const String& parentID, const String& title,
    basq::TMap<String, String>& headers) {
  if (contentSize == -1) throw CError("INTERNAL ERROR: CGoogleDriveStream::createInitialUploadData called with writeSize=-1");
  // The read loop passes the remaining length as int32_t, so 3000000000 bytes would not fit. Zero
  // is allowed and gives an empty content part.
  if (contentSize < 0 || contentSize > INT32_MAX)
    throw CFileSystemError(CFileSystemError::notSupported,
                           CError("A new Google Drive file is sent in one request of at most 2147483647 bytes.",
                                  String(), -1, CProps{{"size", basq::toString(contentSize)}}));
  // toJSONLiteral supplies the quotes and escapes, so a title such as a"b cannot break the JSON.
  const std::string metadata =
      "{ \"title\": " + toJSONLiteral(title) + ",\n  \"parents\": [{\"id\": " + toJSONLiteral(parentID) + "}] }";
  P<netloom::CMimeMessage> part1 = new netloom::CMimeMessage("application/json");
  P<basq::TBuffer<unsigned char>> metaBytes = new basq::TBuffer<unsigned char>();
  metaBytes->append(reinterpret_cast<const unsigned char*>(metadata.data()), metadata.size());
  part1->setBody(metaBytes, String());

  P<basq::TBuffer<unsigned char>> content = new basq::TBuffer<unsigned char>();
  content->resize(static_cast<size_t>(contentSize));
  // A source may hand out fewer bytes per read than asked: read until full or ended.
  int64_t got = 0;
  const basq::TMap<String, String> none;
  while (got < contentSize) {
    // Asks only for what is left: with 10 bytes wanted and 4 received, the next read asks for 6
    // and writes at offset 4.
    const int32_t n = source->read(content->getData() + got, static_cast<int32_t>(contentSize - got), none);
    if (n <= 0) break;
    got += n;
  }
  // A source that ends early fails here, before a request exists, instead of creating a shortened
  // file.
  if (got != contentSize)
    throw CError("INTERNAL ERROR: CGoogleDriveStream::createInitialUploadData data source did not return all data");
  P<netloom::CMimeMessage> part2 = new netloom::CMimeMessage(String());
  part2->setBody(content, String());

  P<netloom::CMultiPartMimeMessage> message = new netloom::CMultiPartMimeMessage("related");
  message->addPart(part1);
  message->addPart(part2);
  P<basq::CBufferStream> body = new basq::CBufferStream(nullptr, 2.0);
  message->storeBody(*body);
  // Writing left the position at the end; sending has to start at the first byte.
  body->seek(0);
  // The receiver can split the body only with the boundary named in the multipart Content-Type
  // header, so these must go out with the request.
  for (const auto& [name, value] : message->getHeaders()) headers.set(name, value);
  return body;
}

// Chooses by objectID: the deleted marker means a POST, the creating marker an error, a real ID a
// PUT if overwriting is allowed. Returns false if nothing needs sending. The parent's entry must
// be locked by now, since the marker is stored without locking.
bool CGoogleDriveUploadRequestMaker::initForActualOperation() {
  if (objectID.isEmpty()) {
    basq::logError("Internal error: CGoogleDriveUploadRequestMaker::initForActualOperation called with empty object ID "
                   "(uri: " + targetURI.toString(true) + ")");
    throw CFileSystemError(
        CFileSystemError::unspecified,
        CError("Internal error: CGoogleDriveUploadRequestMaker::initForActualOperation called with empty object ID",
               String(), -1, CProps{{"uri", targetURI.toString(true)}}));
  }
  const CProps props{{"uri", targetURI.toString(true)}};
  // A file that is absent cannot match a required version, so this ends as a 412 from the server
  // does, with refused set and no request sent.
  if (!ifMatch.isEmpty() && objectID == CIDCache::getDeletedID()) {
    refused = true;
    return false;
  }
  if (objectID == CIDCache::getDeletedID()) {
    basq::TMap<String, String> headers;
    // Built before the marker is set: a refused size leaves nothing to undo.
    P<basq::CBufferStream> body = createInitialUploadData(dataSource, contentSize, parentID, objectName, headers);
    parentCacheEntry->storeChildID_LockAlreadyHeld(objectName, CIDCache::getCreatingID(), basq::CTime::invalid());
    // Records that the marker belongs to this maker; the clean-up does nothing without it, and so
    // leaves another upload's marker alone.
    creatingMarkerSet = true;
    initNewSubRequest(googleFileSystem()->makeAPIURI("/upload/drive/v2/files", "uploadType=multipart"), "POST");
    setSendSource(new netloom::CNetRequest::CStreamDataSource(body));
    // The length of the whole multipart body, which is larger than contentSize.
    setSendSize(body->getLength());
    for (const auto& [name, value] : headers) setHeader(name, value);
    return true;
  }
  if (objectID == CIDCache::getCreatingID())
    throw CFileSystemError(CFileSystemError::unspecified,
                           CError("An upload for this Google Drive file is already in progress.", String(), -1, props));
  if (!overwrite) throw CFileSystemError(CFileSystemError::alreadyExists, CError("File already exists", String(), -1, props));
  // The published API requires uploadType on every /upload URI.
  initNewSubRequest(googleFileSystem()->makeAPIURI("/upload/drive/v2/files/" + objectID, "uploadType=media"), "PUT");
  // The source is sent directly, without the in-memory copy, so the size limit for new files does
  // not apply.
  setSendSource(dataSource);
  setSendSize(contentSize);
  if (!ifMatch.isEmpty()) setHeader("If-Match", ifMatch);
  return true;
}

// An answer during resolution goes straight to the base class. For a new file the ID must be read
// from the answer, because until then objectID is only the deleted marker.
CRequestMaker::SuccessAction CGoogleDriveUploadRequestMaker::onSuccess(netloom::CNetRequest* request) {
  if (resolving) return CGoogleDriveIDBasedRequestMaker::onSuccess(request);
  if (objectID == CIDCache::getDeletedID()) {
    Json::Value answer;
    parseJSON(*request, answer);
    const String id = answer.isObject() ? googleDriveText(answer["id"]) : String();
    if (id.isEmpty() || !CIDCache::isValidID(id, false))
      throw CError("Google Drive has not returned a file ID for a newly uploaded file.", String(), -1,
                   CProps{{"uri", targetURI.toString(true)}});
    // Set before the hook, since the stream's override copies objectID into its holder.
    objectID = id;
    onNewFileCreated(answer);
  }
  // Overwrites the creating marker with the real ID. The flag is cleared only afterwards, so if
  // storing throws, the clean-up still knows of the marker.
  idCache->storeChildID(parentID, objectName, objectID);
  creatingMarkerSet = false;
  return CGoogleDriveIDBasedRequestMaker::onSuccess(request);
}

CRequestMaker::ErrorAction CGoogleDriveUploadRequestMaker::onError(CError& error, netloom::CNetRequest* request,
                                                                    int32_t status) {
  // A failed If-Match is an expected outcome, reported through refused rather than as an error.
  if (status == 412 && !ifMatch.isEmpty() && !resolving) {
    refused = true;
    return TreatAsSuccess;
  }
  // The base class decides first. Only a planned retry of a creating POST needs the check below:
  // Drive allows several files of one title, so repeating it blindly could make a second one.
  const ErrorAction action = CGoogleDriveIDBasedRequestMaker::onError(error, request, status);
  if (action != Retry || resolving || objectID != CIDCache::getDeletedID()) return action;
  // Only an answer that broke off may hide a file the service made; an
  // error status (a token to refresh, a busy service) says it made none.
  if (status > 0 || status == -10000 || status == -12029 || status == -12007) return action;
  String made;
  try {
    // Looks for the name together with the size sent. If a 3-byte upload of x lost its answer, a
    // listed x of 3 bytes is taken as its result. If the listing fails, made stays empty and the
    // POST is repeated.
    made = googleFileSystem()->findListedFile(login, idCache, parentID, parentURI, objectName, contentSize);
  } catch (const CError& e) {
    basq::logWarning("Could not list the folder to see whether a failed upload made " + targetURI.toString(true) +
                     "; it is sent again: " + e.getMessage());
  }
  if (made.isEmpty()) {
    // The listing took the marker away: it guards the retry again.
    idCache->getParentEntry(parentID)->storeChildID(objectName, CIDCache::getCreatingID(), basq::CTime::invalid());
    return action;
  }
  basq::logWarning("The upload of " + targetURI.toString(true) + " failed (" + error.getMessage() +
                   "), but the folder holds the file it sent: it counts as done");
  // With a real ID here, a following onSuccess does not look for one in an answer that never
  // arrived.
  objectID = made;
  // As from the lost answer: a stream that keeps the file's ID and address
  // writes over this file from now on, never a second one.
  onNewFileCreated(googleFileSystem()->getObjectMetaInfo(made, login, true));
  return TreatAsSuccess;
}

void CGoogleDriveUploadRequestMaker::onFullyDone(netloom::CNetRequest* request, const CError* error) {
  // A POST that failed may still have made the file.
  if (error && creatingMarkerSet && !resolving) {
    // Unknown rather than deleted: the next operation has to look the name up instead of assuming
    // it is free. Clearing the flag keeps the call below from storing the deleted marker after
    // all.
    idCache->markChildUnknown(parentID, objectName);
    creatingMarkerSet = false;
  }
  removeCreatingIDIfStillThere();
  CGoogleDriveIDBasedRequestMaker::onFullyDone(request, error);
}

// Does nothing by default; the stream's maker overrides it to keep the new file's ID and URL.
void CGoogleDriveUploadRequestMaker::onNewFileCreated(const Json::Value&) {}

void CGoogleDriveUploadRequestMaker::removeCreatingIDIfStillThere() {
  if (!creatingMarkerSet) return;
  P<CIDCache::CParentEntry> entry = idCache->getParentEntry(parentID);
  CIDCacheEntryLock lock(entry->getMutex());
  // Compared again under the lock, because the entry may have received a real ID meanwhile;
  // writing the deleted marker over that would hide an existing file.
  if (entry->getChildIDWithoutExpirationCheck_LockAlreadyHeld(objectName) == CIDCache::getCreatingID())
    entry->storeChildID_LockAlreadyHeld(objectName, CIDCache::getDeletedID(), basq::CTime::invalid());
  creatingMarkerSet = false;
}

}  // namespace skyvault
