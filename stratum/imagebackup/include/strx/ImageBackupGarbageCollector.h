#pragma once
// Deletes old volume revisions and revisions of an image backup folder, so
// that each volume keeps a bounded number of revisions with a wanted
// number of full ones among them, and deletes revisions that hold nothing
// worth keeping. Works only on the folder tree (folders and markers) and
// deletes with the file system's recursive folder deletion; oldest first,
// so that a reverse incremental chain never loses a link that a kept
// revision reads through.
//
// Volume folders that do not load (two type files, a foreign name) are
// invisible here and never deleted. One thread at a time.

#include <cstdint>

#include "basq/Array.h"
#include "basq/FileSystem.h"
#include "basq/Map.h"
#include "basq/URI.h"
#include "strx/ImageBackupInfo.h"

namespace strx {

class CImageBackupGarbageCollector : public basq::CBase, public virtual basq::IBase {
 public:
  // maxRevisions at least 1; desiredFullRevisions from 1 to maxRevisions,
  // or -1 for no wish. Refused with basq::CInvalidArgError before anything
  // is read.
  CImageBackupGarbageCollector(basq::IFileSystem* fileSystem, int maxRevisions, int desiredFullRevisions,
                               const basq::TArray<basq::String>& planVolumeIDs);
  CImageBackupGarbageCollector(const CImageBackupGarbageCollector&) = default;
  CImageBackupGarbageCollector& operator=(const CImageBackupGarbageCollector&) = default;

  // Every volume, then the volumes that left the plan, then the revisions
  // left empty. Failures pass through; what was deleted stays deleted.
  void garbageCollectBackup(const basq::CURI& backupFolder);
  // One volume's revisions, with an image backup info built with volume
  // infos (the caller's; its lists are not updated).
  void garbageCollectVolume(const basq::CURI& backupFolder, CImageBackupInfo& info, const basq::String& volumeID);

 protected:
  void doSpecialGCForVolumesThatAreNotInThePlanAnymore(const basq::CURI& backupFolder);
  void doSpecialGCForVolumeThatIsNotInThePlanAnymore(CImageBackupInfo& info, const basq::CURI& backupFolder,
                                                     const basq::String& volumeID);
  void deleteEmptyBackupRevisions(const basq::CURI& backupFolder);
  void deleteBackupRevision(CImageBackupRevisionInfo& revision);
  void deleteVolumeRevision(CImageBackupRevisionVolumeInfo& volume);

 private:
  basq::P<basq::IFileSystem> m_fileSystem;
  int m_maxRevisions;
  int m_desiredFullRevisions;
  basq::TMap<basq::String, bool> m_planVolumeIDs;
};

}  // namespace strx
