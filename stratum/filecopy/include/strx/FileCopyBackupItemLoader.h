#pragma once
// The backup item loader of file-copy storages: each folder a user opens
// for browsing is a job, served one after another on the loader's thread
// ("strx.fileCopyBackupItemLoader"): the folder is listed in the storage,
// its timeline built, and each file shown as the revision that was current
// at the job's time (invalid: the newest state). Folders show as they are
// in the storage. At the root, items carry override path components
// "|:p|/" + stored name, so their backup paths lead into the storage tree.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "basq/Signal.h"
#include "basq/Thread.h"
#include "strx/BackupItemLoader.h"
#include "strx/FolderTimeline.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CFileCopyBackupItemLoader : public basq::CThread, public virtual IBackupItemLoader {
 public:
  // By storage folder and time (microseconds): the folders kept under
  // old-revision names that stood under their names then (strx/FolderTimeline.h).
  using KeptFolders = std::map<std::pair<basq::String, int64_t>, std::map<basq::String, basq::String>>;

  class CJob : public basq::CBase {
   public:
    enum State : int { GetFolderContents = 1, ExtractItemInfo = 2, Finalize = 3, JobFinished = 4 };
    CJob(ILoadedSubItemHandler* handler, const CBackupPath& path, CBackupItem* item, const basq::CTime& time,
         DoneCallback onDone);
    // kept: what the loader's thread learnt of kept folders; the job adds
    // what its listing shows.
    void prepare(IFileCopyStorage* storage, KeptFolders* kept);
    void work();
    bool isFinished() const { return m_state == JobFinished; }
    void abort(const std::exception& error);
    const CStoragePath& getDestPath() const { return m_destPath; }

   protected:
    void work_getFolderContents();
    void work_extractItemInfo();
    void work_finalize();
    // Whether the file stands as of the time.
    bool extractFileInfo(const CFileTimeline& timeline);
    void extractFolderInfo(const CFolderItem& entry, const basq::String& name);

   private:
    basq::P<ILoadedSubItemHandler> m_handler;
    DoneCallback m_onDone;
    CBackupPath m_path;
    CStoragePath m_destPath;
    basq::P<CBackupItem> m_item;
    basq::P<IFileCopyStorage> m_storage;
    basq::CTime m_time;
    basq::P<ItemArray> m_subItems;
    int m_state = GetFolderContents;
    basq::P<CFolderContents> m_folderContents;
    basq::P<CFolderTimeline> m_folderTimeline;
    basq::P<IOperation> m_operation;
    KeptFolders* m_kept = nullptr;
  };

  // Starts the thread, which opens the chest's file-copy storage first.
  CFileCopyBackupItemLoader(ILoadedSubItemHandler* handler, IBackupChest* chest, const basq::String& encryptPassword);
  ~CFileCopyBackupItemLoader() override;

  // Throws the loader's error once its thread failed.
  void loadFolderContents(const CBackupPath& path, CBackupItem* item, const basq::CTime& time,
                          DoneCallback done) override;

 protected:
  void runImpl() override;

 private:
  void failAll(const std::exception& error, basq::P<CJob> current);

  basq::P<ILoadedSubItemHandler> m_handler;
  basq::P<IBackupChest> m_chest;
  basq::String m_encryptPassword;
  std::mutex m_mutex;  // guards m_jobs and m_topLevelError
  basq::P<basq::CError> m_topLevelError;
  std::deque<basq::P<CJob>> m_jobs;
  KeptFolders m_keptFolders;  // the loader's thread only
  const basq::P<basq::CSignal> m_newJobSignal;
};

}  // namespace strx
