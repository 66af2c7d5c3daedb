#pragma once
// The requests of the Dropbox storage. CDropBoxRequestMaker is the base of
// them all: one "-dropbox-" rate limiter with a lowest rate of 2 requests a
// second, the Dropbox error description read into the error
// ("dropBox.errorCode" = tag and sub-tag, "path.conflict"), one token
// refresh on "expired_access_token", "too_many_write_operations" and
// "too_many_requests" as rate limits, and the file system's error mapping
// when the engine gives up. On it: create folder, delete (a folder Dropbox
// refuses for holding too many items goes sub-folder by sub-folder, depth
// first), move (an existing target file is deleted and the move repeated),
// the folder listing (every page) and the upload (one request up to
// 20 MiB, else a session of 20 MiB parts).

#include <json/value.h>

#include "basq/FileSystem.h"
#include "basq/List.h"
#include "skyvault/OAuthRequestMaker.h"
#include "skyvault/SimpleFileInfo.h"

namespace skyvault {

class CDropBoxFileSystem;

class CDropBoxFileInfo : public CSimpleFileInfoBase {
 public:
  CDropBoxFileInfo(const basq::CURI& uri, const Json::Value& metadata);
};

class CDropBoxRequestMaker : public COAuthRequestMaker {
 public:
  CDropBoxRequestMaker(CRequestRecycler* recycler, const COAuthLogin& login, CDropBoxFileSystem* fileSystem,
                       const basq::CURI& uri, const basq::String& method);

  // The error code of a Dropbox error description ("tag.subtag"), with
  // "dropBox.errorCode", "dropBox.userMessage", "dropBox.errorSummary" and
  // "dropBox.retryAfterSeconds" set on the error; "" when it holds none.
  static basq::String readErrorDescription(const Json::Value& answer, basq::CError& error);
  // A status line's reason "a/b/..." as the code "a.b"; "" for none.
  static basq::String errorCodeFromReason(const basq::String& reason);

 protected:
  basq::String updateErrorObjectWithDetails(basq::CError& error, netloom::CNetRequest* request, int32_t status);
  ErrorAction onError(basq::CError& error, netloom::CNetRequest* request, int32_t status) override;
  // An expired token (401 "expired_access_token") refreshed: send again.
  bool refreshedExpiredToken(const basq::String& code, int32_t status);
  bool isRateLimitError(const basq::CError& error, int32_t status, int32_t& waitMillis) override;
  bool isNonRateLimitWaitAndRetryError(const basq::CError& error, int32_t status, int32_t& waitMillis,
                                       bool& onlyIfFirstTry) override;
  // A JSON body of string members.
  void setJSONBody(const basq::CProps& props);

  CDropBoxFileSystem* dropBox;
};

class CDropBoxCreateFolderRequestMaker : public CDropBoxRequestMaker {
 public:
  CDropBoxCreateFolderRequestMaker(CRequestRecycler* recycler, const basq::CURI& folder,
                                   CDropBoxFileSystem* fileSystem, const COAuthLogin& login);

 protected:
  ErrorAction onError(basq::CError& error, netloom::CNetRequest* request, int32_t status) override;
};

class CDropBoxDeleteFileRequestMaker : public CDropBoxRequestMaker {
 public:
  CDropBoxDeleteFileRequestMaker(CDropBoxFileSystem* fileSystem, CRequestRecycler* recycler, const basq::CURI& uri,
                                 const COAuthLogin& login);
  // With false, a missing item is problem 1 instead of done.
  void setNotFoundIsSuccess(bool success) { m_notFoundIsSuccess = success; }

 protected:
  void initDeleteRequest();
  bool continueAfterSuccessfulDelete();
  SuccessAction onSuccess(netloom::CNetRequest* request) override;
  ErrorAction onError(basq::CError& error, netloom::CNetRequest* request, int32_t status) override;

 private:
  basq::CURI m_currentURI;
  basq::TList<basq::CURI> m_deletionList;
  int32_t m_deletedCount = 0;
  bool m_notFoundIsSuccess = true;
};

class CDropBoxMoveFileRequestMaker : public CDropBoxRequestMaker {
 public:
  enum State : int32_t { stateMove = 0, stateCheckTarget = 1, stateDeleteTarget = 2, stateMoveAgain = 3 };

  CDropBoxMoveFileRequestMaker(CRequestRecycler* recycler, const basq::CURI& source, const basq::CURI& target,
                               bool overwrite, CDropBoxFileSystem* fileSystem, const COAuthLogin& login);

 protected:
  void initForMove(State state);
  void initForCheckFolder();
  void initForDelete();
  SuccessAction onSuccess(netloom::CNetRequest* request) override;
  ErrorAction onError(basq::CError& error, netloom::CNetRequest* request, int32_t status) override;

 private:
  State m_state = stateMove;
  basq::CURI m_source, m_target;
  bool m_overwrite;
  basq::String m_sourcePath, m_targetPath;
  basq::P<basq::CError> m_firstError;
  // The verdict onSuccess throws; a synchronous run hands it to onError,
  // which passes it on unchanged.
  basq::P<basq::CError> m_verdict;
};

class CDropBoxGetFolderContentsRequestMaker : public CDropBoxRequestMaker {
 public:
  CDropBoxGetFolderContentsRequestMaker(CRequestRecycler* recycler, const basq::CURI& folder,
                                        CDropBoxFileSystem* fileSystem, const COAuthLogin& login);
  basq::P<CSimpleFolderContentsIterator> getContentsIterator() const { return m_contents; }

  // The entries of one listing page into contents (names that cannot be
  // file names are skipped); true when the page says more follow.
  static bool addPage(const Json::Value& page, const basq::CURI& folder, CSimpleFolderContentsIterator& contents);

 protected:
  SuccessAction onSuccess(netloom::CNetRequest* request) override;

 private:
  basq::CURI m_folder;
  basq::String m_folderPath;
  basq::P<CSimpleFolderContentsIterator> m_contents;
};

// Dropbox keeps no times or attributes of ours: every change is dropped.
class CDropBoxMetaModifier : public basq::CBase, public virtual basq::IFileMetaModifier {
 public:
  void applyCachedChanges() override {}
  void setCreatedTime(basq::CTime) override {}
  void setDataModifiedTime(basq::CTime) override {}
  void setIndexable(bool) override {}
  void setHidden(bool) override {}
  void setReadOnly(bool) override {}
  void setWindowsAttributes(uint64_t) override {}
  void setUnixMode(uint64_t) override {}
};

class CDropBoxUploadRequestMaker : public CDropBoxRequestMaker {
 public:
  // Up to 20 MiB in one request, larger through an upload session 20 MiB at a time: one part's memory.
  static constexpr int64_t kPartSize = 20971520;

  CDropBoxUploadRequestMaker(CRequestRecycler* recycler, const COAuthLogin& login, CDropBoxFileSystem* fileSystem,
                             const basq::CURI& target, int64_t size, netloom::CNetRequest::IDataSource* source,
                             bool overwrite, const basq::String& updateRevision = basq::String());

 protected:
  void initForNextFragment();
  SuccessAction onSuccess(netloom::CNetRequest* request) override;
  ErrorAction onError(basq::CError& error, netloom::CNetRequest* request, int32_t status) override;

 private:
  Json::Value commitArgument() const;
  void prepare(const char* endpoint, const Json::Value& argument);

  basq::P<netloom::CNetRequest::IDataSource> m_source;
  basq::String m_path;
  bool m_overwrite;
  // Non-empty: the service replaces the file only while it is at this
  // revision, and answers a conflict otherwise.
  basq::String m_updateRevision;
  int64_t m_totalSize;
  basq::String m_sessionID;
  int64_t m_fragmentStart = 0;
  int64_t m_fragmentEnd = 0;
  int32_t m_state = 0;
};

}  // namespace skyvault
