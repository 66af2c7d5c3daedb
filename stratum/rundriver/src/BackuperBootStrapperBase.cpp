/*
 * Supplies the parts of a backup start that deal with reading the sources: the plan's base
 * folders, the file system they are read through, and the verifier operation. initFileSystem
 * decides between volume snapshots and live reading and leaves the result in m_sourceFileSystem,
 * which the derived class hands to its managers and to the backuper. A snapshot, if one is made,
 * is kept in m_volumeShadowCopy.
 */
#include "strx/BackuperBootStrapperBase.h"

#include "basq/Log.h"
#include "strx/BackupFileSystem.h"
#include "strx/FileSystemProxyWithFallback.h"
#include "strx/LazyInitFileSystemProxy.h"
#include "strx/PathConversions.h"
#include "strx/PlanSources.h"
#include "strx/ShadowFileSystem.h"
#include "strx/VirtualRootFileSystems.h"

namespace strx {

using basq::P;
using basq::String;

// A null plan is accepted here and gives an empty control folder.
CBackuperBootStrapperBase::CBackuperBootStrapperBase(IBackupPlan* plan, bool useShadowFileSystem)
    : m_plan(plan),
      m_useShadowFileSystem(useShadowFileSystem),
      m_controlFolder(plan ? plan->getControlFolder() : String()) {}

CBackuperBootStrapperBase::~CBackuperBootStrapperBase() {
  m_volumeShadowCopy = nullptr;
  m_sourceFileSystem = nullptr;
}

P<IVolumeSnapshotFactory> CBackuperBootStrapperBase::createSnapshotFactory() {
  return P<IVolumeSnapshotFactory>(new CVolumeSnapshotFactory());
}

// A plan without a folder enumeration yields an empty record, not null.
P<CBackupRunBaseFoldersOrVolumeRoots> CBackuperBootStrapperBase::getCurrPlanBaseFolders() {
  P<basq::ITEnum<String>> folders = getBaseFolderPathStringsFromBackupPlan(m_plan);
  P<CBackupRunBaseFoldersOrVolumeRoots> record(new CBackupRunBaseFoldersOrVolumeRoots());
  String folder;
  while (folders && folders->next(folder)) record->getFolders().add(folder);
  return record;
}

void CBackuperBootStrapperBase::initFileSystem(const CBackupRunBaseFoldersOrVolumeRoots& baseFolders,
                                               basq::IFileSystem* fileSystem, const CPathToURIMapper* mapper) {
  P<IBackupFileSystem> base;
  if (m_useShadowFileSystem) {
    basq::TEnum<String> paths(std::vector<String>(baseFolders.getFolders().begin(), baseFolders.getFolders().end()));
    // Reduces the folders to their volume roots and drops network paths: C:\Data and
    // \\server\share leave only the root of C:.
    P<basq::ITEnum<String>> roots =
        filterOutWindowsUNCNetPathsFromNativePaths(getAvailableVolumeRootsFromBackupPaths(&paths));
    basq::TArray<String> volumeRoots;
    String root;
    while (roots->next(root)) volumeRoots.add(root);
    // If only network paths were given, no root remains. base then stays null and the live file
    // system below is used, although shadow copies are switched on.
    if (!volumeRoots.isEmpty()) {
      basq::logInfo(u"Creating volume shadow copy object");
      // Volumes that cannot be snapshotted are read live.
      constexpr bool kNotPersistent = false, kSkipUnsnapshottable = true;
      m_volumeShadowCopy = new CVolumeShadowCopy(
          volumeRoots, kNotPersistent, {}, kSkipUnsnapshottable, CVolumeShadowCopy::kCreateTimeoutMillis,
          CVolumeShadowCopy::kCreateTimeoutAfterStopMillis, CVolumeShadowCopy::kSlotTimeoutMillis,
          CVolumeShadowCopy::kDestroyDetachedOnRelease, createSnapshotFactory(), CVolumeShadowCopySlotManager::get());
      basq::logInfo(u"Creating shadow file system object");
      P<IBackupFileSystem> shadow(new CShadowFileSystem(m_volumeShadowCopy, fileSystem, mapper));
      P<CBackupReportWriter> reportWriter = getBackupReportWriter();
      P<IBackupFileSystem> live(new CBackupFileSystem(fileSystem, mapper));
      // Pairs the snapshot with a live file system as the fallback, and hands over the report
      // writer.
      base = new CFileSystemProxyWithFallback(shadow, live, reportWriter);
    }
  }
  if (!base) {
    basq::logInfo(u"Creating file system object (non-shadow)");
    base = new CBackupFileSystem(fileSystem, mapper);
  }
  // The layers go on from the inside out: first the lazy proxy around the chosen file system, then
  // the plan's virtual file systems around that proxy. Later users see only the outermost layer.
  m_sourceFileSystem = new CLazyInitFileSystemProxy(base);
  basq::logInfo(u"Base file system object created");
  m_sourceFileSystem = aggregateFileSystemWithVirtualFileSystems(m_sourceFileSystem, m_plan);
  basq::logInfo(u"File system object created");
}

P<CBackupVerifierOp> CBackuperBootStrapperBase::createVerifierOperation(IBackupChest* chest, IBackupPlan* plan,
                                                                        basq::IFileSystem* fileSystem) {
  P<CBackupReportWriter> reportWriter = getBackupReportWriter();
  return P<CBackupVerifierOp>(
      new CBackupVerifierOp(plan ? static_cast<IBackupPlanBase*>(plan) : nullptr, chest, reportWriter, fileSystem));
}

}  // namespace strx
