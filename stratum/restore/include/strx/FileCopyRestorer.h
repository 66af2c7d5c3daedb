#pragma once
// Restores a file-copy backup: walks the storage tree breadth first from its
// root, restores for every selected file the revision that was active at
// the time asked for, creates every selected sub-folder, and reports each
// failure to the restore handler.
//
// Names from the storage become destination names only after unescaping
// and the checks of strx/RestoreNames.h; nothing is written through a link
// at the destination, and a file this run already wrote is never
// overwritten by a later entry that lands on it (names that differ in case
// on a destination that ignores case, stored names that unescape alike):
// that entry is an error of its own.
//
// Each file is written under a part name in its folder and renamed into
// place when complete, with its revision's time, so a killed restore leaves
// no partial file under a file's name. The destination holds the restore's
// marker until the restore ends; the next restore into a destination whose
// marker names a process that no longer runs finishes that restore: the
// files it renamed into place count as restored and its parts go, while any
// other file standing there is left as it is, refused as always.

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "basq/FileSystem.h"
#include "strx/BackupItem.h"
#include "strx/FolderTimeline.h"
#include "strx/RestoreLog.h"
#include "strx/Restorer.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CFileCopyRestorer : public basq::CBase, public virtual IRestorer {
 public:
  enum State : int32_t {
    NextFolder = 1,
    GetFolderContents = 2,
    NextFile = 3,
    PrepareRestoreFile = 4,
    RestoreFile = 5,
    NextSubFolder = 6,
    ProcessSubFolder = 7,
    Finished = 8
  };

  // selection and handler may be null; an invalid time restores the newest
  // state.
  CFileCopyRestorer(IFileCopyStorage* storage, basq::IFileSystem* destFileSystem, const basq::CURI& destFolderURI,
                    CBackupItem* selection, const basq::CTime& ignoreStartTime, IRestoreHandler* handler,
                    bool includeUnlistedItems);
  // Unfinished (cancelled, or failed), it leaves its marker for the next
  // restore into the folder.
  ~CFileCopyRestorer() override;

  void work() override;
  bool isFinished() override { return m_state == Finished; }
  double getProgress() override { return -1; }
  void getStateInfo(StateInfo& info) override;
  int64_t getErrorCount() const override { return m_errorCount; }

 private:
  struct FolderToDo {
    CStoragePath storagePath;
    basq::CURI destURI;
    basq::P<CBackupItem> item;
    bool allSelected = false;
  };
  // One state's work per call; each names the state it leaves for.
  void step();
  void nextFolder();
  void getFolderContents();
  void nextFile();
  void prepareRestoreFile();
  void restoreFile();
  void nextSubFolder();
  void processSubFolder();
  void handleError(const basq::CError& error);
  void refuseNoStoredItem(const CFolderItem& item);
  bool isSelected(const basq::String& internalName, basq::P<CBackupItem>* subItem) const;
  void begin();
  void dropFile();
  void dropPart();
  bool restoredByKilledRestore(basq::IFileInfoBase& there);
  // The current file's stored copy, and its size where it tells one.
  void openSource();
  static CBackupPath backupPathOf(const CStoragePath& path);

  basq::P<IFileCopyStorage> m_storage;
  basq::P<CFileCopyNameManager> m_nameManager;
  basq::P<basq::IFileSystem> m_destFileSystem;
  basq::P<IRestoreHandler> m_handler;
  basq::CURI m_destFolderURI;
  basq::P<CBackupItem> m_selection;
  basq::CTime m_ignoreStartTime;
  bool m_includeUnlistedItems;
  std::vector<FolderToDo> m_toDo;  // first in, first out
  size_t m_toDoHead = 0;
  FolderToDo m_currFolder;
  basq::P<CFolderContents> m_folderContents;
  basq::P<CFolderTimeline> m_folderTimeline;
  basq::P<IOperation> m_listing;
  std::vector<basq::P<CFileTimeline>> m_fileTimelines;
  int m_fileIndex = -1;
  std::vector<basq::String> m_subFolderNames;
  // A folder that a file took the place of keeps an old-revision name; as
  // of a time before it was superseded it is restored under this name, and
  // the file of that name is not.
  std::map<basq::String, basq::String> m_folderNameFor;
  std::set<basq::String> m_folderStoodThere;
  int m_subFolderIndex = -1;
  basq::P<CFileTimeline> m_currTimeline;
  basq::P<CFileRevision> m_currRevision;
  CStoragePath m_currStoragePath;
  basq::CURI m_currDestURI;
  basq::P<basq::IInStream> m_source;
  basq::P<basq::IIOStream> m_dest;
  basq::CURI m_partURI;  // where the current file is written until it is whole
  bool m_marked = false;
  basq::CTime m_killedRestoreBegan;  // valid where this restore finishes a killed one
  basq::TBuffer<unsigned char> m_buffer;
  State m_state = NextFolder;
  int64_t m_errorCount = 0;
  int64_t m_currSize = -1;
  int64_t m_currCopied = 0;
  int64_t m_totalCopied = 0;
  int64_t m_restoredFiles = 0;
  // The files this run wrote, by volume and file ID, and by URI.
  std::set<std::pair<int64_t, int64_t>> m_writtenIDs;
  std::set<basq::String> m_writtenURIs;
};

}  // namespace strx
