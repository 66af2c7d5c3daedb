// Image restores end to end: the image program backs up the test machine's
// disk (NTFS, ext4 and FAT volumes) run after run, and the image restore
// program (tools/strx_image_restore: a restore process with the restore
// thread, followed by a restore client in the program's own process) writes
// every revision's volumes onto blank devices and whole disks onto blank
// disks. What comes back must equal the volume as that revision saved it,
// be clean to the file systems' own checkers and, where this machine can
// mount, hold the same tree. Destinations are loop devices where they can
// be had, else image files.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "ImageMachine.h"
#include "strx/StorageSystemInfo.h"
#include "strxtest/WaitFor.h"

namespace {

using nlohmann::json;
using strxtest::runTool;

// A zeroed destination of the given size: a loop device over a file of
// its own, or the file where no loop device can be had. Detached when done.
struct CBlankDevice {
  std::string file, loop;
  CBlankDevice(strxtest::TempDir& dir, const std::string& name, int64_t size) {
    file = dir.file(name);
    fs::remove(file);
    mustRunTool("truncate -s " + std::to_string(size) + " " + shellQuote(file));
    const strxtest::ToolResult r = runTool("losetup -f --show " + shellQuote(file) + " 2>/dev/null");
    if (r.exitCode == 0 && !r.out.empty()) loop = r.out.substr(0, r.out.find('\n'));
    if (loop.empty()) std::cout << "[ NOTE     ] no loop device here: restoring onto the image file " << file << "\n";
  }
  ~CBlankDevice() {
    if (!loop.empty()) runTool("losetup -d " + shellQuote(loop));
  }
  CBlankDevice(const CBlankDevice&) = delete;
  CBlankDevice& operator=(const CBlankDevice&) = delete;
  const std::string& path() const { return loop.empty() ? file : loop; }
};

const char* kDestVolume = "\\\\?\\Volume{00000059-0000-0000-0000-0000000000de}\\";

std::string readBytes(const std::string& path, int64_t count) {
  std::ifstream in(path, std::ios::binary);
  std::string out(size_t(count), '\0');
  in.read(out.data(), count);
  out.resize(size_t(in.gcount()));
  return out;
}

// The volume folder of a volume ID in a revision, relative to the backup
// folder; empty when the revision holds none.
std::string volumeFolder(const ImageMachine& m, const std::string& revision, const std::string& id) {
  for (const auto& e : fs::directory_iterator(fs::path(m.backup) / revision)) {
    const String name = String::fromUTF8(e.path().filename().string());
    if (e.is_directory() && strx::CImageBackupRevisionVolumeInfo::tryGetVolumeIDFromFolderName(name).toUTF8() == id)
      return revision + "/" + e.path().filename().string();
  }
  return std::string();
}

struct CRestoreResult {
  int status;
  std::string out, err;
};

CRestoreResult restore(ImageMachine& m, const std::vector<std::string>& args) {
  std::vector<std::string> a{"/usr/bin/env", "WINSIM_ROOT=" + m.machine, "STRX_PASSWORD=" + std::string(kPassword),
                             tool("strx_image_restore")};
  a.insert(a.end(), args.begin(), args.end());
  const std::string out = m.dir.file("restore.out"), err = m.dir.file("restore.err");
  CRestoreResult r;
  r.status = strxtest::runChildProgram(a, -1, out, err);
  r.out = readHost(out);
  r.err = readHost(err);
  return r;
}

// The machine's table with more sections (and, when detachSource, without
// the backed-up disk and its volumes).
void describe(ImageMachine& m, const std::string& extra, bool detachSource = false) {
  std::string ini = readHost(m.machine + "/devices.ini.source");
  if (ini.empty()) {
    ini = readHost(m.machine + "/devices.ini");
    strxtest::writeFile(m.machine + "/devices.ini.source", ini);
  }
  strxtest::writeFile(m.machine + "/devices.ini", (detachSource ? std::string() : ini) + extra);
}

// The checker of the volume's file system finds nothing to mend, and
// mounted read-only it holds the same tree as the saved volume (where
// this machine can mount both).
void expectSoundVolume(ImageMachine& m, Kind kind, const std::string& device, const std::string& expected) {
  const std::string q = shellQuote(device);
  const std::string check = kind == Kind::ntfs ? "ntfsfix -n " : kind == Kind::ext4 ? "e2fsck -n -f " : "fsck.fat -n ";
  EXPECT_EQ(runTool(check + q + " >/dev/null 2>&1").exitCode, 0) << check << "finds faults";
  const std::string savedAt = m.dir.file("saved.mnt"), restoredAt = m.dir.file("restored.mnt");
  fs::create_directories(savedAt);
  fs::create_directories(restoredAt);
  const std::string options = kind == Kind::ext4 ? "ro,noload" : "ro";
  if (runTool("mount -o " + options + ",loop " + shellQuote(expected) + " " + shellQuote(savedAt) + " 2>/dev/null")
          .exitCode != 0) {
    std::cout << "[ NOTE     ] this machine cannot mount the volume: trees not compared\n";
    return;
  }
  const std::string loopOption = device.rfind("/dev/", 0) == 0 ? "" : ",loop";
  const int mounted =
      runTool("mount -o " + options + loopOption + " " + q + " " + shellQuote(restoredAt) + " 2>/dev/null").exitCode;
  EXPECT_EQ(mounted, 0) << "the restored volume mounts";
  if (mounted == 0) {
    EXPECT_EQ(runTool("diff -r " + shellQuote(savedAt) + " " + shellQuote(restoredAt)).exitCode, 0) << "same tree";
    runTool("umount " + shellQuote(restoredAt));
  }
  runTool("umount " + shellQuote(savedAt));
}

// ---- volumes ----

struct FormatCase {
  const char* name;
  const char* format;
  bool compress;
};

void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }

class VolumeRestoreThroughTool : public ::testing::TestWithParam<FormatCase> {};

TEST_P(VolumeRestoreThroughTool, EveryRevisionsVolumesComeBackOnABlankDevice) {
  ImageMachine m;
  m.format = GetParam().format;
  m.compress = GetParam().compress;
  m.make(false);
  ASSERT_EQ(m.runOnce({"--keep", "10"}), 0);
  m.changeFiles();
  ASSERT_EQ(m.runOnce({"--keep", "10"}), 0);
  ASSERT_EQ(m.revisionNames().size(), 2u);
  for (const std::string& revision : m.revisionNames()) {
    for (const Volume& v : m.volumes) {
      SCOPED_TRACE(revision + " / " + v.id);
      const std::string folder = volumeFolder(m, revision, v.id);
      ASSERT_FALSE(folder.empty());
      CBlankDevice dest(m.dir, "dest.img", v.length);
      describe(m, "[volume.dest]\nid=" + std::string(kDestVolume) + "\nimage=" + dest.path() + "\n");
      const CRestoreResult r = restore(m, {"volume", m.backup, m.dir.file("restore-control"), folder, kDestVolume});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("restored errors 0"), std::string::npos) << r.out;
      const std::string saved = m.expected.at(revision).at(v.id);
      EXPECT_TRUE(readBytes(dest.path(), v.length) == readHost(saved)) << "the device equals the saved volume";
      expectSoundVolume(m, v.kind, dest.path(), saved);
    }
  }
  // The restore log names each volume's begin and end.
  const std::string log = readHost(m.dir.file("restore-control") + "/restoreLog.txt");
  EXPECT_FALSE(log.empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, VolumeRestoreThroughTool,
                         ::testing::Values(FormatCase{"Plain", "image", false},
                                           FormatCase{"HashFile", "imageGrist", false},
                                           FormatCase{"Encrypted", "imageVDKE", true}),
                         [](const ::testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

// ---- kills ----

// The restore process killed mid-restore: its client reports the lost
// connection; a new restore then completes and the device equals the
// volume.
TEST(VolumeRestoreKills, AKilledRestoreProcessIsReportedAndTheNextRestoreComesBackEqual) {
  ImageMachine m;
  m.make(false);
  ASSERT_EQ(m.runOnce({}), 0);
  const std::string revision = *m.revisionNames().begin();
  const Volume& v = m.volumes[0];
  CBlankDevice dest(m.dir, "dest.img", v.length);
  describe(m, "[volume.dest]\nid=" + std::string(kDestVolume) + "\nimage=" + dest.path() + "\n");
  const std::string control = m.dir.file("restore-control");
  const std::string err = m.dir.file("killed.err");
  {
    strxtest::CChildProcess child({"/usr/bin/env", "WINSIM_ROOT=" + m.machine, tool("strx_image_restore"), "volume",
                                  m.backup, control, volumeFolder(m, revision, v.id), kDestVolume,
                                  "--pause-after-steps", "2"},
                                 err);
    const std::string first = child.line();
    ASSERT_EQ(first.rfind("restore process ", 0), 0u) << first;
    const pid_t pid = std::stoi(first.substr(16));
    // The restore has written two chunks and holds still until it is killed.
    ASSERT_TRUE(strxtest::waitFor(
        "the restore's pause mark " + control + "/restore.paused",
        [&] { return fs::exists(control + "/restore.paused"); },
        [&] { return "no mark; the tool's errors: " + (fs::exists(err) ? strxtest::readFile(err) : std::string()); }));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Its statuses up to the end, so that its output stays open until it ends.
    for (std::string l = child.line(); !l.empty(); l = child.line()) EXPECT_EQ(l.rfind("progress ", 0), 0u) << l;
    EXPECT_EQ(child.finish(), 1);
  }
  EXPECT_NE(readHost(err).find("Connection to restore process lost unexpectedly."), std::string::npos)
      << readHost(err);
  EXPECT_FALSE(readBytes(dest.path(), v.length) == readHost(m.expected.at(revision).at(v.id))) << "cut short";
  const CRestoreResult r = restore(m, {"volume", m.backup, control, volumeFolder(m, revision, v.id), kDestVolume});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readBytes(dest.path(), v.length) == readHost(m.expected.at(revision).at(v.id)));
}

// ---- progress ----

// The lines one --progress run writes into its log (stderr not a terminal):
// each a plain line, the last one all done.
void expectProgressLog(const std::string& log, const std::string& lastHolds) {
  SCOPED_TRACE(log);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.rfind("[0:", 0), 0u);
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_EQ(log.back(), '\n');
  const size_t last = log.rfind("\n[", log.size() - 2);
  EXPECT_NE(log.find(lastHolds, last == std::string::npos ? 0 : last), std::string::npos);
}

// With --progress the image backup and the image restore write their
// progress lines on stderr, and stdout says what it says without them.
TEST(ImageProgress, TheImageProgramsShowTheirProgressWhenAsked) {
  ImageMachine m;
  m.make(false);
  const std::string out = m.dir.file("image.out"), err = m.dir.file("image.err");
  ASSERT_EQ(strxtest::runChildProgram(m.args({"--progress"}), -1, out, err), 0) << readHost(err);
  EXPECT_EQ(readHost(out).rfind("revision ", 0), 0u) << readHost(out);
  expectProgressLog(readHost(err), "100%");
  const std::string revision = m.newestRevision();
  m.recordExpected(revision);
  const Volume& v = m.volumes[0];
  CBlankDevice dest(m.dir, "dest.img", v.length);
  describe(m, "[volume.dest]\nid=" + std::string(kDestVolume) + "\nimage=" + dest.path() + "\n");
  const CRestoreResult r = restore(m, {"volume", m.backup, m.dir.file("restore-control"),
                                       volumeFolder(m, revision, v.id), kDestVolume, "--progress"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The lines for scripts stay where no terminal shows the line.
  EXPECT_NE(r.out.find("\nprogress "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("restored errors 0"), std::string::npos) << r.out;
  expectProgressLog(r.err, "100%");
  EXPECT_TRUE(readBytes(dest.path(), v.length) == readHost(m.expected.at(revision).at(v.id)));
}

// ---- refusals ----

TEST(VolumeRestoreRefusals, ADestinationThatIsTooSmallOrHoldsTheBackupOrControlFolderIsNotWritten) {
  ImageMachine m;
  m.make(false);
  ASSERT_EQ(m.runOnce({}), 0);
  const std::string revision = *m.revisionNames().begin();
  const Volume& v = m.volumes[2];
  const std::string folder = volumeFolder(m, revision, v.id);
  const std::string control = m.dir.file("restore-control");
  {
    CBlankDevice small(m.dir, "small.img", v.length - 512);
    describe(m, "[volume.dest]\nid=" + std::string(kDestVolume) + "\nimage=" + small.path() + "\n");
    const CRestoreResult r = restore(m, {"volume", m.backup, control, folder, kDestVolume});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Destination volume is not big enough."), std::string::npos) << r.err;
    EXPECT_TRUE(readBytes(small.path(), v.length) == std::string(size_t(v.length - 512), '\0')) << "nothing written";
  }
  // A volume folder outside the backup folder.
  {
    CBlankDevice dest(m.dir, "dest.img", v.length);
    describe(m, "[volume.dest]\nid=" + std::string(kDestVolume) + "\nimage=" + dest.path() + "\n");
    const CRestoreResult r = restore(m, {"volume", m.backup, control, "../" + fs::path(m.backup).filename().string() +
                                                                         "/../" + folder, kDestVolume});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("does not lie inside the backup folder"), std::string::npos) << r.err;
    // A folder of the revision that holds no volume: named, with what the
    // revision holds.
    const CRestoreResult none = restore(m, {"volume", m.backup, control, revision + "/no volume", kDestVolume});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("'" + revision + "/no volume' is no backed-up volume of '"), std::string::npos) << none.err;
    const size_t held = none.err.find("(that revision holds ");
    EXPECT_NE(held, std::string::npos) << none.err;
    EXPECT_NE(none.err.find("'" + fs::path(folder).filename().string() + "'", held), std::string::npos) << none.err;
    EXPECT_TRUE(readBytes(dest.path(), v.length) == std::string(size_t(v.length), '\0')) << "nothing written";
  }
  // A destination volume mounted where the backup folder or the control
  // folder lies (the device table's view).
  for (const std::string& held : {m.backup, control}) {
    SCOPED_TRACE(held);
    CBlankDevice dest(m.dir, "dest.img", v.length);
    std::string mount = "C:" + fs::path(held).parent_path().string() + "\\";
    for (char& c : mount)
      if (c == '/') c = '\\';
    describe(m, "[volume.dest]\nid=" + std::string(kDestVolume) + "\nimage=" + dest.path() + "\nmount=" + mount + "\n");
    const CRestoreResult r = restore(m, {"volume", m.backup, control, folder, kDestVolume});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("which the restore reads or writes"), std::string::npos) << r.err;
    EXPECT_TRUE(readBytes(dest.path(), v.length) == std::string(size_t(v.length), '\0')) << "nothing written";
  }
}

// A hash-file revision's child map is stored text that anyone who can
// write the backup can change: one that names a base outside the backup
// folder (here a copy of the real base, as another disk of the machine
// would be) is damaged, and nothing is written to the destination.
TEST(VolumeRestoreRefusals, AHashFileChildWhoseBaseLeadsOutOfTheBackupFolderIsRefusedAsDamaged) {
  ImageMachine m;
  m.format = "imageGrist";
  m.make(false, true);
  ASSERT_EQ(m.runOnce({}), 0);
  const std::string revision = *m.revisionNames().begin();
  const Volume& v = m.volumes[2];
  const std::string folder = volumeFolder(m, revision, v.id);
  const std::string mapFile = m.backup + "/" + folder + "/" + grist::CGristDisk::getChildMapFileName();
  ASSERT_TRUE(fs::exists(mapFile));
  const std::string original = readHost(mapFile);
  String baseRelative;
  grist::CGristDiskHeader header;
  grist::CGrainMap map;
  grist::detail::parseChildMap(grist::Bytes(reinterpret_cast<const unsigned char*>(original.data()), original.size()),
                               baseRelative, header, map, "map");
  const fs::path base = (fs::path(m.backup) / folder / baseRelative.toUTF8()).lexically_normal();
  ASSERT_TRUE(fs::is_directory(base)) << base;
  const std::string elsewhere = m.dir.file("elsewhere");
  fs::copy(base, elsewhere, fs::copy_options::recursive);
  std::string up;
  for (int i = 0; i < 7; ++i) up += "../";
  const grist::Bytes hostile = grist::detail::makeChildMap(String::fromUTF8(up + elsewhere), header, map);
  strxtest::writeFile(mapFile, std::string(reinterpret_cast<const char*>(hostile.getData()), hostile.getUsed()));

  const std::string control = m.dir.file("restore-control");
  CBlankDevice dest(m.dir, "dest.img", v.length);
  describe(m, "[volume.dest]\nid=" + std::string(kDestVolume) + "\nimage=" + dest.path() + "\n");
  const CRestoreResult r = restore(m, {"volume", m.backup, control, folder, kDestVolume});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("leads out of its folder"), std::string::npos) << r.err;
  EXPECT_TRUE(readBytes(dest.path(), v.length) == std::string(size_t(v.length), '\0')) << "nothing written";

  // The map as the backup wrote it restores the volume.
  strxtest::writeFile(mapFile, original);
  const CRestoreResult again = restore(m, {"volume", m.backup, control, folder, kDestVolume});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(readBytes(dest.path(), v.length) == readHost(m.expected.at(revision).at(v.id)));
}

// ---- whole disks ----

std::string sourceSignature(ImageMachine& m, const std::string& revision) {
  CImageBackupInfo info(localFS(), fileURI(m.backup), false);
  for (const auto& r : info.getRevisionInfos())
    if (r->getFolderURI().getName().toUTF8() == revision)
      return r->loadStorageSystemInfo(localFS())->getDisks()[0]->getSignature().toUTF8();
  return std::string();
}

json tableOf(const std::string& device) {
  json t = json::parse(mustRunTool("sfdisk --json " + shellQuote(device)))["partitiontable"];
  t.erase("device");
  for (json& p : t["partitions"]) p.erase("node");
  return t;
}

// The disk as the revision must bring it back: the disk then, with each
// volume's window as the revision saved it (free space zeroed).
std::string expectedDisk(ImageMachine& m, const std::string& revision) {
  std::string disk = readHost(m.expected.at(revision).at("disk"));
  for (const Volume& v : m.volumes) {
    const std::string saved = readHost(m.expected.at(revision).at(v.id));
    disk.replace(size_t(v.offset), saved.size(), saved);
  }
  return disk;
}

struct DiskCase {
  const char* name;
  bool gpt;
  const char* format;
};

void PrintTo(const DiskCase& c, std::ostream* out) { *out << c.name; }

class DiskRestoreThroughTool : public ::testing::TestWithParam<DiskCase> {};

TEST_P(DiskRestoreThroughTool, OldAndNewRevisionsComeBackWithTheirTableOnABlankDisk) {
  ImageMachine m;
  m.format = GetParam().format;
  m.make(GetParam().gpt);
  ASSERT_EQ(m.runOnce({"--keep", "10"}), 0);
  m.changeFiles();
  ASSERT_EQ(m.runOnce({"--keep", "10"}), 0);
  const int64_t size = int64_t(fs::file_size(m.disk));
  const std::string control = m.dir.file("restore-control");
  for (const std::string& revision : m.revisionNames()) {
    SCOPED_TRACE(revision);
    const std::string signature = sourceSignature(m, revision);
    ASSERT_FALSE(signature.empty());
    CBlankDevice dest(m.dir, "dest.img", size);
    const std::string destDisk = "[disk.1]\npath=" + dest.path() + "\n";
    // Still attached, the backed-up disk keeps its signature to itself.
    describe(m, destDisk);
    CRestoreResult r = restore(m, {"disk", m.backup, control, revision, signature, "\\\\.\\PhysicalDrive1"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("There is another disk with the same signature"), std::string::npos) << r.err;
    EXPECT_TRUE(readBytes(dest.path(), 1 << 20) == std::string(1 << 20, '\0')) << "nothing written";
    describe(m, destDisk, true);
    r = restore(m, {"disk", m.backup, control, revision, signature, "\\\\.\\PhysicalDrive1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tableOf(dest.path()), tableOf(m.expected.at(revision).at("disk")));
    EXPECT_TRUE(readBytes(dest.path(), size) == expectedDisk(m, revision)) << "the whole disk";
    if (!dest.loop.empty()) {
      // Each partition as a volume of its own.
      runTool("partx -a " + shellQuote(dest.loop) + " 2>/dev/null");
      for (size_t i = 0; i < m.volumes.size(); ++i) {
        const std::string part = dest.loop + "p" + std::to_string(i + 1);
        if (!fs::exists(part)) {
          std::cout << "[ NOTE     ] no partition devices of loop disks here: partitions checked as bytes only\n";
          break;
        }
        expectSoundVolume(m, m.volumes[i].kind, part, m.expected.at(revision).at(m.volumes[i].id));
      }
      runTool("partx -d " + shellQuote(dest.loop) + " 2>/dev/null");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, DiskRestoreThroughTool,
                         ::testing::Values(DiskCase{"MBR", false, "image"}, DiskCase{"GPT", true, "image"},
                                           DiskCase{"HashFileMBR", false, "imageGrist"},
                                           DiskCase{"EncryptedGPT", true, "imageVDKE"}),
                         [](const ::testing::TestParamInfo<DiskCase>& i) { return std::string(i.param.name); });

TEST(DiskRestoreRefusals, TooSmallOtherSectorSizeAndADiskHoldingTheControlFolderAreNotWritten) {
  ImageMachine m;
  m.make(false);
  ASSERT_EQ(m.runOnce({}), 0);
  const std::string revision = *m.revisionNames().begin();
  const std::string signature = sourceSignature(m, revision);
  const int64_t size = int64_t(fs::file_size(m.disk));
  const std::string control = m.dir.file("restore-control");
  struct Case {
    const char* name;
    int64_t size;
    const char* extra;
    const char* message;
  };
  for (const Case& c : {Case{"too small", size - 512, "", "is bigger than destination disk"},
                        Case{"other sector size", size, "sectorSize=4096\n", "has a different sector size"}}) {
    SCOPED_TRACE(c.name);
    CBlankDevice dest(m.dir, "dest.img", c.size);
    describe(m, "[disk.1]\npath=" + dest.path() + "\n" + c.extra, true);
    const CRestoreResult r = restore(m, {"disk", m.backup, control, revision, signature, "\\\\.\\PhysicalDrive1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(readBytes(dest.path(), 1 << 20) == std::string(1 << 20, '\0')) << "nothing written";
  }
  // A disk whose volume is mounted where the control folder lies.
  CBlankDevice dest(m.dir, "dest.img", size);
  std::string mount = "C:" + control + "\\";
  for (char& ch : mount)
    if (ch == '/') ch = '\\';
  describe(m, "[disk.1]\npath=" + dest.path() + "\n[volume.held]\nid=" + kDestVolume +
                  "\ndisk=1\noffset=1048576\nlength=1048576\nmount=" + mount + "\n",
           true);
  const CRestoreResult r = restore(m, {"disk", m.backup, control, revision, signature, "\\\\.\\PhysicalDrive1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("which the restore reads or writes"), std::string::npos) << r.err;
  EXPECT_TRUE(readBytes(dest.path(), 1 << 20) == std::string(1 << 20, '\0')) << "nothing written";
}

}  // namespace
