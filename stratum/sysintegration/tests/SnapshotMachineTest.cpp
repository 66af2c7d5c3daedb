// Shadow copies made by the machine's VSS over real file systems in loop
// images: a btrfs subvolume drive backed up through the shadow file system
// while its files change, an image-backed ext4 volume on xfs whose copy keeps
// the old bytes, one on ext4 read frozen until its release or its bound, and
// a plain drive that is refused and read live. Each test
// skips, saying why, where the kernel or the tools cannot do it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "basq/FileStream.h"
#include "basq/Log.h"
#include "basq/Registry.h"
#include "strx/AbortCheckers.h"
#include "strx/AppConfig.h"
#include "strx/EngineErrors.h"
#include "strx/ShadowFileSystem.h"
#include "strx/VolumeShadowCopy.h"
#include "strx/VolumeShadowCopyEnumerator.h"
#include "strx/WindowsVSSSnapshotServer2003.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"
#include "strxtest/TestMachine.h"
#include "strxtest/WaitFor.h"
#include "win/Vss.h"

namespace {

namespace fs = std::filesystem;
using basq::P;
using basq::String;
using strxtest::mustRunTool;
using strxtest::runTool;
using strxtest::shellQuote;

std::string buildTool(const char* name) {
  const char* dir = std::getenv("STRX_TEST_BINARY_DIR");
  return (fs::path(dir ? dir : ".") / ".." / "tools" / name).lexically_normal().string();
}

std::string readAll(const fs::path& p) { return fs::exists(p) ? strxtest::readFile(p.string()) : std::string(); }

// A file system in a loop image of its own, unmounted and detached again
// (also when the test fails).
class CLoopMount {
 public:
  CLoopMount(const std::string& mkfs, int megabytes) {
    if (::geteuid() != 0) {
      m_why = "needs root for loop devices and mounts";
      return;
    }
    m_image = m_dir.path() / "disk.img";
    m_mount = m_dir.path() / "mnt";
    fs::create_directories(m_mount);
    if (runTool("truncate -s " + std::to_string(megabytes) + "M " + shellQuote(m_image.string())).exitCode != 0 ||
        runTool(mkfs + " " + shellQuote(m_image.string()) + " >/dev/null 2>&1").exitCode != 0) {
      m_why = "cannot make the file system (" + mkfs + ")";
      return;
    }
    strxtest::ToolResult loop = runTool("losetup -f --show " + shellQuote(m_image.string()));
    if (loop.exitCode != 0) {
      m_why = "no free loop device";
      return;
    }
    m_loop = loop.out.substr(0, loop.out.find('\n'));
    if (runTool("mount " + shellQuote(m_loop) + " " + shellQuote(m_mount.string()) + " 2>/dev/null").exitCode != 0) {
      m_why = "the kernel cannot mount it";
      return;
    }
    m_mounted = true;
  }
  ~CLoopMount() {
    for (const std::string& m : m_extraMounts) ::umount2(m.c_str(), MNT_DETACH);
    if (m_mounted) ::umount2(m_mount.c_str(), MNT_DETACH);
    if (!m_loop.empty()) runTool("losetup -d " + shellQuote(m_loop));
  }
  CLoopMount(const CLoopMount&) = delete;
  CLoopMount& operator=(const CLoopMount&) = delete;

  const std::string& whyNot() const { return m_why; }
  const fs::path& mount() const { return m_mount; }
  // A folder to mount another volume on, unmounted before this one and
  // removed with it (a folder still mounted on cannot be removed).
  fs::path extraMountPoint(const std::string& name) {
    const fs::path path = m_dir.path() / name;
    fs::create_directories(path);
    m_extraMounts.push_back(path.string());
    return path;
  }

 private:
  strxtest::TempDir m_dir;
  fs::path m_image, m_mount;
  std::string m_loop, m_why;
  bool m_mounted = false;
  std::vector<std::string> m_extraMounts;
};

// The machine's vssadmin in its system folder, and short waits.
void prepareMachine(strxtest::CTestMachine& machine) {
  fs::create_directories(machine.root() / "Windows" / "System32");
  fs::create_directories(machine.root() / "vss");
  fs::create_symlink(buildTool("vssadmin"), machine.root() / "Windows" / "System32" / "vssadmin.exe");
  const P<strx::CAppConfig>& config = strx::CAppConfig::get();
  basq::CRegistryKey key(basq::CRegistryKey::hiveLocalMachine,
                         u"Software\\" + config->getVendorIDForPaths() + u"\\" + config->getIDForPaths(),
                         basq::CRegistryKey::KEY_WRITE, true);
  key.setDWORDValue(u"vssRetryWaitMillis", 20);
  key.setDWORDValue(u"vssShortRetryWaitMillis", 10);
  key.setDWORDValue(u"vssPollMillis", 10);
  key.setDWORDValue(u"vssServiceWaitMillis", 50);
}

std::map<std::string, std::string> treeContents(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = readAll(e.path());
  return out;
}

TEST(SnapshotMachine, ABtrfsDriveIsBackedUpAsAtTheSnapshotWhileItsFilesChange) {
  CLoopMount disk("mkfs.btrfs -q", 300);
  if (!disk.whyNot().empty()) GTEST_SKIP() << "btrfs loop volume: " << disk.whyNot();
  strxtest::requireTool("btrfs");
  const fs::path volume = disk.mount() / "vol";
  mustRunTool("btrfs subvolume create " + shellQuote(volume.string()) + " >/dev/null");
  fs::create_directories(volume / "dir");
  strxtest::writeFile((volume / "changed.txt").string(), "before\n");
  strxtest::writeFile((volume / "grown.txt").string(), "first line\n");
  strxtest::writeFile((volume / "deleted.txt").string(), "going\n");
  strxtest::writeFile((volume / "dir" / "busy.txt").string(), std::string(300000, 'b'));

  strx::CAppConfig::get();  // from the product folder, which the machine does not map
  strxtest::CTestMachine machine;
  prepareMachine(machine);
  strxtest::TempDir work;
  const fs::path hold = work.path() / "hold";
  strxtest::writeFile(hold.string(), "");
  // C: is the host root, so the programs find their product folder; the
  // subvolume is a volume of its own mounted in its folder of C:.
  machine.write("drives.ini", "[drives]\nC=/\n");
  std::string mount = "C:" + volume.string();
  for (char& c : mount)
    if (c == '/') c = '\\';
  machine.write("devices.ini", "[volume.vol]\nid=\\\\?\\Volume{b7f5a9e0-0000-4000-8000-00000000b7f5}\\\nfolder=" +
                                   volume.string() + "\nmount=" + mount + "\n");
  machine.write("vss/control.ini", "[hold]\nDoSnapshotSet=" + hold.string() + "\n");

  const fs::path storage = work.path() / "storage", control = work.path() / "control", out = work.path() / "out";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("STRX_PASSWORD", "secret", 1);
    ::setenv("BASQ_LOG_STDERR", "1", 1);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(buildTool("strx_backup").c_str(), "strx_backup", volume.c_str(), storage.c_str(), control.c_str(),
            "--snapshot", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool ended = false;
  const bool reached = strxtest::waitFor(
      "the backup at the snapshot's hold " + hold.string() + ".reached",
      [&] {
        if (fs::exists(hold.string() + ".reached")) return true;
        int status;
        ended = ::waitpid(pid, &status, WNOHANG) != 0;
        return ended;
      },
      [&] { return "no mark; the backup's output: " + readAll(out); }, std::chrono::minutes(3));
  ASSERT_FALSE(ended) << "the backup ended before the hold: " << readAll(out)
                      << readAll(control / "reports" / "0" / "report.txt");
  ASSERT_TRUE(reached);
  // The snapshot exists: what the backup must give back.
  const std::map<std::string, std::string> atHold = treeContents(volume);
  strxtest::writeFile((volume / "changed.txt").string(), "after\n");
  { std::ofstream(volume / "grown.txt", std::ios::app) << "second line\n"; }
  fs::remove(volume / "deleted.txt");
  strxtest::writeFile((volume / "added.txt").string(), "new\n");
  fs::remove(hold);
  int status = 0, round = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > giveUp) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "waited 300 s for the backup to end while the file changed; its output: " << readAll(out);
    }
    strxtest::writeFile((volume / "dir" / "busy.txt").string(), std::string(300000, char('c' + round++ % 20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readAll(out);

  const fs::path restored = work.path() / "restored";
  ::setenv("STRX_PASSWORD", "secret", 1);
  mustRunTool(shellQuote(buildTool("strx_restore")) + " " + shellQuote(storage.string()) + " " +
              shellQuote(restored.string()) + " >/dev/null");
  ::unsetenv("STRX_PASSWORD");
  fs::path root = restored;
  // The restore keeps the original path below its destination.
  for (const auto& e : fs::recursive_directory_iterator(restored))
    if (e.is_regular_file() && e.path().filename() == "changed.txt") root = e.path().parent_path();
  EXPECT_EQ(treeContents(root), atHold);
  // The set went with the run.
  EXPECT_TRUE(win::listShadowCopies().empty());
  for (const auto& e : fs::directory_iterator(disk.mount()))
    EXPECT_EQ(e.path().filename().string().find(".vss-"), std::string::npos) << e.path();
}

TEST(SnapshotMachine, AnImageBackedVolumeOnXfsKeepsItsOldBytesInTheCopy) {
  CLoopMount host("mkfs.xfs -q", 350);
  if (!host.whyNot().empty()) GTEST_SKIP() << "xfs loop volume: " << host.whyNot();
  strxtest::requireTool("fsck.ext4");
  const fs::path image = host.mount() / "volume.img";
  mustRunTool("truncate -s 64M " + shellQuote(image.string()) + " && mkfs.ext4 -q " + shellQuote(image.string()));
  const fs::path files = host.extraMountPoint("e");
  mustRunTool("mount -o loop " + shellQuote(image.string()) + " " + shellQuote(files.string()));
  strxtest::writeFile((files / "f.txt").string(), "old bytes\n");
  ::sync();

  strx::CAppConfig::get();  // from the product folder, which the machine does not map
  strxtest::CTestMachine machine;
  prepareMachine(machine);
  const std::string id = "\\\\?\\Volume{5e0c7a1e-0000-4000-8000-00000000e0e0}\\";
  machine.write("devices.ini", "[volume.e]\nid=" + id + "\nimage=" + image.string() + "\nfolder=" + files.string() +
                                   "\nmount=E:\\\nfilesystem=ext4\n");
  P<strx::IAbortChecker> checker(new strx::CAbortCheckerWithSignalsAndTimeouts(nullptr, -1, nullptr, -1));
  P<strx::IVolumeSnapshot> snapshot = strx::newWindowsVSSSnapshotServer2003(checker, false);
  basq::CVolumeID volumeID;
  ASSERT_TRUE(snapshot->addVolumeByRoot(strx::CWindowsPath(u"E:\\"), false, &volumeID));
  snapshot->make(checker);
  const String device = snapshot->getShadowDevicePath(volumeID);
  ASSERT_TRUE(device.startsWith(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy")) << device.toUTF8();

  strxtest::writeFile((files / "f.txt").string(), "new bytes after the snapshot\n");
  strxtest::writeFile((files / "g.txt").string(), "added later\n");
  ::sync();
  const std::string copyImage = basq::toHostPath(strx::CWindowsPath(device));
  const std::string shadowFile = basq::toHostPath(strx::CWindowsPath(device + u"\\f.txt"));
  EXPECT_EQ(readAll(shadowFile), "old bytes\n");
  EXPECT_FALSE(fs::exists(basq::toHostPath(strx::CWindowsPath(device + u"\\g.txt"))));
  EXPECT_EQ(readAll(files / "f.txt"), "new bytes after the snapshot\n");
  EXPECT_EQ(runTool("fsck.ext4 -n " + shellQuote(copyImage) + " >/dev/null 2>&1").exitCode, 0);

  snapshot = nullptr;
  EXPECT_FALSE(fs::exists(copyImage));
  EXPECT_TRUE(win::listShadowCopies().empty());
}

// True when the file system of the folder is frozen (a second freeze is
// refused as busy); one that was not is thawed again at once.
bool isFrozen(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool busy = ::ioctl(fd, FIFREEZE, 0) != 0 && errno == EBUSY;
  if (!busy) ::ioctl(fd, FITHAW, 0);
  ::close(fd);
  return busy;
}

// An image on a file system that cannot clone it: the copy is the live
// volume, frozen while the copy lives and never past the bound.
TEST(SnapshotMachine, AnImageBackedVolumeElsewhereIsReadFrozenUntilReleaseOrTheBound) {
  CLoopMount host("mkfs.ext4 -q", 120);
  if (!host.whyNot().empty()) GTEST_SKIP() << "ext4 loop volume: " << host.whyNot();
  const fs::path image = host.mount() / "volume.img";
  mustRunTool("truncate -s 32M " + shellQuote(image.string()) + " && mkfs.ext4 -q " + shellQuote(image.string()));
  const fs::path files = host.extraMountPoint("e");
  mustRunTool("mount -o loop " + shellQuote(image.string()) + " " + shellQuote(files.string()));

  strx::CAppConfig::get();  // from the product folder, which the machine does not map
  strxtest::CTestMachine machine;
  prepareMachine(machine);
  const std::string id = "\\\\?\\Volume{5e0c7a1e-0000-4000-8000-00000000f0f0}\\";
  machine.write("devices.ini", "[volume.e]\nid=" + id + "\nimage=" + image.string() + "\nfolder=" + files.string() +
                                   "\nmount=E:\\\nfilesystem=ext4\n");
  P<strx::IAbortChecker> checker(new strx::CAbortCheckerWithSignalsAndTimeouts(nullptr, -1, nullptr, -1));
  // W: holds the machine's system folder, where vssadmin lies.
  machine.write("drives.ini", "[drives]\nC=" + machine.hostFolder("") + "\nW=" + machine.root().string() + "\n");
  struct Case {
    const char* name;
    bool persistent;
    int frozenSeconds;
    bool deletedByVssadmin;
  } cases[] = {
      {"released", false, 600, false},
      // A persistent copy outlives its maker: the bound or a deletion thaws it.
      {"persistent, thawed at the bound", true, 2, false},
      {"persistent, deleted through vssadmin", true, 600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine.write("vss/control.ini", "[limits]\nfrozenSeconds = " + std::to_string(c.frozenSeconds) + "\n");
    strxtest::writeFile((files / "f.txt").string(), "bytes at the snapshot\n");
    P<strx::IVolumeSnapshot> snapshot = strx::newWindowsVSSSnapshotServer2003(checker, c.persistent);
    basq::CVolumeID volumeID;
    ASSERT_TRUE(snapshot->addVolumeByRoot(strx::CWindowsPath(u"E:\\"), false, &volumeID));
    snapshot->make(checker);
    const String device = snapshot->getShadowDevicePath(volumeID), setID = snapshot->getSetID();
    ASSERT_TRUE(device.startsWith(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy")) << device.toUTF8();
    // A copy that its bound ends may have ended already (its make mounts a loop device, which a busy
    // machine can keep past two seconds): what it holds while it lives is checked on the others.
    const bool endsAtItsBound = c.frozenSeconds < 60;
    if (!endsAtItsBound) {
      EXPECT_TRUE(isFrozen(files));
      EXPECT_EQ(basq::toHostPath(strx::CWindowsPath(device)), image.string());
      EXPECT_EQ(readAll(basq::toHostPath(strx::CWindowsPath(device + u"\\f.txt"))), "bytes at the snapshot\n");
      ASSERT_EQ(win::listShadowCopies().size(), 1u);
    }
    snapshot = nullptr;
    if (c.persistent && !endsAtItsBound) {
      EXPECT_TRUE(isFrozen(files)) << "a persistent copy outlives its maker";
    }
    if (c.deletedByVssadmin) strx::CVolumeShadowCopyManager().deleteShadowCopySet(setID);
    if (c.persistent) {
      EXPECT_TRUE(strxtest::waitFor(
          "the persistent copy's end: thawed and no shadow copy (frozen, shadow copies)",
          [&] { return std::pair(isFrozen(files), win::listShadowCopies().size()); },
          [](const auto& seen) { return !seen.first && seen.second == 0; }, std::chrono::minutes(2),
          std::chrono::milliseconds(50)));
    }

    EXPECT_FALSE(isFrozen(files));
    EXPECT_TRUE(win::listShadowCopies().empty());
    EXPECT_THROW(basq::toHostPath(strx::CWindowsPath(device + u"\\f.txt")), basq::CError);
    EXPECT_TRUE(fs::exists(image));
    // Thawed: writes go through again.
    strxtest::writeFile((files / "f.txt").string(), "written once thawed\n");
    EXPECT_EQ(readAll(files / "f.txt"), "written once thawed\n");
  }
}

// An image that nothing has mounted cannot change under the read but through
// a writable open of its volume: it is held against those and copied at the
// first try, the copy being the live image.
TEST(SnapshotMachine, AnUnmountedImageIsHeldAndCopiedAtTheFirstTry) {
  strxtest::TempDir work;
  struct statfs sf {};
  if (::statfs(work.path().c_str(), &sf) == 0 && (sf.f_type == 0x9123683E || sf.f_type == 0x58465342))
    GTEST_SKIP() << "the temporary folder can clone images, which are then copied";
  const fs::path image = work.path() / "volume.img";
  strxtest::writeFile(image.string(), std::string(1 << 20, 'v'));
  strx::CAppConfig::get();  // from the product folder, which the machine does not map
  strxtest::CTestMachine machine;
  prepareMachine(machine);
  const std::string id = "\\\\?\\Volume{5e0c7a1e-0000-4000-8000-00000000e1e1}\\";
  machine.write("devices.ini", "[volume.e]\nid=" + id + "\nimage=" + image.string() + "\nmount=E:\\\nfilesystem=NTFS\n");
  const basq::TPathImpl<basq::CWindowsPathTraits> volume(String(id.substr(0, id.size() - 1)));
  auto openForWriting = [&] {
    return P<basq::CWindowsFileHandle>(new basq::CWindowsFileHandle(
        volume, basq::CWindowsFileHandle::kGenericWrite, 7, basq::CWindowsFileHandle::kOpenExisting));
  };
  P<strx::IAbortChecker> checker(new strx::CAbortCheckerWithSignalsAndTimeouts(nullptr, -1, nullptr, -1));
  for (bool persistent : {false, true}) {
    SCOPED_TRACE(persistent ? "persistent" : "released");
    basq::CLogCapture log;
    P<strx::IVolumeSnapshot> snapshot = strx::newWindowsVSSSnapshotServer2003(checker, persistent);
    basq::CVolumeID volumeID;
    ASSERT_TRUE(snapshot->addVolumeByRoot(strx::CWindowsPath(u"E:\\"), false, &volumeID));
    snapshot->make(checker);
    EXPECT_FALSE(log.contains(u"VSS: Beginning try 1"));
    const String device = snapshot->getShadowDevicePath(volumeID);
    EXPECT_EQ(basq::toHostPath(strx::CWindowsPath(device)), image.string());
    const std::vector<win::CShadowCopyRecord> copies = win::listShadowCopies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(copies[0].held);
    // Held: readers open the volume, writers do not.
    EXPECT_NO_THROW(basq::CWindowsFileHandle(volume, basq::CWindowsFileHandle::kGenericRead, 7,
                                             basq::CWindowsFileHandle::kOpenExisting));
    EXPECT_THROW(openForWriting(), basq::CError);
    snapshot = nullptr;
    EXPECT_TRUE(win::listShadowCopies().empty()) << "the copy ends with its hold";
    EXPECT_TRUE(fs::exists(image));
    EXPECT_NO_THROW(openForWriting());
  }
  // Open for writing: not held, refused, and read live without another try.
  P<basq::CWindowsFileHandle> writer = openForWriting();
  basq::CLogCapture log;
  P<strx::IVolumeSnapshot> snapshot = strx::newWindowsVSSSnapshotServer2003(checker, false);
  basq::CVolumeID volumeID;
  ASSERT_TRUE(snapshot->addVolumeByRoot(strx::CWindowsPath(u"E:\\"), false, &volumeID));
  try {
    snapshot->make(checker);
    FAIL() << "made a copy of a volume open for writing";
  } catch (const strx::CVolumeSnapshotError& e) {
    EXPECT_EQ(e.getWindowsHRESULT(), 0x8004230Cu);
  }
  EXPECT_FALSE(log.contains(u"VSS: Beginning try 1"));
  EXPECT_TRUE(win::listShadowCopies().empty());
}

TEST(SnapshotMachine, APlainDriveIsRefusedAndReadLiveWithALogLine) {
  strx::CAppConfig::get();  // from the product folder, which the machine does not map
  strxtest::CTestMachine machine;
  prepareMachine(machine);
  const std::string data = machine.hostFolder("data");
  strxtest::writeFile(data + "/f.txt", "live");
  basq::CLogCapture log;
  P<strx::CVolumeShadowCopy> set(new strx::CVolumeShadowCopy({u"C:\\"}, false, {}, true, 420000, 30000, 480000,
                                                             true, P<strx::IVolumeSnapshotFactory>(
                                                                       new strx::CVolumeSnapshotFactory()),
                                                             strx::CVolumeShadowCopySlotManager::get()));
  ASSERT_TRUE(set->waitCreateFinished(-1));
  EXPECT_FALSE(set->wasCreateSuccessful());
  try {
    set->throwThreadError();
    FAIL() << "no error";
  } catch (const strx::CVolumeSnapshotError& e) {
    EXPECT_EQ(e.getCode(), 5);
    EXPECT_EQ(e.getWindowsHRESULT(), 0x8004230Cu);
  }
  // Nothing to repair: not tried again.
  EXPECT_FALSE(log.contains(u"VSS: Beginning try 1"));
  EXPECT_TRUE(log.contains(u"Error trying to create system snapshot. Letting through."));
}

// A persistent set outlives its maker; vssadmin lists it and the manager
// deletes it. At the copy limit only a copy of a set this product made goes.
TEST(SnapshotMachine, PersistentSetsAreListedDeletedAndOnlyOursMakeRoom) {
  CLoopMount disk("mkfs.btrfs -q", 300);
  if (!disk.whyNot().empty()) GTEST_SKIP() << "btrfs loop volume: " << disk.whyNot();
  strxtest::requireTool("btrfs");
  const fs::path volume = disk.mount() / "vol";
  mustRunTool("btrfs subvolume create " + shellQuote(volume.string()) + " >/dev/null");
  strxtest::writeFile((volume / "f.txt").string(), "kept\n");
  strx::CAppConfig::get();
  strxtest::CTestMachine machine;
  prepareMachine(machine);
  // W: holds the machine's system folder, where vssadmin lies.
  machine.write("drives.ini", "[drives]\nC=" + machine.hostFolder("") + "\nS=" + volume.string() +
                                  "\nW=" + machine.root().string() + "\n");
  P<strx::IAbortChecker> checker(new strx::CAbortCheckerWithSignalsAndTimeouts(nullptr, -1, nullptr, -1));
  auto makeSet = [&](bool persistent) {
    P<strx::IVolumeSnapshot> s = strx::newWindowsVSSSnapshotServer2003(checker, persistent);
    s->addVolumeByRoot(strx::CWindowsPath(u"S:\\"), false, nullptr);
    s->make(checker);
    return s;
  };
  P<strx::IVolumeSnapshot> first = makeSet(true);
  const String setID = first->getSetID();
  EXPECT_TRUE(first->isPersistent());
  first = nullptr;
  {
    strx::CVolumeShadowCopyEnumerator listed{String()};
    basq::PC<strx::CVolumeShadowCopySet> set = listed.findSetByID(setID);
    ASSERT_TRUE(set);
    EXPECT_FALSE(listed.getAnyParsingProblems());
    ASSERT_EQ(std::distance(set->beginVolumes(), set->endVolumes()), 1);
    EXPECT_TRUE(fs::exists(basq::toHostPath(strx::CWindowsPath((*set->beginVolumes())->shadowCopyDevicePath + u"\\f.txt"))));
  }
  // One copy per volume: the next set deletes ours to make room.
  machine.write("vss/control.ini", "[limits]\nshadowsPerVolume=1\n");
  {
    basq::CLogCapture log;
    P<strx::IVolumeSnapshot> second = makeSet(true);
    EXPECT_TRUE(log.contains(u"VSS: Oldest shadow copy successfully deleted. Trying again."));
    strx::CVolumeShadowCopyEnumerator listed{String()};
    EXPECT_FALSE(listed.findSetByID(setID));
    EXPECT_TRUE(listed.findSetByID(second->getSetID()));
    // A copy of a set nobody recorded is another tool's: it stays, and the
    // new set fails at the limit.
    basq::CRegistryKey(basq::CRegistryKey::hiveLocalMachine,
                       u"Software\\" + strx::CAppConfig::get()->getVendorIDForPaths() + u"\\" +
                           strx::CAppConfig::get()->getIDForPaths() + u"\\vssSets",
                       basq::CRegistryKey::KEY_WRITE)
        .deleteValue(second->getSetID().toLower());
    try {
      makeSet(false);
      FAIL() << "made past the limit";
    } catch (const strx::CVolumeSnapshotError& e) {
      EXPECT_EQ(e.getCode(), 0);
    }
    EXPECT_TRUE(strx::CVolumeShadowCopyEnumerator{String()}.findSetByID(second->getSetID()));
    strx::CVolumeShadowCopyManager().deleteShadowCopySet(second->getSetID());
  }
  EXPECT_TRUE(win::listShadowCopies().empty());
  for (const auto& e : fs::directory_iterator(disk.mount()))
    EXPECT_EQ(e.path().filename().string().find(".vss-"), std::string::npos) << e.path();
}

}  // namespace
