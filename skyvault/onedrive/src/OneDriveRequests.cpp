/*
 * Lists folders and runs the operations that may need several requests: delete, move, copy and
 * upload. After each sub-request the engine calls a success or error hook, which looks at the
 * maker's state, prepares the next request through an init method and asks to go on, or ends with
 * Done or an exception. Move, copy and upload first resolve the destination and its parent to
 * cloud IDs; the resolver then calls their onResolvingDone. Init methods start with
 * initNewSubRequest, then add headers and body, and record the state by which the answer will be
 * read.
 */
#include "skyvault/OneDriveRequests.h"

#include "basq/Log.h"
#include "basq/Thread.h"
#include "netloom/NetRequestError.h"
#include "skyvault/IDCache.h"
#include "skyvault/JSON.h"
#include "skyvault/OneDriveFileSystem.h"
#include "skyvault/RateLimitError.h"

namespace skyvault {

using basq::CError;
using basq::CFileSystemError;
using basq::CProps;
using basq::CURI;
using basq::P;
using basq::String;

namespace {

String flag(bool b) { return b ? "true" : "false"; }
String num(int64_t v) { return basq::toString(v); }
// The result includes its quotes, so it is put into a JSON body without adding any.
String literal(const String& s) { return String::fromUTF8(toJSONLiteral(s)); }

// Accepts strings alone: a number, null or absent member reads as empty, which callers treat as
// missing.
String textOf(const Json::Value& object, const char* name) {
  if (!object.isObject() || !object[name].isString()) return String();
  return decodeJsonStringVal(object[name]);
}

}  // namespace

// ============================================================ folder listing

COneDriveFolderContentsIterator::COneDriveFolderContentsIterator(const CURI& folderURI, bool singleItem)
    : m_folderURI(folderURI), m_singleItem(singleItem) {
  String path = folderURI.getPath();
  const bool byID = COneDriveFileSystem::isCloudIDPath(path);
  if (!byID) path = COneDriveFileSystem::toOneDrivePath(path);
  // The single-item form asks for the folder itself rather than its children. The resolver uses it
  // to learn the root folder's ID. A path needs the "drive/root:" prefix here, while a cloud ID is
  // already a complete address.
  if (singleItem) {
    if (!byID) path = "drive/root:" + path;
    m_nextRequestURI = COneDriveFileSystem::makeRequestURI(path, String());
  } else {
    m_nextRequestURI = COneDriveFileSystem::makeFolderChildrenRequestURI(path);
  }
}

bool COneDriveFolderContentsIterator::handleFolderContentsResponse(netloom::CNetRequest* request) {
  Json::Value answer;
  parseJSON(*request, answer);
  return handleFolderContentsAnswer(answer);
}

// Returns true while there is a further page to fetch. Items of successive pages gather in the
// same iterator, so it is fed page after page until this returns false.
bool COneDriveFolderContentsIterator::handleFolderContentsAnswer(const Json::Value& answer) {
  if (m_singleItem) {
    // The folder itself, under a name no listed item can have.
    m_byName.set("/", P<COneDriveFileInfo>(new COneDriveFileInfo(m_folderURI << "/", answer)));
    // The folder's own entry goes into m_byName but not through addItem, so findItemByName finds
    // it while an iteration over the contents does not show it. The empty address and the false
    // result say that no page follows.
    m_nextRequestURI = CURI();
    m_singleItem = false;
    return false;
  }
  const Json::Value& items = answer.isObject() ? answer["value"] : Json::Value::nullSingleton();
  if (items.isArray()) {
    for (const Json::Value& item : items) {
      if (!item.isObject() || !item["name"].isString()) continue;
      const String name = COneDriveFileSystem::fromOneDriveName(decodeJsonStringVal(item["name"]));
      // The name is about to be appended to the folder's URI and must therefore be a plain path
      // component. One bad entry is left out with a warning instead of failing the whole listing.
      if (!isSafeItemName(name)) {
        basq::logWarning("Skyvault: OneDrive listing of '" + m_folderURI.toString(true) +
                         "' names an item that cannot be a file name; left out: '" + name + "'");
        continue;
      }
      P<COneDriveFileInfo> info = new COneDriveFileInfo(m_folderURI << name, item);
      // Stored twice on purpose: the map serves findItemByName, and addItem serves the iteration.
      m_byName.set(name, info);
      addItem(name, info.get());
    }
  }
  const String next = textOf(answer, "@odata.nextLink");
  // The link is a complete address and is requested as it stands. An answer without one is the
  // last page.
  m_nextRequestURI = next.isEmpty() ? CURI() : CURI(next);
  return !next.isEmpty();
}

P<COneDriveFileInfo> COneDriveFolderContentsIterator::findItemByName(const String& name) const {
  // The exact spelling is tried first, so a differently cased name cannot take its place. A null
  // result is how the resolver learns that the item does not exist.
  if (const P<COneDriveFileInfo>* exact = m_byName.find(name)) return *exact;
  // Graph's names ignore case: "Backups" is there when "backups" is asked.
  for (const auto& [itemName, info] : m_byName)
    if (itemName.equalsNoCase(name)) return info;
  return nullptr;
}

// ============================================================ ID-based maker

COneDriveIDBasedRequestMaker::COneDriveIDBasedRequestMaker(CRequestRecycler* recycler, const CURI& fullURI,
                                                           const COAuthLogin& login, COneDriveFileSystem* fileSystem,
                                                           bool objectMustExist, bool parentFoldersMustExist)
    : COneDriveRequestMaker(recycler, login, fileSystem, CURI(), "GET"),
      fullURI(fullURI),
      objectMustExist(objectMustExist),
      parentFoldersMustExist(parentFoldersMustExist) {}

CURI COneDriveIDBasedRequestMaker::pathRequestURI(const CURI& location, const String& suffix) {
  // The suffix follows the path directly and brings its own colon, which closes the path part. For
  // /a/b and ":/copy" the address ends in drive/root:/a/b:/copy.
  return COneDriveFileSystem::makeRequestURI("drive/root:" + COneDriveFileSystem::toOneDrivePath(location.getPath()) +
                                                 suffix,
                                             String());
}

// The request bodies need both the drive's and the item's ID, so an ID that does not yield both
// counts as unusable. Move and copy then name the parent by its path.
bool COneDriveIDBasedRequestMaker::parentByID(const String& id, String& driveID, String& itemID) {
  if (!CIDCache::isValidID(id, false)) return false;
  return COneDriveFileInfo::decodeCloudId(id, driveID, itemID) && !driveID.isEmpty() && !itemID.isEmpty();
}

// For /a/b this gives /drive/root:/a. For /b the parent is the root, which is written /drive/root
// without the colon.
String COneDriveIDBasedRequestMaker::parentPathOf(const CURI& location) {
  const String parent = COneDriveFileSystem::toOneDrivePath(location.getParent().getPath());
  return parent.isEmpty() || parent == "/" ? String("/drive/root") : "/drive/root:" + parent;
}

// Queues the last two parts of the path, so the IDs of the parent and the item take two look-ups
// however deep the path is. For /a/b/f, parentURI becomes /a and the names are b and f. For /f the
// names are "/" and f, where "/" stands for the root folder itself. A resolve already under way is
// left alone.
void COneDriveIDBasedRequestMaker::prepareResolve() {
  if (isResolving) return;
  initNewSubRequest(uri, "GET");
  resolveIterator = nullptr;
  pendingNames = basq::TList<String>();
  resolveError = nullptr;
  parentID.clear();
  objectID.clear();
  isResolving = true;
  CURI u = fullURI;
  for (;;) {
    parentURI = u.getParent();
    if (parentURI.isEmpty()) {
      objectID = "root";
      pendingNames.addHead("/");
      return;
    }
    pendingNames.addHead(u.getName());
    u = parentURI;
    if (pendingNames.size() >= 2) return;
  }
}

// Goes one level down: the object just found becomes the parent and the next name the object. For
// /a/b/f the first call lists /a to find b, the second lists /a/b to find f, and the third finds
// no name left and ends with parentID for b and objectID for f. False means there is no request to
// send.
bool COneDriveIDBasedRequestMaker::initForResolve() {
  if (pendingNames.isEmpty()) {
    // Switched off before onResolvingDone, because the request started there must reach the
    // maker's own hooks and not the listing code.
    isResolving = false;
    return onResolvingDone();
  }
  if (!objectName.isEmpty() && objectName != "/") parentURI = parentURI << objectName;
  parentID = objectID;
  objectName = pendingNames.removeHead();
  objectID.clear();
  resolveIterator = new COneDriveFolderContentsIterator(parentURI, parentID == "root");
  initNewSubRequest(resolveIterator->getNextRequestUri(), "GET");
  return true;
}

// Once a parent is missing, nothing below it can exist, so the remaining names are used up without
// requests. "--" marks an item known to be missing, while an empty ID means it has not been found
// out yet.
void COneDriveIDBasedRequestMaker::markRemainingMissing() {
  while (!pendingNames.isEmpty()) {
    parentURI = parentURI << objectName;
    parentID = "--";
    objectName = pendingNames.removeHead();
    objectID.clear();
  }
}

void COneDriveIDBasedRequestMaker::throwNotFound(const String& rememberedParentURI, const String& rememberedParentID) {
  throw CFileSystemError(CFileSystemError::notFound,
                         CError("OneDrive object id not found.", String(), -1,
                                CProps{{"parentURI", rememberedParentURI},
                                       {"parentID", rememberedParentID},
                                       {"objectName", objectName},
                                       {"parentFoldersMustExist", flag(parentFoldersMustExist)},
                                       {"objectMustExist", flag(objectMustExist)},
                                       {"fullURI", fullURI.toString(true)}}));
}

CRequestMaker::SuccessAction COneDriveIDBasedRequestMaker::handleSuccess(netloom::CNetRequest* request) {
  // While resolving, an answer is a page of a folder listing. It must not reach the job monitor or
  // onSuccessImpl, which would read it as the answer to the real operation.
  if (!isResolving) return COneDriveRequestMaker::handleSuccess(request);
  recordSuccess(request);
  resolveError = nullptr;
  if (resolveIterator->handleFolderContentsResponse(request)) {
    initNewSubRequest(resolveIterator->getNextRequestUri(), "GET");
    return NextSubRequest;
  }
  resolveIterator->allItemsAdded();
  P<COneDriveFileInfo> found = resolveIterator->findItemByName(objectName);
  if (found) {
    const String id = found->getCloudID();
    // The item is listed but has no ID. Treating it as missing would let the operation overlook an
    // existing destination, so the resolve fails instead.
    if (id.isEmpty())
      throw CError("Internal error: OneDrive resolve operation ended, but unknown wether item exists or not.",
                   String(), -1,
                   CProps{{"parentURI", parentURI.toString(true)},
                          {"parentID", parentID},
                          {"parentFoldersMustExist", flag(parentFoldersMustExist)},
                          {"objectMustExist", flag(objectMustExist)},
                          {"itemName", objectName},
                          {"fullURI", fullURI.toString(true)}});
    objectID = id;
  } else {
    // Kept for the error text, because markRemainingMissing moves both members down to the last
    // level.
    const String rememberedURI = parentURI.toString(true);
    const String rememberedID = parentID;
    if (!parentFoldersMustExist) markRemainingMissing();
    // Names still pending mean that it was the parent that could not be found, which is an error
    // when parents must exist. If the last name is the missing one, it is an error only when the
    // object must exist; otherwise "--" records the result.
    if (objectMustExist || !pendingNames.isEmpty()) throwNotFound(rememberedURI, rememberedID);
    objectID = "--";
  }
  return initForResolve() ? NextSubRequest : Done;
}

CRequestMaker::ErrorAction COneDriveIDBasedRequestMaker::handleError(CError& error, netloom::CNetRequest* request,
                                                                    int32_t status) {
  if (!isResolving) return COneDriveRequestMaker::handleError(error, request, status);
  // The copy outlives this call. It becomes the cause of later errors, so that a failure after the
  // resolve still shows what went wrong during it.
  resolveError = error.clone();
  resolveError->setProp("parentURI", parentURI.toString(true));
  resolveError->setProp("parentID", parentID);
  resolveError->setProp("objectName", objectName);
  resolveError->setProp("fullURI", fullURI.toString(true));
  // A 404 for a listing means the folder is not there, so the name sought in it is missing as
  // well. It is settled by the same rules as a name that a listing does not contain.
  if (status == 404) {
    if (!parentFoldersMustExist) markRemainingMissing();
    if (objectMustExist || !pendingNames.isEmpty())
      throw CFileSystemError(CFileSystemError::notFound, *resolveError);
    objectID = "--";
    return initForResolve() ? RestartSubRequest : Fail;
  }
  // Other failures say nothing about whether the item exists. They go through the common retry and
  // token handling, and objectID stays empty meanwhile.
  basq::logWarning(*resolveError, "Error while OneDrive ID resolving. Continue with default error handling...");
  return COneDriveRequestMaker::handleError(error, request, status);
}

void COneDriveIDBasedRequestMaker::onSubRequestStarting(bool retry) {
  try {
    COneDriveRequestMaker::onSubRequestStarting(retry);
  } catch (const CFileSystemError& e) {
    // Starting a sub-request can fail because of the rate limiter. If an error during the resolve
    // came before, it is attached to a copy of the limit error so the report shows both; the
    // problem kind stays the same. An error without a cause gives a null pointer here and is
    // thrown on unchanged.
    const CRateLimitError* limit = dynamic_cast<const CRateLimitError*>(e.getCause().get());
    if (!isResolving || !resolveError || !limit) throw;
    CRateLimitError withCause(*limit, resolveError.get());
    throw CFileSystemError(e.getProblem(), withCause);
  }
}

// ============================================================ delete

COneDriveDeleteFileRequestMaker::COneDriveDeleteFileRequestMaker(CRequestRecycler* recycler, const COAuthLogin& login,
                                                                 COneDriveFileSystem* fileSystem, const CURI& uri)
    : COneDriveRequestMaker(recycler, login, fileSystem,
                            COneDriveFileSystem::makeRequestURI(
                                "drive/root:" + COneDriveFileSystem::toOneDrivePath(uri.getPath()), String()),
                            "DELETE") {
  // The list is used as a stack. Its head is the item being deleted, and whatever has to go first
  // is put in front of it, so the item asked for stays at the end and is deleted last. An empty ID
  // means the entry is addressed by its path.
  m_deletionList.add(Entry(uri, String()));
  initDeleteRequest();
}

// Addresses the head of the list without removing it. The entry leaves the list only after its
// delete has succeeded, so a refused folder gets another turn once its contents are gone.
void COneDriveDeleteFileRequestMaker::initDeleteRequest() {
  m_currentURI = m_deletionList.getHead().first;
  m_currentCloudID = m_deletionList.getHead().second;
  const String target = !m_currentCloudID.isEmpty()
                            ? m_currentCloudID
                            : "drive/root:" + COneDriveFileSystem::toOneDrivePath(m_currentURI.getPath());
  initNewSubRequest(COneDriveFileSystem::makeRequestURI(target, String()), "DELETE");
}

// Expects the head to be the entry just deleted, so nothing may be put in front of it between the
// answer and this call. False means that the list is empty and the item first asked for is gone
// too.
bool COneDriveDeleteFileRequestMaker::continueAfterSuccessfulDelete() {
  ++m_deleteCount;
  m_deletionList.removeHead();
  if (m_deletionList.isEmpty()) {
    if (m_deleteCount > 1)
      basq::logInfo("Skyvault: OneDrive big delete finished: " + num(m_deleteCount) + " folders explicitly deleted");
    return false;
  }
  initDeleteRequest();
  return true;
}

CRequestMaker::SuccessAction COneDriveDeleteFileRequestMaker::onSuccessImpl(netloom::CNetRequest* request) {
  COneDriveRequestMaker::onSuccessImpl(request);
  return continueAfterSuccessfulDelete() ? NextSubRequest : Done;
}

// Puts the contents of a folder in front of it and returns how many entries were added. Without
// recursive these are the direct sub-folders; with it, files and all deeper levels as well. For
// folder A with sub-folder B holding file f, the recursive form leaves the order f, B, A, so
// contents go before the folder that holds them.
int32_t COneDriveDeleteFileRequestMaker::addFolderContentsToList(const Entry& folder, bool recursive) {
  try {
    CURI listing = folder.first;
    // The listing is requested by ID when there is one. The entries still build their URIs on
    // folder.first, which keeps the shown paths below the folder the caller named.
    if (!folder.second.isEmpty()) listing.setPath(folder.second);
    P<basq::IFolderContentsIterator> contents = oneDriveFileSystem->getFolderContents(listing);
    int32_t count = 0;
    while (contents->nextItem()) {
      P<COneDriveFileInfo> info = basq::castTo<COneDriveFileInfo>(contents->getItemInfo());
      // Addressed by the item's place below the folder we were asked for,
      // and by its cloud ID.
      const Entry entry(folder.first << info->getItemName(), info->getCloudID());
      if (info->getType() == basq::IFileInfoBase::typeFolder) {
        m_deletionList.addHead(entry);
        ++count;
        if (recursive) count += addFolderContentsToList(entry, true);
      } else if (recursive) {
        m_deletionList.addHead(entry);
        ++count;
      }
    }
    return count;
  } catch (const std::exception& e) {
    basq::logError(e, "Skyvault: error getting folder contents of folder to delete: '" +
                          folder.first.toString(true) + ". Letting through.");
    throw;
  }
}

CRequestMaker::ErrorAction COneDriveDeleteFileRequestMaker::onErrorImpl(CError& error, netloom::CNetRequest* request,
                                                                        int32_t status, const String& code,
                                                                        const basq::TSet<String>& innerCodes) {
  const String shown = m_currentURI.toString(true);
  // The error names the entry being deleted, which may lie deep below the URI the caller passed.
  error.setProp("currentDeleteUri", shown);
  // An item that is not there needs no delete, so the rest of the list can go on.
  if (status == 404) return TreatAsSuccess;
  // The service limits how much one delete may cover. Deleting the sub-folders one by one keeps
  // each request smaller, and a sub-folder that is still too large comes back here and is split in
  // the same way.
  if (code == "totalAffectedItemCountExceeded" || innerCodes.contains("totalAffectedItemCountExceeded")) {
    basq::logWarning(error, "Skyvault: OneDrive refused to delete '" + shown +
                                "' because it contains too many items. Going deeper and deleting sub-folders "
                                "individually.");
    int32_t added;
    try {
      added = addFolderContentsToList(Entry(m_currentURI, m_currentCloudID), m_forceIfNotEmpty);
    } catch (const std::exception& e) {
      basq::logError(e, "Skyvault: error getting folder contents of folder to delete: '" + shown +
                            ". Letting through.");
      throw;
    }
    // The head of the list is now one of the contents, and initDeleteRequest takes that one next.
    // With nothing added, the same delete would meet the same refusal, so the error is passed on
    // instead.
    if (added != 0) {
      basq::logInfo("Skyvault: added " + num(added) + " sub folders of " + shown + " to deletion list.");
      initDeleteRequest();
      return RestartSubRequest;
    }
    basq::logError("Skyvault: Folder '" + shown + "' has no sub folders. Letting original delete error through.");
    return COneDriveRequestMaker::onErrorImpl(error, request, status, code, innerCodes);
  }
  if (status == 403 && code == "accessDenied") {
    basq::logWarning("Skyvault: OneDrive refused to delete '" + shown + ". Check for sub elements to be deleted first...");
    // The refusal may be due to an element further down, so the whole tree is taken apart, files
    // included. A failed listing counts as nothing found here, and the refusal itself is then
    // reported. When the folder's turn comes again and it is empty, added is 0 and a second
    // refusal is final.
    int32_t added = 0;
    try {
      added = addFolderContentsToList(Entry(m_currentURI, m_currentCloudID), true);
    } catch (const CError& e) {
      P<CError> withCause = e.clone();
      // The listing error is logged with the refused delete as its cause, so the log shows why the
      // folder was being listed.
      withCause->setCause(&error);
      basq::logError(*withCause, "Skyvault: error getting sub elements of: '" + shown + ". Handle like no sub elements.");
    } catch (const std::exception& e) {
      CError converted(String::fromUTF8(e.what()), String(), -1, CProps(), &error);
      basq::logError(converted, "Skyvault: error getting sub elements of: '" + shown + ". Handle like no sub elements.");
    }
    if (added != 0) {
      basq::logInfo("Skyvault: added " + num(added) + " sub elements of " + shown + " to deletion list.");
      initDeleteRequest();
      return RestartSubRequest;
    }
    basq::logError("Skyvault: Address '" + shown + "' has no sub elements. Letting original delete error through.");
  }
  return COneDriveRequestMaker::onErrorImpl(error, request, status, code, innerCodes);
}

// ============================================================ move

COneDriveMoveRequestMaker::COneDriveMoveRequestMaker(CRequestRecycler* recycler, const COAuthLogin& login,
                                                     COneDriveFileSystem* fileSystem, const CURI& oldURI,
                                                     const CURI& newURI, bool overwrite)
    : COneDriveIDBasedRequestMaker(recycler, newURI, login, fileSystem, kTargetMayBeMissing, kParentsMustExist),
      oldURI(oldURI),
      newURI(newURI),
      overwrite(overwrite) {
  // It is the destination that gets resolved; the source is addressed by its path later on. The
  // move request itself is built in onResolvingDone, after the last listing.
  prepareResolve();
  if (!initForResolve()) setFinishedWithoutRequest();
}

CProps COneDriveMoveRequestMaker::actionProps(const char* action) const {
  return CProps{{"action", action}, {"existingURI", oldURI.toString(true)}, {"newURI", newURI.toString(true)}};
}

// Chooses the first real request from what the resolve found. A missing destination leads straight
// to the move. An existing one is an error without overwrite; with it, the destination is looked
// at first, because a folder must not be replaced.
bool COneDriveMoveRequestMaker::onResolvingDone() {
  destParentID = parentID;
  // An empty ID means the resolve ended without a finding, unlike "--", which says that the
  // destination is missing.
  if (objectID.isEmpty()) {
    basq::logError("INTERNAL ERROR: Empty object ID for uri: " + newURI.toString(true));
    throw CFileSystemError(CFileSystemError::unspecified, "INTERNAL ERROR: Empty object ID",
                           actionProps("COneDriveMoveRequestMaker::onResolvingDone"), resolveError.get());
  }
  destExistsAsFile = false;
  if (state != Resolving) {
    CProps props = actionProps("COneDriveMoveRequestMaker::onResolvingDone");
    props.set("state", num(state));
    throw CError("INTERNAL ERROR: Called from invalid state.", String(), -1, props);
  }
  if (objectID == "--") {
    lastError = resolveError;
    initMove(Moving);
    return true;
  }
  // Prepared before it is known whether it will be needed: it is thrown at once without overwrite,
  // or later by onSuccessImpl if the destination turns out not to be a file.
  lastError = new CFileSystemError(CFileSystemError::alreadyExists, "OneDrive destination already exists",
                                   actionProps("COneDriveMoveRequestMaker::onResolvingDone"), resolveError.get());
  if (!overwrite) lastError->throwClone();
  initGetDestInfo(CheckingDestination);
  return true;
}

void COneDriveMoveRequestMaker::initMove(State next) {
  CProps props{{"action", "COneDriveMoveRequestMaker::initMove"},
               {"oldURI", oldURI.toString(true)},
               {"newURI", newURI.toString(true)}};
  // An item without a parent is the root, which can neither be replaced by a move nor be moved
  // itself.
  if (newURI.getParent().isEmpty())
    throw CError("Cannot move an item to be the OneDrive root folder.", String(), -1, props, lastError.get());
  if (oldURI.getParent().isEmpty())
    throw CError("Cannot move the OneDrive root folder.", String(), -1, props, lastError.get());
  const String name = literal(COneDriveFileSystem::toOneDriveName(newURI.getName()));
  String driveID, itemID, body;
  // With both IDs known, the body names the new parent by them and tells the service what to do
  // about an existing item. If they are not known, the parent is given by its path, and a warning
  // records why.
  if (parentByID(destParentID, driveID, itemID)) {
    body = "{\n\"@microsoft.graph.conflictBehavior\": " + literal(overwrite ? "replace" : "fail") +
           ",\n\"parentReference\": {\"driveId\": " + literal(driveID) + ", \"id\": " + literal(itemID) +
           "},\n\"name\": " + name + "\n}";
  } else {
    CError why("Could not resolve parent ID to move file.", String(), -1,
               CProps{{"action", "COneDriveMoveRequestMaker::initMove"},
                      {"parentFoldersMustExist", flag(parentFoldersMustExist)},
                      {"objectMustExist", flag(objectMustExist)},
                      {"oldURI", oldURI.toString(true)},
                      {"newURI", newURI.toString(true)}},
               lastError.get());
    basq::logWarning(why, "Missing parent folder ID for move. Using path notation instead...");
    body = "{\n\"parentReference\": {\"path\": " + literal(parentPathOf(newURI)) + "},\n\"name\": " + name + "\n}";
  }
  // Moving and renaming are one PATCH on the source. To move /a/x to /b/y, the address is /a/x,
  // the body's parent is /b and its name is y. The body is set after initNewSubRequest because it
  // belongs to the new request.
  initNewSubRequest(pathRequestURI(oldURI), "PATCH");
  setJSONSendData(body.toUTF8());
  // Callers pass Moving for a move that may still lead to a delete of the destination, and
  // MovingAfterDelete for one that may not. No path leads back from the second to the first, so
  // the maker cannot go on deleting and moving in turns.
  state = next;
}

void COneDriveMoveRequestMaker::initGetDestInfo(State next) {
  initNewSubRequest(pathRequestURI(newURI), "GET");
  state = next;
}

void COneDriveMoveRequestMaker::initGetSourceInfo(State next) {
  initNewSubRequest(pathRequestURI(oldURI), "GET");
  state = next;
}

void COneDriveMoveRequestMaker::initDeleteDest() {
  initNewSubRequest(pathRequestURI(newURI), "DELETE");
  state = DeletingDestination;
}

CRequestMaker::SuccessAction COneDriveMoveRequestMaker::onSuccessImpl(netloom::CNetRequest* request) {
  recordSuccess(request);
  switch (state) {
    case CheckingDestination:
    case CheckingDestinationAfterConflict: {
      Json::Value answer;
      parseJSON(*request, answer);
      COneDriveFileInfo info(newURI, answer);
      if (sourceGoneAfterTransport) {
        // The source went and the destination is there: our move arrived
        // before its answer broke off.
        state = Done;
        return CRequestMaker::Done;
      }
      // Even with overwrite, only a file gives way. A folder at the destination ends the move with
      // alreadyExists, preferably built from the error kept before.
      if (info.getType() != basq::IFileInfoBase::typeFile || !overwrite) {
        if (lastError) throw CFileSystemError(CFileSystemError::alreadyExists, *lastError);
        throw CFileSystemError(CFileSystemError::alreadyExists, "OneDrive destination already exists",
                               actionProps("COneDriveMoveRequestMaker::onSuccessImpl"));
      }
      destExistsAsFile = true;
      // Ahead of a move, knowing that the destination is a file is enough, since the request asks
      // for it to be replaced. After a conflict the service has already turned that down, so the
      // file is deleted first.
      if (state == CheckingDestinationAfterConflict)
        initDeleteDest();
      else
        initMove(Moving);
      return NextSubRequest;
    }
    case CheckingSource:
      // This look follows a move refused with 400. The source exists, so a missing source was not
      // the reason, and the refusal itself is reported.
      if (lastError) throw CFileSystemError(CFileSystemError::unspecified, *lastError);
      throw CFileSystemError(CFileSystemError::unspecified, "OneDrive refused the move",
                             actionProps("COneDriveMoveRequestMaker::onSuccessImpl"));
    case CheckingSourceAfterTransport:
      // The source is still there: the move did not happen; look whether
      // the destination is in its way.
      initGetDestInfo(CheckingDestination);
      return NextSubRequest;
    case DeletingDestination:
      initMove(MovingAfterDelete);
      return NextSubRequest;
    default:
      // The first Done is this maker's own state; the one returned from CRequestMaker tells the
      // engine that the work is finished.
      state = Done;
      return CRequestMaker::Done;
  }
}

CRequestMaker::ErrorAction COneDriveMoveRequestMaker::onErrorImpl(CError& error, netloom::CNetRequest* request,
                                                                  int32_t status, const String& code,
                                                                  const basq::TSet<String>& innerCodes) {
  // An error met on a detour carries the one that caused the detour, unless it already has a cause
  // of its own.
  if (lastError && !error.getCause()) error.setCause(lastError.get());
  error.setProp("oneDrive.MoveState", num(state));
  if ((state == Moving || state == MovingAfterDelete) && status == 409 && code == "resourceModified") {
    // Each of the two move states has its own flag, so the request is built and sent again at most
    // once in each because of a concurrent change. A further conflict goes on to the rules below.
    bool& retried = state == Moving ? resourceModifiedRetried : resourceModifiedRetriedAfterDelete;
    if (!retried) {
      retried = true;
      initMove(state);
      return RestartSubRequest;
    }
  }
  const int32_t tries = getTryCount();
  if (state == Moving) {
    if (status == 404 && transportFailed) {
      // The move sent before may have arrived: a source that is gone with
      // the destination there means it did.
      sourceGoneAfterTransport = true;
      initGetDestInfo(CheckingDestination);
      return RestartSubRequest;
    }
    lastError = error.clone();
    // A negative status means that no HTTP answer came. At try counts 1 and 2 the move is simply
    // repeated. At a higher count the source is looked at, once per maker, and later failures
    // pause 250 ms before each repeat until the count goes above 4.
    if (status < 0) {
      transportFailed = true;
      // Every transport failure is tried again up to the limit below, also
      // those the engine's table would give up on at once (an answer that
      // never came): the checks after the second one find out what arrived.
      if (tries <= 2) {
        basq::logWarning("Move failed. Just retry... (" + oldURI.toString(true) + ")");
        return Retry;
      } else if (!transportCheckStarted) {
        // The move may have arrived: look before sending it again. The
        // caller's overwrite setting stays as it was.
        transportCheckStarted = true;
        initGetSourceInfo(CheckingSourceAfterTransport);
        basq::logWarning("Move failed. Start checking source and destination... (" + oldURI.toString(true) + ")");
        return RestartSubRequest;
      } else if (tries > 4) {
        basq::logWarning(error, "Reached retry limit of command");
        throw CError(*lastError);
      } else {
        // 250 ms before the next try of a failed transport, so a retry does not hammer the server.
        basq::CThread::sleep(250);
        return Retry;
      }
    } else if (status == 409 && overwrite) {
      // Deletes only what an earlier look has shown to be a file. Otherwise the destination is
      // examined first, since a folder there has to stay.
      if (destExistsAsFile)
        initDeleteDest();
      else
        initGetDestInfo(CheckingDestinationAfterConflict);
      return RestartSubRequest;
    } else if (status == 400) {
      // A 400 does not tell which side is at fault. If the source is missing, this look answers
      // 404 and that is reported; if it is there, the move's own error is.
      initGetSourceInfo();
      return RestartSubRequest;
    }
    return COneDriveRequestMaker::onErrorImpl(error, request, status, code, innerCodes);
  }
  if (state == CheckingSource) {
    if (status == 404) return COneDriveRequestMaker::onErrorImpl(error, request, status, code, innerCodes);
    // A failed look says less than the refused move that led to it, so the move's error is
    // preferred.
    throw CFileSystemError(CFileSystemError::unspecified, lastError ? *lastError : error);
  }
  if (state == CheckingSourceAfterTransport && status == 404) {
    // From here on the destination decides: if it exists, the earlier move has arrived and the
    // maker is done; if it does not, the 404 is reported.
    sourceGoneAfterTransport = true;
    initGetDestInfo(CheckingDestination);
    return RestartSubRequest;
  }
  if ((state == CheckingDestination || state == CheckingDestinationAfterConflict || state == DeletingDestination) &&
      status == 404) {
    if (sourceGoneAfterTransport) {
      // Neither source nor destination: the item is gone.
      return COneDriveRequestMaker::onErrorImpl(error, request, status, code, innerCodes);
    }
    // The place is free, so the move can go out. A destination missing at the first look leads to
    // Moving, which can still deal with a later conflict. After a conflict or a delete, it leads
    // to MovingAfterDelete, where a further conflict is left to the common error handling.
    destExistsAsFile = false;
    initMove(state == CheckingDestination ? Moving : MovingAfterDelete);
    return RestartSubRequest;
  }
  return COneDriveRequestMaker::onErrorImpl(error, request, status, code, innerCodes);
}

// ============================================================ copy

COneDriveCopyRequestMaker::COneDriveCopyRequestMaker(CRequestRecycler* recycler, const COAuthLogin& login,
                                                     COneDriveFileSystem* fileSystem, const CURI& existingURI,
                                                     const CURI& newURI, bool overwrite)
    : COneDriveIDBasedRequestMaker(recycler, newURI, login, fileSystem, kTargetMayBeMissing, kParentsMustExist),
      m_existingURI(existingURI),
      m_newURI(newURI),
      m_overwrite(overwrite) {
  prepareResolve();
  if (!initForResolve()) setFinishedWithoutRequest();
}

CProps COneDriveCopyRequestMaker::uriProps(const char* action) const {
  return CProps{{"action", action}, {"existingURI", m_existingURI.toString(true)}, {"newURI", m_newURI.toString(true)}};
}

// Reports the taken name with the best error at hand. A kept 500 would be misleading as the main
// error, so a 409 is made up and the 500 becomes its cause; another kept error is used directly.
void COneDriveCopyRequestMaker::throwAlreadyExists() {
  m_state = CopyingAfterDelete;
  if (m_lastError && netloom::getHTTPStatusCodeFromError(*m_lastError) != 500)
    throw CFileSystemError(CFileSystemError::alreadyExists, *m_lastError);
  CError e("Item already exists", "http", 409, uriProps("COneDriveCopyRequestMaker"), m_lastError.get());
  throw CFileSystemError(CFileSystemError::alreadyExists, e);
}

bool COneDriveCopyRequestMaker::setStrayCopy(const String& name) {
  // Only a name that can be a path component below the destination's
  // folder may become a URI that we delete or rename.
  if (!CSimpleFolderContentsIterator::isSafeItemName(name)) return false;
  m_strayCopyURI = m_newURI.getParent() << name;
  return true;
}

bool COneDriveCopyRequestMaker::onResolvingDone() {
  if (objectID.isEmpty()) {
    basq::logError("INTERNAL ERROR: Empty object ID for uri: " + m_newURI.toString(true));
    throw CFileSystemError(CFileSystemError::unspecified, "INTERNAL ERROR: Empty object ID",
                           uriProps("COneDriveCopyRequestMaker::onResolvingDone"), resolveError.get());
  }
  if (m_state != Resolving) {
    CProps props = uriProps("COneDriveCopyRequestMaker::onResolvingDone");
    props.set("state", num(m_state));
    throw CError("INTERNAL ERROR: Called from invalid state.", String(), -1, props);
  }
  m_destParentID = parentID;
  m_destID = objectID;
  m_lastError = resolveError;
  // A missing destination can be copied to at once. An existing one is looked at first when it may
  // be overwritten, because just a file is allowed to give way; without overwrite it is an error
  // before anything has been sent.
  if (m_destID == "--") {
    initCopy(Copying);
  } else if (m_overwrite) {
    initGetDestInfo();
  } else {
    throw CFileSystemError(CFileSystemError::alreadyExists, "Copy destination already exists",
                           uriProps("COneDriveCopyRequestMaker::onResolvingDone"), m_lastError.get());
  }
  return true;
}

void COneDriveCopyRequestMaker::initGetDestInfo() {
  initNewSubRequest(pathRequestURI(m_newURI), "GET");
  m_state = CheckingDestination;
}

void COneDriveCopyRequestMaker::initDeleteDest() {
  initNewSubRequest(pathRequestURI(m_newURI), "DELETE");
  m_state = DeletingDestination;
}

// Cleans up when the destination must not be overwritten. The operation ends with alreadyExists
// whether the stray copy was deleted or had already gone.
void COneDriveCopyRequestMaker::initDestExistsErrorDeleteRenamedCopy() {
  initNewSubRequest(pathRequestURI(m_strayCopyURI), "DELETE");
  m_state = DeletingStrayCopy;
}

// A finished job may give the new item's ID without its name. The name is needed to tell whether
// the copy landed where it was wanted.
void COneDriveCopyRequestMaker::initCheckDestInfo(const String& itemID) {
  initNewSubRequest(COneDriveFileSystem::makeRequestURI("drive/items/" + itemID, String()), "GET");
  m_state = CheckingCreatedItem;
}

void COneDriveCopyRequestMaker::initFinalCopyOrRename() {
  // Reached when the destination's name has become free. If a stray copy exists, a rename finishes
  // the job without copying the content a second time; otherwise the copy is sent again.
  if (m_strayCopyURI.isEmpty()) {
    initCopy(CopyingAfterDelete);
    return;
  }
  initNewSubRequest(pathRequestURI(m_strayCopyURI), "PATCH");
  setJSONSendData(("{\n\"name\": " + literal(COneDriveFileSystem::toOneDriveName(m_newURI.getName())) + "\n}").toUTF8());
  m_state = RenamingStrayCopy;
}

void COneDriveCopyRequestMaker::initCopy(State next) {
  if (m_newURI.getParent().isEmpty())
    throw CError("Cannot copy an item to be the OneDrive root folder.", String(), -1,
                 uriProps("COneDriveCopyRequestMaker::initCopy"), m_lastError.get());
  String body = "{\n\"parentReference\": {";
  String driveID, itemID;
  if (parentByID(m_destParentID, driveID, itemID)) {
    body += "\"driveId\": " + literal(driveID) + ", \"id\": " + literal(itemID);
  } else {
    CError why("Could not resolve parent ID to copy file.", String(), -1,
               CProps{{"action", "COneDriveCopyRequestMaker::initCopy"},
                      {"parentFoldersMustExist", flag(parentFoldersMustExist)},
                      {"objectMustExist", flag(objectMustExist)},
                      {"existingURI", m_existingURI.toString(true)},
                      {"newURI", m_newURI.toString(true)}},
               m_lastError.get());
    basq::logWarning(why, "Missing parent folder ID for copy. Using path notation instead...");
    body += "\"path\": " + literal(parentPathOf(m_newURI));
  }
  body += "},\n\"name\": " + literal(COneDriveFileSystem::toOneDriveName(m_newURI.getName())) + "\n}";
  initNewSubRequest(pathRequestURI(m_existingURI, ":/copy"), "POST");
  setJSONSendData(body.toUTF8());
  // Asks the service to answer early and go on in the background. The base class then polls the
  // job, and onSuccessImpl sees the final job status instead of the first answer.
  setHeader("Prefer", "respond-async");
  m_state = next;
}

CRequestMaker::SuccessAction COneDriveCopyRequestMaker::onSuccessImpl(netloom::CNetRequest* request) {
  recordSuccess(request);
  const String wanted = m_newURI.getName();
  switch (m_state) {
    case CheckingDestination: {
      Json::Value answer;
      parseJSON(*request, answer);
      // The old item is deleted only if it is a file and overwriting is allowed. A folder in its
      // place leads to alreadyExists.
      if (m_overwrite && COneDriveFileInfo(m_newURI, answer).getType() == basq::IFileInfoBase::typeFile) {
        initDeleteDest();
        return NextSubRequest;
      }
      throwAlreadyExists();
    }
    case DeletingDestination:
      initFinalCopyOrRename();
      return NextSubRequest;
    case Copying:
    case CopyingAfterDelete:
    case RenamingStrayCopy: {
      Json::Value answer;
      parseJSON(*request, answer);
      const String name = COneDriveFileSystem::fromOneDriveName(textOf(answer, "name"));
      const String resourceID = textOf(answer, "resourceId");
      // The answer may be a job status, which has a resourceId, or the item itself, which has a
      // name. With nothing but the ID, one more request fetches the item.
      if (name.isEmpty() && !resourceID.isEmpty()) {
        initCheckDestInfo(resourceID);
        return NextSubRequest;
      }
      if (name == wanted) {
        m_state = Finished;
        return Done;
      }
      // A different name after the first copy means that the wanted one was taken. With overwrite,
      // the destination is examined, deleted if it is a file, and the stray copy is renamed into
      // its place. Without it, the stray copy is deleted again and alreadyExists reported.
      if (m_state == Copying) {
        // A job that names no item, or names one we may not address,
        // leaves everything as it is.
        if (!setStrayCopy(name)) throwAlreadyExists();
        if (m_overwrite)
          initGetDestInfo();
        else
          initDestExistsErrorDeleteRenamedCopy();
        return NextSubRequest;
      }
      // By now the destination has been deleted or found missing, so its name should have been
      // free. Another name at this point is not resolved any further.
      CProps props = uriProps("COneDriveCopyRequestMaker");
      props.set("expectedName", wanted);
      props.set("actualName", name);
      throw CFileSystemError(CFileSystemError::unspecified,
                             "Internal error: OneDrive automatically modified the copy destination name even though "
                             "the destination did not exist.",
                             props);
    }
    case CheckingCreatedItem: {
      Json::Value answer;
      parseJSON(*request, answer);
      const String name = COneDriveFileSystem::fromOneDriveName(textOf(answer, "name"));
      if (name == wanted) {
        m_state = Finished;
        return Done;
      }
      // A name that cannot be addressed beside the destination must not become the target of a
      // delete or a rename, so the copy ends here.
      if (!setStrayCopy(name)) throwAlreadyExists();
      if (!m_overwrite) {
        initDestExistsErrorDeleteRenamedCopy();
        return NextSubRequest;
      }
      if (COneDriveFileInfo(m_newURI, answer).getType() == basq::IFileInfoBase::typeFile) {
        initDeleteDest();
        return NextSubRequest;
      }
      throwAlreadyExists();
    }
    case DeletingStrayCopy:
      throw CFileSystemError(CFileSystemError::alreadyExists, "Item already exists",
                             uriProps("COneDriveCopyRequestMaker"));
    default:
      m_state = Finished;
      return Done;
  }
}

CRequestMaker::ErrorAction COneDriveCopyRequestMaker::onErrorImpl(CError& error, netloom::CNetRequest* request,
                                                                  int32_t status, const String& code,
                                                                  const basq::TSet<String>& innerCodes) {
  if (m_lastError && !error.getCause()) error.setCause(m_lastError.get());
  error.setProp("oneDrive.copyState", num(m_state));
  if (m_state == Copying) {
    m_lastError = error.clone();
    // A 500 does not say whether an existing destination was the reason. The look decides: a file
    // that may be overwritten is deleted, and a 404 leads directly to the second copy. That one
    // runs as CopyingAfterDelete, so this branch is not entered again.
    if (status == 500) {
      initGetDestInfo();
      return RestartSubRequest;
    }
    if (status < 0) {
      // The first failure goes on without a pause, tries 2 and 3 wait 250 ms, and from 4 on the
      // error is final. Up to then the common error handling still decides whether the copy is
      // repeated.
      const int32_t tries = getTryCount();
      if (tries <= 1) {
        basq::logWarning("Copy failed. Just retry... (" + m_existingURI.toString(true) + ")");
      } else if (tries > 3) {
        throw CError(*m_lastError);
      } else {
        // 250 ms before the next try of a failed transport, so a retry does not hammer the server.
        basq::CThread::sleep(250);
      }
      return COneDriveRequestMaker::onErrorImpl(error, request, status, code, innerCodes);
    }
    if ((status == 409 || code == "nameAlreadyExists") && m_overwrite) {
      initGetDestInfo();
      return RestartSubRequest;
    }
    return COneDriveRequestMaker::onErrorImpl(error, request, status, code, innerCodes);
  }
  // A destination that is already gone is as good as a deleted one, so the final copy or rename
  // can follow.
  if ((m_state == CheckingDestination || m_state == DeletingDestination) && status == 404) {
    initFinalCopyOrRename();
    return RestartSubRequest;
  }
  if (m_state == DeletingStrayCopy && status == 404)
    throw CFileSystemError(CFileSystemError::alreadyExists, "Item already exists", uriProps("COneDriveCopyRequestMaker"));
  return COneDriveRequestMaker::onErrorImpl(error, request, status, code, innerCodes);
}

// ============================================================ upload

COneDriveUploadRequestMaker::COneDriveUploadRequestMaker(CRequestRecycler* recycler, const CURI& fileURI,
                                                         netloom::CNetRequest::IDataSource* dataSource, int64_t size,
                                                         bool overwrite, const COAuthLogin& login,
                                                         COneDriveFileSystem* fileSystem)
    : COneDriveIDBasedRequestMaker(recycler, fileURI, login, fileSystem, kTargetMayBeMissing, kParentsMustExist),
      m_dataSource(dataSource),
      m_size(size),
      m_overwrite(overwrite),
      m_fileURI(fileURI),
      m_uploadUri(fileURI) {
  prepareResolve();
  if (!initForResolve()) setFinishedWithoutRequest();
}

CProps COneDriveUploadRequestMaker::uploadProps() const {
  return CProps{{"uri", m_fileURI.toString(true)}, {"uploadUri", uriForLog(m_uploadUri)}};
}

// Puts a command behind the item's address. An address by path has to be closed with a colon
// first: .../root:/a/f becomes .../root:/a/f:/content. A colon that is already there is not
// doubled.
CURI COneDriveUploadRequestMaker::itemRequestURI(const char* suffix, const String& query) const {
  String path = m_uploadUri.getPath();
  if (path.contains(String(":/")) && !path.endsWith(":")) path += ":";
  CURI result = m_uploadUri;
  result.setPath(path + suffix);
  result.setQuery(query);
  return result;
}

bool COneDriveUploadRequestMaker::onResolvingDone() {
  if (objectID.isEmpty()) {
    basq::logError("INTERNAL ERROR: Empty object ID for uri: " + fullURI.toString(true));
    throw CFileSystemError(CFileSystemError::unspecified, "INTERNAL ERROR: Empty object ID",
                           CProps{{"action", "COneDriveUploadRequestMaker::onResolvingDone"},
                                  {"fileURI", m_fileURI.toString(true)},
                                  {"resolvedUri", fullURI.toString(true)}},
                           resolveError.get());
  }
  if (m_uploadState != 0) {
    basq::logWarning("COneDriveUploadRequestMaker::onResolvingDone called from invalid state (" + num(m_uploadState) +
                     ") for uri: " + m_fileURI.toString(true));
  } else {
    // Remembered for the check after a broken upload: a file found there proves nothing if one of
    // that name existed before.
    m_itemExistedBefore = objectID != "--";
    if (m_itemExistedBefore && !m_overwrite)
      throw CFileSystemError(CFileSystemError::alreadyExists, "OneDrive destination already exists",
                             CProps{{"action", "COneDriveUploadRequestMaker::onResolvingDone"},
                                    {"fileURI", m_fileURI.toString(true)}},
                             resolveError.get());
    const String name = COneDriveFileSystem::toOneDriveName(m_fileURI.getName());
    // With the parent's ID the file is addressed as a name below it, which also works for a file
    // that does not exist yet. If the ID is not usable, the whole path is taken.
    if (CIDCache::isValidID(parentID, false)) {
      m_uploadUri = COneDriveFileSystem::makeRequestURI(parentID + ":/" + name, String());
    } else {
      CError why("Could not resolve parent ID to upload file.", String(), -1,
                 CProps{{"action", "COneDriveUploadRequestMaker::onResolvingDone"},
                        {"parentFoldersMustExist", flag(parentFoldersMustExist)},
                        {"objectMustExist", flag(objectMustExist)},
                        {"fileURI", m_fileURI.toString(true)}},
                 resolveError.get());
      basq::logWarning(why, "Missing parent folder ID for upload. Using path notation instead...");
      m_uploadUri = pathRequestURI(m_fileURI);
    }
  }
  // A file of exactly the limit still goes up in a single request; one byte more makes it a
  // session with fragments.
  if (m_size > kSimpleUploadLimit)
    initCreateUploadSession();
  else
    initSimpleUpload();
  return true;
}

void COneDriveUploadRequestMaker::initSimpleUpload() {
  // Without overwrite, the query makes the service itself refuse an existing file. The resolve has
  // already looked, but another writer may have created the file since.
  initNewSubRequest(itemRequestURI("/content", m_overwrite ? String() : String("@microsoft.graph.conflictBehavior=fail")),
                    "PUT");
  setSendSource(m_dataSource.get());
  setSendSize(m_size);
  // With a tag set, the service replaces the file only if it still has that version. A mismatch
  // comes back as 412, which onErrorImpl records as a refusal.
  if (!m_ifMatch.isEmpty()) setHeader("If-Match", m_ifMatch);
  m_uploadState = 1;
}

void COneDriveUploadRequestMaker::initCreateUploadSession() {
  initNewSubRequest(itemRequestURI("/createUploadSession", String()), "POST");
  // Whether an existing file is replaced is settled when the session is created, so the fragments
  // carry no such setting.
  const String body = String("{\n  \"item\": { \n    \"@microsoft.graph.conflictBehavior\": \"") +
                      (m_overwrite ? "replace" : "fail") + "\",\n    \"name\": " +
                      literal(COneDriveFileSystem::toOneDriveName(m_fileURI.getName())) + "\n  }\n}";
  setJSONSendData(body.toUTF8());
  if (!m_ifMatch.isEmpty()) setHeader("If-Match", m_ifMatch);
  m_uploadState = 2;
}

void COneDriveUploadRequestMaker::initCancelOldSession() {
  // One cancel per maker is allowed. If the service kept handing out a session with an unexpected
  // range, creating and cancelling would otherwise alternate without end.
  if (m_sessionCancelled) {
    CProps props = uploadProps();
    props.set("size", num(m_size));
    throw CError("OneDrive resumable upload keeps getting unexpected response. Already cancelled session once, not "
                 "doing it again.",
                 String(), -1, props, m_savedError.get());
  }
  m_sessionCancelled = true;
  initNewSubRequest(CURI(m_uploadUrl), "DELETE");
  // The session URL carries its own credential; our bearer never goes there.
  removeAuthorizationHeader();
  m_uploadState = 3;
}

// Asks the session which bytes it still expects. The answer leads to the next fragment and
// replaces our own idea of what has arrived.
void COneDriveUploadRequestMaker::initGetUploadStatus() {
  initNewSubRequest(CURI(m_uploadUrl), "GET");
  removeAuthorizationHeader();
  m_uploadState = 4;
}

// Takes the range from start up to, but not including, end, and sends the part of it that fits
// into one fragment and the file. start must lie below end, which getNextExpectedRange makes sure
// of.
void COneDriveUploadRequestMaker::initNextFragmentUpload(int64_t start, int64_t end) {
  m_fragmentStart = start;
  m_fragmentEnd = start + kFragmentSize;
  if (m_fragmentEnd > m_size) m_fragmentEnd = m_size;
  if (m_fragmentEnd > end) m_fragmentEnd = end;
  initNewSubRequest(CURI(m_uploadUrl), "PUT");
  removeAuthorizationHeader();
  // The header counts its last byte in, while m_fragmentEnd lies one past it. Bytes 0 to 99 of a
  // 100-byte file are written as "bytes 0-99/100".
  setHeader("Content-Range", "bytes " + num(m_fragmentStart) + "-" + num(m_fragmentEnd - 1) + "/" + num(m_size));
  ensureNoContentTypeHeaderIsSent();
  const int64_t length = m_fragmentEnd - m_fragmentStart;
  // Shows the request just the fragment's part of the data. The send size set below has to be the
  // same length, and both have to match the Content-Range header.
  setSendSource(P<netloom::CNetRequest::CSubDataSource>(
                    new netloom::CNetRequest::CSubDataSource(m_dataSource.get(), m_fragmentStart, length))
                    .get());
  setSendSize(length);
  m_uploadState = 5;
}

void COneDriveUploadRequestMaker::initCheckDestInfo(const String& relativePath) {
  initNewSubRequest(COneDriveFileSystem::makeRequestURI(relativePath, String()), "GET");
  m_uploadState = 6;
}

// Reads the first expected range and turns its inclusive end into one just past the last byte. For
// a file of 100 bytes, "0-" gives 0 and 100, and "26-49" gives 26 and 50. When there is nothing
// usable, it returns false and sets both values to -1.
bool COneDriveUploadRequestMaker::getNextExpectedRange(const Json::Value& answer, int64_t size, int64_t& start,
                                                       int64_t& end) {
  start = end = -1;
  const Json::Value& ranges = answer.isObject() ? answer["nextExpectedRanges"] : Json::Value::nullSingleton();
  if (!ranges.isArray() || ranges.empty() || !ranges[0].isString()) return false;
  const std::string text = ranges[0].asString();
  const size_t dash = text.find('-');
  if (dash == std::string::npos || dash == 0) return false;
  try {
    start = basq::parseInt64(String::fromUTF8(text.substr(0, dash)));
    end = dash + 1 < text.size() ? basq::parseInt64(String::fromUTF8(text.substr(dash + 1))) + 1 : size;
  } catch (const CError&) {
    start = end = -1;
    return false;
  }
  // A range that names no bytes of the file is no range to send.
  if (start < 0 || end <= start || end > size) {
    start = end = -1;
    return false;
  }
  return true;
}

// The numbers are set by the init methods: 1 is the simple upload, 2 creating a session, 3
// cancelling one, 4 asking for its status, 5 sending a fragment and 6 checking the destination. 0
// holds until the resolve is done, and 8 marks a finished upload.
CRequestMaker::SuccessAction COneDriveUploadRequestMaker::onSuccessImpl(netloom::CNetRequest* request) {
  switch (m_uploadState) {
    case 1:
      m_uploadState = 8;
      return COneDriveRequestMaker::onSuccessImpl(request);
    case 2: {
      Json::Value answer;
      parseJSON(*request, answer);
      m_uploadUrl = textOf(answer, "uploadUrl");
      if (m_uploadUrl.isEmpty()) {
        basq::logError("OneDrive create upload session response did not include a valid upload url: " +
                       String::fromUTF8(answer.toStyledString()));
        throw CError("OneDrive create upload session response did not include a valid upload url.", String(), -1,
                     uploadProps(), m_savedError.get());
      }
      m_fragmentStart = 0;
      int64_t start, end;
      getNextExpectedRange(answer, m_size, start, end);
      // A new session expects the whole file from byte 0. Any other range means it already holds
      // bytes, which may stem from different content, so it is cancelled and another one created.
      if (start == 0 && end == m_size) {
        initNextFragmentUpload(0, m_size);
      } else {
        basq::logInfo("Cancelling previous OneDrive upload session for file '" + m_fileURI.toString(true) +
                      "' because the next expected range is not what we expected (got " + num(start) + "-" +
                      num(end) + "). UploadUri: " + uriForLog(m_uploadUri));
        initCancelOldSession();
      }
      return NextSubRequest;
    }
    case 3:
      // The old session is out of the way, so a new one can begin from the first byte.
      initCreateUploadSession();
      return NextSubRequest;
    case 4: {
      Json::Value answer;
      parseJSON(*request, answer);
      int64_t start, end;
      // Without a range there is no telling where to go on, and starting again at 0 could meet the
      // same 416, so the upload ends here.
      if (!getNextExpectedRange(answer, m_size, start, end)) {
        basq::logWarning("OneDrive upload status response did not include the next expected ranges.");
        throw CError("OneDrive upload status response did not include the next expected ranges.", String(), -1,
                     uploadProps(), m_savedError.get());
      }
      // The start may lie within the fragment sent before, when the session had kept just part of
      // it.
      initNextFragmentUpload(start, end);
      return NextSubRequest;
    }
    case 5: {
      Json::Value answer;
      parseJSON(*request, answer);
      int64_t start, end;
      const bool found = getNextExpectedRange(answer, m_size, start, end);
      if (!found || (start == m_size && end == m_size)) {
        // While bytes are missing, the answer names the next range. After the last fragment it
        // describes the stored file instead, which has an id. An answer with neither does not show
        // that the file was completed.
        if (textOf(answer, "id").isEmpty()) {
          CProps props = uploadProps();
          props.set("response", String::fromUTF8(answer.toStyledString()));
          throw CError("OneDrive resumable upload did not respond with expected reply after last fragment upload",
                       String(), -1, props, m_savedError.get());
        }
        m_uploadState = 8;
        return Done;
      }
      initNextFragmentUpload(start, end);
      return NextSubRequest;
    }
    case 6: {
      Json::Value answer;
      parseJSON(*request, answer);
      COneDriveFileInfo info(m_fileURI, answer);
      // -1 cannot equal the size of a real file, so an answer without a size never passes for a
      // completed upload.
      const int64_t realSize = answer.isObject() && answer["size"].isIntegral() ? answer["size"].asInt64() : -1;
      // An item of the right name and size is ours only when there was none
      // before, or the server said it created it.
      const bool createdByUs = m_savedError && m_savedError->getProp("oneDrive.createdBeforeBreak") == "true";
      if (info.getItemName() == m_fileURI.getName() && realSize == m_size && (!m_itemExistedBefore || createdByUs)) {
        basq::logInfo("Simple upload failed, but file seems to be ok (" + m_fileURI.toString(true) + ").");
        return Done;
      }
      if (info.getItemName() == m_fileURI.getName() && realSize == m_size && m_savedError) {
        // The old file of that name and size may be all that is there.
        m_savedError->throwClone();
      }
      CProps props = uploadProps();
      props.set("expectedSize", num(m_size));
      props.set("realSize", num(realSize));
      props.set("expectedItemName", m_fileURI.getName());
      props.set("realItemName", info.getItemName());
      throw CFileSystemError(CFileSystemError::alreadyExists,
                             CError("OneDrive destination item mismatch", "http", 409, props, m_savedError.get()));
    }
    default:
      throw CError("Unexpected state in COneDriveUploadRequestMaker: " + num(m_uploadState));
  }
}

CRequestMaker::ErrorAction COneDriveUploadRequestMaker::onErrorImpl(CError& error, netloom::CNetRequest* request,
                                                                    int32_t status, const String& code,
                                                                    const basq::TSet<String>& innerCodes) {
  // Keeps the first failure in the report. If the look at the destination ends in an error, the
  // broken upload that led to it is attached as the cause.
  if (m_savedError && !error.getCause()) error.setCause(m_savedError.get());
  error.setProp("oneDrive.uploadState", num(m_uploadState));
  // States 1 and 2 are the ones that send If-Match. A 412 there says that the file has changed
  // since the tag was taken, which is a result for the caller and not a failure to repeat or
  // throw.
  if (status == 412 && !m_ifMatch.isEmpty() && (m_uploadState == 1 || m_uploadState == 2)) {
    m_refused = true;
    return TreatAsSuccess;
  }
  // The request is built anew and sent again once. Should the same conflict return, the flag is
  // set and the common error handling decides.
  if (m_overwrite && m_uploadState == 1 && status == 409 && code == "resourceModified" && !m_resourceModifiedRetried) {
    m_resourceModifiedRetried = true;
    initSimpleUpload();
    return RestartSubRequest;
  }
  if (m_uploadState == 5 && status == 416) {
    basq::logWarning("OneDrive fragment upload got 416 error (part of fragment already uploaded). Getting upload status.");
    initGetUploadStatus();
    return RestartSubRequest;
  }
  // Repeating is allowed while the try count is at most 3. After that the common rules apply, with
  // no extra repeats from here.
  if (m_uploadState == 5 && status < 0 && getTryCount() <= 3) {
    // A fragment whose answer was lost may have arrived: sent again, the
    // session answers 416 and tells where it stands.
    basq::logWarning(error, "OneDrive fragment upload failed. Sending it again... (" + m_fileURI.toString(true) + ")");
    return Retry;
  }
  if (m_uploadState == 1 && status < 0) {
    // Kept because the upload may have arrived although its answer did not. The check in state 6
    // either accepts the file or reports this error, directly or as the cause of another one.
    m_savedError = error.clone();
    const String checkPath = "drive/root:" + COneDriveFileSystem::toOneDrivePath(m_fileURI.getPath());
    // The status line may have come before the break; the HTTP client
    // keeps it on the request when the error does not carry it.
    const bool created = netloom::getHTTPStatusCodeFromErrorParams(error.getProps()) == 201 ||
                         (request && request->getResponseCode() == 201);
    if (created) {
      // Tells the check in state 6 that the server had confirmed the creation. The file it finds
      // then counts as ours even if the name had existed before.
      m_savedError->setProp("oneDrive.createdBeforeBreak", "true");
      basq::logWarning(error, "Simple upload failed but returned item created. Going to check destination... (" +
                                  m_fileURI.toString(true) + ")");
      initCheckDestInfo(checkPath);
      return RestartSubRequest;
    }
    // Without a sign of success, the first break leads to a plain repeat. The second leads to the
    // check, which compares the name and size at the destination with what was sent.
    if (getTryCount() <= 1) {
      basq::logWarning("Simple upload failed. Just retry... (" + m_fileURI.toString(true) + ")");
      return Retry;
    }
    basq::logWarning("Simple upload failed again. Going to check destination... (" + m_fileURI.toString(true) + ")");
    initCheckDestInfo(checkPath);
    return RestartSubRequest;
  }
  if (m_uploadState == 1 && status == 409 && code == "nameAlreadyExists" && !m_overwrite)
    throw CFileSystemError(CFileSystemError::alreadyExists, error);
  return COneDriveRequestMaker::onErrorImpl(error, request, status, code, innerCodes);
}

}  // namespace skyvault
