#pragma once
// The ID-based makers that change the tree: create one folder, delete one
// object, copy a file, move or rename an object. Each resolves its paths
// first and keeps the login's ID cache right after every request that
// changed the storage.
//
// Copy and move run one state machine: resolve the destination (0); when
// it exists and may be replaced, fetch its metadata and refuse a folder
// (1); resolve the source (2); delete the existing destination (3); copy
// (POST .../copy) or move (PATCH with addParents/removeParents and the new
// title) (4).

#include "skyvault/GoogleDriveGetFolderContents.h"
#include "skyvault/GoogleDriveRequestMaker.h"

namespace skyvault {

class CGoogleDriveCreateFolderRequestMaker : public CGoogleDriveIDBasedRequestMaker {
 public:
  CGoogleDriveCreateFolderRequestMaker(CRequestRecycler* recycler, const basq::CURI& folderURI,
                                       const COAuthLogin& login, CGoogleDriveFileSystem* fileSystem);

  // The body of a new folder (also of a new file's metadata, without the type).
  static std::string folderBody(const basq::String& title, const basq::String& parentID);

 protected:
  bool initForActualOperation() override;
  SuccessAction onSuccess(netloom::CNetRequest* request) override;
  // A POST whose answer broke off is settled by a listing of the parent: a
  // folder of the name there is the one it made.
  ErrorAction onError(basq::CError& error, netloom::CNetRequest* request, int32_t status) override;
  void onFullyDone(netloom::CNetRequest* request, const basq::CError* error) override;

 private:
  // The parent entry stays locked until the new folder's ID is stored.
  basq::P<CIDCacheEntryLock> m_keptEntryLock;
  basq::String m_foundID;  // the folder a lost POST made, found by listing
};

class CGoogleDriveDeleteRequestMaker : public CGoogleDriveIDBasedRequestMaker {
 public:
  // notFoundIsSuccess false: a missing item is problem 1 instead of done.
  CGoogleDriveDeleteRequestMaker(CRequestRecycler* recycler, const basq::CURI& uri, const COAuthLogin& login,
                                 CGoogleDriveFileSystem* fileSystem, bool notFoundIsSuccess = true);

 protected:
  bool initForActualOperation() override;
  SuccessAction onSuccess(netloom::CNetRequest* request) override;
  // A 404 of the DELETE itself is success (already gone); a 404 of a
  // listing page is an error like any other.
  ErrorAction onError(basq::CError& error, netloom::CNetRequest* request, int32_t status) override;

 private:
  bool m_notFoundIsSuccess;
};

class CGoogleDriveCopyOrMoveRequestMaker : public CGoogleDriveIDBasedRequestMaker {
 protected:
  CGoogleDriveCopyOrMoveRequestMaker(bool isMove, CRequestRecycler* recycler, const basq::CURI& sourceURI,
                                     const basq::CURI& destinationURI, bool overwrite, const COAuthLogin& login,
                                     CGoogleDriveFileSystem* fileSystem);

  bool initForActualOperation() override;
  SuccessAction onSuccess(netloom::CNetRequest* request) override;
  ErrorAction onError(basq::CError& error, netloom::CNetRequest* request, int32_t status) override;

  bool initForResolveSource();
  void initForCheckDestIsFile();
  void initForDeleteDest();
  void initForLastStep();
  void initForCopy();
  void initForMove();

  basq::String className() const;
  basq::String verb() const { return m_isMove ? "move" : "copy"; }
  // The source's property name and both URIs.
  basq::CProps uriProps() const;
  [[noreturn]] void throwProblem(basq::CFileSystemError::Problem problem, const basq::String& message,
                                 const basq::CProps& props) const;

  bool m_isMove;
  basq::CURI sourceURI;
  basq::CURI destinationURI;
  bool overwrite;
  int32_t state = 0;
  basq::String destinationParentID;
  basq::String destinationID;
  basq::String sourceParentID;
  basq::String sourceID;
  // The copy a retried POST found made by its first try.
  basq::String copiedID;
};

class CGoogleDriveCopyRequestMaker : public CGoogleDriveCopyOrMoveRequestMaker {
 public:
  CGoogleDriveCopyRequestMaker(CRequestRecycler* recycler, const basq::CURI& sourceURI,
                               const basq::CURI& destinationURI, bool overwrite, const COAuthLogin& login,
                               CGoogleDriveFileSystem* fileSystem)
      : CGoogleDriveCopyOrMoveRequestMaker(false, recycler, sourceURI, destinationURI, overwrite, login, fileSystem) {}
};

class CGoogleDriveMoveRequestMaker : public CGoogleDriveCopyOrMoveRequestMaker {
 public:
  CGoogleDriveMoveRequestMaker(CRequestRecycler* recycler, const basq::CURI& sourceURI,
                               const basq::CURI& destinationURI, bool overwrite, const COAuthLogin& login,
                               CGoogleDriveFileSystem* fileSystem)
      : CGoogleDriveCopyOrMoveRequestMaker(true, recycler, sourceURI, destinationURI, overwrite, login, fileSystem) {}
};

}  // namespace skyvault
