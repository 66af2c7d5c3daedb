/*
 * Runs Dropbox file operations as chains of HTTP requests and turns the answers into results or
 * typed errors. The constructor of an operation sets up its first request; onSuccess and onError
 * then either end the chain or set up the next sub-request and announce it by their return value.
 * What must outlive one request, such as the deletion list, the move's state or the upload's
 * offsets, is held in members. For status 401 and 409, updateErrorObjectWithDetails reduces the
 * answer to a short code like "path.conflict", which the handlers compare before they fall back on
 * the shared handling in CDropBoxRequestMaker::onError.
 */
#include "skyvault/DropBoxRequests.h"

#include <algorithm>

#include "basq/Log.h"
#include "netloom/HTTPUtils.h"
#include "netloom/NetRequestError.h"
#include "skyvault/DropBoxFileSystem.h"
#include "skyvault/JSON.h"

namespace skyvault {

using basq::CError;
using basq::CFileSystemError;
using basq::CProps;
using basq::CURI;
using basq::P;
using basq::String;
using basq::toString;
using netloom::CNetRequest;

namespace {

// Gives an empty string for a value that is no object, for a missing member and for a member that
// is not a string, so callers can read answers of unexpected shape and treat empty as "not given".
// The object test has to come first, because isMember may not be asked of a string or a number.
String jsonText(const Json::Value& object, const char* member) {
  if (!object.isObject() || !object.isMember(member)) return String();
  const Json::Value& v = object[member];
  return v.isString() ? decodeJsonStringVal(v) : String();
}

std::string postBody(const CProps& props) { return encodeJSONMap(props); }

}  // namespace

// --- file information --------------------------------------------------------

CDropBoxFileInfo::CDropBoxFileInfo(const CURI& uri, const Json::Value& metadata) : CSimpleFileInfoBase(uri) {
  const String tag = jsonText(metadata, ".tag");
  // A missing tag, or one such as "deleted", ends up as typeOther, so the type is set whatever the
  // metadata holds.
  type = tag == "file" ? typeFile : tag == "folder" ? typeFolder : typeOther;
  // Without an integral size the member keeps the value it had from the base class.
  if (metadata.isObject() && metadata.isMember("size") && metadata["size"].isIntegral())
    size = metadata["size"].asInt64();
  // A date that cannot be parsed leaves an empty time instead of an exception, so one odd date
  // does not fail a whole folder listing.
  const String modified = jsonText(metadata, "client_modified");
  if (!modified.isEmpty()) {
    try {
      dataModifiedTime = basq::CTimeFields::parseISODateTime(modified).toTime();
    } catch (const CError&) {
      dataModifiedTime = basq::CTime();
    }
  }
}

// --- request base --------------------------------------------------------------

CDropBoxRequestMaker::CDropBoxRequestMaker(CRequestRecycler* recycler, const COAuthLogin& login,
                                           CDropBoxFileSystem* fileSystem, const CURI& uri, const String& method)
    : COAuthRequestMaker(recycler, login, fileSystem, uri, method), dropBox(fileSystem) {
  // The rate limiter goes no lower than 2 requests a second for Dropbox: slower would stall a run.
  minimumRateLimit = 2.0;
  // Set in the common base constructor, so the makers of all operations here hand the rate limiter
  // the same key.
  setServiceKeyForRateLimiter("-dropbox-");
}

void CDropBoxRequestMaker::setJSONBody(const CProps& props) { setJSONSendData(postBody(props)); }

// Builds the code from the outer tag and one nested tag, and stores the details as properties of
// the error for later readers such as isRateLimitError. With {".tag": "path", "path": {".tag":
// "conflict"}} as the "error" member the result is "path.conflict"; with no nested tag it is just
// "path". An empty result tells the caller that the answer held no usable tag.
String CDropBoxRequestMaker::readErrorDescription(const Json::Value& answer, CError& error) {
  if (!answer.isObject()) return String();
  const String summary = jsonText(answer, "error_summary");
  const String userMessage = jsonText(answer, "user_message");
  String result;
  if (answer.isMember("error") && !answer["error"].isNull()) {
    const Json::Value& e = answer["error"];
    const String tag = jsonText(e, ".tag");
    String subTag;
    const std::string tagKey = tag.toUTF8();
    // The nested object is found under a member named like the outer tag itself.
    if (!tag.isEmpty() && e.isObject() && e.isMember(tagKey)) subTag = jsonText(e[tagKey], ".tag");
    // "reason" is asked only when that gave nothing. If there is a reason but no outer tag, the
    // result starts with the dot, as in ".too_many_requests", which still matches the endsWith
    // tests in isRateLimitError.
    if (subTag.isEmpty() && e.isObject() && e.isMember("reason")) subTag = jsonText(e["reason"], ".tag");
    result = subTag.isEmpty() ? tag : tag + "." + subTag;
    // Only a positive number of seconds is recorded; zero or less counts as no hint about the
    // wait.
    if (e.isObject() && e.isMember("retry_after") && e["retry_after"].isIntegral() && e["retry_after"].asInt64() > 0)
      error.setProp("dropBox.retryAfterSeconds", toString(e["retry_after"].asInt64()));
  }
  // Empty values are not stored, so they cannot blank out a property that the error already
  // carries.
  if (!result.isEmpty()) error.setProp("dropBox.errorCode", result);
  if (!userMessage.isEmpty()) error.setProp("dropBox.userMessage", userMessage);
  if (!summary.isEmpty()) error.setProp("dropBox.errorSummary", summary);
  return result;
}

// Brings a slash-separated reason into the same form as the codes from readErrorDescription, at
// most two parts joined by a dot. For "path/conflict/file" the dots are at 4 and 13, and the first
// 13 characters, "path.conflict", are kept. A reason without a separator is returned whole.
String CDropBoxRequestMaker::errorCodeFromReason(const String& reason) {
  String code = reason;
  code.replace("/", ".");
  while (!code.isEmpty() && code.last() == u'.') code = code.left(code.length() - 1);
  const size_t first = code.find(u'.');
  if (first != String::npos) {
    const size_t second = code.find(u'.', first + 1);
    if (second != String::npos) code = code.left(second);
  }
  return code;
}

// Finds the error code and records it in the error. The derived handlers call it first to compare
// the code, and the base onError calls it again on the same error; that is harmless, as the same
// properties are just set again. Other statuses than 401 and 409 give an empty code and leave the
// error untouched.
String CDropBoxRequestMaker::updateErrorObjectWithDetails(CError& error, CNetRequest* request, int32_t status) {
  if (status != 401 && status != 409) return String();
  Json::Value answer;
  bool found = false;
  // The answer is looked for in three places, and the first that parses wins: the received body,
  // the result header, then the message stored in the error. The body can be read here only if it
  // went into the default buffer and not to a receiver of the caller's.
  if (request && request->usesDefaultReceiveBuffer() && request->getDefaultReceiveBuffer())
    found = tryParseJSON(*request->getDefaultReceiveBuffer(), answer);
  if (!found && request) {
    const String* apiResult = request->getResponseHeaderMap().find("dropbox-api-result");
    if (apiResult) found = tryParseJSON(*apiResult, answer);
  }
  if (!found) {
    const String serverMessage = error.getProp("serverMessage");
    if (!serverMessage.isEmpty()) found = tryParseJSON(serverMessage, answer);
  }
  String result = found ? readErrorDescription(answer, error) : String();
  // Reached when no JSON was found as well as when it held no tag. The code then comes from the
  // HTTP reason text, so a plain reason like "Conflict" becomes the code itself and matches none
  // of the codes compared in the handlers.
  if (result.isEmpty()) {
    String reason = request ? request->getResponseReason() : String();
    const String statusLine = error.getProp("httpStatusLine");
    // The status line kept in the error takes precedence over the request's own reason; if it
    // cannot be parsed, the request's reason stays in use.
    if (!statusLine.isEmpty()) {
      try {
        int32_t code = 0;
        String info;
        netloom::parseHTTPStatusLine(statusLine, code, info);
        reason = info;
      } catch (const CError&) {
      }
    }
    if (!reason.isEmpty()) {
      const String code = errorCodeFromReason(reason);
      if (!code.isEmpty()) {
        result = code;
        error.setProp("dropBox.errorCode", result);
        error.setProp("dropBox.errorSummary", reason);
      }
    }
  }
  return result;
}

// The order matters: an expired token is renewed and the request repeated before the general rules
// can judge the 401 as a failure. Only when those rules have decided on Fail may
// tryThrowBetterError replace the error by a more specific exception, so an error that will be
// retried is not thrown early.
CRequestMaker::ErrorAction CDropBoxRequestMaker::onError(CError& error, CNetRequest* request, int32_t status) {
  const String code = updateErrorObjectWithDetails(error, request, status);
  if (refreshedExpiredToken(code, status)) return Retry;
  const ErrorAction action = CRequestMaker::onError(error, request, status);
  if (action == Fail) CDropBoxFileSystem::tryThrowBetterError(error);
  return action;
}

bool CDropBoxRequestMaker::refreshedExpiredToken(const String& code, int32_t status) {
  // The refresh comes last in the chain because it has an effect: it is tried only for a 401 whose
  // code names an expired token. If it does not succeed, the 401 is handled like other errors.
  return status == 401 && code.endsWith("expired_access_token") && tryOAuthRefresh();
}

// Works on the properties that readErrorDescription left in the error, not on the answer. A stated
// delay of 5 seconds sets waitMillis to 5000; without one, waitMillis keeps the value the caller
// passed in.
bool CDropBoxRequestMaker::isRateLimitError(const CError& error, int32_t status, int32_t& waitMillis) {
  const String code = error.getProp("dropBox.errorCode");
  if (code.endsWith(".too_many_write_operations") || code.endsWith(".too_many_requests")) {
    const String after = error.getProp("dropBox.retryAfterSeconds");
    if (!after.isEmpty()) {
      const int64_t seconds = basq::parseInt64(after, true);
      // At most 2147482 s, so the wait in milliseconds fits 32 bits.
      if (seconds > 0) waitMillis = static_cast<int32_t>(std::min<int64_t>(seconds, 2147482) * 1000);
    }
    return true;
  }
  return CRequestMaker::isRateLimitError(error, status, waitMillis);
}

bool CDropBoxRequestMaker::isNonRateLimitWaitAndRetryError(const CError& error, int32_t status, int32_t& waitMillis,
                                                           bool& onlyIfFirstTry) {
  // Gives the caller's flag a defined value before the base class decides.
  onlyIfFirstTry = false;
  return CRequestMaker::isNonRateLimitWaitAndRetryError(error, status, waitMillis, onlyIfFirstTry);
}

// --- create folder ---------------------------------------------------------------

CDropBoxCreateFolderRequestMaker::CDropBoxCreateFolderRequestMaker(CRequestRecycler* recycler, const CURI& folder,
                                                                   CDropBoxFileSystem* fileSystem,
                                                                   const COAuthLogin& login)
    : CDropBoxRequestMaker(recycler, login, fileSystem, fileSystem->apiURI("/2/files/create_folder"), "POST") {
  setJSONBody(CProps{{"path", CDropBoxFileSystem::getDropBoxPath(folder)}});
}

CRequestMaker::ErrorAction CDropBoxCreateFolderRequestMaker::onError(CError& error, CNetRequest* request,
                                                                     int32_t status) {
  // A conflict is final for a new folder, so it is thrown as alreadyExists here, before the
  // general handling could choose a retry.
  if (updateErrorObjectWithDetails(error, request, status) == "path.conflict")
    throw CFileSystemError(CFileSystemError::alreadyExists, error);
  return CDropBoxRequestMaker::onError(error, request, status);
}

// --- delete ----------------------------------------------------------------------

CDropBoxDeleteFileRequestMaker::CDropBoxDeleteFileRequestMaker(CDropBoxFileSystem* fileSystem,
                                                               CRequestRecycler* recycler, const CURI& uri,
                                                               const COAuthLogin& login)
    : CDropBoxRequestMaker(recycler, login, fileSystem, fileSystem->apiURI("/2/files/delete"), "POST") {
  // A delete's answer gets 5 minutes: a large folder's delete answers only when done.
  receiveTimeout = basq::CTimeSpan::fromSeconds(300);
  // The list must hold the item before initDeleteRequest runs, since that reads the front without
  // testing for an empty list.
  m_deletionList.push_back(uri);
  initDeleteRequest();
}

// The front of the list is the item being deleted. It stays there until its delete has succeeded,
// so an error handler can still put other items before it.
void CDropBoxDeleteFileRequestMaker::initDeleteRequest() {
  m_currentURI = m_deletionList.front();
  initNewSubRequest(dropBox->apiURI("/2/files/delete"), "POST");
  setJSONBody(CProps{{"path", CDropBoxFileSystem::getDropBoxPath(m_currentURI)}});
}

// Takes the finished item off and starts on the next one. The test for an empty list has to stand
// between the two, and a result of false ends the whole chain.
bool CDropBoxDeleteFileRequestMaker::continueAfterSuccessfulDelete() {
  ++m_deletedCount;
  m_deletionList.pop_front();
  if (m_deletionList.empty()) {
    // A count of 1 is an ordinary delete and is not logged; a higher one means that a folder had
    // to be split up.
    if (m_deletedCount > 1)
      basq::logInfo("Skyvault: DropBox big delete finished: " + toString(m_deletedCount) +
                    " folders explicitly deleted");
    return false;
  }
  initDeleteRequest();
  return true;
}

CRequestMaker::SuccessAction CDropBoxDeleteFileRequestMaker::onSuccess(CNetRequest* request) {
  CDropBoxRequestMaker::onSuccess(request);
  return continueAfterSuccessfulDelete() ? NextSubRequest : Done;
}

CRequestMaker::ErrorAction CDropBoxDeleteFileRequestMaker::onError(CError& error, CNetRequest* request,
                                                                   int32_t status) {
  const String code = updateErrorObjectWithDetails(error, request, status);
  // An item that is already gone counts as deleted, so a big delete goes on with the rest of its
  // list. With m_notFoundIsSuccess this holds for the item asked for as well.
  if (code == "path_lookup.not_found") {
    // Only the item asked for counts; the folders of a big delete may go meanwhile.
    if (!m_notFoundIsSuccess && m_deletedCount == 0 && m_deletionList.size() == 1)
      throw CFileSystemError(CFileSystemError::notFound, error);
    return TreatAsSuccess;
  }
  // The folder is too large for one delete, so its direct sub-folders are put before it and
  // deleted first. If A is refused and holds B and C, listed in that order, the list goes from A
  // to C, B, A; after C and B are gone, A is tried again. A sub-folder that is refused in turn is
  // split in the same way.
  if (code == "too_many_files" || code.startsWith("too_many_files.") || code.endsWith(".too_many_files")) {
    const String shown = m_currentURI.toString(true);
    basq::logWarning(error, "Skyvault: Dropbox refused to delete '" + shown +
                                " because it contains too many items. Going deeper and deleting sub-folders "
                                "individually.");
    int32_t added = 0;
    try {
      P<basq::IFolderContentsIterator> it = dropBox->getFolderContents(m_currentURI);
      while (it->nextItem()) {
        // Files are not queued; they go with their folder when its own delete is repeated.
        if (it->getItemInfo()->getType() != basq::IFileInfoBase::typeFolder) continue;
        m_deletionList.push_front(m_currentURI << it->getItemName());
        ++added;
      }
    } catch (const std::exception& e) {
      basq::logError(e, "Skyvault: error getting folder contents of folder to delete: '" + shown +
                            ". Letting through.");
      // Rethrown unchanged, so the caller gets the listing's failure and not the refusal of the
      // delete.
      throw;
    }
    // Without this test a folder refused for its files alone would be sent again and again. With
    // nothing added, the refusal goes to the general handling below.
    if (added > 0) {
      basq::logInfo("Skyvault: added " + toString(added) + " sub folders of " + shown + " to deletion list.");
      initDeleteRequest();
      return RestartSubRequest;
    }
    basq::logError("Skyvault: Folder '" + shown + "' has no sub folders. Letting original delete error through.");
  }
  return CDropBoxRequestMaker::onError(error, request, status);
}

// --- move --------------------------------------------------------------------------

CDropBoxMoveFileRequestMaker::CDropBoxMoveFileRequestMaker(CRequestRecycler* recycler, const CURI& source,
                                                           const CURI& target, bool overwrite,
                                                           CDropBoxFileSystem* fileSystem, const COAuthLogin& login)
    : CDropBoxRequestMaker(recycler, login, fileSystem, CURI(), "POST"),
      m_source(source),
      m_target(target),
      m_overwrite(overwrite),
      m_sourcePath(CDropBoxFileSystem::getDropBoxPath(source)),
      m_targetPath(CDropBoxFileSystem::getDropBoxPath(target)) {
  initForMove(stateMove);
}

// The same request serves as the first and as the second move. The state tells onError which one
// failed, and only the first may lead to the check and delete of the target.
void CDropBoxMoveFileRequestMaker::initForMove(State state) {
  initNewSubRequest(dropBox->apiURI("/2/files/move"), "POST");
  setJSONBody(CProps{{"from_path", m_sourcePath}, {"to_path", m_targetPath}});
  m_state = state;
}

void CDropBoxMoveFileRequestMaker::initForCheckFolder() {
  initNewSubRequest(dropBox->apiURI("/2/files/get_metadata"), "POST");
  setJSONBody(CProps{{"path", m_targetPath}});
  m_state = stateCheckTarget;
}

// A move over a file: the move's conflict, the target's metadata, this
// delete, then the move again; between the delete and the second move the
// target's path holds nothing.
void CDropBoxMoveFileRequestMaker::initForDelete() {
  initNewSubRequest(dropBox->apiURI("/2/files/delete"), "POST");
  setJSONBody(CProps{{"path", m_targetPath}});
  m_state = stateDeleteTarget;
}

CRequestMaker::ErrorAction CDropBoxMoveFileRequestMaker::onError(CError& error, CNetRequest* request,
                                                                 int32_t status) {
  // A verdict set by onSuccess is the final result, so if onError is entered after it, the verdict
  // is thrown before the error is looked at. The member is cleared first, and the local pointer
  // keeps the object alive while it is cloned.
  if (m_verdict) {
    P<CError> verdict = m_verdict;
    m_verdict = nullptr;
    verdict->throwClone();
  }
  const String code = updateErrorObjectWithDetails(error, request, status);
  switch (m_state) {
    case stateMove:
      // A copy is kept because later requests of the chain bring errors of their own, while a
      // failed check must still report why the move was refused.
      m_firstError = error.clone();
      if (code == "to.conflict") {
        if (!m_overwrite) throw CFileSystemError(CFileSystemError::alreadyExists, error);
        initForCheckFolder();
        return RestartSubRequest;
      }
      break;
    case stateCheckTarget: {
      // A token that expired between the move and this question is
      // refreshed as for any request; the move's conflict is not the answer.
      if (refreshedExpiredToken(code, status)) return Retry;
      // A question whose answer broke off or met a busy service is asked
      // again as the retry table has it; only its final failure reports
      // the move's conflict.
      if (CRequestMaker::onError(error, request, status) == Retry) return Retry;
      m_firstError->throwClone();
      break;
    }
    case stateDeleteTarget:
      // A target that is already gone: the second move can go ahead, and a
      // move whose source is intact is not failed as "not found".
      if (code == "path_lookup.not_found" || code == "from_lookup.not_found") {
        initForMove(stateMoveAgain);
        return RestartSubRequest;
      }
      break;
    // A second conflict is not resolved again but goes to the general handling, so the target is
    // not checked and deleted in an endless round.
    case stateMoveAgain:
      break;
  }
  return CDropBoxRequestMaker::onError(error, request, status);
}

CRequestMaker::SuccessAction CDropBoxMoveFileRequestMaker::onSuccess(CNetRequest* request) {
  switch (m_state) {
    case stateCheckTarget: {
      Json::Value metadata;
      parseJSON(*request, metadata);
      P<CDropBoxFileInfo> info = new CDropBoxFileInfo(m_target, metadata);
      // Overwriting replaces files only. A folder at the target ends the move as alreadyExists,
      // before a delete could take its contents along.
      if (info->getType() == basq::IFileInfoBase::typeFolder) {
        m_verdict = new CFileSystemError(CFileSystemError::alreadyExists, *m_firstError);
        m_verdict->throwClone();
      }
      initForDelete();
      return NextSubRequest;
    }
    // The path is free now, so the original move is sent again with the same source and target.
    case stateDeleteTarget:
      initForMove(stateMoveAgain);
      return NextSubRequest;
    default:
      return CDropBoxRequestMaker::onSuccess(request);
  }
}

// --- folder listing ---------------------------------------------------------------

CDropBoxGetFolderContentsRequestMaker::CDropBoxGetFolderContentsRequestMaker(CRequestRecycler* recycler,
                                                                             const CURI& folder,
                                                                             CDropBoxFileSystem* fileSystem,
                                                                             const COAuthLogin& login)
    : CDropBoxRequestMaker(recycler, login, fileSystem, fileSystem->apiURI("/2/files/list_folder"), "POST"),
      m_folder(folder),
      m_folderPath(CDropBoxFileSystem::getDropBoxPath(folder)),
      m_contents(new CSimpleFolderContentsIterator()) {
  setJSONBody(CProps{{"path", m_folderPath}});
}

// Adds one page of entries and tells whether another follows. A page that is no object, or that
// has no boolean "has_more", counts as the last, so a malformed answer ends the listing instead of
// prolonging it.
bool CDropBoxGetFolderContentsRequestMaker::addPage(const Json::Value& page, const CURI& folder,
                                                     CSimpleFolderContentsIterator& contents) {
  if (!page.isObject()) return false;
  // On a const value a missing member reads as null, so a page without entries adds nothing and
  // its "has_more" is still looked at.
  const Json::Value& entries = page["entries"];
  if (entries.isArray()) {
    for (const Json::Value& entry : entries) {
      String name = jsonText(entry, "name");
      if (name.startsWith("!!")) name = name.substr(2);
      // The name becomes a path below the folder (and a big delete deletes
      // there): one that cannot be a file name is left out.
      if (!CSimpleFolderContentsIterator::isSafeItemName(name)) {
        contents.addItem(name, nullptr);
        continue;
      }
      P<CDropBoxFileInfo> info = new CDropBoxFileInfo(folder << name, entry);
      contents.addItem(name, info);
    }
  }
  return page.isMember("has_more") && page["has_more"].isBool() && page["has_more"].asBool();
}

CRequestMaker::SuccessAction CDropBoxGetFolderContentsRequestMaker::onSuccess(CNetRequest* request) {
  Json::Value page;
  parseJSON(*request, page);
  if (!addPage(page, m_folder, *m_contents)) {
    // Called only after the last page, so the iterator is not marked complete while pages are
    // outstanding.
    m_contents->allItemsAdded();
    return CDropBoxRequestMaker::onSuccess(request);
  }
  // The follow-up request names only the cursor, not the folder; the entries still go into the
  // same iterator under m_folder.
  const String cursor = jsonText(page, "cursor");
  initNewSubRequest(dropBox->apiURI("/2/files/list_folder/continue"), "POST");
  setJSONBody(CProps{{"cursor", cursor}});
  return NextSubRequest;
}

// --- upload ---------------------------------------------------------------------------

CDropBoxUploadRequestMaker::CDropBoxUploadRequestMaker(CRequestRecycler* recycler, const COAuthLogin& login,
                                                       CDropBoxFileSystem* fileSystem, const CURI& target,
                                                       int64_t size, CNetRequest::IDataSource* source, bool overwrite,
                                                       const String& updateRevision)
    : CDropBoxRequestMaker(recycler, login, fileSystem, CURI(), "POST"),
      m_source(source),
      m_path(CDropBoxFileSystem::getDropBoxPath(target)),
      m_overwrite(overwrite),
      m_updateRevision(updateRevision),
      m_totalSize(size),
      m_fragmentEnd(size) {
  if (m_path.isEmpty())
    throw CError("Dropbox path for upload cannot be empty", String(), -1, CProps{{"uri", target.toString(true)}});
  // A file of exactly kPartSize still goes in one request. A session is therefore started only if
  // at least one byte remains after the first part, and the finishing request is never empty.
  if (size <= kPartSize) {
    m_state = 0;
    initNewSubRequest(dropBox->contentURI("/2/files/upload"), "POST");
    setSendSource(m_source);
    setSendSize(size);
    setContentType("application/octet-stream");
    setHeader("Dropbox-API-Arg", CDropBoxFileSystem::encodeAPIArgHeader(commitArgument()));
    return;
  }
  // The first part travels with the start of the session. State 1 makes onSuccess read the session
  // id from its answer, which the later parts need.
  m_fragmentEnd = kPartSize;
  Json::Value argument(Json::objectValue);
  argument["close"] = false;
  m_state = 1;
  prepare("/2/files/upload_session/start", argument);
}

Json::Value CDropBoxUploadRequestMaker::commitArgument() const {
  Json::Value commit(Json::objectValue);
  commit["path"] = m_path.toUTF8();
  // A given revision takes precedence over m_overwrite. Otherwise "add" leaves an existing file
  // alone, and the resulting conflict is reported by onError as alreadyExists.
  if (!m_updateRevision.isEmpty()) {
    commit["mode"][".tag"] = "update";
    commit["mode"]["update"] = m_updateRevision.toUTF8();
  } else {
    commit["mode"] = m_overwrite ? "overwrite" : "add";
  }
  commit["mute"] = true;
  return commit;
}

// Sends the range from m_fragmentStart up to, but not including, m_fragmentEnd, so both must be
// set before the call.
void CDropBoxUploadRequestMaker::prepare(const char* endpoint, const Json::Value& argument) {
  initNewSubRequest(dropBox->contentURI(endpoint), "POST");
  const int64_t length = m_fragmentEnd - m_fragmentStart;
  setSendSource(new CNetRequest::CSubDataSource(m_source, m_fragmentStart, length));
  setSendSize(length);
  setContentType("application/octet-stream");
  setHeader("Dropbox-API-Arg", CDropBoxFileSystem::encodeAPIArgHeader(argument));
}

// Moves the range on by one part and cuts it off at the total size. A file of two and a half parts
// is sent as start with part one, append with part two and finish with the last half; one of
// exactly two parts goes from start straight to finish.
void CDropBoxUploadRequestMaker::initForNextFragment() {
  m_fragmentStart = m_fragmentEnd;
  m_fragmentEnd = std::min(m_fragmentStart + kPartSize, m_totalSize);
  Json::Value argument(Json::objectValue);
  argument["cursor"]["session_id"] = m_sessionID.toUTF8();
  // The offset is the number of bytes sent by the earlier requests, which equals the start of this
  // part.
  argument["cursor"]["offset"] = static_cast<Json::Int64>(m_fragmentStart);
  const char* endpoint = "/2/files/upload_session/append_v2";
  if (m_fragmentEnd >= m_totalSize) {
    argument["commit"] = commitArgument();
    endpoint = "/2/files/upload_session/finish";
  }
  m_state = 2;
  prepare(endpoint, argument);
}

CRequestMaker::SuccessAction CDropBoxUploadRequestMaker::onSuccess(CNetRequest* request) {
  if (m_state == 1) {
    Json::Value answer;
    parseJSON(*request, answer);
    m_sessionID = jsonText(answer, "session_id");
    initForNextFragment();
    return NextSubRequest;
  }
  // After the finishing request m_fragmentEnd equals m_totalSize, so the chain ends here; the
  // single request of state 0 ends the same way.
  if (m_state == 2 && m_fragmentEnd < m_totalSize) {
    initForNextFragment();
    return NextSubRequest;
  }
  return CDropBoxRequestMaker::onSuccess(request);
}

CRequestMaker::ErrorAction CDropBoxUploadRequestMaker::onError(CError& error, CNetRequest* request, int32_t status) {
  // These three codes are thrown as typed errors at once, since sending the data again would not
  // change them; the rest goes to the general handling.
  const String code = updateErrorObjectWithDetails(error, request, status);
  if (code == "path.conflict") throw CFileSystemError(CFileSystemError::alreadyExists, error);
  if (code == "path.no_write_permission") throw CFileSystemError(CFileSystemError::accessDenied, error);
  if (code == "path.insufficient_space") throw CFileSystemError(CFileSystemError::insufficientSpace, error);
  return CDropBoxRequestMaker::onError(error, request, status);
}

}  // namespace skyvault
