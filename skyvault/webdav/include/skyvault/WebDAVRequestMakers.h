#pragma once
// The request makers of the WebDAV storage. CWebDAVRequestMaker is the
// WebDAV flavour of the engine's retry policy (409 and 423 are waited out,
// a 207 answer is read and its failed responses raised, a final failure is
// mapped to a file-system problem); the others make one operation each:
// COPY, MKCOL, DELETE, and MOVE (with its fall-back to COPY and DELETE).
// The makers ask their file system back, synchronously, only while they
// interpret a failure.

#include <cstdint>

#include "basq/Error.h"
#include "basq/URI.h"
#include "skyvault/RequestMaker.h"
#include "skyvault/WebDAVMultiStatus.h"

namespace skyvault {

class CWebDAVFileSystem;

class CWebDAVRequestMaker : public CRequestMaker {
 public:
  CWebDAVRequestMaker(CRequestRecycler* recycler, const basq::CURI& uri, const basq::String& method);
  // Null when the last answer was no 207.
  basq::P<CMultiStatus> getMultiStatus() const { return multiStatus; }

  // A collection's request URI ends in "/": nginx refuses MKCOL, DELETE,
  // COPY and MOVE of a folder without it (409).
  static basq::CURI asCollection(const basq::CURI& requestURI);
  static bool isCollectionForm(const basq::CURI& requestURI) { return requestURI.getPath().endsWith("/"); }
  // Sends the request to the collection form of its URI (headers kept).
  void useCollectionForm();

  // So that a maker's own decisions can use the WebDAV classification.
  bool isRetryableStatus(const basq::CError& error, int32_t status);

 protected:
  SuccessAction onSuccess(netloom::CNetRequest* request) override;
  ErrorAction onError(basq::CError& error, netloom::CNetRequest* request, int32_t status) override;
  bool isRateLimitError(const basq::CError& error, int32_t status, int32_t& waitMillis) override;
  bool isNonRateLimitWaitAndRetryError(const basq::CError& error, int32_t status, int32_t& waitMillis,
                                       bool& onlyIfFirstTry) override;
  int32_t getRateLimitErrorMaxRetrySeconds() override { return 70; }

  // The engine's decision without the WebDAV additions of onError.
  ErrorAction baseOnError(basq::CError& error, netloom::CNetRequest* request, int32_t status);
  // Clears every header (the login stays) and sets the method and URI.
  void setUpRequest(const basq::CURI& requestURI, const basq::String& method);
  void boundMultiStatus(const basq::String& method);

  basq::P<CMultiStatus> multiStatus;
};

class CWebDAVCopyRequestMaker : public CWebDAVRequestMaker {
 public:
  CWebDAVCopyRequestMaker(CRequestRecycler* recycler, CWebDAVFileSystem* fileSystem, const basq::CURI& sourceRequestURI,
                          const basq::CURI& destinationRequestURI, const basq::CURI& destinationURI, bool overwrite);
  // The source in the file system's terms: a refused copy of a folder is
  // sent again in collection form.
  void setSourceURI(const basq::CURI& uri) { sourceURI = uri; }

 protected:
  ErrorAction onError(basq::CError& error, netloom::CNetRequest* request, int32_t status) override;

 private:
  void setUp();
  basq::CURI sourceURI, sourceRequestURI, destinationRequestURI, destinationURI;
  bool overwrite;
  CWebDAVFileSystem* fileSystem;
};

class CWebDAVCreateFolderRequestMaker : public CWebDAVRequestMaker {
 public:
  CWebDAVCreateFolderRequestMaker(CWebDAVFileSystem* fileSystem, CRequestRecycler* recycler,
                                  const basq::CURI& requestURI, const basq::CURI& folderURI);

 protected:
  ErrorAction onError(basq::CError& error, netloom::CNetRequest* request, int32_t status) override;

 private:
  CWebDAVFileSystem* fileSystem;
  basq::CURI folderURI;
};

class CWebDAVDeleteFileRequestMaker : public CWebDAVRequestMaker {
 public:
  CWebDAVDeleteFileRequestMaker(CRequestRecycler* recycler, const basq::CURI& requestURI);
  // False: a 404 fails (problem 1) instead of counting as deleted.
  void setNotFoundIsSuccess(bool on) { notFoundIsSuccess = on; }

 protected:
  ErrorAction onError(basq::CError& error, netloom::CNetRequest* request, int32_t status) override;

 private:
  bool notFoundIsSuccess = true;
};

class CWebDAVMoveRequestMaker : public CWebDAVRequestMaker {
 public:
  enum State : int32_t { stateMove = 0, stateCopy = 1, stateDeleteSource = 2, stateMoveOverwrite = 3 };

  CWebDAVMoveRequestMaker(CRequestRecycler* recycler, CWebDAVFileSystem* fileSystem, const basq::CURI& sourceRequestURI,
                          const basq::CURI& destinationRequestURI, const basq::CURI& destinationURI, bool overwrite);
  // As for the copy maker.
  void setSourceURI(const basq::CURI& uri) { sourceURI = uri; }

 protected:
  SuccessAction onSuccess(netloom::CNetRequest* request) override;
  ErrorAction onError(basq::CError& error, netloom::CNetRequest* request, int32_t status) override;

 private:
  void setUpState(State next);
  ErrorAction onMoveError(basq::CError& error, netloom::CNetRequest* request, int32_t status);

  State state = stateMove;
  basq::CURI sourceURI;
  basq::CURI sourceRequestURI, destinationRequestURI, destinationURI;
  bool overwrite;
  basq::P<basq::CError> firstError;
  CWebDAVFileSystem* fileSystem;
};

// MOVE over a file only while it is at a version: "Overwrite: T" with an
// If header tagged with the destination's ETag, which the server checks in
// the same step as the move. A 412 with the source still there is a
// refusal (another writer replaced the destination); with the source gone
// it is the answer to a retry of this very move, which was done.
class CWebDAVConditionalMoveRequestMaker : public CWebDAVRequestMaker {
 public:
  CWebDAVConditionalMoveRequestMaker(CRequestRecycler* recycler, CWebDAVFileSystem* fileSystem,
                                     const basq::CURI& sourceRequestURI, const basq::CURI& sourceURI,
                                     const basq::CURI& destinationRequestURI, const basq::String& tag);
  bool wasRefused() const { return refused; }

 protected:
  ErrorAction onError(basq::CError& error, netloom::CNetRequest* request, int32_t status) override;

 private:
  CWebDAVFileSystem* fileSystem;
  basq::CURI sourceURI;
  bool refused = false;
};

}  // namespace skyvault
