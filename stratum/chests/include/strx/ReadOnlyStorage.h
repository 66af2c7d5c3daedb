#pragma once
// Read-only views of a storage: only the read operations, each forwarded
// unchanged. A view is no IBackupStorage, so no cast leads from it to the
// writable interface.

#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/URI.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CReadOnlyBackupStorageWrapper : public basq::CBase,
                                      public virtual IReadOnlyBackupStorage,
                                      public virtual IEncryptPasswordSource,
                                      public virtual IChestEncryptPassword {
 public:
  explicit CReadOnlyBackupStorageWrapper(IReadOnlyBackupStorage* inner) : m_inner(inner) {}

  basq::PC<CBackupStorageTraits> getTraits() override { return m_inner->getTraits(); }
  basq::P<IOperation> checkReasonableFreeSpace() override { return m_inner->checkReasonableFreeSpace(); }
  basq::P<IOperation> downloadBackupPlanFile() override { return m_inner->downloadBackupPlanFile(); }
  basq::P<IOperation> downloadDataItemHead(const basq::String& id, int64_t start, int64_t length) override {
    return m_inner->downloadDataItemHead(id, start, length);
  }
  basq::P<IOperation> downloadDataItemPart(const basq::String& id, int64_t uploadSlotID, int partNumber,
                                           int64_t start, int64_t length) override {
    return m_inner->downloadDataItemPart(id, uploadSlotID, partNumber, start, length);
  }
  basq::P<IDataBasedFileEnum> createDataBasedFileEnum(basq::CDataInStream& state) override {
    return m_inner->createDataBasedFileEnum(state);
  }
  basq::P<IDataBasedFileEnum> createDataBasedFileEnum() override { return m_inner->createDataBasedFileEnum(); }
  basq::P<IOperation> downloadDataBatch(const basq::String& batchID) override {
    return m_inner->downloadDataBatch(batchID);
  }
  basq::P<IFolderBasedFileEnum> createFolderBasedFileEnum(basq::CDataInStream& state) override {
    return m_inner->createFolderBasedFileEnum(state);
  }
  basq::P<IFolderBasedFileEnum> createFolderBasedFileEnum(const basq::String& prefix) override {
    return m_inner->createFolderBasedFileEnum(prefix);
  }
  basq::P<IOperation> downloadFolderIndexPart(const CFolderIndexFileID& id) override {
    return m_inner->downloadFolderIndexPart(id);
  }
  basq::P<IOperation> loadLatestRunID() override { return m_inner->loadLatestRunID(); }
  basq::P<IOperation> listLastRuns(int64_t count, bool flag, const basq::CTime& time) override {
    return m_inner->listLastRuns(count, flag, time);
  }
  basq::P<IOperation> listRuns(int64_t first, int64_t last) override { return m_inner->listRuns(first, last); }
  basq::P<IOperation> downloadLegacyRunFile(int64_t runID) override { return m_inner->downloadLegacyRunFile(runID); }
  basq::P<IOperation> downloadBeginRunFile(int64_t runID, RunType type) override {
    return m_inner->downloadBeginRunFile(runID, type);
  }
  basq::P<IOperation> downloadEndRunFile(int64_t runID) override { return m_inner->downloadEndRunFile(runID); }

  // The password is where the inner storage keeps it.
  bool usesControlFolderEncryptPassword() override;
  // basq::CCastError when the inner storage hands out no chest password.
  basq::P<basq::TCryptBuffer<char>> getChestEncryptPassword() override;

  basq::P<IReadOnlyBackupStorage> getInnerStorage() const { return m_inner; }

 private:
  basq::P<IReadOnlyBackupStorage> m_inner;
};

// A local storage on a chest folder, without write cache and without
// postponed operations, seen through the read-only interface only.
class CReadOnlyLocalStorage : public CReadOnlyBackupStorageWrapper {
 public:
  CReadOnlyLocalStorage(basq::IFileSystem* fileSystem, const basq::CURI& chestFolder, const basq::CURI& tempFolder,
                        basq::IBase* owner);
};

}  // namespace strx
