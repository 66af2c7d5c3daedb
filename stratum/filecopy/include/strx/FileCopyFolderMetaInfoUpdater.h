#pragma once
// Collects the items of one storage folder while a run backs it up and
// writes them as the folder's in-progress meta file "[[meta-new]]" (after
// every later change again); at the folder's end it becomes "[[meta]]".
// Shared by the folder's backuper and the threads of its file backupers:
// every operation holds the updater's mutex throughout, storage waits
// included, so writes never overlap.

#include <list>
#include <mutex>

#include "strx/FileCopyFolderMetaInfo.h"
#include "strx/FileCopyNameManager.h"
#include "strx/FileTimeline.h"
#include "strx/RunOptions.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CFileCopyFileBackuper;

class CFileCopyFolderMetaInfoUpdater : public basq::CBase {
 public:
  // hooks: the run's; they hear "metaUploaded" between a meta file's upload
  // and its move, "metaFinalizing" before "[[meta]]" is replaced. May be null.
  CFileCopyFolderMetaInfoUpdater(IFileCopyStorage* storage, const CStoragePath& folderPath,
                                 basq::P<IRunHooks> hooks = nullptr);

  void updateFileInfo(CFileCopyFileBackuper* backuper);
  void updateFileInfoFromTimeline(const basq::String& key, const CFileTimeline* timeline);
  void updateFileInfosFromList(const std::list<basq::P<CFileCopyFileBackuper>>& backupers);
  void storeInProgressMetaInfo();
  void finalizeMetaInfo();


 private:
  std::recursive_mutex m_mutex;
  const basq::P<IFileCopyStorage> m_storage;
  const CStoragePath m_folderPath;
  const basq::P<CFileCopyNameManager> m_nameManager;
  CFileCopyFolderMetaInfo m_metaInfo;
  bool m_dirty = false;
  const basq::P<IRunHooks> m_hooks;
};

}  // namespace strx
