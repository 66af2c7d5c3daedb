#pragma once
// CGoogleDriveUploadRequestMaker: stores the whole content of one file. A
// new name is created with one multipart/related POST (metadata, then the
// bytes, held in memory: at most 2^31-1 bytes); an existing file is
// replaced, when allowed, by one PUT of the bytes to its ID. While a new
// name is being created the cache holds "-c-" for it, so a second upload
// of the name is refused; the new ID replaces the marker on success, "--"
// when nothing was sent, and a failed POST leaves the name unknown (the
// service may have made the file).

#include "netloom/NetRequest.h"
#include "skyvault/GoogleDriveGetFolderContents.h"
#include "skyvault/GoogleDriveRequestMaker.h"

namespace skyvault {

class CGoogleDriveUploadRequestMaker : public CGoogleDriveIDBasedRequestMaker {
 public:
  // Empty IDs: the path is resolved first. A non-empty ifMatch: the
  // upload replaces the file only while it has this etag (If-Match); a
  // 412, or a file no longer there, ends it as refused instead.
  CGoogleDriveUploadRequestMaker(CRequestRecycler* recycler, const basq::CURI& targetURI,
                                 netloom::CNetRequest::IDataSource* source, int64_t contentSize, bool overwrite,
                                 const COAuthLogin& login, CGoogleDriveFileSystem* fileSystem,
                                 const basq::String& knownParentID, const basq::String& knownObjectID,
                                 const basq::String& ifMatch = basq::String());
  ~CGoogleDriveUploadRequestMaker() override;

  // The complete multipart body, positioned at 0, and the headers it needs.
  static basq::P<basq::CBufferStream> createInitialUploadData(netloom::CNetRequest::IDataSource* source,
                                                              int64_t contentSize, const basq::String& parentID,
                                                              const basq::String& title,
                                                              basq::TMap<basq::String, basq::String>& headers);

  bool wasRefused() const { return refused; }

 protected:
  bool initForActualOperation() override;
  SuccessAction onSuccess(netloom::CNetRequest* request) override;
  // A POST about to be retried first asks whether its first try made the
  // file; then the file counts as made.
  ErrorAction onError(basq::CError& error, netloom::CNetRequest* request, int32_t status) override;
  void onFullyDone(netloom::CNetRequest* request, const basq::CError* error) override;
  // After the service created the file and named its ID.
  virtual void onNewFileCreated(const Json::Value& answer);
  void removeCreatingIDIfStillThere();

  basq::P<netloom::CNetRequest::IDataSource> dataSource;
  int64_t contentSize;
  bool overwrite;
  bool creatingMarkerSet = false;
  basq::String ifMatch;
  bool refused = false;
};

}  // namespace skyvault
