/*
 * Carries out the Volume Shadow Copy calls for the simulated machine with Linux means. A backup
 * session starts a set, adds volumes, for which findVolume picks a method (btrfs snapshot, cloned
 * image, frozen mount or locked image), and makes the copies when the asynchronous object of
 * DoSnapshotSet is waited on or queried. Copies are numbered ini records in vss/copies, shared
 * between processes; listing, numbering and deleting them goes under the file lock vss/lock. The
 * file vss/control.ini can script results, delays, limits and writers.
 */
#include "win/Vss.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "win/Ini.h"
#include "win/MachineRoot.h"

namespace win {

namespace fs = std::filesystem;

// ---- GUIDs

const GUID GUID_NULL{};
const GUID VSS_SWPRV_ProviderID{0xb5946137, 0x7b9f, 0x4925, {0xaf, 0x80, 0x51, 0xab, 0xd6, 0x0b, 0x20, 0xd5}};

bool GUID::operator==(const GUID& o) const {
  return Data1 == o.Data1 && Data2 == o.Data2 && Data3 == o.Data3 && std::memcmp(Data4, o.Data4, 8) == 0;
}

std::string guidToString(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// Takes the text with or without braces and with blanks around it. The digits are all checked
// before the first write, so out stays unchanged on failure and the number conversion below cannot
// throw.
bool parseGuid(const std::string& text, GUID& out) {
  std::string t = trimBlanks(text);
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return false;
  std::string hex;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    if (!std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
    hex += t[i];
  }
  // Positions count in the 32 digits left without dashes: Data4 starts at digit 16, so its last
  // byte is digits 30 and 31.
  auto num = [&](size_t from, size_t n) { return std::stoull(hex.substr(from, n), nullptr, 16); };
  out.Data1 = static_cast<uint32_t>(num(0, 8));
  out.Data2 = static_cast<uint16_t>(num(8, 4));
  out.Data3 = static_cast<uint16_t>(num(12, 4));
  for (int i = 0; i < 8; ++i) out.Data4[i] = static_cast<uint8_t>(num(16 + 2 * i, 2));
  return true;
}

// Sixteen random bytes, of which byte 6 gets the version nibble 4 and byte 8 the variant bits 10,
// as a random (version 4) GUID has them. The mutex guards the one random device shared by the
// threads.
GUID newGuid() {
  static std::mutex mutex;
  static std::random_device device;
  std::lock_guard<std::mutex> lock(mutex);
  GUID g;
  uint8_t bytes[16];
  for (auto& b : bytes) b = static_cast<uint8_t>(device());
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  g.Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
  g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(g.Data4, bytes + 8, 8);
  return g;
}

// The name is a hash of letter and folder, so the same pair gives the same name in each process
// and nothing has to be stored. findVolume depends on this: it computes the names again to
// compare. Changing the hash or its input changes the names that callers may have kept.
std::string driveVolumeName(char letter, const std::string& folder) {
  auto fnv64 = [](const std::string& s, uint64_t h) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
    return h;
  };
  uint64_t a = fnv64(std::string(1, letter) + ":" + folder, 1469598103934665603ull), b = fnv64(folder, a);
  char buf[64];
  std::snprintf(buf, sizeof buf, "\\\\?\\Volume{%08x-%04x-%04x-%04x-%012llx}\\", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xffffffffffffull));
  return buf;
}

namespace {

// ---- the control file

struct CInjected {
  // Stays false where the script has no entry for the call, which is not the same as a scripted
  // S_OK.
  bool set = false;
  // The result is to come from the asynchronous operation, not from the call that starts it.
  bool async = false;
  HRESULT value = S_OK;
};

// Takes three names or a number; base 0 lets stoll read both decimal and 0x forms. Codes such as
// 0x80004005 exceed a signed 32-bit value, hence the way through long long. Text that is neither
// makes stoll throw.
HRESULT parseResult(std::string t) {
  t = trimBlanks(t);
  if (equalsNoCaseASCII(t, "S_OK")) return S_OK;
  if (equalsNoCaseASCII(t, "E_FAIL")) return E_FAIL;
  if (equalsNoCaseASCII(t, "E_UNEXPECTED")) return E_UNEXPECTED;
  return static_cast<HRESULT>(std::stoll(t, nullptr, 0));
}

// Empty places are kept, because the position in the list is the number of the call: ",E_FAIL"
// gives two entries, so the first call runs normally and the second fails. Blank text gives an
// empty list.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ',') {
      out.push_back(trimBlanks(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!trimBlanks(cur).empty() || !out.empty()) out.push_back(trimBlanks(cur));
  return out;
}

// One object per process, so the call counts span the process's sessions but not other processes.
// The mutex covers the file check and the counts together.
class CControl {
 public:
  static CControl& get() {
    static CControl control;
    return control;
  }

  CIniFile load() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return loadLocked();
  }

  // The k-th call of name gets the k-th entry of [results] name.
  CInjected next(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    CIniFile ini = loadLocked();
    // Counted even when nothing is scripted for the call, so later entries stay in step: with
    // "S_OK,,E_FAIL" the third call fails. Past the end of the list calls run normally.
    int index = m_counts[name]++;
    CInjected out;
    auto value = ini.get("results", name);
    if (!value) return out;
    std::vector<std::string> list = splitList(*value);
    if (index >= static_cast<int>(list.size()) || list[index].empty()) return out;
    std::string item = list[index];
    if (item.rfind("async:", 0) == 0) {
      out.async = true;
      item = item.substr(6);
    }
    out.set = true;
    out.value = parseResult(item);
    return out;
  }

  // The k-th status query gets the k-th state of each writer (the last
  // one given stays).
  int nextStatusRound() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Called for its side effect: a changed control file sets the round back to 0 before it is
    // handed out.
    loadLocked();
    return m_statusRounds++;
  }

 private:
  CIniFile loadLocked() {
    std::string path = machineRootFile("vss/control.ini");
    struct stat st {};
    std::string signature;
    if (::stat(path.c_str(), &st) == 0)
      signature = std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + ":" +
                  std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ino);
    // Size, modification time and inode stand for the file's content, and a missing file has the
    // empty signature. When they change the counts start over, so a new script begins at its first
    // entry without a restart of the process.
    if (signature != m_signature || path != m_path) {
      m_signature = signature;
      m_path = path;
      m_counts.clear();
      m_statusRounds = 0;
    }
    try {
      return CIniFile::load(path);
    } catch (const std::exception&) {
      // A file that cannot be parsed acts like an empty one: nothing is injected and the defaults
      // hold.
      return CIniFile();
    }
  }

  std::mutex m_mutex;
  std::string m_path, m_signature;
  std::map<std::string, int> m_counts;
  int m_statusRounds = 0;
};

// ---- the store

std::string storeFolder() { return machineRootFile("vss"); }
std::string copiesFolder() { return storeFolder() + "/copies"; }

// Exclusive between processes and also between threads, since each object opens the file anew. For
// the same reason a second one in the same thread would wait for the first without end; the
// functions named "Locked" therefore expect the caller to hold it.
class CStoreLock {
 public:
  CStoreLock() {
    // Creates the vss folder along with copies, so it has to come before the lock file is opened.
    fs::create_directories(copiesFolder());
    m_fd = ::open((storeFolder() + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd >= 0) ::flock(m_fd, LOCK_EX);
  }
  ~CStoreLock() {
    if (m_fd >= 0) ::close(m_fd);
  }
  CStoreLock(const CStoreLock&) = delete;
  CStoreLock& operator=(const CStoreLock&) = delete;

 private:
  int m_fd = -1;
};

// Nobody holds the image: a fresh open description can take a shared lock.
bool imageHeld(const std::string& image) {
  int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The shared lock is refused only while someone has the exclusive one; several listers can probe
  // at once without taking each other for the holder.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// Thawed at its bound (its watcher may not have removed the record yet), or
// a held copy whose maker let go.
bool copyEnded(const CShadowCopyRecord& r) {
  // The kernel drops the lock when the maker's descriptor goes, even if the maker crashed, so the
  // record needs no clean-up by its maker to count as ended.
  if (r.held) return !imageHeld(r.heldFile);
  return r.frozenUntilUnixSeconds != 0 && static_cast<int64_t>(std::time(nullptr)) >= r.frozenUntilUnixSeconds;
}

// The number comes from the file's name, not from its content. Missing keys become empty, 0 or
// false, so the keys that writeRecord leaves out read back as their defaults.
CShadowCopyRecord readRecord(const std::string& path, int number) {
  CIniFile ini = CIniFile::load(path);
  CShadowCopyRecord r;
  r.number = number;
  r.id = ini.get("copy", "id", "");
  r.setID = ini.get("copy", "set", "");
  r.volumeName = ini.get("copy", "volume", "");
  r.volumeDisplay = ini.get("copy", "display", "");
  r.filesFolder = ini.get("copy", "files", "");
  r.image = ini.get("copy", "image", "");
  r.mountFolder = ini.get("copy", "mount", "");
  r.btrfsSnapshot = ini.get("copy", "btrfsSnapshot", "");
  r.persistent = ini.getBool("copy", "persistent", false);
  r.createdUnixSeconds = ini.getInt("copy", "created", 0);
  r.frozenUntilUnixSeconds = ini.getInt("copy", "frozenUntil", 0);
  r.held = ini.getBool("copy", "held", false);
  r.heldFile = ini.get("copy", "heldFile", "");
  return r;
}

void writeRecord(const CShadowCopyRecord& r) {
  CIniFile ini;
  ini.set("copy", "id", r.id);
  ini.set("copy", "set", r.setID);
  ini.set("copy", "volume", r.volumeName);
  ini.set("copy", "display", r.volumeDisplay);
  ini.set("copy", "files", r.filesFolder);
  ini.set("copy", "image", r.image);
  ini.set("copy", "mount", r.mountFolder);
  ini.set("copy", "btrfsSnapshot", r.btrfsSnapshot);
  ini.set("copy", "persistent", r.persistent ? "1" : "0");
  ini.set("copy", "created", std::to_string(r.createdUnixSeconds));
  if (r.frozenUntilUnixSeconds != 0) ini.set("copy", "frozenUntil", std::to_string(r.frozenUntilUnixSeconds));
  if (r.held) {
    ini.set("copy", "held", "1");
    ini.set("copy", "heldFile", r.heldFile);
  }
  ini.save(copiesFolder() + "/" + std::to_string(r.number) + ".ini");
}

// Needs the store lock. Listing also tidies up: records of ended copies are deleted on the way and
// not returned. The result is ordered by number.
std::vector<CShadowCopyRecord> listLocked() {
  std::vector<CShadowCopyRecord> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(copiesFolder(), ec)) {
    std::string name = entry.path().filename().string();
    // The shortest name that fits is five characters, "1.ini". Other files are passed over, and so
    // is a record whose reading or number conversion throws.
    if (name.size() < 5 || name.substr(name.size() - 4) != ".ini") continue;
    std::string stem = name.substr(0, name.size() - 4);
    if (stem.empty() || !std::all_of(stem.begin(), stem.end(), ::isdigit)) continue;
    try {
      CShadowCopyRecord r = readRecord(entry.path().string(), std::stoi(stem));
      if (copyEnded(r)) {
        fs::remove(entry.path(), ec);
        continue;
      }
      out.push_back(r);
    } catch (const std::exception&) {
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
  return out;
}

// Needs the store lock. The stored counter keeps the number of a deleted copy from being given out
// again: with copies 3 and 5 and a counter of 9 the result is 9, and 10 is stored. Without the
// counter it would be 6.
int allocateNumberLocked() {
  int next = 1;
  for (const auto& r : listLocked()) next = std::max(next, r.number + 1);
  CIniFile counter = CIniFile::load(storeFolder() + "/counter.ini");
  next = std::max<int>(next, static_cast<int>(counter.getInt("store", "next", 1)));
  counter.set("store", "next", std::to_string(next + 1));
  counter.save(storeFolder() + "/counter.ini");
  return next;
}

// ---- programs and kernel calls

int runProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string mountProgram() { return fs::exists("/usr/bin/mount") ? "/usr/bin/mount" : "/bin/mount"; }

// The types that statfs reports for the two file systems on which findVolume chooses cloning.
constexpr unsigned long kBtrfsMagic = 0x9123683EUL, kXfsMagic = 0x58465342UL;

unsigned long fsTypeOf(const std::string& path) {
  struct statfs sf {};
  return ::statfs(path.c_str(), &sf) == 0 ? static_cast<unsigned long>(sf.f_type) : 0;
}

bool isBtrfsSubvolumeRoot(const std::string& folder) {
  // 256 is the root inode of every subvolume.
  struct stat st {};
  return fsTypeOf(folder) == kBtrfsMagic && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_ino == 256;
}

// The folder is the mount of the image itself (a loop device backed by it),
// so freezing it freezes nothing else.
bool isMountOfImage(const std::string& folder, const std::string& image) {
  struct stat st {}, parent {};
  if (folder.empty() || ::stat(folder.c_str(), &st) != 0) return false;
  // A folder on the same device as its parent is not a mount point; freezing it would stop the
  // whole file system around it.
  if (::stat((folder + "/..").c_str(), &parent) != 0 || parent.st_dev == st.st_dev) return false;
  // Major 7 is the loop driver; sysfs then names the file behind the device, which is compared by
  // identity, not by spelling.
  if (major(st.st_dev) != 7) return false;
  std::ifstream in("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
                   "/loop/backing_file");
  std::string backing;
  std::getline(in, backing);
  std::error_code ec;
  return !backing.empty() && fs::equivalent(backing, image, ec);
}

// Freezes a mount for the time of the object. If the freeze fails the descriptor is dropped at
// once, so the destructor does not thaw what this object did not freeze.
class CFrozen {
 public:
  explicit CFrozen(const std::string& folder) {
    m_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd >= 0 && ::ioctl(m_fd, FIFREEZE, 0) != 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~CFrozen() {
    if (m_fd >= 0) {
      ::ioctl(m_fd, FITHAW, 0);
      ::close(m_fd);
    }
  }
  CFrozen(const CFrozen&) = delete;
  CFrozen& operator=(const CFrozen&) = delete;

 private:
  int m_fd = -1;
};

// A volume read frozen: a watcher process (detached, in a session of its
// own) freezes the mount and thaws it at the first of: the bound, the
// record gone once written (the copy deleted), and the end of the release
// pipe (closed by Release or with this process; persistent copies detach
// from it with a 'k'). Its ready pipe gives '1' once frozen and ends when it
// has thawed.
class CFreezeWatcher {
 public:
  CFreezeWatcher() = default;
  CFreezeWatcher(const CFreezeWatcher&) = delete;
  CFreezeWatcher& operator=(const CFreezeWatcher&) = delete;
  ~CFreezeWatcher() { end(); }

  // Returns true once the mount is frozen. The first child forks the watcher and exits, so waitpid
  // below returns quickly and the watcher, no longer our child, leaves no zombie here. The paths
  // are handed over as plain C strings because the watcher may not allocate memory.
  bool start(const std::string& folder, const std::string& recordPath, const std::string& lockPath,
             int64_t seconds) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return false;
    if (::pipe2(release, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return false;
    }
    int mountFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    pid_t first = mountFd >= 0 ? ::fork() : -1;
    if (first == 0) {
      // Only async-signal-safe calls from here on.
      ::setsid();
      // The middle process leaves here, also when the second fork fails. Then nobody holds the
      // ready pipe's write end, so the read below meets its end instead of a '1' and start returns
      // false.
      if (::_Fork() != 0) ::_exit(0);
      watch(mountFd, ready[1], release[0], recordPath.c_str(), lockPath.c_str(), seconds);
    }
    // The maker must give up its copies of the watcher's ends. With the ready pipe's write end
    // still open here, its end would never be seen and end() would wait for ever.
    if (mountFd >= 0) ::close(mountFd);
    ::close(ready[1]);
    ::close(release[0]);
    if (first > 0) {
      int status = 0;
      while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
      }
    }
    m_ready = ready[0];
    m_release = release[1];
    char answer = 0;
    bool frozen = first > 0 && readByte(m_ready, answer) && answer == '1';
    if (!frozen) end();
    return frozen;
  }

  // The watcher stays when this process releases or ends (persistent copies).
  void detach() {
    // The 'k' has to go out before the close, since the bare end of the pipe tells the watcher to
    // thaw.
    if (m_release >= 0) {
      const char keep = 'k';
      (void)!::write(m_release, &keep, 1);
      ::close(m_release);
      m_release = -1;
    }
    if (m_ready >= 0) ::close(m_ready);
    m_ready = -1;
  }

  // Thaws and waits until the watcher has.
  void end() {
    // Closing the release pipe wakes the watcher, and the ready pipe ends when the watcher exits.
    // Before that the watcher takes the store lock, so a caller holding this lock would wait for
    // ever. A second call does nothing, as both descriptors are -1 by then.
    if (m_release >= 0) ::close(m_release);
    m_release = -1;
    if (m_ready >= 0) {
      char c;
      while (readByte(m_ready, c)) {
      }
      ::close(m_ready);
    }
    m_ready = -1;
  }

 private:
  static bool readByte(int fd, char& c) {
    for (;;) {
      ssize_t n = ::read(fd, &c, 1);
      if (n == 1) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  // The monotonic clock keeps the freeze's length independent of changes to the time of day.
  static int64_t monotonicMillis() {
    struct timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  }

  [[noreturn]] static void watch(int mountFd, int readyFd, int releaseFd, const char* recordPath,
                                 const char* lockPath, int64_t seconds) {
    // Keep the three descriptors as 0, 1 and 2 and nothing else of the
    // maker's.
    int m = ::fcntl(mountFd, F_DUPFD, 10), r = ::fcntl(readyFd, F_DUPFD, 10), l = ::fcntl(releaseFd, F_DUPFD, 10);
    ::dup2(m, 0);
    ::dup2(r, 1);
    ::dup2(l, 2);
    ::close_range(3, ~0U, 0);
    // A closed terminal or an ordinary termination signal must not end the watcher while the mount
    // is frozen, as it is the one that thaws it. SIGPIPE is ignored for the case that the maker is
    // gone when the answer is written.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
    if (::ioctl(0, FIFREEZE, 0) != 0) {
      (void)!::write(1, "0", 1);
      ::_exit(1);
    }
    (void)!::write(1, "1", 1);
    const int64_t end = monotonicMillis() + seconds * 1000;
    bool watchRelease = true, recordSeen = false;
    for (;;) {
      const int64_t left = end - monotonicMillis();
      if (left <= 0) break;
      struct pollfd p {2, POLLIN, 0};
      // Waits at most 100 ms so that the record's state is looked at about ten times a second.
      // Once detached, poll gets no descriptor and serves as a plain sleep.
      const int n = ::poll(&p, watchRelease ? 1 : 0, static_cast<int>(std::min<int64_t>(left, 100)));
      if (n > 0) {
        char c = 0;
        // When the maker closes the pipe or dies, read returns 0 bytes; that, like any byte but
        // 'k', ends the freeze.
        if (::read(2, &c, 1) == 1 && c == 'k') {
          watchRelease = false;
        } else {
          break;
        }
      }
      struct stat st {};
      // The maker writes the record only after the freeze, so a missing record means "deleted"
      // only once it has been seen.
      if (::stat(recordPath, &st) == 0) {
        recordSeen = true;
      } else if (recordSeen) {
        break;
      }
    }
    ::ioctl(0, FITHAW, 0);
    // The thaw comes first, so waiting for the store lock does not lengthen the freeze. The lock
    // then keeps the record from vanishing in the middle of another process's listing.
    int lock = ::open(lockPath, O_RDWR | O_CLOEXEC);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    ::unlink(recordPath);
    ::_exit(0);
  }

  int m_ready = -1, m_release = -1;
};

// The clone shares the image's blocks, so it needs no copying of data but works only within one
// file system. O_EXCL refuses to overwrite an existing file, and a target that could not be
// completed is removed.
bool reflinkCopy(const std::string& from, const std::string& to) {
  int src = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return false;
  int dst = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (dst < 0) {
    ::close(src);
    return false;
  }
  bool ok = ::ioctl(dst, FICLONE, src) == 0 && ::fsync(dst) == 0;
  ::close(dst);
  ::close(src);
  if (!ok) ::unlink(to.c_str());
  return ok;
}

// The request goes to the folder that will contain the snapshot, with the source as a descriptor
// and only the last part of the path as name. Both must lie on the same btrfs file system. The
// snapshot is read-only.
bool btrfsSnapshot(const std::string& folder, const std::string& target) {
  fs::path t(target);
  int src = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int dir = ::open(t.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool ok = false;
  if (src >= 0 && dir >= 0) {
    btrfs_ioctl_vol_args_v2 args {};
    args.fd = src;
    args.flags = BTRFS_SUBVOL_RDONLY;
    std::snprintf(args.name, sizeof args.name, "%s", t.filename().c_str());
    ok = ::ioctl(dir, BTRFS_IOC_SNAP_CREATE_V2, &args) == 0;
  }
  if (src >= 0) ::close(src);
  if (dir >= 0) ::close(dir);
  return ok;
}

// Deletion likewise goes through the parent folder with the bare name; a missing parent means
// there is nothing to do.
void btrfsDelete(const std::string& target) {
  fs::path t(target);
  int dir = ::open(t.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  btrfs_ioctl_vol_args args {};
  std::snprintf(args.name, sizeof args.name, "%s", t.filename().c_str());
  ::ioctl(dir, BTRFS_IOC_SNAP_DESTROY, &args);
  ::close(dir);
}

void removeCopyFiles(const CShadowCopyRecord& r) {
  if (!r.mountFolder.empty()) {
    // The mount goes before the image below it. If it is busy it is detached, which takes it out
    // of the tree now and lets the kernel finish when its last user is gone.
    if (::umount2(r.mountFolder.c_str(), 0) != 0) ::umount2(r.mountFolder.c_str(), MNT_DETACH);
    ::rmdir(r.mountFolder.c_str());
  }
  // A frozen or held copy's image is the live one; its watcher thaws, and
  // its maker lets go, once the record is gone.
  if (!r.image.empty() && r.frozenUntilUnixSeconds == 0 && !r.held) ::unlink(r.image.c_str());
  if (!r.btrfsSnapshot.empty()) btrfsDelete(r.btrfsSnapshot);
}

// ---- volumes

enum class Method { none, btrfs, imageCopy, frozen, held };

// A loop device over the file (or a partition of one) is mounted: the host
// may write the volume through it.
bool mountedThroughLoop(const std::string& file) {
  // Device numbers such as "7:0", in the form that sysfs also uses, so both sides compare as text.
  // From "36 35 7:0 / /mnt" the code takes what is between the second and third blank.
  std::set<std::string> mounted;
  {
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
      // "ID PARENT MAJOR:MINOR ..."
      size_t a = line.find(' '), b = a == std::string::npos ? a : line.find(' ', a + 1);
      size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
      if (c != std::string::npos) mounted.insert(line.substr(b + 1, c - b - 1));
    }
  }
  auto devOf = [](const fs::path& block) {
    std::ifstream in(block / "dev");
    std::string dev;
    std::getline(in, dev);
    return dev;
  };
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("loop", 0) != 0) continue;
    std::ifstream in(entry.path() / "loop" / "backing_file");
    std::string backing;
    std::getline(in, backing);
    std::error_code same;
    // Compared by device and inode, so a link or another spelling of the path still matches. A
    // loop device without a file has no backing name and is passed over.
    if (backing.empty() || !fs::equivalent(backing, file, same)) continue;
    if (mounted.count(devOf(entry.path()))) return true;
    // A partition, such as loop0p1 inside loop0, has a device number of its own, so a mounted
    // partition does not show under the number of the whole device.
    std::error_code partsError;
    for (const auto& part : fs::directory_iterator(entry.path(), partsError))
      if (part.path().filename().string().rfind(name + "p", 0) == 0 && mounted.count(devOf(part.path()))) return true;
  }
  return false;
}

// An exclusive hold on the image: writable opens of the volume fail while it
// lasts, and it fails while one is open.
int holdImage(const std::string& image) {
  // Returns the locked descriptor, which the caller owns; closing it ends the hold. A lock taken
  // elsewhere is tried five times, 10 ms apart, before -1 is returned, and other errors give up at
  // once.
  int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // A lister's probe (imageHeld) takes a shared lock for a moment.
  for (int attempt = 0; ::flock(fd, LOCK_EX | LOCK_NB) != 0; ++attempt) {
    if (errno != EWOULDBLOCK || attempt == 4) {
      ::close(fd);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fd;
}

// One volume with the way its copy will be made. The image is empty for a volume that is just a
// host folder, and Method::none means that no way was found.
struct CVolumeTarget {
  std::string name, display, folder, image;
  // Held: the file under the lock, the volume's image.
  std::string heldFile;
  Method method = Method::none;
};

// Looks in the device table first and then among the mapped drives, whose names are computed from
// letter and folder. False means the name is unknown; a known volume that cannot be copied still
// gives true, with Method::none.
bool findVolume(const std::string& volumeName, CVolumeTarget& out) {
  auto table = CDeviceTable::current();
  if (const CVolumeRecord* v = table->findVolumeByID(volumeName)) {
    out.name = v->id;
    out.folder = v->folder;
    out.image = v->image;
    out.display = v->mountPoints.empty() ? std::string() : v->mountPoints[0];
  } else {
    bool found = false;
    for (const auto& [letter, folder] : CDriveMap::current()->drives()) {
      std::string root = std::string(1, letter) + ":\\";
      // A letter whose root belongs to a volume of the table is known by that volume's ID, so it
      // gets no second, computed name.
      if (table->findVolumeByMountPoint(root)) continue;
      if (equalsNoCaseASCII(driveVolumeName(letter, folder), volumeName)) {
        out.name = driveVolumeName(letter, folder);
        out.folder = folder;
        out.display = root;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  if (out.display.size() >= 2 && out.display[1] == ':') out.display = out.display.substr(0, 2);
  // The choice runs from copies independent of the live volume to holds on it: a snapshot for a
  // btrfs folder, a clone for an image on btrfs or XFS, a freeze if the folder is the image's own
  // mount, and last a lock. The lock is left out when the image is mounted through a loop device,
  // as the kernel writes there without asking for it.
  if (!out.folder.empty() && out.image.empty() && isBtrfsSubvolumeRoot(out.folder)) {
    out.method = Method::btrfs;
  } else if (!out.image.empty()) {
    unsigned long t = fsTypeOf(fs::path(out.image).parent_path().string());
    if (t == kBtrfsMagic || t == kXfsMagic) out.method = Method::imageCopy;
    else if (isMountOfImage(out.folder, out.image)) out.method = Method::frozen;
    else if (!mountedThroughLoop(out.image)) out.heldFile = out.image;
  }
  if (!out.heldFile.empty()) out.method = Method::held;
  return true;
}

// ---- asynchronous operations

class CAsync : public IVssAsync {
 public:
  // There is no thread behind this object. The work runs inside the first Wait or QueryStatus at
  // or after the deadline, at most once, so a caller that asks for neither never gets it done.
  CAsync(int pendingMillis, std::function<HRESULT()> work)
      : m_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(pendingMillis)),
        m_work(std::move(work)) {}

  // Stops work that has not run yet for good; once it has run, cancelling changes nothing.
  HRESULT Cancel() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_done) m_cancelled = true;
    return S_OK;
  }
  HRESULT Wait(uint32_t millis) override {
    auto until = millis == INFINITE ? m_deadline
                                    : std::min(m_deadline, std::chrono::steady_clock::now() +
                                                               std::chrono::milliseconds(millis));
    // Sleeps without the mutex, so another thread can cancel meanwhile. The S_OK below says only
    // that the waiting is over: a shorter timeout may leave the work pending, and its result has
    // to be asked for with QueryStatus.
    std::this_thread::sleep_until(until);
    std::lock_guard<std::mutex> lock(m_mutex);
    finishLocked();
    return S_OK;
  }
  HRESULT QueryStatus(HRESULT* status, int*) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Also starts work that is due, so polling alone is enough to get it done. Only negative
    // results come out as they are; S_OK and other success codes are reported as finished.
    finishLocked();
    *status = m_cancelled ? VSS_S_ASYNC_CANCELLED
              : !m_done   ? VSS_S_ASYNC_PENDING
              : m_result < 0 ? m_result
                             : VSS_S_ASYNC_FINISHED;
    return S_OK;
  }

 private:
  void finishLocked() {
    // The mutex stays held while the work runs, so a second thread waits for the result and does
    // not start the work again.
    if (m_done || m_cancelled || std::chrono::steady_clock::now() < m_deadline) return;
    m_result = m_work ? m_work() : S_OK;
    m_done = true;
  }
  std::mutex m_mutex;
  std::chrono::steady_clock::time_point m_deadline;
  std::function<HRESULT()> m_work;
  bool m_done = false, m_cancelled = false;
  HRESULT m_result = S_OK;
};

class CWriterMetadata : public IVssExamineWriterMetadata {
 public:
  CWriterMetadata(GUID instance, GUID writer, std::string name)
      : m_instance(instance), m_writer(writer), m_name(std::move(name)) {}
  HRESULT GetIdentity(GUID* instanceID, GUID* writerID, std::string* name, int* usage, int* source) override {
    if (instanceID) *instanceID = m_instance;
    if (writerID) *writerID = m_writer;
    if (name) *name = m_name;
    if (usage) *usage = 0;
    if (source) *source = 0;
    return S_OK;
  }

 private:
  GUID m_instance, m_writer;
  std::string m_name;
};

class CEnumObject : public IVssEnumObject {
 public:
  explicit CEnumObject(std::vector<VSS_OBJECT_PROP> items) : m_items(std::move(items)) {}
  // S_FALSE means that fewer than count were left, as usual for COM enumerators. With one item and
  // a count of 1 the first call gives S_OK and the second S_FALSE with 0 fetched.
  HRESULT Next(unsigned long count, VSS_OBJECT_PROP* out, unsigned long* fetched) override {
    unsigned long n = 0;
    while (n < count && m_pos < m_items.size()) out[n++] = m_items[m_pos++];
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }

 private:
  std::vector<VSS_OBJECT_PROP> m_items;
  size_t m_pos = 0;
};

struct CWriter {
  std::string name;
  GUID id, instance;
  std::vector<int> states;
};

// Each entry of [writers] names a writer and gives its ID; a value that is no GUID gets a random
// one. The instance IDs are new with each reading, so the result has to be kept as long as callers
// compare them.
std::vector<CWriter> configuredWriters(const CIniFile& ini) {
  std::vector<CWriter> out;
  if (const auto* section = ini.findSection("writers")) {
    for (const auto& e : section->entries) {
      CWriter w;
      w.name = e.key;
      if (!parseGuid(e.value, w.id)) w.id = newGuid();
      w.instance = newGuid();
      if (auto states = ini.get("writerStates", e.key))
        for (const auto& s : splitList(*states))
          if (!s.empty()) w.states.push_back(static_cast<int>(std::stol(s, nullptr, 0)));
      out.push_back(w);
    }
  }
  return out;
}

// In these two contexts a copy is meant to outlive the session, which decides both the clean-up at
// release and the detaching of the watcher.
bool persistentContext(long context) { return context == VSS_CTX_APP_ROLLBACK || context == VSS_CTX_NAS_ROLLBACK; }

// One session, good for one snapshot set: m_started and m_made are set but not cleared. The mutex
// guards the set, the added volumes and the writers. Calls ask the control file for a scripted
// result before they touch this state, so an injected failure leaves the session as it was.
class CBackupComponents : public IVssBackupComponents {
 public:
  ~CBackupComponents() override {
    // Release: the copies of a non-persistent context go with the session.
    // A held copy ends with its hold, also in a persistent context.
    std::lock_guard<std::mutex> lock(*m_mutex);
    if (!persistentContext(m_context)) {
      for (auto& added : m_added) {
        // The deletion takes and releases the store lock before end() waits, because the watcher
        // needs that lock to finish. A number of 0 means the copy was not made.
        if (added.number > 0) deleteShadowCopy(guidToString(added.snapshotID));
        if (added.watcher) added.watcher->end();
      }
    }
    releaseHolds();
  }

  HRESULT InitializeForBackup(const std::string*) override { return injected("InitializeForBackup"); }
  HRESULT SetContext(long context) override {
    if (HRESULT r = injected("SetContext"); r != S_OK) return r;
    m_context = context;
    return S_OK;
  }
  HRESULT SetBackupState(bool, bool, VSS_BACKUP_TYPE, bool) override { return injected("SetBackupState"); }

  HRESULT GatherWriterMetadata(std::shared_ptr<IVssAsync>* out) override {
    return asyncCall("GatherWriterMetadata", out, [this] {
      std::lock_guard<std::mutex> lock(*m_mutex);
      m_writers = configuredWriters(CControl::get().load());
      return S_OK;
    });
  }
  HRESULT GetWriterMetadataCount(unsigned* count) override {
    if (HRESULT r = injected("GetWriterMetadataCount"); r != S_OK) return r;
    std::lock_guard<std::mutex> lock(*m_mutex);
    *count = static_cast<unsigned>(m_writers.size());
    return S_OK;
  }
  HRESULT GetWriterMetadata(unsigned index, GUID* instanceID,
                            std::shared_ptr<IVssExamineWriterMetadata>* out) override {
    if (HRESULT r = injected("GetWriterMetadata"); r != S_OK) return r;
    std::lock_guard<std::mutex> lock(*m_mutex);
    if (index >= m_writers.size()) return E_INVALIDARG;
    const CWriter& w = m_writers[index];
    if (instanceID) *instanceID = w.instance;
    *out = std::make_shared<CWriterMetadata>(w.instance, w.id, w.name);
    return S_OK;
  }
  HRESULT PrepareForBackup(std::shared_ptr<IVssAsync>* out) override {
    return asyncCall("PrepareForBackup", out, [] { return S_OK; });
  }

  HRESULT StartSnapshotSet(GUID* setID) override {
    if (HRESULT r = injected("StartSnapshotSet"); r != S_OK) return r;
    std::lock_guard<std::mutex> lock(*m_mutex);
    if (m_started) return VSS_E_SNAPSHOT_SET_IN_PROGRESS;
    m_setID = newGuid();
    m_started = true;
    *setID = m_setID;
    return S_OK;
  }

  HRESULT AddToSnapshotSet(const std::string& volumeName, const GUID&, GUID* snapshotID) override {
    if (HRESULT r = injected("AddToSnapshotSet"); r != S_OK) return r;
    std::lock_guard<std::mutex> lock(*m_mutex);
    // Volumes can join only between StartSnapshotSet and a successful DoSnapshotSet.
    if (!m_started || m_made) return VSS_E_BAD_STATE;
    CVolumeTarget target;
    if (!findVolume(volumeName, target)) return VSS_E_OBJECT_NOT_FOUND;
    // Only a trial: the lock is given back at once and taken for good in makeCopies. It lets the
    // caller learn here, and not after the set is under way, that the image is in use.
    if (target.method == Method::held) {
      // Open for writing now: it could change under the read.
      int probe = holdImage(target.heldFile);
      if (probe < 0) return VSS_E_VOLUME_NOT_SUPPORTED;
      ::close(probe);
    }
    if (target.method == Method::none) return VSS_E_VOLUME_NOT_SUPPORTED;
    long long limit = CControl::get().load().getInt("limits", "shadowsPerVolume", 64);
    long long existing = 0;
    {
      CStoreLock storeLock;
      // Listing drops ended copies first, so they do not use up the limit. With the default of 64
      // existing copies the next one is refused.
      for (const auto& r : listLocked())
        if (equalsNoCaseASCII(r.volumeName, target.name)) ++existing;
    }
    if (existing >= limit) return VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED;
    CAdded added;
    added.target = target;
    added.snapshotID = newGuid();
    m_added.push_back(added);
    *snapshotID = added.snapshotID;
    return S_OK;
  }

  HRESULT DoSnapshotSet(std::shared_ptr<IVssAsync>* out) override {
    return asyncCall("DoSnapshotSet", out, [this] { return makeCopies(); });
  }

  HRESULT GetSnapshotProperties(const GUID& snapshotID, VSS_SNAPSHOT_PROP* out) override {
    if (HRESULT r = injected("GetSnapshotProperties"); r != S_OK) return r;
    std::lock_guard<std::mutex> lock(*m_mutex);
    for (const auto& a : m_added) {
      // A volume whose copy has not been made, or was undone, has number 0 and is reported as not
      // found.
      if (a.snapshotID != snapshotID || a.number <= 0) continue;
      CShadowCopyRecord r;
      r.number = a.number;
      out->m_SnapshotId = a.snapshotID;
      out->m_SnapshotSetId = m_setID;
      out->m_pwszSnapshotDeviceObject = r.deviceObject();
      out->m_pwszOriginalVolumeName = a.target.name;
      out->m_lContext = m_context;
      return S_OK;
    }
    return VSS_E_OBJECT_NOT_FOUND;
  }

  HRESULT GatherWriterStatus(std::shared_ptr<IVssAsync>* out) override {
    return asyncCall("GatherWriterStatus", out, [this] {
      std::lock_guard<std::mutex> lock(*m_mutex);
      // Writers already gathered are kept, so the instance IDs handed out with the metadata still
      // match those in the status.
      if (m_writers.empty()) m_writers = configuredWriters(CControl::get().load());
      m_statusRound = CControl::get().nextStatusRound();
      return S_OK;
    });
  }
  HRESULT GetWriterStatusCount(unsigned* count) override {
    if (HRESULT r = injected("GetWriterStatusCount"); r != S_OK) return r;
    std::lock_guard<std::mutex> lock(*m_mutex);
    *count = static_cast<unsigned>(m_writers.size());
    return S_OK;
  }
  HRESULT GetWriterStatus(unsigned index, GUID* instanceID, GUID* writerID, std::string* name,
                          VSS_WRITER_STATE* state, HRESULT* failure) override {
    if (HRESULT r = injected("GetWriterStatus"); r != S_OK) return r;
    std::lock_guard<std::mutex> lock(*m_mutex);
    if (index >= m_writers.size()) return E_INVALIDARG;
    const CWriter& w = m_writers[index];
    int s = 1;
    // With the states "1,5" the first round gives 1 and the later ones 5. A writer without states
    // reports 1, the stable state.
    if (!w.states.empty()) s = w.states[std::min<size_t>(m_statusRound, w.states.size() - 1)];
    if (instanceID) *instanceID = w.instance;
    if (writerID) *writerID = w.id;
    if (name) *name = w.name;
    if (state) *state = s;
    // States 6 to 15 are the failed ones, so only they come with an error code.
    if (failure) *failure = s >= 6 && s <= 15 ? hr(0x800423F4) : S_OK;
    return S_OK;
  }
  HRESULT FreeWriterStatus() override { return S_OK; }
  HRESULT BackupComplete(std::shared_ptr<IVssAsync>* out) override {
    return asyncCall("BackupComplete", out, [] { return S_OK; });
  }
  HRESULT AbortBackup() override { return injected("AbortBackup"); }

  HRESULT Query(const GUID&, VSS_OBJECT_TYPE, VSS_OBJECT_TYPE returnedType,
                std::shared_ptr<IVssEnumObject>* out) override {
    if (HRESULT r = injected("Query"); r != S_OK) return r;
    std::vector<VSS_OBJECT_PROP> items;
    // Providers are the only type listed, as a single entry. Other types get an empty enumerator
    // and S_OK, not an error.
    if (returnedType == VSS_OBJECT_PROVIDER) {
      VSS_OBJECT_PROP p;
      p.Type = VSS_OBJECT_PROVIDER;
      p.Prov.m_ProviderId = VSS_SWPRV_ProviderID;
      p.Prov.m_pwszProviderName = "Software Shadow Copy provider of the simulated machine";
      p.Prov.m_eProviderType = VSS_PROV_SYSTEM;
      p.Prov.m_pwszProviderVersion = "1.0.0.7";
      items.push_back(p);
    }
    *out = std::make_shared<CEnumObject>(items);
    return S_OK;
  }

 private:
  struct CAdded {
    CVolumeTarget target;
    GUID snapshotID;
    int number = 0;
    std::shared_ptr<CFreezeWatcher> watcher;  // a volume read frozen, while this session holds it
  };

  // Volumes named twice share their file's hold.
  bool hold(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    // The key is the file's identity, not its path. Two opens of one file conflict under flock
    // even within a process, so a second volume on the same image would fail if it took a lock of
    // its own.
    const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
    if (m_holds.count(key)) return true;
    const int fd = holdImage(file);
    if (fd < 0) return false;
    m_holds[key] = fd;
    return true;
  }

  void releaseHolds() {
    for (const auto& [key, fd] : m_holds) ::close(fd);
    // Emptied so that a later call does not close the same descriptor numbers again, which may
    // belong to something else by then.
    m_holds.clear();
  }

  static HRESULT injected(const std::string& name) {
    CInjected i = CControl::get().next(name);
    return i.set ? i.value : S_OK;
  }

  HRESULT asyncCall(const std::string& name, std::shared_ptr<IVssAsync>* out, std::function<HRESULT()> work) {
    CInjected i = CControl::get().next(name);
    // A plain scripted failure is returned by the call itself and no asynchronous object is made.
    // A plain S_OK lets the real work go ahead.
    if (i.set && !i.async && i.value != S_OK) return i.value;
    int pending = static_cast<int>(CControl::get().load().getInt("pending", name, 0));
    if (i.set && i.async) {
      HRESULT value = i.value;
      // An "async:" result replaces the work: with "async:S_OK" for DoSnapshotSet the caller sees
      // success, but no copy is made.
      work = [value] { return value; };
    }
    *out = std::make_shared<CAsync>(pending, std::move(work));
    return S_OK;
  }

  // Every volume is frozen and copied before any is thawed, so the set
  // shows one moment.
  HRESULT makeCopies() {
    std::lock_guard<std::mutex> lock(*m_mutex);
    if (!m_started || m_made) return VSS_E_BAD_STATE;
    std::vector<CShadowCopyRecord> made;
    HRESULT result = S_OK;
    {
      // Lives to the end of this block, so the mounts of cloned images stay frozen over all the
      // copying and thaw before the copies are mounted. Volumes of the frozen method are frozen by
      // their watchers instead.
      std::vector<std::unique_ptr<CFrozen>> frozen;
      for (const auto& a : m_added)
        if (a.target.method == Method::imageCopy && isMountOfImage(a.target.folder, a.target.image))
          frozen.push_back(std::make_unique<CFrozen>(a.target.folder));
      const int64_t frozenSeconds = std::max<int64_t>(1, CControl::get().load().getInt("limits", "frozenSeconds", 120));
      for (auto& a : m_added) {
        CShadowCopyRecord r;
        {
          CStoreLock storeLock;
          // The store lock is held just for the number. The raised counter keeps it unique
          // although the record comes later, so other processes are not kept waiting by the
          // copying.
          r.number = allocateNumberLocked();
        }
        r.id = guidToString(a.snapshotID);
        r.setID = guidToString(m_setID);
        r.volumeName = a.target.name;
        r.volumeDisplay = a.target.display;
        r.persistent = persistentContext(m_context);
        r.createdUnixSeconds = static_cast<int64_t>(std::time(nullptr));
        bool ok = false;
        if (a.target.method == Method::btrfs) {
          fs::path folder(a.target.folder);
          // A hidden sibling of the folder, so that it normally lies on the same btrfs file
          // system: "/data/vol" with number 7 gives "/data/.vol.vss-7".
          std::string name = "." + folder.filename().string() + ".vss-" + std::to_string(r.number);
          r.btrfsSnapshot = (folder.parent_path() / name).string();
          ok = btrfsSnapshot(a.target.folder, r.btrfsSnapshot);
          r.filesFolder = r.btrfsSnapshot;
          if (!ok) r.btrfsSnapshot.clear();
        } else if (a.target.method == Method::imageCopy) {
          // Next to the image, because cloning works only within one file system: "disk.img" gives
          // "disk.img.vss-7".
          r.image = a.target.image + ".vss-" + std::to_string(r.number);
          ok = reflinkCopy(a.target.image, r.image);
          if (!ok) r.image.clear();
        } else if (a.target.method == Method::frozen) {
          a.watcher = std::make_shared<CFreezeWatcher>();
          // The record's path is passed although the file does not exist yet; the watcher heeds it
          // only once it has been there.
          ok = a.watcher->start(a.target.folder, copiesFolder() + "/" + std::to_string(r.number) + ".ini",
                                storeFolder() + "/lock", frozenSeconds);
          r.image = a.target.image;
          r.filesFolder = a.target.folder;
          // Taken after the watcher has answered, as wall-clock time, so that other processes can
          // tell from the record alone when the copy has ended.
          r.frozenUntilUnixSeconds = static_cast<int64_t>(std::time(nullptr)) + frozenSeconds;
          if (!ok) a.watcher = nullptr;
        } else if (a.target.method == Method::held) {
          ok = hold(a.target.heldFile);
          r.image = a.target.image;
          r.heldFile = a.target.heldFile;
          r.held = true;
        }
        if (!ok) {
          result = VSS_E_UNEXPECTED_PROVIDER_ERROR;
          // The first failure ends the set. Only the copies finished before it are in made, and
          // these are undone below.
          break;
        }
        a.number = r.number;
        made.push_back(r);
      }
    }
    for (auto& r : made) {
      if (result == S_OK && !r.image.empty() && !r.held) {
        // The copy's files, read-only and without replaying its journal.
        std::string mount = storeFolder() + "/mnt/" + std::to_string(r.number);
        fs::create_directories(mount);
        // "noload" keeps ext file systems from replaying the journal; file systems that do not
        // know the option refuse it, so the mount is tried again without. If both fail the copy
        // still counts, with its image but without a mount folder of its own.
        if (runProgram({mountProgram(), "-o", "ro,loop,noload", r.image, mount}) == 0 ||
            runProgram({mountProgram(), "-o", "ro,loop", r.image, mount}) == 0) {
          r.mountFolder = mount;
          r.filesFolder = mount;
        } else {
          ::rmdir(mount.c_str());
        }
      }
      if (result == S_OK) {
        // Written last, when the mount is settled, so listers never see a record without its final
        // folders.
        CStoreLock storeLock;
        writeRecord(r);
      }
    }
    // No record has been written at this point, so only files, watchers and locks need undoing.
    // The numbers go back to 0, which hides the volumes from GetSnapshotProperties and from the
    // clean-up at release.
    if (result != S_OK) {
      for (const auto& r : made) removeCopyFiles(r);
      for (auto& a : m_added) {
        a.number = 0;
        if (a.watcher) a.watcher->end();
        a.watcher = nullptr;
      }
      releaseHolds();
      return result;
    }
    // A persistent copy outlives this session: its watcher ends at the
    // bound or when the copy is deleted.
    if (persistentContext(m_context))
      for (auto& a : m_added)
        if (a.watcher) {
          // Must happen before the session ends: dropping an attached watcher closes its pipe and
          // so thaws the volume.
          a.watcher->detach();
          a.watcher = nullptr;
        }
    m_made = true;
    hold();
    return S_OK;
  }

  static void hold() {
    auto path = CControl::get().load().get("hold", "DoSnapshotSet");
    if (!path || path->empty()) return;
    { std::ofstream(*path + ".reached") << "reached\n"; }
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (fs::exists(*path) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::shared_ptr<std::mutex> m_mutex = std::make_shared<std::mutex>();
  long m_context = VSS_CTX_BACKUP;
  GUID m_setID;
  bool m_started = false, m_made = false;
  std::vector<CAdded> m_added;
  std::map<std::pair<dev_t, ino_t>, int> m_holds;  // held files' locked descriptors
  std::vector<CWriter> m_writers;
  int m_statusRound = 0;
};

}  // namespace

// Only the number goes into the name, which is why GetSnapshotProperties can ask a record that has
// nothing else filled in.
std::string CShadowCopyRecord::deviceObject() const {
  return "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy" + std::to_string(number);
}

HRESULT CreateVssBackupComponents(std::shared_ptr<IVssBackupComponents>* out) {
  CInjected i = CControl::get().next("CreateVssBackupComponents");
  if (i.set && i.value != S_OK) return i.value;
  *out = std::make_shared<CBackupComponents>();
  return S_OK;
}

// The list always comes back empty; the result only tells whether the volume is known.
HRESULT QueryDiffAreasOnVolume(const std::string& volumeName, std::vector<VSS_DIFF_AREA_PROP>* out) {
  out->clear();
  CVolumeTarget target;
  return findVolume(volumeName, target) ? S_OK : E_INVALIDARG;
}

std::vector<CShadowCopyRecord> listShadowCopies() {
  CStoreLock lock;
  return listLocked();
}

// Takes the bare device name in any case, without the prefix that deviceObject puts before it.
// False is returned for an ended copy too, even though out has been filled by then, so out counts
// only after true. Unlike listing, this takes no lock and deletes nothing.
bool findShadowCopy(const std::string& device, CShadowCopyRecord& out) {
  static const std::string prefix = "harddiskvolumeshadowcopy";
  std::string d = toLowerASCII(device);
  if (d.rfind(prefix, 0) != 0) return false;
  std::string n = d.substr(prefix.size());
  // Nine digits at most keep stoi within the range of int. Converting to a number and back also
  // drops leading zeros, so "007" finds 7.ini.
  if (n.empty() || !std::all_of(n.begin(), n.end(), ::isdigit) || n.size() > 9) return false;
  std::string path = copiesFolder() + "/" + std::to_string(std::stoi(n)) + ".ini";
  if (!fs::exists(path)) return false;
  try {
    out = readRecord(path, std::stoi(n));
  } catch (const std::exception&) {
    return false;
  }
  return !copyEnded(out);
}

// The store lock covers the removal of both files and record, so no lister sees half a copy. For a
// frozen copy the vanished record is itself the signal on which its watcher thaws. The ID is
// compared without regard to case.
HRESULT deleteShadowCopy(const std::string& shadowID) {
  CStoreLock lock;
  for (const auto& r : listLocked()) {
    if (!equalsNoCaseASCII(r.id, shadowID)) continue;
    removeCopyFiles(r);
    ::unlink((copiesFolder() + "/" + std::to_string(r.number) + ".ini").c_str());
    return S_OK;
  }
  return VSS_E_OBJECT_NOT_FOUND;
}

}  // namespace win
