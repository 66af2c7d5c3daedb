#pragma once
// Turns the chosen source volumes of a run, once their shadow-copy set is
// ready, into the source objects the image backuper copies. The volume-based
// design, the one every run uses: one volume object per source volume, then
// one disk-metadata object per metadata stretch of every disk that holds a
// source volume, disks in ascending order of their paths. The builders
// catch nothing: objects appended before an error stay in the output.

#include "basq/Array.h"
#include "basq/Volume.h"
#include "strx/ShadowVolumeIDMapper.h"
#include "strx/VolumeInterfaces.h"

namespace strx {

class IImageBackupSourceObjectBuilder : public virtual basq::IBase {
 public:
  struct SourceVolumeInfo {
    basq::CVolumePointer volume;
    bool autoAdded = false;           // added by the system, not named by the plan
    bool useShadowCopy = true;        // read by the preparer only
    bool shadowCopyOptional = false;  // without a copy in the set, read live
  };

  virtual void buildSourceObjects(basq::TArray<basq::P<IImageBackupSourceVolume>>& out,
                                  const basq::TArray<SourceVolumeInfo>& volumes,
                                  const CShadowVolumeIDMapper& mapper, const basq::String& shadowCopySetID) = 0;
};

class IImageBackupSourceObjectBuilderFactory : public virtual basq::IBase {
 public:
  virtual basq::P<IImageBackupSourceObjectBuilder> createSourceObjectBuilder(IStorageSystem* storageSystem) = 0;
};

class CImageBackupSourceObjectBuilder_VolumeBased : public basq::CBase,
                                                    public virtual IImageBackupSourceObjectBuilder {
 public:
  explicit CImageBackupSourceObjectBuilder_VolumeBased(IStorageSystem* storageSystem /* kept */);
  // A volume without a copy in the set that is not optional is a CError.
  void buildSourceObjects(basq::TArray<basq::P<IImageBackupSourceVolume>>& out,
                          const basq::TArray<SourceVolumeInfo>& volumes, const CShadowVolumeIDMapper& mapper,
                          const basq::String& shadowCopySetID) override;

 protected:
  void addSourceVolume(basq::TArray<basq::P<IImageBackupSourceVolume>>& out, basq::TSet<basq::String>& diskPaths,
                       const basq::CVolumePointer& volume, bool autoAdded, const basq::CVolumePointer& snapshotVolume,
                       const basq::String& shadowCopySetID);

 private:
  basq::P<IStorageSystem> m_storageSystem;
};

class CImageBackupSourceObjectBuilderFactory_VolumeBased : public basq::CBase,
                                                           public virtual IImageBackupSourceObjectBuilderFactory {
 public:
  basq::P<IImageBackupSourceObjectBuilder> createSourceObjectBuilder(IStorageSystem* storageSystem) override;
};

// The disk-level design: one full-disk object per disk that holds a source
// volume. Not offered through the interface (its factory refuses), so its
// build has parameters of its own.
class CImageBackupSourceObjectBuilder_DiskBased : public basq::CBase {
 public:
  struct SourceInfo {
    basq::CVolumePointer volume;
    bool flag = false;
    basq::CVolumePointer snapshotVolume;
  };

  explicit CImageBackupSourceObjectBuilder_DiskBased(IStorageSystem* storageSystem /* kept */);
  // Volumes named by ID are read through the set; the further ones live.
  void buildSourceObjects(basq::TArray<basq::P<IImageBackupSourceVolume>>& out,
                          const basq::TArray<std::pair<basq::CVolumeID, bool>>& volumesByID,
                          const CShadowVolumeIDMapper& mapper,
                          const basq::TArray<std::pair<basq::CVolumePointer, bool>>& furtherVolumes);

 private:
  basq::P<IStorageSystem> m_storageSystem;
};

class CImageBackupSourceObjectBuilderFactory_DiskBased : public basq::CBase,
                                                         public virtual IImageBackupSourceObjectBuilderFactory {
 public:
  // Always throws CNotImplementedError.
  basq::P<IImageBackupSourceObjectBuilder> createSourceObjectBuilder(IStorageSystem* storageSystem) override;
};

}  // namespace strx
