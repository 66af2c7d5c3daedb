#include "win/MachineRoot.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "win/Ini.h"

namespace win {

std::string homeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string machineRoot() {
  if (const char* r = std::getenv("WINSIM_ROOT"); r && *r) return r;
  if (::geteuid() == 0) return "/var/lib/winsim";
  return homeFolder() + "/.local/share/winsim";
}

std::string machineRootFile(const std::string& name) { return machineRoot() + "/" + name; }

namespace {

std::string stripTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

class CRootWatch;
CRootWatch& rootWatch();

// Every path a program converts looks at the tables: a watch on the
// machine root tells whether any file there may have changed with one
// look at its queue that finds nothing, where looking at two tables took
// two stats. The kernel queues a change's event before the changing call
// returns. The look takes no lock while the watch stands and its queue is
// empty: every thread of a restore converts several paths per file. What
// that look reads is the thread's own or atomic, so a child forked while
// another thread looked finds nothing held (a freeing or a lock taken in
// the child's fork handler could wait for ever).
class CRootWatch {
 public:
  CRootWatch() {
    // A child forked from this process shares the watch's queue: its reads
    // would take this process's events. It makes a watch of its own.
    ::pthread_atfork([] { rootWatch().m_mutex.lock(); }, [] { rootWatch().m_mutex.unlock(); },
                     [] {
                       CRootWatch& w = rootWatch();
                       if (w.m_fd >= 0) ::close(w.m_fd);
                       w.m_fd = -1;
                       w.m_wd = -1;
                       w.m_folder.clear();
                       ++w.m_epoch;
                       w.m_mutex.unlock();
                     });
  }

  // A count that moves whenever a file in folder may have changed since
  // the last call; -1 when that cannot be told (then each call must look).
  int64_t generation(const std::string& folder) {
    // An empty queue with nobody taking events from it: every event queued
    // before this call was taken by a call that moved the count first.
    Seen& seen = t_seen;
    if (seen.epoch == m_epoch.load() && seen.folder == folder) {
      int pending = 0;
      if (::ioctl(m_fd.load(), FIONREAD, &pending) == 0 && pending == 0 && m_consuming.load() == 0)
        return m_generation.load();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    struct Consuming {
      std::atomic<int>& count;
      explicit Consuming(std::atomic<int>& c) : count(c) { ++count; }
      ~Consuming() { --count; }
    } consuming(m_consuming);
    if (folder != m_folder) {
      forget();
      if (m_fd < 0) m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (m_fd < 0) return -1;
      if (m_wd >= 0) ::inotify_rm_watch(m_fd, m_wd);
      m_wd = ::inotify_add_watch(m_fd, folder.c_str(),
                                 IN_ONLYDIR | IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF);
      if (m_wd < 0) return -1;
      m_folder = folder;
      ++m_generation;
    }
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        forget();
        ++m_generation;
        return -1;
      }
      ++m_generation;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        // The folder went, or events were lost: watch again at the next call
        // (a watch given up for another folder says so as well).
        if ((e->mask & IN_Q_OVERFLOW) || (e->wd == m_wd && (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))))
          forget();
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
      if (m_folder.empty()) return -1;
    }
    seen.folder = m_folder;
    seen.epoch = m_epoch.load();
    return m_generation;
  }

 private:
  // Under the mutex: the watch no longer tells, until it is made again.
  void forget() {
    ++m_epoch;
    m_folder.clear();
  }

  std::mutex m_mutex;
  std::atomic<int> m_fd{-1};
  int m_wd = -1;
  std::string m_folder;
  // Moves whenever the watch may stop telling of the folder it stood on.
  std::atomic<uint64_t> m_epoch{1};
  // The folder a thread's last call under the mutex found watched, and when.
  struct Seen {
    std::string folder;
    uint64_t epoch = 0;
  };
  static thread_local Seen t_seen;
  // Calls in the locked part, which sets the watch up and takes events
  // from the queue: they move the count before they leave. Under the mutex.
  std::atomic<int> m_consuming{0};
  std::atomic<int64_t> m_generation{0};
};

thread_local CRootWatch::Seen CRootWatch::t_seen;

CRootWatch& rootWatch() {
  static CRootWatch* watch = new CRootWatch;  // used until the process ends
  return *watch;
}

// One table per file, read again when its folder's watch saw a change or,
// without a watch, when the file's identity or time changes. Each thread
// keeps the table of the count it saw last, taken again without the lock
// (the thread's own, as the watch's look: see CRootWatch).
template <class T>
std::shared_ptr<const T> cachedTable(const std::string& root, const std::string& name, int64_t generation) {
  struct Seen {
    std::string path;
    int64_t generation = -1;
    std::shared_ptr<const T> table;
  };
  struct Slot {
    std::mutex mutex;
    std::string path;
    struct timespec mtime {};
    off_t size = -1;
    ino_t ino = 0;
    bool present = false;
    std::shared_ptr<const T> table;
  };
  static Slot slot;
  static thread_local Seen seen;
  const std::string path = root + "/" + name;
  if (generation >= 0 && seen.generation == generation && seen.path == path) return seen.table;
  struct stat st {};
  bool present = ::stat(path.c_str(), &st) == 0;
  std::lock_guard<std::mutex> lock(slot.mutex);
  // With a watch, something in the folder changed: a rewrite within one
  // time stamp looks the same to stat.
  bool same = generation < 0 && slot.table && slot.path == path && slot.present == present &&
              (!present || (slot.size == st.st_size && slot.ino == st.st_ino &&
                            slot.mtime.tv_sec == st.st_mtim.tv_sec && slot.mtime.tv_nsec == st.st_mtim.tv_nsec));
  if (!same) {
    std::string text;
    if (present) {
      std::ifstream f(path, std::ios::binary);
      std::ostringstream ss;
      ss << f.rdbuf();
      text = ss.str();
    }
    slot.table = std::make_shared<const T>(T::fromText(text));
    slot.path = path;
    slot.present = present;
    slot.size = present ? st.st_size : -1;
    slot.ino = present ? st.st_ino : 0;
    slot.mtime = present ? st.st_mtim : timespec{};
  }
  seen = Seen{path, generation, slot.table};
  return slot.table;
}

template <class T>
std::shared_ptr<const T> cachedTable(const std::string& name) {
  const std::string root = machineRoot();
  return cachedTable<T>(root, name, rootWatch().generation(root));
}

}  // namespace

CDriveTables currentDriveTables() {
  const std::string root = machineRoot();
  const int64_t generation = rootWatch().generation(root);
  return {cachedTable<CDriveMap>(root, "drives.ini", generation),
          cachedTable<CDeviceTable>(root, "devices.ini", generation)};
}

// ---- drives

std::string CDriveMap::hostFolder(char letter) const {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
  auto it = m_drives.find(letter);
  return it == m_drives.end() ? std::string() : it->second;
}

std::pair<char, std::string> CDriveMap::findDriveOfHostPath(const std::string& hostPath) const {
  char best = 0;
  size_t bestLen = 0;
  std::string rest;
  for (const auto& [letter, folder] : m_drives) {
    bool match = false;
    std::string r;
    if (folder == "/") {
      match = !hostPath.empty() && hostPath[0] == '/';
      r = match ? hostPath.substr(1) : std::string();
    } else if (hostPath == folder) {
      match = true;
    } else if (hostPath.size() > folder.size() && hostPath.compare(0, folder.size(), folder) == 0 &&
               hostPath[folder.size()] == '/') {
      match = true;
      r = hostPath.substr(folder.size() + 1);
    }
    if (match && (best == 0 || folder.size() > bestLen)) {
      best = letter;
      bestLen = folder.size();
      rest = r;
    }
  }
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  return {best, rest};
}

CDriveMap CDriveMap::fromText(const std::string& iniText) {
  CDriveMap m;
  CIniFile ini = CIniFile::parse(iniText);
  if (const auto* s = ini.findSection("drives")) {
    for (const auto& e : s->entries) {
      std::string k = trimBlanks(e.key);
      if (k.size() == 2 && k[1] == ':') k.pop_back();
      if (k.size() != 1 || !std::isalpha(static_cast<unsigned char>(k[0])) || e.value.empty()) continue;
      char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(k[0])));
      m.m_drives[letter] = stripTrailingSlashes(e.value);
    }
  }
  if (m.m_drives.empty()) m.m_drives['C'] = "/";
  return m;
}

std::shared_ptr<const CDriveMap> CDriveMap::current() { return cachedTable<CDriveMap>("drives.ini"); }

// ---- devices

namespace {
std::string withoutTrailingBackslash(std::string s) {
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}
}  // namespace

const CDiskRecord* CDeviceTable::findDisk(int number) const {
  for (const auto& d : m_disks)
    if (d.number == number) return &d;
  return nullptr;
}

const CVolumeRecord* CDeviceTable::findVolumeByID(const std::string& id) const {
  std::string want = withoutTrailingBackslash(id);
  for (const auto& v : m_volumes)
    if (equalsNoCaseASCII(withoutTrailingBackslash(v.id), want)) return &v;
  return nullptr;
}

const CVolumeRecord* CDeviceTable::findVolumeByMountPoint(const std::string& mountPoint) const {
  std::string want = withoutTrailingBackslash(mountPoint);
  for (const auto& v : m_volumes)
    for (const auto& m : v.mountPoints)
      if (equalsNoCaseASCII(withoutTrailingBackslash(m), want)) return &v;
  return nullptr;
}

CDeviceTable CDeviceTable::fromText(const std::string& iniText) {
  CDeviceTable t;
  CIniFile ini = CIniFile::parse(iniText);
  for (const auto& s : ini.sections()) {
    std::string lower = toLowerASCII(s.name);
    if (lower.rfind("disk.", 0) == 0) {
      CDiskRecord d;
      try {
        d.number = std::stoi(s.name.substr(5));
      } catch (const std::exception&) {
        continue;
      }
      d.path = ini.get(s.name, "path", "");
      d.removable = ini.getBool(s.name, "removable", false);
      d.local = ini.getBool(s.name, "local", true);
      d.serial = ini.get(s.name, "serial", "");
      d.label = ini.get(s.name, "label", "");
      d.sectorSize = static_cast<int>(ini.getInt(s.name, "sectorSize", 512));
      d.health = static_cast<int>(ini.getInt(s.name, "health", 0));
      t.m_disks.push_back(d);
    } else if (lower.rfind("volume.", 0) == 0) {
      CVolumeRecord v;
      v.key = s.name.substr(7);
      v.id = ini.get(s.name, "id", "");
      if (v.id.empty()) continue;
      if (v.id.back() != '\\') v.id += '\\';
      v.disk = static_cast<int>(ini.getInt(s.name, "disk", -1));
      v.offset = ini.getInt(s.name, "offset", 0);
      v.length = ini.getInt(s.name, "length", -1);
      v.image = ini.get(s.name, "image", "");
      v.folder = stripTrailingSlashes(ini.get(s.name, "folder", ""));
      v.mountPoints = ini.getAll(s.name, "mount");
      v.fileSystem = ini.get(s.name, "filesystem", "");
      v.label = ini.get(s.name, "label", "");
      v.serial = ini.get(s.name, "serial", "");
      v.clusterBytes = static_cast<int>(ini.getInt(s.name, "clusterBytes", 4096));
      v.removable = ini.getBool(s.name, "removable", false);
      v.local = ini.getBool(s.name, "local", true);
      v.fixed = ini.getBool(s.name, "fixed", !v.removable);
      v.bitLockerLocked = toLowerASCII(ini.get(s.name, "bitlocker", "")) == "locked";
      v.bitLockerPassword = ini.get(s.name, "bitlockerPassword", "");
      v.bitLockerRecoveryPassword = ini.get(s.name, "bitlockerRecoveryPassword", "");
      v.bootCodeOnly = ini.getBool(s.name, "bootCodeOnly", false);
      v.sectorSize = static_cast<int>(ini.getInt(s.name, "sectorSize", 0));
      v.physicalSectorSize = static_cast<int>(ini.getInt(s.name, "physicalSectorSize", 0));
      v.optical = ini.getBool(s.name, "optical", false);
      v.internal = ini.getBool(s.name, "internal", !v.removable && v.local);
      v.readOnly = ini.getBool(s.name, "readOnly", false);
      v.snapshot = ini.getBool(s.name, "snapshot", false);
      v.extentCount = static_cast<int>(ini.getAll(s.name, "extent").size());
      for (const std::string& text : ini.getAll(s.name, "badSectors")) {
        long long first = 0, count = 1;
        int got = std::sscanf(text.c_str(), "%lld,%lld", &first, &count);
        if (got >= 1 && first >= 0 && count > 0) v.badSectors.emplace_back(first, count);
      }
      t.m_volumes.push_back(v);
    }
  }
  return t;
}

std::shared_ptr<const CDeviceTable> CDeviceTable::current() { return cachedTable<CDeviceTable>("devices.ini"); }

namespace {

// Runs f on the device table's INI under an exclusive flock; saves when f
// says it changed something.
template <class F>
bool editDeviceTable(F&& f) {
  std::string path = machineRootFile("devices.ini");
  std::string lockPath = path + ".lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot lock " + lockPath);
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  bool changed = false;
  try {
    CIniFile ini = CIniFile::load(path);
    changed = f(ini);
    if (changed) ini.save(path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return changed;
}

}  // namespace

bool CDeviceTable::addMountPoint(const std::string& volumeID, const std::string& mountPoint) {
  std::string want = withoutTrailingBackslash(volumeID);
  return editDeviceTable([&](CIniFile& ini) {
    for (const auto& s : ini.sections()) {
      if (toLowerASCII(s.name).rfind("volume.", 0) != 0) continue;
      if (!equalsNoCaseASCII(withoutTrailingBackslash(ini.get(s.name, "id", "")), want)) continue;
      ini.section(s.name).entries.push_back({"mount", mountPoint});
      return true;
    }
    return false;
  });
}

bool CDeviceTable::removeMountPoint(const std::string& mountPoint) {
  std::string want = withoutTrailingBackslash(mountPoint);
  return editDeviceTable([&](CIniFile& ini) {
    bool removed = false;
    for (const auto& s : ini.sections()) {
      if (toLowerASCII(s.name).rfind("volume.", 0) != 0) continue;
      auto& entries = ini.section(s.name).entries;
      size_t before = entries.size();
      std::erase_if(entries, [&](const CIniFile::Entry& e) {
        return equalsNoCaseASCII(e.key, "mount") && equalsNoCaseASCII(withoutTrailingBackslash(e.value), want);
      });
      removed = removed || entries.size() != before;
    }
    return removed;
  });
}

bool CDeviceTable::setBitLockerLocked(const std::string& mountPoint, bool locked) {
  std::string want = withoutTrailingBackslash(mountPoint);
  return editDeviceTable([&](CIniFile& ini) {
    for (const auto& s : ini.sections()) {
      if (toLowerASCII(s.name).rfind("volume.", 0) != 0) continue;
      for (const std::string& m : ini.getAll(s.name, "mount")) {
        if (!equalsNoCaseASCII(withoutTrailingBackslash(m), want)) continue;
        ini.set(s.name, "bitlocker", locked ? "locked" : "unlocked");
        return true;
      }
    }
    return false;
  });
}

// ---- folders

std::string xdgUserFolder(const std::string& name) {
  std::string home = homeFolder();
  const char* cfg = std::getenv("XDG_CONFIG_HOME");
  std::string file = (cfg && *cfg ? std::string(cfg) : home + "/.config") + "/user-dirs.dirs";
  std::ifstream f(file);
  std::string line, key = "XDG_" + name + "_DIR";
  while (std::getline(f, line)) {
    line = trimBlanks(line);
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string v = line.substr(key.size() + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
    if (!v.empty()) return stripTrailingSlashes(v);
  }
  static const std::map<std::string, std::string> defaults = {
      {"DESKTOP", "Desktop"}, {"DOCUMENTS", "Documents"}, {"DOWNLOAD", "Downloads"},
      {"MUSIC", "Music"},     {"PICTURES", "Pictures"},   {"VIDEOS", "Videos"},
      {"TEMPLATES", "Templates"}, {"PUBLICSHARE", "Public"}};
  auto it = defaults.find(name);
  return it == defaults.end() ? home : home + "/" + it->second;
}

namespace {
// The folders a fresh machine root answers with.
std::string defaultCSIDLFolder(int csidl) {
  std::string home = homeFolder();
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  std::string appData = dataHome && *dataHome ? std::string(dataHome) : home + "/.local/share";
  switch (csidl) {
    case 0x00: case 0x10: return xdgUserFolder("DESKTOP");   // desktop, desktop directory
    case 0x05: return xdgUserFolder("DOCUMENTS");            // personal
    case 0x0d: return xdgUserFolder("MUSIC");
    case 0x0e: return xdgUserFolder("VIDEOS");
    case 0x27: return xdgUserFolder("PICTURES");
    case 0x15: return xdgUserFolder("TEMPLATES");
    case 0x28: return home;                                   // profile
    case 0x1a: return appData;                                // roaming app data
    case 0x1c: return appData;                                // local app data
    case 0x23: return machineRoot() + "/ProgramData";         // common app data
    case 0x2e: return xdgUserFolder("PUBLICSHARE");           // common documents
    case 0x24: return machineRoot() + "/Windows";             // windows
    case 0x25: return machineRoot() + "/Windows/System32";    // system
    case 0x26: return machineRoot() + "/Program Files";       // program files
    default: return std::string();
  }
}

const std::map<std::string, int>& knownFolderCSIDLs() {
  static const std::map<std::string, int> ids = {
      {"{b4bfcc3a-db2c-424c-b029-7fe99a87c641}", 0x10}, {"{fdd39ad0-238f-46af-adb4-6c85480369c7}", 0x05},
      {"{4bd8d571-6d19-48d3-be97-422220080e43}", 0x0d}, {"{18989b1d-99b5-455b-841c-ab7c74e4ddfc}", 0x0e},
      {"{33e28130-4e1e-4676-835a-98395c3bc3bb}", 0x27}, {"{a63293e8-664e-48db-a079-df759e0509f7}", 0x15},
      {"{5e6c858f-0e22-4760-9afe-ea3317b67173}", 0x28}, {"{3eb685db-65f9-4cf6-a03a-e3ef65729f3d}", 0x1a},
      {"{f1b32785-6fba-4fcf-9d55-7b8e7f157091}", 0x1c}, {"{62ab5d82-fdc1-4dc3-a9dd-070d1d495d97}", 0x23},
      {"{ed4824af-dce4-45a8-81e2-fc7965083634}", 0x2e}, {"{f38bf404-1d43-42f2-9305-67de0b28fc23}", 0x24},
      {"{1ac14e77-02e7-4e5d-b744-2eb1ae5198b7}", 0x25}, {"{905e63b6-c1bf-494e-b29c-65b732d3d21a}", 0x26}};
  return ids;
}

int csidlOfKnownFolder(const std::string& lowerID) {
  auto it = knownFolderCSIDLs().find(lowerID);
  return it == knownFolderCSIDLs().end() ? -1 : it->second;
}
}  // namespace

std::string CFolderTable::csidlFolder(int csidl) const {
  csidl &= 0xff;  // flag bits such as CSIDL_FLAG_CREATE do not name a folder
  auto it = m_csidl.find(csidl);
  if (it != m_csidl.end()) return it->second;
  // A known folder that stands for the same place answers for its CSIDL.
  for (const auto& [id, number] : knownFolderCSIDLs())
    if (number == csidl)
      if (auto k = m_known.find(id); k != m_known.end()) return k->second;
  return defaultCSIDLFolder(csidl);
}

std::string CFolderTable::knownFolder(const std::string& id) const {
  std::string l = toLowerASCII(trimBlanks(id));
  if (!l.empty() && l.front() != '{') l = "{" + l + "}";
  auto it = m_known.find(l);
  if (it != m_known.end()) return it->second;
  int csidl = csidlOfKnownFolder(l);
  // Downloads has no CSIDL of its own.
  if (csidl < 0 && l == "{374de290-123f-4565-9164-39c4925e467b}") return xdgUserFolder("DOWNLOAD");
  return csidl < 0 ? std::string() : csidlFolder(csidl);
}

std::string CFolderTable::windowsFolder(const std::string& name) const {
  auto it = m_windows.find(toLowerASCII(name));
  return it == m_windows.end() ? std::string() : it->second;
}

CFolderTable CFolderTable::fromText(const std::string& iniText) {
  CFolderTable t;
  CIniFile ini = CIniFile::parse(iniText);
  if (const auto* s = ini.findSection("csidl"))
    for (const auto& e : s->entries) {
      try {
        size_t used = 0;
        int n = std::stoi(e.key, &used, 0);
        if (used == e.key.size()) t.m_csidl[n] = stripTrailingSlashes(e.value);
      } catch (const std::exception&) {
      }
    }
  if (const auto* s = ini.findSection("known"))
    for (const auto& e : s->entries) {
      std::string l = toLowerASCII(e.key);
      if (!l.empty() && l.front() != '{') l = "{" + l + "}";
      t.m_known[l] = stripTrailingSlashes(e.value);
    }
  if (const auto* s = ini.findSection("windows"))
    for (const auto& e : s->entries) t.m_windows[toLowerASCII(e.key)] = stripTrailingSlashes(e.value);
  return t;
}

std::shared_ptr<const CFolderTable> CFolderTable::current() { return cachedTable<CFolderTable>("folders.ini"); }

}  // namespace win
