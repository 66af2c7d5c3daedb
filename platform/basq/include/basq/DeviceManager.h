#pragma once
// CDeviceManager: the machine's disks and volumes and their comings and
// goings. The device table (devices.ini of the machine root) is the truth;
// a change of it is noticed by rescan(), which a watch thread runs every
// second while listeners are registered (and tests may call directly).

#include <condition_variable>
#include <mutex>
#include <thread>

#include "basq/Volume.h"

namespace basq {

class IVolumeEventListener : public virtual IBase {
 public:
  enum VOLUME_EVENT_TYPE : int { eventArrival = 1, eventRemoval = 2 };
  // name: a mount point of the volume ("E:\"), or its device path when it
  // has none. Called on the manager's thread (or the rescanning one).
  virtual void onVolumeAdded(const String& volumeName, VOLUME_EVENT_TYPE type) = 0;
  virtual void onVolumeRemoved(const String& volumeName, VOLUME_EVENT_TYPE type) = 0;
  virtual String getUserFriendlyAppName() = 0;
};

// Asked before a volume is taken away (dismount, eject) and told after.
class IVolumeRemovalListener : public virtual IBase {
 public:
  virtual String getUserFriendlyAppName() = 0;
  // False vetoes the removal.
  virtual bool queryVolumeRemove(const CVolumeID& volume) = 0;
  virtual void onVolumeRemoved(const CVolumeID& volume) = 0;
  virtual void onVolumeRemovalFailed(const CVolumeID& volume) = 0;
};

class CDeviceManager : public CBase {
 public:
  // The process-wide manager. Thread-safe.
  static P<CDeviceManager> get();
  ~CDeviceManager() override;

  // "X:\" for every drive letter of the machine, in letter order.
  void getWindowsDriveRoots(TArray<TPathImpl<CWindowsPathTraits>>& roots);
  // Every volume, and those with at least one mount point.
  void getAllVolumeInfos(TArray<P<COnDemandVolumeInfo>>& volumes);
  void getMountedVolumeInfos(TArray<P<COnDemandVolumeInfo>>& volumes);
  // Volumes on fixed, local, non-removable disks.
  void getBestGuessInternalDiskVolumeInfos(TArray<P<COnDemandVolumeInfo>>& volumes);
  // "\\.\PhysicalDriveN" for every disk.
  TArray<String> getPartitionableDevicePaths();

  void registerGlobalVolumeEventListener(IVolumeEventListener* listener /* kept */);
  void unregisterGlobalVolumeEventListener(IVolumeEventListener* listener /* borrowed */);
  void registerVolumeRemovalListener(const CVolumeID& volume, IVolumeRemovalListener* listener /* kept */);
  void unregisterVolumeRemovalListener(const CVolumeID& volume, IVolumeRemovalListener* listener /* borrowed */);
  // Asks the removal listeners of the volume; false when one vetoes.
  bool queryVolumeRemove(const CVolumeID& volume);

  // Compares the device table with what was seen last and tells the event
  // listeners of volumes that came and went.
  void rescan();

  // The volume records of the table now (drives without a record included).
  static std::vector<P<COnDemandVolumeInfo>> listVolumes();

 private:
  CDeviceManager() = default;
  void watch();
  std::mutex m_mutex;
  std::condition_variable m_wake;  // waits on m_mutex for m_stop
  // guarded by m_mutex
  std::vector<P<IVolumeEventListener>> m_listeners;
  std::vector<std::pair<CVolumeID, P<IVolumeRemovalListener>>> m_removalListeners;
  std::thread m_thread;
  bool m_stop = false;

  // Held across a whole scan so that two scans never interleave; listeners
  // are told outside m_mutex.
  std::mutex m_scanMutex;
  // guarded by m_scanMutex
  std::vector<std::pair<String, std::vector<String>>> m_seen;  // ID text -> event names
  bool m_seenValid = false;
};

}  // namespace basq
