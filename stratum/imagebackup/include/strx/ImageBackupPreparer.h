#pragma once
// Prepares one image run: which of the plan's volumes can be read now
// (better IDs taken, unreachable ones left out), the boot-code-only volumes
// on the same disks, one shadow-copy set of them (persistent for the
// hash-file format, recorded in "preparerState" and reused by a resumed run
// while it is complete), and the source objects built over that set.
//
// Used from the plan controller's thread (beginInit, waitInitialized), then
// from the image backuper's (the getters), never at once.

#include <cstdint>
#include <functional>

#include "basq/Array.h"
#include "basq/Map.h"
#include "basq/Path.h"
#include "basq/Stream.h"
#include "basq/Volume.h"
#include "strx/ImageBackupSourceObjectBuilder.h"
#include "strx/ShadowVolumeIDMapper.h"
#include "strx/VolumeInterfaces.h"
#include "strx/VolumeShadowCopy.h"

namespace strx {

class IImageBackupPreparer : public virtual basq::IBase {
 public:
  virtual void beginInit() = 0;
  virtual bool waitInitialized(int32_t timeoutMillis) = 0;
  virtual const basq::TArray<basq::P<IImageBackupSourceVolume>>& getSourceObjects() const = 0;
  virtual const basq::TArray<basq::CVolumeID>& getLeftOutInaccessibleSourceVolumeIDs() const = 0;
};

// "preparerState": version 1, the persistent set's ID and its volume map.
class CImageBackupPreparerState : public basq::CBase {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;
  // Loads the file; an unreadable one is logged and gives an empty state.
  explicit CImageBackupPreparerState(const WindowsPath& path);
  CImageBackupPreparerState(const CImageBackupPreparerState&) = default;
  CImageBackupPreparerState& operator=(const CImageBackupPreparerState&) = default;

  const basq::String& getPersistentShadowCopySetID() const { return m_setID; }
  void setPersistentShadowCopySetID(const basq::String& id) { m_setID = id; }
  basq::TMap<basq::String, basq::String>& getPersistentShadowCopyVolumeMap() { return m_volumeMap; }
  void store() const;

  // Reads without catching (the constructor logs what this throws); the
  // fields change only once the whole record was read.
  void load();
  void load(basq::CDataInStream& in);

 private:
  WindowsPath m_path;
  basq::String m_setID;
  basq::TMap<basq::String, basq::String> m_volumeMap;
};

// The machine's persistent shadow-copy sets, as far as this process knows
// them: the stand-in's snapshots do not outlive the process, so a set is
// listed once a persistent one was made here (or a test registers one).
class CPersistentShadowCopySets {
 public:
  struct Set {
    basq::String setID;
    // Volume name of each copied volume to its shadow-copy device path.
    basq::TMap<basq::String, basq::String> volumes;
  };
  static basq::TArray<Set> list();
  static void add(const Set& set);
  static void deleteSet(const basq::String& setID);
};

class CImageBackupPreparer : public basq::CBase, public virtual IImageBackupPreparer {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  CImageBackupPreparer(IStorageSystem* storageSystem, const basq::TArray<basq::CVolumeID>& sourceVolumeIDs,
                       bool hashFileFormat, const WindowsPath& statePath,
                       IImageBackupSourceObjectBuilderFactory* builderFactory = nullptr);
  CImageBackupPreparer(const CImageBackupPreparer&) = default;
  CImageBackupPreparer& operator=(const CImageBackupPreparer&) = default;
  ~CImageBackupPreparer() override;

  void beginInit() override;
  bool waitInitialized(int32_t timeoutMillis) override;
  const basq::TArray<basq::P<IImageBackupSourceVolume>>& getSourceObjects() const override;
  const basq::TArray<basq::CVolumeID>& getLeftOutInaccessibleSourceVolumeIDs() const override;

  const basq::TArray<basq::CVolumeID>& getSourceVolumeIDs() const { return m_sourceVolumeIDs; }
  const basq::TArray<IImageBackupSourceObjectBuilder::SourceVolumeInfo>& getSourceVolumeInfos() const {
    return m_infos;
  }
  int32_t getInitState() const { return m_initState; }

  // Removes a state file and the persistent set it names.
  static void deleteState(const WindowsPath& statePath);

 protected:
  void finishInitialize(const CShadowVolumeIDMapper& mapper, const basq::String& setID, bool persistent);

 private:
  // Steps of beginInit.
  void addAvailableSourceVolumes();
  void addBootCodeOnlyVolumes();
  bool tryReuseRecordedSet(CShadowVolumeIDMapper& mapper);
  void releaseShadowCopy();

  basq::P<CImageBackupPreparerState> m_state;
  basq::P<IStorageSystem> m_storageSystem;
  basq::TArray<basq::CVolumeID> m_sourceVolumeIDs;
  basq::P<IImageBackupSourceObjectBuilderFactory> m_builderFactory;
  bool m_hashFileFormat;
  int32_t m_initState = 0;
  basq::TArray<IImageBackupSourceObjectBuilder::SourceVolumeInfo> m_infos;
  basq::TArray<basq::CVolumeID> m_leftOut;
  basq::P<CVolumeShadowCopy> m_shadowCopy;
  basq::TArray<basq::P<IImageBackupSourceVolume>> m_sourceObjects;
};

}  // namespace strx
