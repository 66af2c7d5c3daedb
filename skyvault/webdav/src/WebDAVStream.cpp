#include "skyvault/WebDAVStream.h"

#include "basq/Log.h"
#include "skyvault/WebDAVFileSystem.h"

namespace skyvault {

using basq::CError;
using basq::CFileSystemError;
using basq::CURI;
using basq::P;
using basq::String;
using netloom::CNetRequest;

namespace {

const char* const kResourceTypeBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<D:propfind xmlns:D='DAV:'>\n  <D:prop><D:resourcetype/></D:prop>\n"
    "</D:propfind>\n";

// Endpoints of providers that refuse a PROPFIND of a missing file in ways
// that cost more than a conditional PUT; for them "If-None-Match" alone
// guards against overwriting.
bool isHostWithoutExistenceCheck(const CURI& uri) {
  if (uri.getPort() != -1 && uri.getPort() != 80 && uri.getPort() != 443) return false;
  String host = uri.getHost().toLower();
  return host == "webdav.cloudvault.example" || host == "dav.boxsafe.example";
}

}  // namespace

// ------------------------------------------------------------ stream

CWebDAVStream::CWebDAVStream(CWebDAVFileSystem* fileSystem, const CURI& requestURI, const CURI& uri, Access access,
                             basq::TFlags<Flags> flags, const String& userName, const String& password)
    : CHTTPStreamBase(fileSystem, requestURI, access, flags, WriteMode::wholeFile),
      userName(userName),
      password(password) {
  fileURI = uri;
  init();
}

CWebDAVStream::~CWebDAVStream() { closeInDestructor("skyvault::CWebDAVStream"); }

int64_t CWebDAVStream::tryGetContentLengthCustom() const {
  return static_cast<CWebDAVFileSystem*>(fileSystem.get())->getContentLength(fileURI);
}

P<CRequestMaker> CWebDAVStream::createReadRequestMaker(const String& method) const {
  P<CWebDAVRequestMaker> maker = new CWebDAVRequestMaker(getRecycler(), uri, method);
  if (!userName.isEmpty()) maker->setUserNameAndPassword(userName, password);
  return maker;
}

// The upload maker with overwrite: a refused PUT is explained by its
// parent (missing: problem 1) instead of being waited out as a 409.
P<CRequestMaker> CWebDAVStream::createWriteRequestMaker(CNetRequest::IDataSource* source, int64_t size) const {
  P<CWebDAVUploadRequestMaker> maker = new CWebDAVUploadRequestMaker(getRecycler(), uri, source, size, true);
  if (!userName.isEmpty()) maker->setUserNameAndPassword(userName, password);
  return maker;
}

// ------------------------------------------------------------ upload

CWebDAVUploadRequestMaker::CWebDAVUploadRequestMaker(CRequestRecycler* recycler, const CURI& requestURI,
                                                     CNetRequest::IDataSource* source, int64_t size, bool overwrite)
    : CWebDAVRequestMaker(recycler, requestURI, "PUT"),
      overwrite(overwrite),
      requestURI(requestURI),
      source(source),
      size(size) {
  if (overwrite || isHostWithoutExistenceCheck(requestURI))
    setUpUpload();
  else
    setUpExistenceCheck();
}

void CWebDAVUploadRequestMaker::setUpExistenceCheck() {
  state = stateCheckExists;
  setUpRequest(requestURI, "PROPFIND");
  setHeader("Depth", "0");
  setSendDataEncoded(kResourceTypeBody);
}

void CWebDAVUploadRequestMaker::setUpUpload() {
  state = stateUpload;
  setUpRequest(requestURI, "PUT");
  if (!overwrite) setHeader("If-None-Match", "*");
  // A retried or repeated PUT sends the bytes again from the start.
  source->seek(0);
  setSendSource(source.get());
  setSendSize(size);
}

bool CWebDAVUploadRequestMaker::tryInitForCheckParentOK() {
  CURI parent = requestURI.getParent();
  if (parent.isEmpty()) return false;
  state = stateCheckParent;
  setUpRequest(parent, "PROPFIND");
  setHeader("Depth", "0");
  setContentType("application/xml; charset=\"utf-8\"");
  setSendDataEncoded(kResourceTypeBody);
  return true;
}

CRequestMaker::SuccessAction CWebDAVUploadRequestMaker::onSuccess(CNetRequest* request) {
  switch (state) {
    case stateCheckExists: {
      try {
        CWebDAVRequestMaker::onSuccess(request);
        if (multiStatus) multiStatus->findResourceType();
      } catch (CFileSystemError& e) {
        if (e.getProblem() == CFileSystemError::notFound) {
          setUpUpload();
          return NextSubRequest;
        }
        if (firstError && !e.getCause()) e.setCause(firstError.get());
        throw;
      }
      CError exists("File already exists.", String(), -1, basq::CProps{{"uri", requestURI.toString(true)}},
                    firstError.get());
      throw CFileSystemError(CFileSystemError::alreadyExists, exists);
    }
    case stateUpload: return CWebDAVRequestMaker::onSuccess(request);
    case stateCheckParent: {
      P<const CProperty_ResourceType> type;
      try {
        CWebDAVRequestMaker::onSuccess(request);
        if (multiStatus) type = multiStatus->findResourceType();
      } catch (CError& e) {
        if (firstError && !e.getCause()) e.setCause(firstError.get());
        throw;
      }
      if (type && type->isCollection()) {
        parentConfirmed = true;
        setUpUpload();
        return NextSubRequest;
      }
      if (type) {
        CError parentIsFile("Parent is a file", String(), -1,
                            basq::CProps{{"uri", requestURI.getParent().toString(true)}}, firstError.get());
        throw CFileSystemError(CFileSystemError::unspecified, parentIsFile);
      }
      basq::logWarning("Cannot determine type of parent for: " + requestURI.toString(true));
      if (firstError) firstError->throwClone();
      throw CError("Cannot determine type of parent for: " + requestURI.toString(true));
    }
  }
  return Done;
}

CRequestMaker::ErrorAction CWebDAVUploadRequestMaker::onError(CError& error, CNetRequest* request, int32_t status) {
  if (firstError && !error.getCause()) error.setCause(firstError.get());
  error.setProp("skyvault.uploadState", basq::toString(static_cast<int32_t>(state)));
  if (state == stateCheckExists) {
    if (status == 404) {
      setUpUpload();
      return RestartSubRequest;
    }
  } else if (state == stateCheckParent) {
    if (status == 404) throw CFileSystemError(CFileSystemError::notFound, error);
    if (!isRetryableStatus(error, status)) error.throwClone();
  } else {
    // nginx answers a PUT into a missing folder with 500.
    if (status == 403 || status == 409 || (status == 500 && !firstError)) {
      firstError = error.clone();
      if (!parentConfirmed && tryInitForCheckParentOK()) return RestartSubRequest;
    }
    if (status == 412 && !overwrite) throw CFileSystemError(CFileSystemError::alreadyExists, error);
  }
  return CWebDAVRequestMaker::onError(error, request, status);
}

}  // namespace skyvault
