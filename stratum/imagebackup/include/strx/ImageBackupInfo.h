#pragma once
// The revisions of one image backup folder, oldest first, and the "base"
// folder of the hash-file format: a snapshot taken at construction, one
// folder listing; revisions read their own folders when first asked.
// Holds no lock: each user opens its own on its own thread. Copies share
// the revision infos.

#include <cstdint>

#include "basq/Array.h"
#include "basq/FileSystem.h"
#include "basq/Time.h"
#include "basq/URI.h"
#include "strx/ImageBackupRevisionInfo.h"

namespace strx {

class CImageBackupInfo : public basq::CBase {
 public:
  // Lists the folder (its errors propagate). A digit-led folder whose name
  // is no revision name is logged and left out; an intermediate state
  // (a volume folder half moved) is never turned into a left-out revision.
  CImageBackupInfo(basq::IFileSystem* fs, const basq::CURI& backupFolder, bool loadVolumeInfos);
  CImageBackupInfo(const CImageBackupInfo&) = default;
  CImageBackupInfo(CImageBackupInfo&&) = default;
  CImageBackupInfo& operator=(const CImageBackupInfo&) = default;
  CImageBackupInfo& operator=(CImageBackupInfo&&) = default;

  basq::CURI getBackupFolderURI() const { return m_backupFolder; }
  basq::TArray<basq::P<CImageBackupRevisionInfo>>& getRevisionInfos() { return m_revisions; }
  const basq::TArray<basq::P<CImageBackupRevisionInfo>>& getRevisionInfos() const { return m_revisions; }
  basq::P<CImageBackupRevisionInfo> getBaseRevisionInfo() const { return m_base; }
  basq::P<CImageBackupRevisionInfo> getNewestRevisionInfo() const;
  // Normalised forms compared; -1 when none matches.
  int findRevisionIndexByFolderURI(const basq::CURI& folder) const;
  // From index down to 0: the first complete volume info of the ID,
  // finished revision or not. index must be below the count; below 0 gives null.
  basq::P<CImageBackupRevisionVolumeInfo> findMostRecentCompleteBackupForVolumeUpTo(const basq::String& volumeID,
                                                                                   int index);
  // From index down to 0: the first finished revision holding the ID.
  basq::P<CImageBackupRevisionInfo> reverseFindFinishedRevisionThatContainsVolume(int index,
                                                                                  const basq::String& volumeID);
  // Appends (without clearing) each ID that some revision holds not
  // auto-added, once, in ordinal order. Loads every revision.
  void getAllNonAutoAddedVolumeIDs(basq::TArray<basq::String>& out);

  // Local calendar fields, "%04d-%02d-%02d %02d-%02d-%02d".
  static basq::String makeRevisionFolderNameForCreation(basq::CTime time);

 protected:
  static bool isRevisionBefore(const basq::P<CImageBackupRevisionInfo>& a, const basq::P<CImageBackupRevisionInfo>& b);
  void sortRevisionInfos();

 private:
  basq::CURI m_backupFolder;
  basq::TArray<basq::P<CImageBackupRevisionInfo>> m_revisions;
  basq::P<CImageBackupRevisionInfo> m_base;
};

}  // namespace strx
