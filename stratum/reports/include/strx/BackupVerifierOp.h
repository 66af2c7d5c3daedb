#pragma once
// Verification of a finished backup in its storage, on a thread of its own.

#include <cstdint>

#include "basq/FileSystem.h"
#include "basq/Mutex.h"
#include "basq/ThreadSafety.h"
#include "basq/Path.h"
#include "basq/Signal.h"
#include "basq/SimpleType.h"
#include "basq/Thread.h"
#include "basq/URI.h"
#include "strx/BackupReportWriter.h"
#include "strx/BackupStatus.h"
#include "strx/BackupVerifierParts.h"
#include "strx/IOperation.h"
#include "strx/PlanInterfaces.h"
#include "strx/StorageInterfaces.h"

namespace strx {

// Drives the verifier of the storage's kind, writes a warning into the
// report for every error it finds and, for the data-based format, repairs
// the storage's index when the verification found errors or failed. The
// result (getResult, a basq::TSimpleType<int>) is a
// CBackupVerifierResultLogEntry::VerifyResult. Its state can be stored
// between work steps and loaded into a new operation, which resumes.
class CBackupVerifierOp : public basq::CThread, public virtual IOperation {
 public:
  // Any argument may be null; without a file system the chest's is used.
  // Without parts the process-wide ones are used.
  CBackupVerifierOp(IBackupPlanBase* plan, IBackupChest* chest, CBackupReportWriter* reportWriter,
                    basq::IFileSystem* fileSystem, IBackupVerifierPartsFactory* parts = nullptr);
  // Waits for a running body when the operation lives outside any P.
  ~CBackupVerifierOp() override;

  bool canVerify() const;
  void setRepairIfPossible(bool repair) { m_repairIfPossible = repair; }
  // Work proceeds only while the signal is set (checked once a second).
  void setUnpauseSignal(basq::CSignal* signal) { m_unpauseSignal = signal; }

  bool isFinished() const { return m_finished.isSet(); }
  bool waitFinished(int timeoutMillis) override;
  basq::P<basq::IBase> getResult() override { return m_result; }
  void getProgress(CBackupStatus& status) const;

  virtual void storeState(basq::CDataOutStream& out) const;
  virtual void loadState(basq::CDataInStream& in);
  // Through a staged update, so that an interrupted store leaves the
  // previous state; nothing for an empty URI.
  void storeState(const basq::CURI& uri) const;
  // Nothing for an empty URI or a missing file.
  void loadState(const basq::CURI& uri);

  // The parts the operations use when they are given none; the program
  // (and image backup, whose verifier lives above this folder) install them.
  // Until then the local storage's parts (strx/LocalStorageVerifierParts.h).
  static void setDefaultPartsFactory(IBackupVerifierPartsFactory* parts);
  static basq::P<IBackupVerifierPartsFactory> getDefaultPartsFactory();

 protected:
  void runImpl() override;
  void onRunFinished() override;
  // Whether a verifier step may run now; otherwise the loop waits 500 ms.
  virtual bool checkCallVerifierWork() { return true; }

 private:
  void initVerifier() REQUIRES(m_stateMutex);
  void initStorageRebuilder() REQUIRES(m_stateMutex);
  basq::CURI getTempFolderURI() const;
  basq::CURI getStorageFolderURIFromChest() const;
  void handleVerifyResult() REQUIRES(m_stateMutex);
  void logLocalStorageVerifyError(ILocalStorageVerifierPart& verifier, const ILocalStorageVerifierPart::CVerifyError& e);
  void logImageVerifyError(const IImageBackupVerifierPart::CVerifyError& e);
  void verify() EXCLUDES(m_stateMutex);
  void repair() EXCLUDES(m_stateMutex);
  void setAction(CBackupStatus::Action action) EXCLUDES(m_progressMutex);
  void setAction(CBackupStatus::Action action, double fraction) EXCLUDES(m_progressMutex);
  void onVerifyError(const std::exception& e);
  void reportWarning(const basq::CError& error);

  // Guards where the work stands (phase, verifier, rebuilder, result): the
  // operation's thread works under it, and storeState / loadState on the
  // caller's thread see a state between two steps.
  mutable basq::CMutex m_stateMutex;
  int32_t m_phase GUARDED_BY(m_stateMutex) = 0;
  basq::P<IBackupVerifier> m_verifier GUARDED_BY(m_stateMutex);
  // Set before start.
  bool m_repairIfPossible = true;
  basq::P<IStorageDBRebuilderPart> m_rebuilder GUARDED_BY(m_stateMutex);
  // Set by the constructor.
  BackupFormat m_format = backupFormatStandard;
  basq::TPathImpl<basq::CWindowsPathTraits> m_controlFolder;
  basq::CURI m_storageFolder;
  basq::P<basq::IFileSystem> m_fileSystem;
  basq::P<IBackupChest> m_chest;
  // The operation's thread only.
  basq::P<IChestResources> m_reservation;
  basq::P<CBackupReportWriter> m_reportWriter;
  basq::P<IBackupVerifierPartsFactory> m_parts;
  // Guards the progress that status requests read while the thread works.
  mutable basq::CMutex m_progressMutex;
  CBackupStatus m_progress GUARDED_BY(m_progressMutex);
  basq::CSignal m_finished{false, false};
  // Set before start.
  basq::P<basq::CSignal> m_unpauseSignal;
  // The pointer is fixed at construction; the value it holds moves under
  // the state mutex.
  const basq::P<basq::TSimpleType<int>> m_result PT_GUARDED_BY(m_stateMutex);
};

}  // namespace strx
