#pragma once
// CGoogleDriveStream: the random-access stream over one Drive file, of
// whole-file writes (Drive cannot patch part of one). Reads go to the
// file's download URL with ranges; the first write creates the file with a
// multipart POST, later ones PUT to the ID that creation returned.

#include <json/json.h>

#include "basq/Mutex.h"
#include "skyvault/GoogleDriveUpload.h"
#include "skyvault/HTTPStreamBase.h"
#include "skyvault/IDCache.h"

namespace skyvault {

class CGoogleDriveFileSystem;

class CGoogleDriveStream : public CHTTPStreamBase {
 public:
  // Text shared with the upload makers, which may replace it on their thread.
  class CStringHolder : public basq::CBase {
   public:
    explicit CStringHolder(const basq::String& text) : m_text(text) {}
    basq::String get() const {
      basq::CMutexLock lock(m_mutex);
      return m_text;
    }
    void set(const basq::String& text) {
      basq::CMutexLock lock(m_mutex);
      m_text = text;
    }

   private:
    mutable basq::CMutex m_mutex;
    basq::String m_text;
  };

  class COurUploadRequestMaker : public CGoogleDriveUploadRequestMaker {
   public:
    COurUploadRequestMaker(CStringHolder* downloadURL, CStringHolder* fileID, CRequestRecycler* recycler,
                           const basq::CURI& uri, netloom::CNetRequest::IDataSource* source, int64_t writeSize,
                           bool overwrite, const COAuthLogin& login, CGoogleDriveFileSystem* fileSystem,
                           const basq::String& parentID, const basq::String& fileID_);

   protected:
    void onNewFileCreated(const Json::Value& answer) override;

   private:
    basq::P<CStringHolder> m_downloadURL;
    basq::P<CStringHolder> m_fileID;
  };

  // metadata: the file resource, null for a file that does not exist.
  CGoogleDriveStream(CGoogleDriveFileSystem* fileSystem, CIDCache* idCache,
                     const basq::String& fileID, const Json::Value& metadata, const basq::String& parentID,
                     const COAuthLogin& login, const basq::CURI& uri, Access access, basq::TFlags<Flags> flags);
  ~CGoogleDriveStream() override;

  basq::String getFileID() const { return m_fileID->get(); }

 protected:
  int64_t tryGetContentLengthCustom() const override;
  basq::P<CRequestMaker> createReadRequestMaker(const basq::String& method) const override;
  basq::P<CRequestMaker> createWriteRequestMaker(netloom::CNetRequest::IDataSource* source,
                                                 int64_t size) const override;

  [[noreturn]] void throwNotFoundError() const;

 private:
  CGoogleDriveFileSystem* googleDrive() const;

  basq::P<CIDCache> m_idCache;
  COAuthLogin m_login;
  basq::String m_parentID;
  int64_t m_sizeAtOpen;
  basq::P<CStringHolder> m_downloadURL;
  basq::P<CStringHolder> m_fileID;
};

}  // namespace skyvault
