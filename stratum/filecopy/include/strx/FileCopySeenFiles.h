#pragma once
// What the last file-copy run saw of each source file besides its modified
// time and size, which alone miss bytes written with the old time set back
// or a file replaced by another of the same size and time: its change time,
// creation time and ID on its volume. Kept in the plan's control folder
// ("fileCopyStateDB", a state database of its own: a path ID per source
// file and an item info with its change time), never in the storage, whose
// format stays as it is. Where every stored file was recorded (a plan that
// began with these records, or once a run of it completed), a file without
// a record is one whose record a kill lost before it was written, and is
// read again; otherwise (a plan of a version before them) it is judged by
// time and size alone, as then, and recorded.
//
// The file backupers of a run share one; every call takes its mutex.

#include <map>
#include <mutex>
#include <optional>

#include "basq/Base.h"
#include "basq/String.h"
#include "strx/BackupPath.h"
#include "strx/BackupStateDB.h"
#include "strx/FolderItem.h"

namespace strx {

class CFileCopySeenFiles : public basq::CBase {
 public:
  explicit CFileCopySeenFiles(const basq::String& dbPath);
  ~CFileCopySeenFiles() override;

  static basq::String getDBFileName() { return u"fileCopyStateDB"; }

  // The change time, creation time and ID that the last run recorded for
  // the file go into recorded; false when it recorded none.
  bool lookUp(const CBackupPath& path, CFolderItem& recorded);
  // What the listing saw of a file whose stored newest revision now holds
  // it; written with the next flush.
  void record(const CBackupPath& path, const CFolderItem& item);
  // Writes the records in one transaction. A run that is killed before
  // loses those since the last flush: their files are compared with older
  // records, or have none, which can only make them count as changed once
  // more.
  void flush();
  // Whether a file without a record counts as changed (above).
  bool recordsComplete();
  // From now on every stored file is recorded: once the records of a
  // completed run are written, or for a plan whose storage holds nothing yet.
  void markComplete();

 private:
  void flushLocked();

  std::mutex m_mutex;  // guards all below
  basq::P<CBackupStateDB> m_db;
  bool m_complete = false;
  std::map<basq::String, std::pair<CBackupPath, CFolderItem>> m_pending;
  // By folder path: the folder's records by item name.
  std::map<basq::String, std::map<basq::String, CFolderItem>> m_folders;
};

}  // namespace strx
