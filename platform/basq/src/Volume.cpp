#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "basq/DeviceManager.h"
#include "basq/FileStream.h"
#include "basq/Log.h"
#include "basq/SystemPaths.h"
#include "basq/Volume.h"
#include "win/MachineRoot.h"
#include "win/Vss.h"

namespace basq {

namespace {

[[noreturn]] void throwNoVolume(const String& what) {
  // 87: the Windows code for an invalid parameter, which callers test for.
  throw CError("No volume answers to '" + what + "'", sysErrorDomain(), 87,
               CProps{{"volume", what}, {CFileSystemError::paramProblem(), u"1"}});
}

// A stable volume name for a drive the device table does not list.
String driveVolumeName(char letter, const std::string& folder) { return String(win::driveVolumeName(letter, folder)); }

String fileSystemNameOf(const std::string& folder) {
  struct statfs sf {};
  if (::statfs(folder.c_str(), &sf) != 0) return String();
  switch (static_cast<unsigned long>(sf.f_type)) {
    case 0x5346544eUL: return u"NTFS";
    case 0x4d44UL: return u"FAT32";
    case 0x2011BAB0UL: return u"exFAT";
    case 0x01021994UL: return u"tmpfs";
    case 0xEF53UL: return u"ext4";
    case 0x794c7630UL: return u"overlay";
    case 0x9123683EUL: return u"btrfs";
    case 0x58465342UL: return u"XFS";
    default: return u"unknown";
  }
}

String rootText(const String& mp) {
  String t = TPathImpl<CWindowsPathTraits>(mp, true).toString();
  if (!t.isEmpty() && !CWindowsPathTraits::isSeparator(t.last())) t += u'\\';
  return t;
}

}  // namespace

// ---- IDs and pointers

CVolumeID CVolumeID::fromWindowsVolumeName(const String& name) {
  CVolumeID id;
  String n = name;
  if (!n.startsWithNoCase(u"\\\\?\\Volume{") && !n.startsWithNoCase(u"\\\\.\\Volume{")) return id;
  n[2] = u'?';
  if (n.find(u'}') == String::npos) return id;
  if (n.last() != u'\\') n += u'\\';
  id.m_kind = kindWindowsVolumeName;
  id.m_name = n;
  return id;
}

CVolumeID CVolumeID::fromString(const String& text) { return fromWindowsVolumeName(text.trim()); }

String CVolumeID::getTypeDependentPart() const {
  size_t open = m_name.find(u'{'), close = m_name.find(u'}');
  if (open == String::npos || close == String::npos || close < open) return String();
  return m_name.substr(open + 1, close - open - 1);
}

String CVolumePointer::getDevicePath() const {
  if (!m_id.isValid()) return m_devicePath;
  String n = m_id.toString();
  return n.last() == u'\\' ? n.left(n.length() - 1) : n;
}

// ---- volume info

String COnDemandVolumeInfo::getDevicePath() const {
  String n = m_id.toString();
  return !n.isEmpty() && n.last() == u'\\' ? n.left(n.length() - 1) : n;
}

TPathImpl<CWindowsPathTraits> COnDemandVolumeInfo::getUserFriendliestMountPoint() const {
  for (const auto& m : m_mountPoints)
    if (m.toString().length() == 3 && m.toString()[1] == u':') return m;
  if (!m_mountPoints.isEmpty()) return m_mountPoints[0];
  return TPathImpl<CWindowsPathTraits>::fromNormalizedText(m_id.toString());
}

int64_t COnDemandVolumeInfo::getLength() const {
  if (m_length >= 0) return m_length;
  std::string host = m_image;
  if (host.empty() && m_disk >= 0) {
    auto table = win::CDeviceTable::current();
    if (const auto* d = table->findDisk(m_disk)) host = d->path;
  }
  if (host.empty()) return -1;
  try {
    CWindowsFileHandle h(TPathImpl<CWindowsPathTraits>(getDevicePath()), CWindowsFileHandle::kGenericRead, 7,
                         CWindowsFileHandle::kOpenExisting);
    return h.getSize() - (m_image.empty() ? m_offset : 0);
  } catch (const CError&) {
    return -1;
  }
}

int64_t COnDemandVolumeInfo::getRawSize() const {
  if (m_image.empty() && m_disk < 0)
    throw CError("The volume '" + m_id.toString() + "' has no device", sysErrorDomain(), 1,
                 CProps{{"volume", m_id.toString()}});
  CWindowsFileHandle h(TPathImpl<CWindowsPathTraits>(getDevicePath()), CWindowsFileHandle::kGenericRead, 7,
                       CWindowsFileHandle::kOpenExisting);
  if (m_length >= 0) return m_length;
  return h.getSize() - (m_image.empty() ? m_offset : 0);
}

int64_t COnDemandVolumeInfo::getTotalSpace() const {
  struct statvfs sv {};
  if (m_folder.empty() || ::statvfs(m_folder.c_str(), &sv) != 0) return getLength();
  return static_cast<int64_t>(sv.f_blocks) * static_cast<int64_t>(sv.f_frsize);
}

int64_t COnDemandVolumeInfo::getFreeSpace() const {
  struct statvfs sv {};
  if (m_folder.empty() || ::statvfs(m_folder.c_str(), &sv) != 0) return -1;
  return static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
}

std::vector<P<COnDemandVolumeInfo>> CDeviceManager::listVolumes() {
  std::vector<P<COnDemandVolumeInfo>> out;
  auto table = win::CDeviceTable::current();
  for (const auto& v : table->volumes()) {
    P<COnDemandVolumeInfo> info = new COnDemandVolumeInfo();
    info->m_id = CVolumeID::fromWindowsVolumeName(String(v.id));
    if (!info->m_id.isValid()) continue;
    for (const auto& m : v.mountPoints) info->m_mountPoints.add(TPathImpl<CWindowsPathTraits>::fromNormalizedText(rootText(String(m))));
    info->m_clusterBytes = v.clusterBytes;
    info->m_fileSystem = String(v.fileSystem);
    info->m_label = String(v.label);
    info->m_serial = String(v.serial);
    info->m_local = v.local;
    info->m_fixed = v.fixed;
    info->m_removable = v.removable;
    info->m_bootCodeOnly = v.bootCodeOnly;
    info->m_optical = v.optical;
    info->m_internal = v.internal;
    info->m_bitLocker = v.bitLockerLocked;
    info->m_simplePartition = v.disk >= 0 && v.extentCount <= 1;
    int diskSector = 0;
    if (const auto* d = table->findDisk(v.disk)) diskSector = d->sectorSize;
    info->m_sectorSize = v.sectorSize > 0 ? v.sectorSize : diskSector > 0 ? diskSector : 512;
    info->m_physicalSectorSize = v.physicalSectorSize > 0 ? v.physicalSectorSize : info->m_sectorSize;
    info->m_disk = v.disk;
    info->m_offset = v.offset;
    info->m_length = v.length;
    info->m_image = v.image;
    info->m_folder = v.folder;
    if (info->m_fileSystem.isEmpty() && !v.folder.empty()) info->m_fileSystem = fileSystemNameOf(v.folder);
    out.push_back(info);
  }
  auto drives = win::CDriveMap::current();
  for (const auto& [letter, folder] : drives->drives()) {
    String root = String(std::u16string(1, static_cast<char16_t>(letter))) + u":\\";
    if (table->findVolumeByMountPoint(root.toUTF8())) continue;
    P<COnDemandVolumeInfo> info = new COnDemandVolumeInfo();
    info->m_id = CVolumeID::fromWindowsVolumeName(driveVolumeName(letter, folder));
    info->m_mountPoints.add(TPathImpl<CWindowsPathTraits>::fromNormalizedText(root));
    info->m_folder = folder;
    info->m_fileSystem = fileSystemNameOf(folder);
    out.push_back(info);
  }
  return out;
}

P<COnDemandVolumeInfo> COnDemandVolumeInfo::fromID(const CVolumeID& id) {
  if (id.isValid())
    for (auto& v : CDeviceManager::listVolumes())
      if (v->getID() == id) return v;
  throwNoVolume(id.toString());
}

P<COnDemandVolumeInfo> COnDemandVolumeInfo::fromRoot(const TPathImpl<CWindowsPathTraits>& root) {
  String want = root.isEmpty() ? String() : rootText(root.toAbsolute().toString());
  if (!want.isEmpty()) {
    for (auto& v : CDeviceManager::listVolumes()) {
      for (const auto& m : v->getMountPoints())
        if (m.toString().equalsNoCase(want)) return v;
      if (v->getID().toString().equalsNoCase(want)) return v;
    }
  }
  throwNoVolume(root.toString());
}

P<COnDemandVolumeInfo> COnDemandVolumeInfo::fromPointer(const CVolumePointer& volume) {
  if (volume.hasID()) return fromID(volume.getID());
  String dev = volume.getDevicePath();
  CVolumeID asID = CVolumeID::fromWindowsVolumeName(dev);
  if (asID.isValid()) return fromID(asID);
  if (dev.startsWith(u"\\\\.\\") && dev.length() >= 6 && dev[5] == u':') return fromRoot(dev.substr(4, 2) + u"\\");
  throwNoVolume(dev);
}

// ---- disks

COnDemandStorageInfo::COnDemandStorageInfo(const String& devicePath) : m_devicePath(devicePath) {
  auto table = win::CDeviceTable::current();
  const win::CDiskRecord* d = nullptr;
  if (devicePath.startsWithNoCase(u"\\\\.\\PhysicalDrive"))
    d = table->findDisk(parseInt(devicePath.substr(17), true));
  if (!d)
    throw CError("No disk answers to '" + devicePath + "'", sysErrorDomain(), 2,
                 CProps{{"device", devicePath}, {CFileSystemError::paramProblem(), u"1"}});
  m_number = d->number;
  m_label = String(d->label);
  m_serial = String(d->serial);
  m_host = d->path;
  m_removable = d->removable;
  m_sectorSize = d->sectorSize;
  m_health = d->health;
}

bool COnDemandStorageInfo::isProbablyAnEmptyCardReader() const {
  if (!m_removable) return false;
  std::error_code ec;
  const auto size = std::filesystem::file_size(m_host, ec);
  return ec || size == 0;
}

int64_t COnDemandStorageInfo::getTotalSpace() const {
  CWindowsFileHandle h(TPathImpl<CWindowsPathTraits>(m_devicePath), CWindowsFileHandle::kGenericRead, 7,
                       CWindowsFileHandle::kOpenExisting);
  return h.getSize();
}

TArray<P<COnDemandStorageVolumeInfo>> COnDemandStorageInfo::getVolumes() const {
  TArray<P<COnDemandStorageVolumeInfo>> out;
  for (auto& v : CDeviceManager::listVolumes())
    if (v->getDiskNumber() == m_number) out.add(new COnDemandStorageVolumeInfo(v));
  return out;
}

bool COnDemandStorageVolumeInfo::isProbablySystemVolume() const {
  return m_volume->getMountPoints().isEmpty() || m_volume->getProbablyBootCodeOnly();
}

bool COnDemandStorageVolumeInfo::isProbablyOperatingSystemVolume() const {
  const String windows = CSystemPaths::getWindowsMainFolder().toString();
  for (const auto& mount : m_volume->getMountPoints()) {
    const String m = mount.toString();
    if (!m.isEmpty() && windows.startsWithNoCase(m) && (m.endsWith(u"\\") || windows.length() == m.length() ||
                                                       windows[m.length()] == u'\\'))
      return true;
  }
  return false;
}

std::vector<int> COnDemandStorageVolumeInfo::getDiskNumbersForRootPath(const String& root) {
  std::vector<int> out;
  try {
    P<COnDemandVolumeInfo> v = COnDemandVolumeInfo::fromRoot(root);
    if (v->getDiskNumber() >= 0) out.push_back(v->getDiskNumber());
  } catch (const CError&) {
  }
  return out;
}

// ---- manager

P<CDeviceManager> CDeviceManager::get() {
  static P<CDeviceManager> instance(new CDeviceManager());
  return instance;
}

CDeviceManager::~CDeviceManager() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void CDeviceManager::getWindowsDriveRoots(TArray<TPathImpl<CWindowsPathTraits>>& roots) {
  auto drives = win::CDriveMap::current();
  for (const auto& [letter, folder] : drives->drives())
    roots.add(TPathImpl<CWindowsPathTraits>::fromNormalizedText(String(std::u16string(1, static_cast<char16_t>(letter))) + u":\\"));
}

void CDeviceManager::getAllVolumeInfos(TArray<P<COnDemandVolumeInfo>>& volumes) {
  for (auto& v : listVolumes()) volumes.add(v);
}

void CDeviceManager::getMountedVolumeInfos(TArray<P<COnDemandVolumeInfo>>& volumes) {
  for (auto& v : listVolumes())
    if (!v->getMountPoints().isEmpty()) volumes.add(v);
}

void CDeviceManager::getBestGuessInternalDiskVolumeInfos(TArray<P<COnDemandVolumeInfo>>& volumes) {
  for (auto& v : listVolumes())
    if (v->getProbablyLocal() && v->getProbablyFixedMedium() && !v->isRemovable()) volumes.add(v);
}

TArray<String> CDeviceManager::getPartitionableDevicePaths() {
  TArray<String> out;
  auto table = win::CDeviceTable::current();
  for (const auto& d : table->disks()) out.add(u"\\\\.\\PhysicalDrive" + toString(d.number));
  return out;
}

void CDeviceManager::registerGlobalVolumeEventListener(IVolumeEventListener* listener) {
  if (!listener) throw CInvalidArgError("CDeviceManager::registerGlobalVolumeEventListener", "No listener");
  {
    std::lock_guard<std::mutex> scan(m_scanMutex);
    if (!m_seenValid) {
      m_seen.clear();
      for (auto& v : listVolumes()) {
        std::vector<String> names;
        for (const auto& m : v->getMountPoints()) names.push_back(m.toString());
        if (names.empty()) names.push_back(v->getID().toString());
        m_seen.emplace_back(v->getID().toString(), names);
      }
      m_seenValid = true;
    }
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_listeners.push_back(listener);
  if (!m_thread.joinable()) {
    m_stop = false;
    m_thread = std::thread([this] { watch(); });
  }
}

void CDeviceManager::unregisterGlobalVolumeEventListener(IVolumeEventListener* listener) {
  std::thread ending;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::erase_if(m_listeners, [&](const P<IVolumeEventListener>& l) { return l.get() == listener; });
    if (m_listeners.empty() && m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
      m_stop = true;
      ending = std::move(m_thread);
    }
  }
  m_wake.notify_all();
  if (ending.joinable()) ending.join();
}

void CDeviceManager::registerVolumeRemovalListener(const CVolumeID& volume, IVolumeRemovalListener* listener) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_removalListeners.emplace_back(volume, listener);
}

void CDeviceManager::unregisterVolumeRemovalListener(const CVolumeID& volume, IVolumeRemovalListener* listener) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::erase_if(m_removalListeners, [&](const auto& e) { return e.first == volume && e.second.get() == listener; });
}

bool CDeviceManager::queryVolumeRemove(const CVolumeID& volume) {
  std::vector<P<IVolumeRemovalListener>> asked;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& e : m_removalListeners)
      if (e.first == volume) asked.push_back(e.second);
  }
  for (auto& l : asked)
    if (!l->queryVolumeRemove(volume)) return false;
  return true;
}

void CDeviceManager::rescan() {
  std::lock_guard<std::mutex> scan(m_scanMutex);
  std::vector<std::pair<String, std::vector<String>>> now;
  for (auto& v : listVolumes()) {
    std::vector<String> names;
    for (const auto& m : v->getMountPoints()) names.push_back(m.toString());
    if (names.empty()) names.push_back(v->getID().toString());
    now.emplace_back(v->getID().toString(), names);
  }
  std::vector<String> added, removed;
  auto namesOf = [](const auto& list, const String& id) -> const std::vector<String>* {
    for (const auto& e : list)
      if (e.first == id) return &e.second;
    return nullptr;
  };
  if (m_seenValid) {
    for (const auto& e : now) {
      const auto* before = namesOf(m_seen, e.first);
      for (const auto& n : e.second)
        if (!before || std::find(before->begin(), before->end(), n) == before->end()) added.push_back(n);
    }
    for (const auto& e : m_seen) {
      const auto* after = namesOf(now, e.first);
      for (const auto& n : e.second)
        if (!after || std::find(after->begin(), after->end(), n) == after->end()) removed.push_back(n);
    }
  }
  m_seen = now;
  m_seenValid = true;
  std::vector<P<IVolumeEventListener>> listeners;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    listeners = m_listeners;
  }
  for (auto& l : listeners) {
    for (const auto& n : removed) {
      try {
        l->onVolumeRemoved(n, IVolumeEventListener::eventRemoval);
      } catch (const std::exception& e) {
        logWarning(e, "A volume event listener failed");
      }
    }
    for (const auto& n : added) {
      try {
        l->onVolumeAdded(n, IVolumeEventListener::eventArrival);
      } catch (const std::exception& e) {
        logWarning(e, "A volume event listener failed");
      }
    }
  }
}

void CDeviceManager::watch() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stop) {
    m_wake.wait_for(lock, std::chrono::seconds(1), [this] { return m_stop; });
    if (m_stop) break;
    lock.unlock();
    try {
      rescan();
    } catch (const std::exception& e) {
      logWarning(e, "Scanning the device table failed");
    }
    lock.lock();
  }
}

// ---- mounting

void mountVolume(const CVolumePointer& volume, const TPathImpl<CWindowsPathTraits>& mountPath, const String&,
                 const String&) {
  P<COnDemandVolumeInfo> info = COnDemandVolumeInfo::fromPointer(volume);
  String mp = rootText(mountPath.toAbsolute().toString());
  auto table = win::CDeviceTable::current();
  if (const auto* other = table->findVolumeByMountPoint(mp.toUTF8()))
    throw CFileSystemError(CFileSystemError::alreadyExists, "Another volume is mounted there",
                           CProps{{"path", mp}, {"volume", String(other->id)}});
  bool ok = false;
  try {
    ok = win::CDeviceTable::addMountPoint(info->getID().toString().toUTF8(), mp.toUTF8());
  } catch (const std::exception& e) {
    throw CFileSystemError(CFileSystemError::unspecified, "Cannot change the device table: " + String(e.what()),
                           CProps{{"path", mp}});
  }
  if (!ok)
    throw CFileSystemError(CFileSystemError::notSupported, "Only volumes of the device table can be mounted",
                           CProps{{"path", mp}, {"volume", info->getID().toString()}});
}

void unmountVolume(const TPathImpl<CWindowsPathTraits>& mountPath) {
  String mp = rootText(mountPath.toAbsolute().toString());
  bool ok = false;
  try {
    ok = win::CDeviceTable::removeMountPoint(mp.toUTF8());
  } catch (const std::exception& e) {
    throw CFileSystemError(CFileSystemError::unspecified, "Cannot change the device table: " + String(e.what()),
                           CProps{{"path", mp}});
  }
  if (!ok) throw CFileSystemError(CFileSystemError::notFound, "No volume is mounted there", CProps{{"path", mp}});
}

bool isVolumeLockedWithBitLocker(const TPathImpl<CWindowsPathTraits>& root) {
  String mp = rootText(root.toAbsolute().toString());
  auto table = win::CDeviceTable::current();
  const auto* v = table->findVolumeByMountPoint(mp.toUTF8());
  if (!v) v = table->findVolumeByID(mp.toUTF8());
  return v && v->bitLockerLocked;
}

}  // namespace basq
