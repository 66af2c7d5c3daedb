#pragma once
// The writable storage every chest hands to a backup run: a proxy client
// whose uploads are queued by the direct channel and delivered, in order, by
// its worker to a proxy server in front of a local storage. The queue of
// undelivered uploads is written to the storage-state file at every
// crash-safe point (and on destruction) and loaded by the next storage on
// that file.

#include <cstdint>
#include <vector>

#include "basq/FileSystem.h"
#include "basq/Path.h"
#include "strx/BackupStorageProxyClient.h"
#include "strx/DirectZaravoZedxyClientChannel.h"
#include "strx/LocalStorage.h"

namespace strx {

class CAsyncLocalStorage : public CBackupStorageProxyClient, public virtual IEncryptPasswordSource {
 public:
  // owner (may be null) is kept, and handed to the local storage too.
  CAsyncLocalStorage(basq::IFileSystem* fileSystem, const basq::CURI& chestFolder, const basq::CURI& tempFolder,
                     bool withWriteCache, int32_t pendingLimit,
                     const basq::TPathImpl<basq::CWindowsPathTraits>& storageStateFile,
                     const basq::TPathImpl<basq::CWindowsPathTraits>& postponedOpsFolder, basq::IBase* owner);
  ~CAsyncLocalStorage() override;

  basq::P<CLocalStorage> getInnerStorage() const { return m_innerStorage; }
  // The uploads queued count against the workers' bound until their delivery begins.
  void shareBoundOf(CPieceWorkers* workers) { m_channel->shareBoundOf(workers); }
  // As its local storage: the plan's password, in its control folder.
  bool usesControlFolderEncryptPassword() override { return true; }

  // Waits until every queued upload is delivered, then hands out the local
  // storage's own maintenance; each of its steps runs under the channel's
  // delivery lock, so it never meets a delivery.
  basq::P<IBackupStorageMaintenance> createPostBackupMaintenance(basq::CDataInStream* state,
                                                                 reliq::CPasswordKeyCache* keys) override;
  basq::P<IBackupStorageMaintenance> createPostBackupMaintenance(const basq::CTime& time,
                                                                 reliq::CPasswordKeyCache* keys) override;
  basq::P<IOperation> flushStagingCaches() override;
  // The storage tells an item it holds by what reached it, and an item whose
  // head is still queued would be stored again under a new slot: a queued
  // head of the item answers "held" at once, one that was expected to be it
  // is waited for. The item's links are queued behind the answer, so the
  // worker writes them, not the caller.
  //
  // Where the storage held no file of any data item when this storage first
  // asked (a plan's first run), the answer is known here without asking
  // again: an item is held once its head is queued from here (nothing of
  // the run removes one until its maintenance, after which the storage is
  // asked again), and nothing else stores one (the storage's lock keeps
  // other writers out). A new item then takes the next of the upload slots
  // taken from the storage kSlotBlock at a time, in the order the storage
  // would hand them out, so each announcement waits for no delivery.
  basq::P<IOperation> beginDataItemUpload(const basq::String& expectedID, const basq::String& baseID,
                                          const basq::String& folderRevisionID) override;
  void uploadDataItemHead(int64_t uploadSlotID, const basq::String& expectedID, const basq::String& actualID,
                          const basq::String& folderRevisionID, const basq::String& baseID, const void* data,
                          int size) override;
  bool deleteOrphanedDataItemSafely(const CDataItemID& id, basq::String* reason) override;
  basq::P<IBackupStorageMaintenance> createRegularMaintenance(basq::CDataInStream* state,
                                                              reliq::CPasswordKeyCache* keys) override;
  basq::P<IBackupStorageMaintenance> createRegularMaintenance(const basq::CTime& time,
                                                              reliq::CPasswordKeyCache* keys) override;
  // Chosen: 64 slots a round trip; the ones a process does not use are not used again.
  static constexpr int kSlotBlock = 64;
  // Delivers what it can, then freezes the channel, makes the local storage
  // crash-safe and writes the undelivered queue (staged: the file is whole,
  // old or new).
  basq::P<IOperation> makeChangesCrashSafe() override;

 protected:
  static basq::P<IBackupStorageProxyClientChannel> createChannel(
      basq::IFileSystem* fileSystem, const basq::CURI& chestFolder, const basq::CURI& tempFolder, bool withWriteCache,
      int32_t pendingLimit, const basq::TPathImpl<basq::CWindowsPathTraits>& postponedOpsFolder, basq::IBase* owner);
  void loadChannelState();
  void storeChannelStateAfterMakeCrashSafe();

 private:
  // Digests of the IDs of the heads queued from here, in an open table: an
  // ID whose digest is not there was never queued; one whose digest is
  // there (most likely the same ID) is looked for in the queue and asked
  // for.
  class CHeadDigests {
   public:
    void add(const basq::String& id);
    bool mayHold(const basq::String& id) const;

   private:
    static uint64_t digest(const basq::String& id);
    void insert(uint64_t digest);
    std::vector<uint64_t> m_slots;  // 0: free
    size_t m_count = 0;
  };
  // Whether this storage answers announcements itself (asking the storage
  // once, at the first), and the slot of a new item; -2: ask.
  bool answersAnnouncements();
  int64_t nextUploadSlot();
  // Asked of the storage from now on: a maintenance may remove items.
  void askStorageFromNow() { m_answers = Answers::storage; }
  enum class Answers { unknown, here, storage };
  Answers m_answers = Answers::unknown;
  // As actual; as expected where that differs (rare: announced before its
  // digest was known).
  CHeadDigests m_queuedHeads;
  CHeadDigests m_expectedHeads;
  std::vector<int64_t> m_slots;
  size_t m_nextSlot = 0;

  basq::P<basq::IBase> m_owner;
  basq::TPathImpl<basq::CWindowsPathTraits> m_storageStateFile;
  basq::P<CDirectZaravoZedxyClientChannel> m_channel;
  basq::P<CLocalStorage> m_innerStorage;
};

}  // namespace strx
