#pragma once
// What a volume image restore needs to start: the common image restore
// parameters and the backed-up volumes to write, each onto a volume of the
// machine chosen on its own, also as the INI text another process reads.

#include "basq/Array.h"
#include "basq/String.h"
#include "basq/URI.h"
#include "strx/ImageBackupRestoreParamsBase.h"

namespace strx {

class CImageBackupVolumeRestoreParams : public CImageBackupRestoreParamsBase {
 public:
  class CVolume : public basq::CBase {
   public:
    // The volume folder relative to the backup folder, revision folder
    // included (no scheme, not absolute, not empty); the destination not
    // empty. basq::CInvalidArgError otherwise.
    CVolume(const basq::CURI& relativeVolumeBackupFolderURI, const basq::String& destDevicePath);
    CVolume(const CVolume&) = default;
    CVolume& operator=(const CVolume&) = default;

    basq::CURI getRelativeVolumeBackupFolderURI() const { return m_relativeVolumeBackupFolderURI; }
    basq::String getDestDevicePath() const { return m_destDevicePath; }

   private:
    basq::CURI m_relativeVolumeBackupFolderURI;
    basq::String m_destDevicePath;
  };

  CImageBackupVolumeRestoreParams() = default;

  // A refused volume leaves the list unchanged.
  void addVolume(const basq::CURI& relativeVolumeBackupFolderURI, const basq::String& destDevicePath);
  basq::TArray<CVolume>& getVolumes() { return m_volumes; }
  const basq::TArray<CVolume>& getVolumes() const { return m_volumes; }

 protected:
  void writeAdditionalConfig(wxFileConfig& config) const override;
  void readAdditionalConfig(wxFileConfig& config) override;

 private:
  basq::TArray<CVolume> m_volumes;
};

}  // namespace strx
