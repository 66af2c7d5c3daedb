#pragma once
// File data to and from a WebDAV server. CWebDAVStream is the random-access
// stream of the file system (ranged GETs, PUTs of whole files: an existing
// file is only ever replaced, never patched). CWebDAVUploadRequestMaker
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
  CWebDAVStream(CWebDAVFileSystem* fileSystem, CRequestRecycler* recycler, const basq::CURI& requestURI,
                const basq::CURI& uri, Access access, basq::TFlags<Flags> flags, const basq::String& userName,
                const basq::String& password);
  ~CWebDAVStream() override;

 protected:
  bool shouldTryInfiniteWrite() override { return false; }
  bool mightSupportPatchingExistingFiles() override { return false; }
  int64_t tryGetContentLengthCustom() const override;
  basq::P<CRequestMaker> createReadRequestMaker(const basq::String& method) const override;
  basq::P<CRequestMaker> createWriteRequestMaker(netloom::CNetRequest::IDataSource* source,
                                                 int64_t size) const override;
  void addDiagnosticDataToErrorObject(basq::CError& error) const override;
  void tryThrowBetterError(const basq::CError& error) const override;
  void deleteThisFile() override;

 private:
  basq::P<CWebDAVFileSystem> fileSystem;
  basq::P<CRequestRecycler> recycler;
  basq::String userName, password;
  basq::CURI fileURI;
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
