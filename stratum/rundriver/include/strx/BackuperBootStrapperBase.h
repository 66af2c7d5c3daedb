#pragma once
// What every bootstrapper of a file plan's run needs before a backup step
// can read a source file: the plan, its control folder and the source file
// system, built in layers (snapshot, fallback to the live files, lazy
// proxy, application roots), with the volume shadow copy behind it.

#include "basq/FileSystem.h"
#include "basq/Path.h"
#include "strx/BackupReportWriter.h"
#include "strx/BackupRunBaseFoldersOrVolumeRoots.h"
#include "strx/BackupVerifierOp.h"
#include "strx/PathToURIMapper.h"
#include "strx/PlanInterfaces.h"
#include "strx/VolumeShadowCopy.h"

namespace strx {

class CBackuperBootStrapperBase : public basq::CBase {
 public:
  CBackuperBootStrapperBase(IBackupPlan* plan, bool useShadowFileSystem);
  ~CBackuperBootStrapperBase() override;

  const basq::P<IBackupFileSystem>& getSourceFileSystem() const { return m_sourceFileSystem; }
  const basq::P<CVolumeShadowCopy>& getVolumeShadowCopy() const { return m_volumeShadowCopy; }

 protected:
  virtual basq::P<CBackupReportWriter> getBackupReportWriter() = 0;
  // The factory of the snapshots; tests put their own in its place.
  virtual basq::P<IVolumeSnapshotFactory> createSnapshotFactory();

  // The plan's base folders now.
  basq::P<CBackupRunBaseFoldersOrVolumeRoots> getCurrPlanBaseFolders();
  // Builds the source file system for the run's base folders; a snapshot
  // is started here and waited for by the first reader.
  void initFileSystem(const CBackupRunBaseFoldersOrVolumeRoots& baseFolders, basq::IFileSystem* fileSystem,
                      const CPathToURIMapper* mapper);
  // Not started; any argument may be null.
  basq::P<CBackupVerifierOp> createVerifierOperation(IBackupChest* chest, IBackupPlan* plan,
                                                     basq::IFileSystem* fileSystem);

  basq::P<IBackupPlan> m_plan;
  bool m_useShadowFileSystem;
  basq::TPathImpl<basq::CWindowsPathTraits> m_controlFolder;
  basq::P<IBackupFileSystem> m_sourceFileSystem;
  basq::P<CVolumeShadowCopy> m_volumeShadowCopy;
};

}  // namespace strx
