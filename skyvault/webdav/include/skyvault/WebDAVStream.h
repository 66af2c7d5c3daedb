#pragma once
// File data to and from a WebDAV server. CWebDAVStream is the random-access
// stream of the file system, of whole-file writes (ranged GETs, PUTs).
// CWebDAVUploadRequestMaker
// stores a whole file in one PUT for the background store: without
// overwrite it first checks that the file is not there, and a refused PUT
// makes it check that the parent folder exists.

#include <cstdint>

#include "basq/FileSystem.h"
#include "netloom/NetRequest.h"
#include "skyvault/HTTPStreamBase.h"
#include "skyvault/WebDAVRequestMakers.h"

namespace skyvault {

class CWebDAVFileSystem;

class CWebDAVStream : public CHTTPStreamBase {
 public:
  // requestURI: where the requests go (no login, the placeholder
  // replaced); uri: the file in the file system's terms.
  CWebDAVStream(CWebDAVFileSystem* fileSystem, const basq::CURI& requestURI, const basq::CURI& uri, Access access,
                basq::TFlags<Flags> flags, const basq::String& userName, const basq::String& password);
  ~CWebDAVStream() override;

 protected:
  int64_t tryGetContentLengthCustom() const override;
  basq::P<CRequestMaker> createReadRequestMaker(const basq::String& method) const override;
  basq::P<CRequestMaker> createWriteRequestMaker(netloom::CNetRequest::IDataSource* source,
                                                 int64_t size) const override;

 private:
  basq::String userName, password;
};

class CWebDAVUploadRequestMaker : public CWebDAVRequestMaker {
 public:
  enum State : int32_t { stateCheckExists = 0, stateUpload = 1, stateCheckParent = 2 };

  CWebDAVUploadRequestMaker(CRequestRecycler* recycler, const basq::CURI& requestURI,
                            netloom::CNetRequest::IDataSource* source, int64_t size, bool overwrite);

 protected:
  SuccessAction onSuccess(netloom::CNetRequest* request) override;
  ErrorAction onError(basq::CError& error, netloom::CNetRequest* request, int32_t status) override;

 private:
  void setUpExistenceCheck();
  void setUpUpload();
  bool tryInitForCheckParentOK();

  State state = stateUpload;
  bool overwrite;
  basq::CURI requestURI;
  basq::P<netloom::CNetRequest::IDataSource> source;
  int64_t size;
  basq::P<basq::CError> firstError;
  bool parentConfirmed = false;
};

}  // namespace skyvault
