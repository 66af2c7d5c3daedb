#pragma once
// What a whole-disk image restore needs to start: the common image restore
// parameters and the disks to restore (revision, backed-up disk, destination
// device), also as the INI text another process reads.

#include "basq/Array.h"
#include "basq/String.h"
#include "basq/URI.h"
#include "strx/ImageBackupRestoreParamsBase.h"

namespace strx {

class CImageBackupDiskRestoreParams : public CImageBackupRestoreParamsBase {
 public:
  class CDisk : public basq::CBase {
   public:
    // The revision folder relative to the backup folder (no scheme, not
    // absolute, not empty); neither text empty. basq::CInvalidArgError
    // otherwise.
    CDisk(const basq::CURI& relativeRevisionFolderURI, const basq::String& sourceDiskSignature,
          const basq::String& destDiskPath);
    CDisk(const CDisk&) = default;
    CDisk& operator=(const CDisk&) = default;

    basq::CURI getRelativeRevisionFolderURI() const { return m_relativeRevisionFolderURI; }
    basq::String getSourceDiskSignature() const { return m_sourceDiskSignature; }
    basq::String getDestDiskPath() const { return m_destDiskPath; }

   private:
    basq::CURI m_relativeRevisionFolderURI;
    basq::String m_sourceDiskSignature;
    basq::String m_destDiskPath;
  };

  CImageBackupDiskRestoreParams() = default;

  // A refused disk leaves the list unchanged.
  void addDisk(const basq::CURI& relativeRevisionFolderURI, const basq::String& sourceDiskSignature,
               const basq::String& destDiskPath);
  basq::TArray<CDisk>& getDisks() { return m_disks; }
  const basq::TArray<CDisk>& getDisks() const { return m_disks; }

 protected:
  void writeAdditionalConfig(wxFileConfig& config) const override;
  void readAdditionalConfig(wxFileConfig& config) override;

 private:
  basq::TArray<CDisk> m_disks;
};

}  // namespace strx
