#pragma once
// Checks a local storage for damage without changing it: every stored file
// below the storage folder is read whole and tested against its own digest
// and header and against its index row; then every index row is tested for
// a file at its place, and every data batch that a complete folder
// revision links and every base item that a stored data item links for a
// row of its own. Each problem becomes
// a CVerifyError (file ID, kind) in a list the owner reads when the
// verifier has finished.
//
// Kinds: 0 the index is corrupt or missing, or the folder holds several
// objects named "index" (then the only error), 1 a row without its file
// (not one whose file waits whole in the write cache of a writer that was
// killed: the next writer moves it), or a linked batch or item head without
// a row (file ID -1, the missing name in getFileName), 2 a file without a
// row, 3 a file whose header and row differ, 4 a damaged file, 5 the
// resume entry of a listing not found, 6 a listing that failed.
//
// Resumable: one stored file or index row per work call. State (version
// 1): uint8 1, uint8 state, string current folder, uint32 n, n pending
// folders, string resume name, bool + index enumeration state, string
// current item, int64 bytes done, uint32 m, m errors (uint8 1, int64 file
// ID, uint8 kind; or uint8 2, int64, uint8, string name).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/FileSystem.h"
#include "basq/List.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "basq/URI.h"
#include "reliq/Digest.h"
#include "strx/BackupVerifier.h"
#include "strx/LocalStorageDB.h"

namespace strx {

class CLocalStorageVerifier : public basq::CBase, public virtual IBackupVerifier {
 public:
  class CVerifyError {
   public:
    enum Type : uint8_t {
      dbCorrupted = 0,
      missingFile = 1,
      missingDBEntry = 2,
      badDBData = 3,
      badFileData = 4,
      resumeFileNotFound = 5,
      nextItemNotObtainable = 6,
    };
    CVerifyError(Type type, int64_t fileID, const basq::String& fileName = basq::String())
        : m_fileID(fileID), m_type(type), m_fileName(fileName) {}
    explicit CVerifyError(basq::CDataInStream& in);
    void store(basq::CDataOutStream& out) const;

    int64_t getFileID() const { return m_fileID; }
    Type getType() const { return m_type; }
    // The stored file's name when the index holds no row for it.
    const basq::String& getFileName() const { return m_fileName; }
    bool operator==(const CVerifyError& o) const {
      return m_fileID == o.m_fileID && m_type == o.m_type && m_fileName == o.m_fileName;
    }
    bool operator<(const CVerifyError& o) const { return m_fileID < o.m_fileID; }

   private:
    int64_t m_fileID;
    Type m_type;
    basq::String m_fileName;
  };

  enum State : int32_t { stateInit = 0, stateCheckFiles = 1, stateCheckDB = 2, stateFinished = 3 };

  CLocalStorageVerifier(basq::IFileSystem* fileSystem, const basq::CURI& storageFolder, const basq::CURI& tempFolder);
  ~CLocalStorageVerifier() override;

  void work() override;
  bool isFinished() override { return m_state == stateFinished; }
  CBackupStatus getStatus() override;
  void storeState(basq::CDataOutStream& out) const override;
  void loadState(basq::CDataInStream& in) override;

  const basq::TList<CVerifyError>& getErrorList() const { return m_errors; }
  basq::CURI getStorageURI() const { return m_storageFolder; }
  // Open while the verification runs. At its end the verifier closes it, so
  // that the index can be rebuilt, and keeps the names the index gave the
  // files of its errors: getErrorFileName (empty when it gave none; the
  // error's own name for a linked file the index lacks).
  basq::P<CLocalStorageDB> getDB() const { return m_db; }
  basq::String getErrorFileName(int64_t fileID) const;
  // The objects named "index" that made the index count as corrupt (0 when
  // the folder holds one at most, or when the verifier resumed past that).
  size_t getIndexCopyCount() const { return m_indexCopies; }
  static basq::CURI fileIDToRelURI(int64_t fileID);
  static int64_t relURIToFileID(const basq::CURI& relURI);

 protected:
  void ensuredInitDB();
  void work_Init();
  void work_CheckFilesAgainstDB();
  void work_CheckDBAgainstFiles();
  void verifyFile(int64_t fileID, const basq::CURI& uri);
  void updateCurrItem(const basq::CURI& uri);
  void checkLinkedFile(const basq::String& rowName);
  bool isCompleteFolderRevision(const basq::String& revisionID);

 private:
  void addError(CVerifyError::Type type, int64_t fileID) { m_errors.add(CVerifyError(type, fileID)); }
  void dropListing();
  void setCorrupted();
  void finishAndCloseDB();

  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_storageFolder;
  basq::CURI m_tempFolder;
  int32_t m_state = stateInit;
  basq::P<CLocalStorageDB> m_db;
  basq::TList<basq::CURI> m_pendingFolders;
  basq::P<basq::IFolderContentsIterator> m_listing;
  basq::CURI m_currFolder;
  basq::String m_resumeName;
  basq::P<CLocalStorageDB::CPagedEntryEnum> m_indexEnum;
  bool m_rowMayRepeat = false;
  basq::TList<CVerifyError> m_errors;
  std::map<int64_t, basq::String> m_errorNames;
  std::set<basq::String> m_missingNames;  // of the errors, so each is reported once
  std::map<basq::String, bool> m_completeRevisions;  // a cache of bounded size
  basq::P<reliq::IDigest> m_digest;
  basq::P<basq::TBuffer<unsigned char>> m_fileBuffer;
  basq::String m_currItem;
  int64_t m_bytesDone = 0;
  size_t m_indexCopies = 0;
  // What the write cache holds, read once a row's file is found missing.
  std::optional<std::map<basq::String, basq::CURI>> m_waitingFiles;
};

}  // namespace strx
