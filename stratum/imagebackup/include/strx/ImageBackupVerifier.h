#pragma once
// Checks a whole image backup folder of the VMDK formats in small steps:
// every sub-folder is a revision or volume folder, the newest revision's
// volumes are full, every disk reads from beginning to end, the newest
// revision's disks match their "GrainHashes", every disk's parent exists;
// then every volume revision that reads through a damaged one is marked.
// One work call reads at most one grain; the whole state can be stored
// after any call and loaded into a new verifier of the same folder, which
// goes on at the same grain.
//
// The hash-file format can be constructed, but its disk data are not
// verified (that step fails as not implemented). One thread at a time;
// getStatus is asked between work calls.

#include <cstdint>

#include "basq/Buffer.h"
#include "basq/FileSystem.h"
#include "basq/List.h"
#include "basq/Map.h"
#include "basq/URI.h"
#include "diskform/VMDKDisk.h"
#include "reliq/Digest.h"
#include "strx/BackupVerifier.h"
#include "strx/BackupVerifierParts.h"
#include "strx/LocalStorageVerifierParts.h"
#include "strx/EngineEnums.h"
#include "strx/ImageBackupInfo.h"
#include "strx/VolumeGrainHashes.h"

namespace strx {

class CImageBackupVerifier : public basq::CBase, public virtual IBackupVerifier {
 public:
  class CVerifyError {
   public:
    enum Type : uint8_t {
      BadRevisionFolderName = 0,
      BadVolumeFolderName = 1,
      GrainHashMismatch = 2,
      BadVolumeData = 3,
      LatestVolumeRevisionNotFull = 4,
      ParentDiskNotFound = 5,
      BrokenDependency = 6,
    };

    CVerifyError(Type type, const basq::CURI& uri) : m_type(type), m_uri(uri) {}
    explicit CVerifyError(basq::CDataInStream& in);
    void store(basq::CDataOutStream& out) const;

    Type getType() const { return m_type; }
    const basq::CURI& getURI() const { return m_uri; }
    bool operator==(const CVerifyError& o) const { return m_type == o.m_type && m_uri == o.m_uri; }
    bool operator!=(const CVerifyError& o) const { return !(*this == o); }
    // By the URI's whole text, then by type.
    bool operator<(const CVerifyError& o) const;

   private:
    Type m_type;
    basq::CURI m_uri;
  };

  // Builds the image backup info at once (each revision read when first
  // needed). password: the disks' password for format 6, else empty.
  CImageBackupVerifier(basq::IFileSystem* fileSystem, const basq::CURI& backupFolder, BackupFormat format,
                       const basq::String& password);

  void work() override;
  bool isFinished() override { return m_step == 8; }
  CBackupStatus getStatus() override;
  void storeState(basq::CDataOutStream& out) const override;
  // Into a freshly constructed verifier; the revision and volume are taken
  // again by index, the disk reopened at its stored position.
  void loadState(basq::CDataInStream& in) override;

  const basq::TList<CVerifyError>& getErrorList() const { return m_errors; }
  const basq::CURI& getBackupFolderURI() const { return m_backupFolder; }

  // Sum of the sizes of the folder's disk files; 0 in the hash-file format.
  int64_t tryGetVolumeContainerFileSize(const basq::CURI& volumeFolder);

 protected:
  void work_CheckForRevisionFoldersWithBadNames();
  void work_CheckForVolumeFoldersWithBadNames();
  void work_CheckLatestVolumeRevisionsAreFull();
  void work_InitTotalVolumeContainerFileSize();
  void work_InitVerifyDiskData();
  void work_VerifyDiskData();
  void work_PropagateParentErrors();
  void work_SortErrorsAndRemoveDuplicates();

 private:
  void verifyNextGrain();
  void openCurrentVolume();
  void openDisk(int64_t position);
  void reportMismatch();
  void finishVolume();
  void markDependenciesBroken(const basq::String& folder, basq::TSet<basq::String>& broken);
  void addError(CVerifyError::Type type, const basq::CURI& uri) { m_errors.add(CVerifyError(type, uri)); }
  bool isNewestRevision() const;
  basq::String getCurrentItemText() const;
  // Sub-folders of a folder, by normalised URI text.
  basq::TMap<basq::String, bool> listSubFolders(const basq::CURI& folder);

  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_backupFolder;
  BackupFormat m_format;
  basq::String m_password;
  int m_step = 0;
  basq::P<CImageBackupInfo> m_info;
  basq::TList<CVerifyError> m_errors;
  basq::P<reliq::IDigest> m_digest;
  int m_revisionIndex = -1;
  basq::P<CImageBackupRevisionInfo> m_revision;
  int m_volumeIndex = -1;
  basq::P<CImageBackupRevisionVolumeInfo> m_volume;
  basq::P<CVolumeGrainHashReader_SingleFile> m_hashReader;
  basq::P<diskform::CVMDKDisk> m_disk;
  basq::TBuffer<unsigned char> m_grainBuffer;
  basq::TBuffer<unsigned char> m_hashBuffer;
  basq::TMap<basq::String, basq::TList<basq::CURI>> m_dependents;
  int64_t m_totalContainerSize = -1;
  int64_t m_bytesDone = 0;
  int64_t m_currentContainerSize = 0;
};

// The verifier operation's parts with the image backup verifier among them
// (the local storage's for the data-based format). Install with
// installAsDefault (the program and the image backup do).
class CImageBackupVerifierParts : public CLocalStorageVerifierParts {
 public:
  basq::P<IImageBackupVerifierPart> createImageBackupVerifier(basq::IFileSystem* fs, const basq::CURI& storageFolder,
                                                              BackupFormat format,
                                                              const basq::String& password) override;

  static void installAsDefault();
};

}  // namespace strx
