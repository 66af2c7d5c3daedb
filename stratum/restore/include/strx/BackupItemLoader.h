#pragma once
// Fills backup items with the contents of folders of a data-based backup,
// one folder per request, on a thread of its own ("strx.backupItemLoader"),
// so that a tree can be browsed lazily. The empty backup path lists the
// backup's root folders; any other path lists the folder as a restore at
// that time would write it (strx/FolderRevisionView.h). Results go to a
// handler; the event handler posts them to the application's main thread,
// where they replace the item's sub-items.

#include <exception>
#include <functional>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/List.h"
#include "basq/Mutex.h"
#include "basq/Signal.h"
#include "basq/Thread.h"
#include "basq/Time.h"
#include "paneli/Action.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/BackupItem.h"
#include "strx/BackupPath.h"
#include "strx/FolderRevisionView.h"
#include "strx/RootFolderLoader.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class IBackupItemLoader : public virtual basq::IBase {
 public:
  using ItemArray = basq::TArray<basq::P<CBackupItem>>;
  // Told the end of a request: null on success.
  using DoneCallback = std::function<void(const std::exception*)>;

  class ILoadedSubItemHandler : public virtual basq::IBase {
   public:
    // On the loader's thread, once per request that ends normally, before
    // the done callback. The array belongs to the request; keep a reference.
    virtual void handleLoadedSubItems(CBackupItem* item, ItemArray* subItems) = 0;
  };

  // Replaces the item's sub-items with the loaded ones, on the main thread.
  class CUpdateBackupItemAction : public paneli::CAction {
   public:
    CUpdateBackupItemAction(CBackupItem* item /* kept */, ItemArray* subItems /* kept */)
        : m_item(item), m_subItems(subItems) {}
    void performAction() override;

   private:
    basq::P<CBackupItem> m_item;
    basq::P<ItemArray> m_subItems;
  };

  class CEventLoadedSubItemHandler : public basq::CBase, public virtual ILoadedSubItemHandler {
   public:
    void handleLoadedSubItems(CBackupItem* item, ItemArray* subItems) override;
  };

  // Any thread; returns at once. An invalid time sets no limit.
  virtual void loadFolderContents(const CBackupPath& path, CBackupItem* item, const basq::CTime& time,
                                  DoneCallback done) = 0;
};

class CBackupItemLoader : public basq::CThread, public virtual IBackupItemLoader {
 public:
  // Starts the thread, which opens the chest's storage first.
  CBackupItemLoader(ILoadedSubItemHandler* handler /* kept */, IBackupChest* chest /* kept */,
                    reliq::CPasswordKeyCache* keyCache /* kept */);
  ~CBackupItemLoader() override;

  // Throws a copy of the loader's error once its thread failed.
  void loadFolderContents(const CBackupPath& path, CBackupItem* item, const basq::CTime& time,
                          DoneCallback done) override;

  class CJobBase : public basq::CBase {
   public:
    CJobBase(ILoadedSubItemHandler* handler /* kept */, const CBackupPath& path, CBackupItem* item /* kept */,
             reliq::CPasswordKeyCache* keyCache /* kept */, const basq::CTime& time, DoneCallback done);
    virtual void work() = 0;
    virtual bool isFinished() = 0;
    virtual void abort(const std::exception& e) = 0;
    void prepare(IReadOnlyBackupStorage* storage) { m_storage = storage; }

   protected:
    void onDone(const std::exception* e);

    basq::P<ILoadedSubItemHandler> m_handler;
    CBackupPath m_path;
    basq::P<CBackupItem> m_item;
    basq::P<IReadOnlyBackupStorage> m_storage;
    basq::P<reliq::CPasswordKeyCache> m_keyCache;
    basq::CTime m_time;
    DoneCallback m_done;
    basq::String m_encryptedPath;
    basq::P<ItemArray> m_loadedSubItems{new ItemArray()};
  };

  class CRootJob : public CJobBase {
   public:
    using CJobBase::CJobBase;
    void work() override;
    bool isFinished() override { return m_state == 2; }
    void abort(const std::exception& e) override;

   private:
    void work_loadRootFolders();
    void work_finalize();
    basq::P<CRootFolderLoader> m_rootFolderLoader;
    int32_t m_state = 0;
  };

  class CChildJob : public CJobBase {
   public:
    CChildJob(ILoadedSubItemHandler* handler /* kept */, const CBackupPath& path, CBackupItem* item /* kept */,
              reliq::CPasswordKeyCache* keyCache /* kept */, const basq::CTime& time, DoneCallback done);
    void work() override;
    bool isFinished() override { return m_state == 6; }
    void abort(const std::exception& e) override;

   private:
    void work_enumIndexFiles();
    void work_prepareIndexFilesToDownload();
    void work_loadEntries();
    void work_finalize();
    int32_t m_state = 0;
    basq::P<IFolderBasedFileEnum> m_enum;
    basq::TDirtyArray<CFolderBasedFileDesc> m_files;
    CRunsEndedBefore m_endedRuns{m_time};
    basq::P<CFolderIndexView> m_view;
  };

 protected:
  void runImpl() override;

 private:
  basq::P<ILoadedSubItemHandler> m_handler;
  basq::P<IBackupChest> m_chest;
  basq::P<reliq::CPasswordKeyCache> m_keyCache;
  basq::CMutex m_mutex;  // guards m_jobs and m_error
  basq::TList<basq::P<CJobBase>> m_jobs;
  basq::P<basq::CSignal> m_signal{new basq::CSignal()};
  basq::P<basq::CError> m_error;
};

}  // namespace strx
