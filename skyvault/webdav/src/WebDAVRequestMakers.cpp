#include "skyvault/WebDAVRequestMakers.h"

#include "basq/Log.h"
#include "netloom/NetRequestError.h"
#include "skyvault/WebDAVFileSystem.h"

namespace skyvault {

using basq::CError;
using basq::CFileSystemError;
using basq::CURI;
using basq::P;
using basq::String;
using netloom::CNetRequest;

namespace {

[[noreturn]] void throwProblem(CFileSystemError::Problem problem, const CError& cause) {
  throw CFileSystemError(problem, cause);
}

String serverHeader(CNetRequest* request) {
  return request ? CRequestMaker::getHeaderValue(request, "server", String()) : String();
}

}  // namespace

// ------------------------------------------------------------ the WebDAV policy

CWebDAVRequestMaker::CWebDAVRequestMaker(CRequestRecycler* recycler, const CURI& uri, const String& method)
    : CRequestMaker(recycler, uri, method) {
  boundMultiStatus(method);
}

// A multistatus answer is parsed whole in memory: the server's text may
// not take more than the bound.
void CWebDAVRequestMaker::boundMultiStatus(const String& newMethod) {
  setReceiveBufferLimit(newMethod == "PROPFIND" ? CWebDAVFileSystem::getMaxMultiStatusBytes() : -1);
}

void CWebDAVRequestMaker::setUpRequest(const CURI& requestURI, const String& newMethod) {
  initNewSubRequest(requestURI, newMethod);
  boundMultiStatus(newMethod);
}

CURI CWebDAVRequestMaker::asCollection(const CURI& requestURI) {
  CURI out = requestURI;
  if (!isCollectionForm(out)) out.setPath(out.getPath() + "/");
  return out;
}

void CWebDAVRequestMaker::useCollectionForm() {
  Headers kept = headers;
  initNewSubRequest(asCollection(uri), method);
  headers = kept;
}

bool CWebDAVRequestMaker::isRateLimitError(const CError&, int32_t status, int32_t&) { return status == 429; }

bool CWebDAVRequestMaker::isNonRateLimitWaitAndRetryError(const CError& error, int32_t status, int32_t& waitMillis,
                                                          bool& onlyIfFirstTry) {
  onlyIfFirstTry = false;
  if (status == 409 || status == 423) return true;
  return CRequestMaker::isNonRateLimitWaitAndRetryError(error, status, waitMillis, onlyIfFirstTry);
}

bool CWebDAVRequestMaker::isRetryableStatus(const CError& error, int32_t status) {
  int32_t wait = -1;
  bool onlyIfFirstTry = false;
  return isNonRateLimitWaitAndRetryError(error, status, wait, onlyIfFirstTry) || isRateLimitError(error, status, wait);
}

CRequestMaker::SuccessAction CWebDAVRequestMaker::onSuccess(CNetRequest* request) {
  multiStatus = nullptr;
  if (request && request->getResponseCode() == 207) {
    try {
      multiStatus = CMultiStatus::parse(*request->getDefaultReceiveBuffer());
      multiStatus->throwErrorIfFailed();
    } catch (CError& e) {
      e.setProp("uri", uri.toString(true));
      e.setProp("server", serverHeader(request));
      throw;
    }
  }
  return CRequestMaker::onSuccess(request);
}

CRequestMaker::ErrorAction CWebDAVRequestMaker::baseOnError(CError& error, CNetRequest* request, int32_t status) {
  return CRequestMaker::onError(error, request, status);
}

CRequestMaker::ErrorAction CWebDAVRequestMaker::onError(CError& error, CNetRequest* request, int32_t status) {
  if (error.hasProp("receiveBufferLimit") && method == "PROPFIND") {
    // Asking again would only fetch the same text again.
    error.setMessage("The WebDAV server's answer to PROPFIND is larger than the " + error.getProp("receiveBufferLimit") +
                     " bytes a WebDAV listing may take (webdav.maxMultiStatusBytes)");
    error.setProp("uri", uri.toString(true));
    return Fail;
  }
  error.setProp("uri", uri.toString(true));
  error.setProp("server", serverHeader(request));
  error.setProp("method", method);
  ErrorAction action = CRequestMaker::onError(error, request, status);
  if (action == Fail) CWebDAVFileSystem::tryThrowBetterError(error);
  return action;
}

// ------------------------------------------------------------ COPY

CWebDAVCopyRequestMaker::CWebDAVCopyRequestMaker(CRequestRecycler* recycler, CWebDAVFileSystem* fileSystem,
                                                 const CURI& sourceRequestURI, const CURI& destinationRequestURI,
                                                 const CURI& destinationURI, bool overwrite)
    : CWebDAVRequestMaker(recycler, sourceRequestURI, "COPY"),
      sourceRequestURI(sourceRequestURI),
      destinationRequestURI(destinationRequestURI),
      destinationURI(destinationURI),
      overwrite(overwrite),
      fileSystem(fileSystem) {
  setUp();
}

void CWebDAVCopyRequestMaker::setUp() {
  setUpRequest(sourceRequestURI, "COPY");
  setHeader("Depth", "infinity");
  setHeader("Destination", destinationRequestURI.toString(false));
  setHeader("Overwrite", overwrite ? "T" : "F");
}

namespace {

// nginx answers a COPY or MOVE of a folder without the trailing "/" with
// 409 or 400; the request is worth sending again in collection form only
// when the source is a folder.
bool needsCollectionForm(CWebDAVFileSystem* fileSystem, const CURI& sourceURI, const CURI& sourceRequestURI,
                         int32_t status) {
  if ((status != 409 && status != 400) || sourceURI.isEmpty() ||
      CWebDAVRequestMaker::isCollectionForm(sourceRequestURI))
    return false;
  try {
    return fileSystem->folderExists(sourceURI);
  } catch (const CError&) {
    return false;
  }
}

}  // namespace

CRequestMaker::ErrorAction CWebDAVCopyRequestMaker::onError(CError& error, CNetRequest* request, int32_t status) {
  if (status <= 0) return CWebDAVRequestMaker::onError(error, request, status);
  if (needsCollectionForm(fileSystem, sourceURI, sourceRequestURI, status)) {
    sourceRequestURI = asCollection(sourceRequestURI);
    destinationRequestURI = asCollection(destinationRequestURI);
    setUp();
    return RestartSubRequest;
  }
  if (status == 412 && !overwrite) throwProblem(CFileSystemError::alreadyExists, error);
  if (status == 409) {
    CURI parent = destinationURI.getParent();
    if (!parent.isEmpty() && !fileSystem->pathExists(parent)) throwProblem(CFileSystemError::notFound, error);
    if (fileSystem->folderExists(destinationURI)) throwProblem(CFileSystemError::alreadyExists, error);
    return CWebDAVRequestMaker::onError(error, request, status);
  }
  if (isRetryableStatus(error, status)) return CWebDAVRequestMaker::onError(error, request, status);
  if (fileSystem->folderExists(destinationURI)) throwProblem(CFileSystemError::alreadyExists, error);
  return CWebDAVRequestMaker::onError(error, request, status);
}

// ------------------------------------------------------------ MKCOL

CWebDAVCreateFolderRequestMaker::CWebDAVCreateFolderRequestMaker(CWebDAVFileSystem* fileSystem,
                                                                 CRequestRecycler* recycler, const CURI& requestURI,
                                                                 const CURI& folderURI)
    : CWebDAVRequestMaker(recycler, requestURI, "MKCOL"), fileSystem(fileSystem), folderURI(folderURI) {}

CRequestMaker::ErrorAction CWebDAVCreateFolderRequestMaker::onError(CError& error, CNetRequest* request,
                                                                    int32_t status) {
  if (status == 409) {
    CURI parent = folderURI.getParent();
    if (!parent.isEmpty() && !fileSystem->pathExists(parent)) throwProblem(CFileSystemError::notFound, error);
  } else if (status != 403 && status != 405) {
    return CWebDAVRequestMaker::onError(error, request, status);
  }
  bool exists;
  try {
    exists = fileSystem->pathExists(folderURI);
  } catch (const CError& e) {
    basq::logWarning(e,
                     "Skyvault: Got HTTP " + basq::toString(status) +
                         " error when trying to create folder, but when we then tried to check if the folder really "
                         "exists we got another error. Letting error through.");
    throw;
  }
  if (exists) throwProblem(CFileSystemError::alreadyExists, error);
  basq::logWarning(error, "Skyvault: Got HTTP " + basq::toString(status) +
                              " error when trying to create folder, but the server says that the folder does not "
                              "exist (uri: " +
                              uri.toString(true) + ")");
  return CWebDAVRequestMaker::onError(error, request, status);
}

// ------------------------------------------------------------ DELETE

CWebDAVDeleteFileRequestMaker::CWebDAVDeleteFileRequestMaker(CRequestRecycler* recycler, const CURI& requestURI)
    : CWebDAVRequestMaker(recycler, requestURI, "DELETE") {}

CRequestMaker::ErrorAction CWebDAVDeleteFileRequestMaker::onError(CError& error, CNetRequest* request,
                                                                  int32_t status) {
  if (status == 404 && notFoundIsSuccess) return TreatAsSuccess;
  // nginx deletes a folder only in collection form.
  if (status == 409 && !isCollectionForm(uri)) {
    useCollectionForm();
    return RestartSubRequest;
  }
  return CWebDAVRequestMaker::onError(error, request, status);
}

// ------------------------------------------------------------ MOVE

CWebDAVMoveRequestMaker::CWebDAVMoveRequestMaker(CRequestRecycler* recycler, CWebDAVFileSystem* fileSystem,
                                                 const CURI& sourceRequestURI, const CURI& destinationRequestURI,
                                                 const CURI& destinationURI, bool overwrite)
    : CWebDAVRequestMaker(recycler, sourceRequestURI, "MOVE"),
      sourceRequestURI(sourceRequestURI),
      destinationRequestURI(destinationRequestURI),
      destinationURI(destinationURI),
      overwrite(overwrite),
      fileSystem(fileSystem) {
  setUpState(stateMove);
}

// A move over a file: MOVE with "Overwrite: F", then after its 412 and a
// listing MOVE with "T", which the server carries out as one step.
void CWebDAVMoveRequestMaker::setUpState(State next) {
  state = next;
  switch (state) {
    case stateMove:
    case stateMoveOverwrite:
      setUpRequest(sourceRequestURI, "MOVE");
      setHeader("Depth", "infinity");
      setHeader("Destination", destinationRequestURI.toString(false));
      setHeader("Overwrite", state == stateMove ? "F" : "T");
      break;
    case stateCopy:
      setUpRequest(sourceRequestURI, "COPY");
      setHeader("Depth", "infinity");
      setHeader("Destination", destinationRequestURI.toString(false));
      setHeader("Overwrite", overwrite ? "T" : "F");
      break;
    case stateDeleteSource: setUpRequest(sourceRequestURI, "DELETE"); break;
  }
}

CRequestMaker::SuccessAction CWebDAVMoveRequestMaker::onSuccess(CNetRequest* request) {
  if (state == stateCopy) {
    CWebDAVRequestMaker::onSuccess(request);
    setUpState(stateDeleteSource);
    return NextSubRequest;
  }
  return CWebDAVRequestMaker::onSuccess(request);
}

CRequestMaker::ErrorAction CWebDAVMoveRequestMaker::onError(CError& error, CNetRequest* request, int32_t status) {
  if (firstError && !error.getCause()) error.setCause(firstError.get());
  error.setProp("skyvault.moveState", basq::toString(static_cast<int32_t>(state)));
  if (status <= 0) return CWebDAVRequestMaker::onError(error, request, status);
  if (state != stateDeleteSource && needsCollectionForm(fileSystem, sourceURI, sourceRequestURI, status)) {
    sourceRequestURI = asCollection(sourceRequestURI);
    destinationRequestURI = asCollection(destinationRequestURI);
    setUpState(state);
    return RestartSubRequest;
  }
  switch (state) {
    case stateMove: return onMoveError(error, request, status);
    case stateCopy:
      if (status == 412 && !overwrite) throwProblem(CFileSystemError::alreadyExists, error);
      if (status != 409 && isRetryableStatus(error, status)) return CWebDAVRequestMaker::onError(error, request, status);
      if (fileSystem->folderExists(destinationURI)) throwProblem(CFileSystemError::alreadyExists, error);
      return CWebDAVRequestMaker::onError(error, request, status);
    case stateDeleteSource:
      if (status == 404) return TreatAsSuccess;
      return CWebDAVRequestMaker::onError(error, request, status);
    case stateMoveOverwrite: break;
  }
  return CWebDAVRequestMaker::onError(error, request, status);
}

CRequestMaker::ErrorAction CWebDAVMoveRequestMaker::onMoveError(CError& error, CNetRequest* request,
                                                                int32_t status) {
  if ((status == 412 || status == 301) && !overwrite) throwProblem(CFileSystemError::alreadyExists, error);
  CURI destinationParent = destinationURI.getParent();
  if (destinationParent.isEmpty()) return CWebDAVRequestMaker::onError(error, request, status);
  const String destinationName = destinationRequestURI.getName();
  const String sourceName = sourceRequestURI.getName();
  bool destinationExists = false, sourceNamePresent = false;
  basq::IFileInfoBase::Type destinationType = basq::IFileInfoBase::typeUnknown;
  try {
    P<basq::IFolderContentsIterator> listing = fileSystem->getFolderContents(destinationParent);
    while (listing->nextItem()) {
      String name = listing->getItemName();
      if (name == destinationName) {
        destinationExists = true;
        destinationType = listing->getItemInfo()->getType();
      }
      if (name == sourceName) sourceNamePresent = true;
    }
  } catch (const CError& e) {
    if (netloom::getHTTPStatusCodeFromError(e) == 404) throwProblem(CFileSystemError::notFound, error);
    P<CError> copy = e.clone();
    copy->setCause(&error);
    copy->throwClone();
  }
  // A folder is never replaced by a move: waiting out the server's 409
  // cannot change that.
  if (destinationExists && destinationType == basq::IFileInfoBase::typeFolder && !sourceNamePresent)
    throwProblem(CFileSystemError::alreadyExists, error);
  ErrorAction action;
  firstError = error.clone();
  try {
    action = CWebDAVRequestMaker::onError(error, request, status);
  } catch (const CError& e) {
    firstError = e.clone();
    action = Fail;
  }
  if (sourceNamePresent && sourceRequestURI.getParent().toNormalized() != destinationRequestURI.getParent().toNormalized() &&
      (status == 409 || (status == 412 && destinationExists))) {
    setUpState(stateCopy);
    return RestartSubRequest;
  }
  if (action != Fail) return action;
  if (destinationExists) {
    if (overwrite && destinationType != basq::IFileInfoBase::typeFolder) {
      setUpState(stateMoveOverwrite);
      return RestartSubRequest;
    }
    throwProblem(CFileSystemError::alreadyExists, error);
  }
  return CWebDAVRequestMaker::onError(error, request, status);
}

// ------------------------------------------------------------ conditional MOVE

CWebDAVConditionalMoveRequestMaker::CWebDAVConditionalMoveRequestMaker(CRequestRecycler* recycler,
                                                                       CWebDAVFileSystem* fileSystem,
                                                                       const CURI& sourceRequestURI,
                                                                       const CURI& sourceURI,
                                                                       const CURI& destinationRequestURI,
                                                                       const String& tag)
    : CWebDAVRequestMaker(recycler, sourceRequestURI, "MOVE"), fileSystem(fileSystem), sourceURI(sourceURI) {
  setHeader("Destination", destinationRequestURI.toString(false));
  setHeader("Overwrite", "T");
  setHeader("If", "<" + destinationRequestURI.toString(false) + "> ([" + tag + "])");
}

CRequestMaker::ErrorAction CWebDAVConditionalMoveRequestMaker::onError(CError& error, CNetRequest* request,
                                                                       int32_t status) {
  if (status == 412 || (status == 404 && answerWasLost())) {
    // The source has a name of its own: gone means moved, by this move.
    if (!fileSystem->fileExists(sourceURI)) return TreatAsSuccess;
    if (status == 412) {
      refused = true;
      return TreatAsSuccess;
    }
  }
  return CWebDAVRequestMaker::onError(error, request, status);
}

}  // namespace skyvault
