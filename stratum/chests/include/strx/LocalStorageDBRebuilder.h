#pragma once
// Rebuilds the index "index" of a local storage from the stored files: walks
// the storage folder breadth-first, reads each stored file's header and
// inserts its row under the ID its place gives, and raises the counters
// above every run ID and upload slot ID it saw. The new index grows in
// "index-rebuild" and replaces "index" when complete; whoever runs the
// rebuilder closes every connection to "index" first.
//
// Resumable: one stored file or folder per work call. storeState commits the rows inserted
// so far; after a load the walk goes on behind the last handled entry.
// State (version 1): uint8 1, uint8 step, string storage folder, int64 next
// upload slot ID, int64 next run ID, string current folder, uint32 n, n
// pending folders, string resume name.

#include <cstdint>

#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/List.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "basq/URI.h"
#include "strx/LocalStorageDB.h"

namespace strx {

class CLocalStorageDBRebuilder : public basq::CBase {
 public:
  enum Step : int32_t { stepInit = 0, stepRebuildEntries = 1, stepFinalize = 2, stepFinished = 3 };

  CLocalStorageDBRebuilder(basq::IFileSystem* fileSystem, const basq::CURI& storageFolder,
                           const basq::CURI& tempFolder);
  ~CLocalStorageDBRebuilder() override;

  void work();
  bool isFinished() const { return m_step == stepFinished; }
  // Also commits the rows inserted so far, so that the state and the
  // rebuild database agree.
  virtual void storeState(basq::CDataOutStream& out);
  virtual void loadState(basq::CDataInStream& in);

  int32_t getStep() const { return m_step; }
  const basq::CURI& getStorageFolderURI() const { return m_storageFolder; }

 protected:
  basq::String addDBEntryForFile(const basq::CURI& file, int64_t id);
  void updateCounterValues(const basq::String& storageFileID);
  void initLocalStorageDBAndTransaction();
  void workInitDB();
  void workRebuildFileEntries();
  void workFinalizeDB();

 private:
  // False when the entry is no stored file or folder.
  bool handleEntry();
  void closeDB();
  void restartWalk();
  // The files SQLite keeps beside a database, which it would apply to
  // whatever file later carries that name.
  void deleteSideFiles(const basq::CURI& db);

  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_storageFolder;
  basq::CURI m_tempFolder;
  basq::String m_resumeName;
  basq::P<CLocalStorageDB> m_db;
  basq::CURI m_rebuildDBFile;
  int32_t m_step = stepInit;
  int64_t m_nextUploadSlotID = 1;
  int64_t m_nextRunID = 1;
  basq::CURI m_currFolder;
  basq::P<basq::IFolderContentsIterator> m_listing;
  basq::TList<basq::CURI> m_pendingFolders;
};

}  // namespace strx
