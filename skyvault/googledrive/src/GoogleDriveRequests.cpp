/*
 * Creates folders and deletes, copies and moves objects on Google Drive, on top of the path
 * resolution of the base class. The constructors start resolving at once and set noRequestNeeded
 * if nothing has to be sent. initForActualOperation then checks the resolved ID against the
 * deleted and creating markers and prepares the request, and onSuccess records the outcome in the
 * ID cache. While resolving is set, answers belong to the base class's folder listing. Drive
 * permits equal names in a folder, so create and copy look for a result before repeating a POST
 * whose answer was lost.
 */
#include "skyvault/GoogleDriveRequests.h"

#include "basq/Log.h"
#include "skyvault/GoogleDriveFileInfo.h"
#include "skyvault/GoogleDriveFileSystem.h"
#include "skyvault/JSON.h"

namespace skyvault {

using basq::CError;
using basq::CFileSystemError;
using basq::CProps;
using basq::String;

namespace {

// An empty ID means the resolve never settled the name, unlike the deleted marker, which stands
// for a known absence.
[[noreturn]] void throwInternalEmptyID(const char* className, const basq::CURI& target) {
  basq::logError(String("Internal error: ") + className + "::initForActualOperation called with empty object ID (uri: " +
                 target.toString(true) + ")");
  CError cause(String("Internal error: ") + className + "::initForActualOperation called with empty object ID",
               String(), -1, CProps{{"uri", target.toString(true)}});
  throw CFileSystemError(CFileSystemError::unspecified, cause);
}

// Empty if the answer is no object or has no ID. Create and copy treat that as an error, while a
// move marks the name unknown.
String answerID(netloom::CNetRequest* request) {
  Json::Value answer;
  parseJSON(*request, answer);
  return answer.isObject() ? googleDriveText(answer["id"]) : String();
}

}  // namespace

// ------------------------------------------------------------ create folder

CGoogleDriveCreateFolderRequestMaker::CGoogleDriveCreateFolderRequestMaker(CRequestRecycler* recycler,
                                                                           const basq::CURI& folderURI,
                                                                           const COAuthLogin& login,
                                                                           CGoogleDriveFileSystem* fileSystem)
    : CGoogleDriveIDBasedRequestMaker(recycler, folderURI, login, fileSystem, kTargetMayBeMissing, kParentsMustExist) {
  // Started here and not in the base constructor: with the whole path cached, initForResolve calls
  // initForActualOperation at once, and a virtual call during construction reaches no override of
  // a class further down. A class derived from this one would be bypassed in the same way.
  prepareResolve();
  if (!initForResolve()) noRequestNeeded = true;
}

// toJSONLiteral supplies the quotes as well as the escaping, so none are written around the
// values. The MIME type is what makes Drive create a folder and not a file.
std::string CGoogleDriveCreateFolderRequestMaker::folderBody(const String& title, const String& parentID) {
  return "{ \"title\": " + toJSONLiteral(title) + ",\n  \"parents\": [{\"id\": " + toJSONLiteral(parentID) +
         "}],\n  \"mimeType\": \"application/vnd.google-apps.folder\"\n}";
}

// Goes ahead only on the deleted marker, that is, when the name is known to be free.
bool CGoogleDriveCreateFolderRequestMaker::initForActualOperation() {
  const CProps props{{"uri", targetURI.toString(true)}};
  if (objectID.isEmpty()) throwInternalEmptyID("CGoogleDriveCreateFolderRequestMaker", targetURI);
  if (objectID == CIDCache::getCreatingID())
    throw CFileSystemError(
        CFileSystemError::unspecified,
        CError("Cannot create Google Drive folder. A file with the same name is currently being created.", String(),
               -1, props));
  if (objectID != CIDCache::getDeletedID())
    throw CFileSystemError(CFileSystemError::alreadyExists,
                           CError("Cannot create folder. Object already exists.", String(), -1, props));
  // initForResolve drops entryLock when this method returns. The second pointer keeps the entry
  // locked until the new ID is stored; otherwise another maker could find the name free and create
  // a twin.
  m_keptEntryLock = entryLock;
  initNewSubRequest(googleFileSystem()->makeAPIURI("/drive/v2/files"), "POST");
  setJSONSendData(folderBody(targetURI.getName(), parentID));
  return true;
}

CRequestMaker::ErrorAction CGoogleDriveCreateFolderRequestMaker::onError(CError& error, netloom::CNetRequest* request,
                                                                          int32_t status) {
  const ErrorAction action = CGoogleDriveIDBasedRequestMaker::onError(error, request, status);
  // The folder is searched only if the POST is about to be sent again and the entry is still
  // locked.
  if (action != Retry || resolving || !m_keptEntryLock) return action;
  // Only an answer that broke off may hide a folder the service made; an
  // error status says it made none. A second POST would make a twin.
  if (status > 0 || status == -10000 || status == -12029 || status == -12007) return action;
  String made;
  try {
    // This variant fits because m_keptEntryLock still holds the entry, as tested above.
    made = googleFileSystem()->findListedFolder_LockAlreadyHeld(login, idCache->getParentEntry(parentID).get(),
                                                                 parentID, parentURI, objectName);
  } catch (const CError& e) {
    basq::logWarning("Could not list the folder to see whether a failed creation made " + targetURI.toString(true) +
                     "; it is sent again: " + e.getMessage());
  }
  if (made.isEmpty()) return action;
  basq::logWarning("The creation of the folder " + targetURI.toString(true) + " failed (" + error.getMessage() +
                   "), but the folder is there: it counts as done");
  // onSuccess takes the ID from here, since the lost answer cannot supply it.
  m_foundID = made;
  return TreatAsSuccess;
}

CRequestMaker::SuccessAction CGoogleDriveCreateFolderRequestMaker::onSuccess(netloom::CNetRequest* request) {
  if (resolving) return CGoogleDriveIDBasedRequestMaker::onSuccess(request);
  // A folder found after a lost answer is the one the lost POST made.
  const String newID = m_foundID.isEmpty() ? answerID(request) : m_foundID;
  if (newID.isEmpty())
    throw CError("GoogleDrive server response did not include the ID of the newly created folder.", String(), -1,
                 CProps{{"uri", targetURI.toString(true)}});
  // The call has to match the lock: while this maker holds the entry, the ID is stored directly in
  // it, otherwise through the cache.
  if (m_keptEntryLock)
    idCache->getParentEntry(parentID)->storeChildID_LockAlreadyHeld(objectName, newID, basq::CTime::invalid());
  else
    idCache->storeChildID(parentID, objectName, newID);
  // Released only after the ID is stored, so the next maker to lock the entry finds the folder.
  m_keptEntryLock = nullptr;
  return CGoogleDriveIDBasedRequestMaker::onSuccess(request);
}

void CGoogleDriveCreateFolderRequestMaker::onFullyDone(netloom::CNetRequest* request, const CError* error) {
  // Covers the paths on which onSuccess did not get to release the lock.
  m_keptEntryLock = nullptr;
  CGoogleDriveIDBasedRequestMaker::onFullyDone(request, error);
}

// ------------------------------------------------------------ delete

CGoogleDriveDeleteRequestMaker::CGoogleDriveDeleteRequestMaker(CRequestRecycler* recycler, const basq::CURI& uri,
                                                               const COAuthLogin& login,
                                                               CGoogleDriveFileSystem* fileSystem,
                                                               bool notFoundIsSuccess)
    : CGoogleDriveIDBasedRequestMaker(recycler, uri, login, fileSystem, kTargetMayBeMissing, kParentsMayBeMissing),
      m_notFoundIsSuccess(notFoundIsSuccess) {
  prepareResolve();
  if (!initForResolve()) noRequestNeeded = true;
}

bool CGoogleDriveDeleteRequestMaker::initForActualOperation() {
  if (objectID.isEmpty()) throwInternalEmptyID("CGoogleDriveDeleteRequestMaker", targetURI);
  if (objectID == CIDCache::getDeletedID() && !m_notFoundIsSuccess) throwObjectNotFound();
  // False ends the maker without a request: the constructor turns it into noRequestNeeded, the
  // base class's onSuccess into Done.
  if (objectID == CIDCache::getDeletedID() || objectID == CIDCache::getCreatingID()) return false;
  // Drive's DELETE bypasses the trash, and a folder goes together with its contents.
  initNewSubRequest(googleFileSystem()->makeAPIURI("/drive/v2/files/" + objectID), "DELETE");
  return true;
}

CRequestMaker::ErrorAction CGoogleDriveDeleteRequestMaker::onError(CError& error, netloom::CNetRequest* request,
                                                                   int32_t status) {
  // Only the DELETE's own 404 means "already gone": a listing page answered
  // 404 would otherwise end the listing and mark the folder complete.
  if (status == 404 && !resolving) {
    // Thrown from here so that the caller sees the notFound problem and not a general request
    // failure.
    if (!m_notFoundIsSuccess) throw CFileSystemError(CFileSystemError::notFound, error);
    return TreatAsSuccess;
  }
  return CGoogleDriveIDBasedRequestMaker::onError(error, request, status);
}

CRequestMaker::SuccessAction CGoogleDriveDeleteRequestMaker::onSuccess(netloom::CNetRequest* request) {
  // Also runs when a 404 was treated as success, so the cache learns in both cases that the name
  // is free. A listing page must not get here, hence the test.
  if (!resolving) idCache->markChildDeleted(parentID, objectName);
  return CGoogleDriveIDBasedRequestMaker::onSuccess(request);
}

// ------------------------------------------------------------ copy and move

CGoogleDriveCopyOrMoveRequestMaker::CGoogleDriveCopyOrMoveRequestMaker(bool isMove, CRequestRecycler* recycler,
                                                                       const basq::CURI& sourceURI,
                                                                       const basq::CURI& destinationURI, bool overwrite,
                                                                       const COAuthLogin& login,
                                                                       CGoogleDriveFileSystem* fileSystem)
    : CGoogleDriveIDBasedRequestMaker(recycler, destinationURI, login, fileSystem, kTargetMayBeMissing,
                                      kParentsMustExist),
      m_isMove(isMove),
      sourceURI(sourceURI),
      destinationURI(destinationURI),
      overwrite(overwrite) {
  // The destination is resolved first, as the base class's target, and the source afterwards.
  // state is 0 while resolving the destination, 1 for reading its metadata, 2 while resolving the
  // source, 3 for the DELETE and 4 for the final request. Overwriting a file runs through 0, 1, 2,
  // 3, 4; a free destination name takes 0, 2, 4.
  prepareResolve();
  if (!initForResolve()) noRequestNeeded = true;
}

String CGoogleDriveCopyOrMoveRequestMaker::className() const {
  return m_isMove ? "CGoogleDriveMoveRequestMaker" : "CGoogleDriveCopyRequestMaker";
}

CProps CGoogleDriveCopyOrMoveRequestMaker::uriProps() const {
  return CProps{{m_isMove ? "oldURI" : "existingURI", sourceURI.toString(true)},
                {"newURI", destinationURI.toString(true)}};
}

void CGoogleDriveCopyOrMoveRequestMaker::throwProblem(CFileSystemError::Problem problem, const String& message,
                                                      const CProps& props) const {
  throw CFileSystemError(problem, CError(message, String(), -1, props));
}

// Runs once for each resolved path, and state tells which one it was. The IDs are copied into the
// destination and source members because the second resolve overwrites parentID and objectID.
bool CGoogleDriveCopyOrMoveRequestMaker::initForActualOperation() {
  if (objectID.isEmpty()) throwInternalEmptyID(className().toUTF8().c_str(), targetURI);
  const String Verb = m_isMove ? "move" : "copy";
  if (state == 0) {
    destinationParentID = parentID;
    destinationID = objectID;
    if (destinationID == CIDCache::getCreatingID())
      throwProblem(CFileSystemError::unspecified,
                   "Google Drive " + Verb + " destination is currently being created by someone else", uriProps());
    if (destinationID != CIDCache::getDeletedID()) {
      if (!overwrite)
        throwProblem(CFileSystemError::alreadyExists, "Google Drive " + Verb + " destination already exists",
                     uriProps());
      // overwrite covers files only, so the type is checked before anything is deleted: a DELETE
      // on a folder would take its contents too.
      initForCheckDestIsFile();
      return true;
    }
    return initForResolveSource();
  }
  if (state == 2) {
    sourceParentID = parentID;
    sourceID = objectID;
    // Keeps marker IDs out of the request URI. As it comes before the DELETE, an unusable source
    // leaves the destination untouched.
    if (sourceID.isEmpty() || sourceID == CIDCache::getDeletedID() || sourceID == CIDCache::getCreatingID()) {
      basq::logError("Internal error: " + className() + " got an invalid resolved source ID (sourceID: " + sourceID +
                     ", uri: " + targetURI.toString(true) + ")");
      throwProblem(CFileSystemError::unspecified, "Internal error: " + className() + " got an invalid resolved source ID",
                   CProps{{"uri", targetURI.toString(true)}, {"sourceID", sourceID}});
    }
    if (destinationID == CIDCache::getDeletedID())
      initForLastStep();
    else
      initForDeleteDest();
    return true;
  }
  CProps props = uriProps();
  props.set("state", basq::toString(state));
  throw CError("INTERNAL ERROR: " + className() + "::initForActualOperation called from invalid state.", String(), -1,
               props);
}

// The order matters. prepareResolve reads targetURI, so that is replaced first, and state must be
// 2 before initForResolve, which calls initForActualOperation within the same call if the source
// path is cached. From here on a missing object throws, since a source has to exist.
bool CGoogleDriveCopyOrMoveRequestMaker::initForResolveSource() {
  targetURI = sourceURI;
  objectMustExist = true;
  prepareResolve();
  state = 2;
  return initForResolve();
}

void CGoogleDriveCopyOrMoveRequestMaker::initForCheckDestIsFile() {
  initNewSubRequest(googleFileSystem()->makeAPIURI("/drive/v2/files/" + destinationID), "GET");
  state = 1;
}

// Replacing is two requests: DELETE of the destination, then the POST or
// PATCH. In between the destination's name holds nothing; the write-back of
// a database relies on its staged copy for that moment.
void CGoogleDriveCopyOrMoveRequestMaker::initForDeleteDest() {
  initNewSubRequest(googleFileSystem()->makeAPIURI("/drive/v2/files/" + destinationID), "DELETE");
  state = 3;
}

void CGoogleDriveCopyOrMoveRequestMaker::initForLastStep() {
  if (m_isMove)
    initForMove();
  else
    initForCopy();
}

// Title and parent are both sent, so the copy takes the destination's name and folder, not those
// of the source.
void CGoogleDriveCopyOrMoveRequestMaker::initForCopy() {
  initNewSubRequest(googleFileSystem()->makeAPIURI("/drive/v2/files/" + sourceID + "/copy"), "POST");
  setJSONSendData("{ \"title\": " + toJSONLiteral(destinationURI.getName()) + ",\n  \"parents\": [{\"id\": " +
                  toJSONLiteral(destinationParentID) + "}] }");
  state = 4;
}

// Sends only what changes. From /root/a/x to /root/b/x the query swaps the parents and the body is
// an empty object; from /root/a/x to /root/a/y the body holds the new title and no parents are
// sent.
void CGoogleDriveCopyOrMoveRequestMaker::initForMove() {
  String query;
  std::string body = "{";
  if (!(destinationURI.getParent() == sourceURI.getParent())) {
    if (!query.isEmpty()) query += "&";
    query += "addParents=" + basq::CURI::escape(destinationParentID) +
             "&removeParents=" + basq::CURI::escape(sourceParentID);
  }
  if (destinationURI.getName() != sourceURI.getName()) {
    if (!query.isEmpty()) query += "&";
    // Limits the answer to the title, so it carries no ID; onSuccess then marks the destination
    // name unknown.
    query += "fields=title";
    body += "\"title\": " + toJSONLiteral(destinationURI.getName());
  }
  body += "}";
  initNewSubRequest(googleFileSystem()->makeAPIURI("/drive/v2/files/" + sourceID, query), "PATCH");
  setJSONSendData(body);
  state = 4;
}

CRequestMaker::ErrorAction CGoogleDriveCopyOrMoveRequestMaker::onError(CError& error, netloom::CNetRequest* request,
                                                                        int32_t status) {
  // The destination to be replaced is gone already: a retried DELETE whose
  // first try the service did and whose answer was lost. Failing here would
  // leave the destination deleted and the source beside it (a lost index).
  if (status == 404 && !resolving && state == 3) return TreatAsSuccess;
  // The service may have done what failed: the names it touched are asked
  // afresh, never taken from before (a cached "deleted" destination made a
  // later upload a second object of its name).
  if (!resolving && (state == 3 || state == 4)) {
    idCache->markChildUnknown(destinationParentID, destinationURI.getName());
    // A failed PATCH may still have moved the object, which makes the source name uncertain too. A
    // copy, or the DELETE of the destination, does not touch the source.
    if (m_isMove && state == 4) idCache->markChildUnknown(sourceParentID, sourceURI.getName());
  }
  // Called after the names are marked, because it can leave by exception.
  const ErrorAction action = CGoogleDriveIDBasedRequestMaker::onError(error, request, status);
  // A copy's POST whose answer broke off is sent again only when its first
  // try made nothing: the destination was free (or deleted) before it.
  if (m_isMove || resolving || state != 4 || action != Retry || status > 0 || status == -10000 ||
      status == -12029 || status == -12007)
    return action;
  // Moves have returned by now: sending the PATCH again makes no second object, whereas a repeated
  // copy would.
  try {
    copiedID = googleFileSystem()->findListedFile(login, idCache, destinationParentID, destinationURI.getParent(),
                                                  destinationURI.getName(), -1);
  } catch (const CError& e) {
    basq::logWarning("Could not list the folder to see whether a failed copy made " + destinationURI.toString(true) +
                     "; it is sent again: " + e.getMessage());
  }
  if (copiedID.isEmpty()) return action;
  basq::logWarning("The copy to " + destinationURI.toString(true) + " failed (" + error.getMessage() +
                   "), but the folder holds the copy: it counts as done");
  // onSuccess then runs in state 4 and uses copiedID in place of the answer's ID.
  return TreatAsSuccess;
}

CRequestMaker::SuccessAction CGoogleDriveCopyOrMoveRequestMaker::onSuccess(netloom::CNetRequest* request) {
  if (resolving) return CGoogleDriveIDBasedRequestMaker::onSuccess(request);
  // The returned action is dropped, because state decides what follows.
  CGoogleDriveIDBasedRequestMaker::onSuccess(request);
  const String Verb = verb();
  switch (state) {
    // The answer is the existing destination's metadata. A folder is refused even with overwrite
    // set, and nothing has been changed up to here.
    case 1: {
      Json::Value meta;
      parseJSON(*request, meta);
      if (meta.isObject() && googleDriveText(meta["mimeType"]) == CGoogleDriveFileInfo::folderMimeType())
        throwProblem(CFileSystemError::alreadyExists,
                     "Google Drive " + Verb + " destination already exists and is a folder", uriProps());
      return initForResolveSource() ? NextSubRequest : Done;
    }
    case 3:
      // Reached after a 404 on the DELETE as well. The cache is updated before the last step, so
      // it no longer points to the removed object while that request runs.
      idCache->markChildDeleted(destinationParentID, destinationURI.getName());
      destinationID = CIDCache::getDeletedID();
      initForLastStep();
      return NextSubRequest;
    case 4: {
      const String id = copiedID.isEmpty() ? answerID(request) : copiedID;
      if (!m_isMove) {
        if (id.isEmpty())
          throw CError("GoogleDrive server response did not include the ID of the new file after copying.", String(),
                       -1, uriProps());
        idCache->storeChildID(destinationParentID, destinationURI.getName(), id);
        return Done;
      }
      idCache->markChildDeleted(sourceParentID, sourceURI.getName());
      // After a rename the answer holds only the title. Marking the name unknown makes a later
      // lookup ask the service instead of relying on an old entry.
      if (!id.isEmpty())
        idCache->storeChildID(destinationParentID, destinationURI.getName(), id);
      else
        idCache->markChildUnknown(destinationParentID, destinationURI.getName());
      return Done;
    }
    // States 0 and 2 are the resolve phases, whose answers were handed to the base class at the
    // top, so they are not expected here.
    default: {
      CProps props = uriProps();
      props.set("state", basq::toString(state));
      throw CError("INTERNAL ERROR: " + className() + "::onSuccess called from invalid state.", String(), -1, props);
    }
  }
}

}  // namespace skyvault
