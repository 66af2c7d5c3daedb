#pragma once
// The writable storage every chest hands to a backup run: a proxy client
// whose uploads are queued by the direct channel and delivered, in order, by
// its worker to a proxy server in front of a local storage. The queue of
// undelivered uploads is written to the storage-state file at every
// crash-safe point (and on destruction) and loaded by the next storage on
// that file.

#include <cstdint>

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
  basq::P<IOperation> beginDataItemUpload(const basq::String& expectedID, const basq::String& baseID,
                                          const basq::String& folderRevisionID) override;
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
  basq::P<basq::IBase> m_owner;
  basq::TPathImpl<basq::CWindowsPathTraits> m_storageStateFile;
  basq::P<CDirectZaravoZedxyClientChannel> m_channel;
  basq::P<CLocalStorage> m_innerStorage;
};

}  // namespace strx
