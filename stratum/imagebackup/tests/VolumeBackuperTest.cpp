// Passes of the volume backuper over volumes of real file systems, in
// backup folders laid out as the backup manager lays them out: every disk
// is checked with qemu-img, read back through its parents, and its
// "GrainHashes" against python's MD5 of each grain of qemu-img's raw copy.
// Kills at random moments and between the flushes of the writers' orders
// are followed by the pass the backuper then chooses; the disks must still
// compare equal.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "basq/Error.h"
#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "basq/SystemPaths.h"
#include "diskform/VMDKDisk.h"
#include "strx/ImageBackupRevisionInfo.h"
#include "strx/ImageBackupSourceVolume.h"
#include "strx/StorageSystem.h"
#include "strx/VolumeBackuper.h"
#include "strxtest/CrashDuring.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"
#include "strxtest/TestMachine.h"

using basq::CURI;
using basq::CVolumeID;
using basq::CVolumePointer;
using basq::P;
using basq::String;
using namespace strx;
using strxtest::mustRunTool;
using strxtest::shellQuote;
namespace fs = std::filesystem;

namespace {

const char* kBackedUpVolumeID = "\\\\?\\Volume{00000055-0000-0000-0000-000000000001}\\";
const int64_t kVolumeOffset = 1 << 20;
// Not a multiple of a grain: the disk's last grain is short of the volume.
const int64_t kVolumeLength = (24 << 20) + 12288;
const int64_t kGrain = 65536;

CURI fileURI(const std::string& hostPath) {
  return CURI(String::fromUTF8("C:" + hostPath));
}
basq::IFileSystem* localFS() {
  static P<basq::CFileSystem> fs = basq::CFileSystem::getDefault();
  return fs.get();
}
std::string tool() { return (fs::current_path() / "imagebackup/tests/tools/volume_checks.py").string(); }
std::string readHost(const std::string& path) { return fs::exists(path) ? strxtest::readFile(path) : std::string(); }

enum class Kind { ntfs, ext4, fat };

struct VolumeKind {
  Kind kind;
  const char* name;
  const char* fileSystem;
  int clusterBytes;
};
const VolumeKind kKinds[] = {{Kind::ntfs, "NTFS", "NTFS", 4096}, {Kind::ext4, "ext4", "ext4", 4096},
                             {Kind::fat, "FAT", "FAT", 2048}};

class VolumeBackupFixture : public ::testing::Test {
 protected:
  void make(const VolumeKind& k) {
    m_kind = k;
    disk = dir.file("disk.img");
    vol = dir.file("vol.img");
    mustRunTool("truncate -s 64M " + shellQuote(disk));
    mustRunTool("printf 'label: dos\\nstart=2048, size=" + std::to_string(kVolumeLength / 512) + ", type=7\\n' | sfdisk -q " +
                shellQuote(disk));
    mustRunTool("truncate -s " + std::to_string(kVolumeLength) + " " + shellQuote(vol));
    const std::string v = shellQuote(vol);
    if (k.kind == Kind::ntfs) mustRunTool("mkntfs -q -F -f -c 4096 " + v + " >/dev/null 2>&1");
    if (k.kind == Kind::ext4) mustRunTool("mkfs.ext4 -q -F -b 4096 " + v);
    if (k.kind == Kind::fat) mustRunTool("mkfs.fat -F 16 -s 4 " + v + " >/dev/null");
    addFiles(1, 12);
    machine.write("devices.ini", "[disk.0]\npath=" + disk + "\n[volume.a]\nid=" + std::string(kBackedUpVolumeID) +
                                     "\ndisk=0\noffset=" + std::to_string(kVolumeOffset) + "\nlength=" +
                                     std::to_string(kVolumeLength) + "\nfilesystem=" + k.fileSystem +
                                     "\nclusterBytes=" + std::to_string(k.clusterBytes) + "\nsnapshot=1\n");
    // The backup folder is reached through C:, which is the host's root.
    machine.write("drives.ini", "[drives]\nC=/\n");
    basq::CCachedEnvVars::clear();
    backup = dir.file("backup");
    fs::create_directories(backup);
  }

  // Files of random and of compressible bytes; a later round overwrites
  // some and adds others.
  void addFiles(unsigned seed, int count) {
    std::mt19937 rng(seed);
    for (int i = 0; i < count; ++i) {
      const std::string host = dir.file("f" + std::to_string(seed) + "_" + std::to_string(i));
      std::string bytes(size_t(40000 + rng() % 400000), '\0');
      const bool random = i % 2 == 0;
      for (size_t j = 0; j < bytes.size(); ++j) bytes[j] = char(random ? rng() : (j / 100) % 7 + 'a');
      strxtest::writeFile(host, bytes);
      const std::string name = "file" + std::to_string(i % (seed == 1 ? 100 : 5) + (seed == 1 ? 0 : i % 2 * 50));
      const std::string v = shellQuote(vol), h = shellQuote(host);
      if (m_kind.kind == Kind::ntfs) mustRunTool("ntfscp -q -f " + v + " " + h + " " + name + " >/dev/null 2>&1");
      if (m_kind.kind == Kind::ext4)
        mustRunTool("debugfs -w -R " + shellQuote("rm " + name) + " " + v + " >/dev/null 2>&1; debugfs -w -R " +
                    shellQuote("write " + host + " " + name) + " " + v + " >/dev/null 2>&1");
      if (m_kind.kind == Kind::fat) mustRunTool("mcopy -o -i " + v + " " + h + " ::/" + name);
    }
    mustRunTool("dd if=" + shellQuote(vol) + " of=" + shellQuote(disk) + " bs=1M seek=1 conv=notrunc status=none");
  }

  // A copy of the volume as the backup must hold it: free space zeroed.
  std::string saveZeroed(const std::string& name) {
    const std::string copy = dir.file(name);
    fs::copy_file(vol, copy, fs::copy_options::overwrite_existing);
    const std::string c = shellQuote(copy);
    if (m_kind.kind == Kind::ntfs) mustRunTool("ntfswipe -q -f -u " + c + " >/dev/null 2>&1");
    if (m_kind.kind == Kind::ext4) mustRunTool("zerofree " + c);
    if (m_kind.kind == Kind::fat) mustRunTool("python3 " + shellQuote(tool()) + " zero-free-fat " + c);
    return copy;
  }

  P<CImageBackupSourceVolume> source() {
    const CVolumePointer v(CVolumeID::fromString(kBackedUpVolumeID));
    return new CImageBackupSourceVolume(v, false, v, String(u"{shadow}"), storage.get());
  }
  String volumeFolderName() {
    return CImageBackupRevisionVolumeInfo::makeFolderNameForCreation(u"E", String::fromUTF8(kBackedUpVolumeID));
  }
  // "rN": the N-th revision, named by its start time.
  static std::string revisionName(const std::string& rev) { return "2026-01-0" + rev.substr(1) + " 10-00-00"; }
  std::string revisionFolder(const std::string& rev) { return backup + "/" + revisionName(rev); }
  std::string volumeFolder(const std::string& rev) {
    return revisionFolder(rev) + "/" + volumeFolderName().toUTF8();
  }

  // A new full disk, as the manager adds one.
  void addFull(const std::string& rev, bool compressed) {
    const std::string folder = volumeFolder(rev);
    fs::create_directories(folder);
    strxtest::writeFile(folder + "/TypeFull", "");
    diskform::CVMDKDisk::create(
        localFS(), fileURI(folder + "/disk.vmdk"),
        {.minSizeBytes = source()->getVolumeSize(), .compressed = compressed, .containingFolder = fileURI(backup)});
  }

  // The previous revision's full folder moves into the new revision and a
  // child disk of it takes its place, as the manager's reverse incremental
  // add does.
  void addReverseIncremental(const std::string& previous, const std::string& rev) {
    const std::string latest = volumeFolder(previous), temp = revisionFolder(previous) + "/tmp1";
    fs::create_directories(temp);
    strxtest::writeFile(temp + "/TypeReverseIncremental", "");
    if (fs::exists(latest + "/Complete")) strxtest::writeFile(temp + "/Complete", "");
    uint32_t contentID = 0;
    bool compressed = false;
    {
      P<diskform::CVMDKDisk> d = new diskform::CVMDKDisk(localFS(), fileURI(latest + "/disk.vmdk"),
                                                         basq::IIOStream::accessRead, String(), -1, nullptr, nullptr,
                                                         fileURI(backup));
      contentID = d->getDescriptor()->getContentID();
      compressed = d->getCompressed();
    }
    const String parent = String::fromUTF8("../../" + revisionName(rev) + "/" + volumeFolderName().toUTF8() + "/disk.vmdk");
    {
      P<diskform::CVMDKDisk> child = diskform::CVMDKDisk::create(localFS(), fileURI(temp + "/disk.vmdk"),
                                                                 {.minSizeBytes = source()->getVolumeSize(),
                                                                  .compressed = compressed,
                                                                  .parentRelPath = parent,
                                                                  .parentContentID = contentID,
                                                                  .containingFolder = fileURI(backup)});
      child->getDescriptor()->setContentID(contentID);
      child->storeDescriptor();
    }
    fs::create_directories(revisionFolder(rev));
    fs::rename(latest, volumeFolder(rev));
    fs::rename(temp, latest);
    fs::remove(volumeFolder(rev) + "/Complete");
  }

  P<CImageBackupRevisionInfo> revision(const std::string& rev) {
    return CImageBackupRevisionInfo::fromFolder(localFS(), fileURI(revisionFolder(rev)), true, false, false);
  }

  struct PassResult {
    CVolumeBackuper::PassType type;
    bool needAnotherPass;
  };
  PassResult runPass(const std::string& rev, const std::string& previous, const CVolumeBackuperTuning& tuning = {},
                     P<strx::IRunHooks> hooks = nullptr) {
    P<CImageBackupRevisionInfo> r = revision(rev), p = previous.empty() ? nullptr : revision(previous);
    P<CVolumeBackuper> b = new CVolumeBackuper(backupFormatImage, source(), localFS(), r, p, String(), nullptr, -1, -1,
                                               nullptr, tuning, hooks);
    b->start();
    while (!b->waitFinished(1000)) {
    }
    b->stop();
    return {b->getPassType(), b->getNeedAnotherPass()};
  }
  // Passes until none is needed; the types run.
  std::vector<int> runAllPasses(const std::string& rev, const std::string& previous) {
    std::vector<int> types;
    for (;;) {
      const PassResult r = runPass(rev, previous);
      types.push_back(r.type);
      if (!r.needAnotherPass) return types;
      if (types.size() > 3) ADD_FAILURE() << "passes do not end";
      if (types.size() > 3) return types;
    }
  }

  void expectDiskHolds(const std::string& rev, const std::string& expectedVolume, bool checkHashes) {
    SCOPED_TRACE(rev);
    const std::string diskFile = volumeFolder(rev) + "/disk.vmdk";
    mustRunTool("qemu-img check -q " + shellQuote(diskFile));
    const std::string raw = dir.file("raw-" + rev);
    mustRunTool("qemu-img convert -O raw " + shellQuote(diskFile) + " " + shellQuote(raw));
    P<CImageBackupSourceVolume> s = source();
    const std::string image = readHost(raw);
    const std::string expected = readHost(expectedVolume);
    ASSERT_GE(int64_t(image.size()), s->getPartitionStart() + kVolumeLength);
    EXPECT_TRUE(image.compare(size_t(s->getPartitionStart()), size_t(kVolumeLength), expected) == 0)
        << "the partition window equals the volume";
    if (!checkHashes) return;
    const int64_t grains = (s->getVolumeSize() + kGrain - 1) / kGrain;
    const std::string md5s = mustRunTool("python3 " + shellQuote(tool()) + " grain-md5 " + shellQuote(raw) + " " +
                                         std::to_string(grains));
    const std::string stored = readHost(volumeFolder(rev) + "/GrainHashes");
    ASSERT_EQ(int64_t(stored.size()), grains * 16);
    std::ostringstream hex;
    for (size_t i = 0; i < stored.size(); ++i) {
      static const char* d = "0123456789abcdef";
      hex << d[(unsigned char)stored[i] >> 4] << d[stored[i] & 15];
      if (i % 16 == 15) hex << "\n";
    }
    EXPECT_TRUE(hex.str() == md5s) << "GrainHashes equals the MD5 of each grain";
  }
  void complete(const std::string& rev) { strxtest::writeFile(volumeFolder(rev) + "/Complete", ""); }

  strxtest::CTestMachine machine;
  strxtest::TempDir dir;
  std::string disk, vol, backup;
  VolumeKind m_kind{};
  P<CStorageSystem> storage = new CStorageSystem();
};

class VolumeBackupPasses : public VolumeBackupFixture,
                           public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(VolumeBackupPasses, InitialThenReverseIncrementalPassesReadBackEqual) {
  const VolumeKind& k = kKinds[std::get<0>(GetParam())];
  const bool compressed = std::get<1>(GetParam());
  make(k);
  const std::string v1 = saveZeroed("v1");
  addFull("r1", compressed);
  EXPECT_EQ(runAllPasses("r1", ""), std::vector<int>{CVolumeBackuper::PassTypeFullInitial});
  expectDiskHolds("r1", v1, true);
  complete("r1");

  addFiles(2, 6);
  const std::string v2 = saveZeroed("v2");
  addReverseIncremental("r1", "r2");
  EXPECT_EQ(runAllPasses("r2", "r1"), std::vector<int>{CVolumeBackuper::PassTypeReverseIncremental});
  expectDiskHolds("r2", v2, true);
  expectDiskHolds("r1", v1, false);
  complete("r2");

  addFiles(3, 4);
  const std::string v3 = saveZeroed("v3");
  addReverseIncremental("r2", "r3");
  EXPECT_EQ(runAllPasses("r3", "r2"), std::vector<int>{CVolumeBackuper::PassTypeReverseIncremental});
  expectDiskHolds("r3", v3, true);
  expectDiskHolds("r2", v2, false);
  expectDiskHolds("r1", v1, false);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, VolumeBackupPasses,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(kKinds[std::get<0>(info.param)].name) +
                                  (std::get<1>(info.param) ? "Compressed" : "Plain");
                         });

// The disk and its grain hashes are the same bytes whatever the number of
// threads that hash and compress. The disk's content ID is random and
// written without leading zeros, so it is put as eight digits of one value:
// the zeros that pad the descriptor make up for a shorter ID.
TEST_F(VolumeBackupFixture, StoredBytesDoNotDependOnTheThreadCount) {
  make(kKinds[0]);
  auto storedBytes = [&] {
    std::string disk = readHost(volumeFolder("r1") + "/disk.vmdk");
    const size_t id = disk.find("\nCID=");
    if (id != std::string::npos) {
      const size_t value = id + 5, digits = disk.find('\n', value) - value;
      disk.replace(value, digits, "00000000");
      const size_t padding = disk.find('\0', value);
      if (digits < 8 && padding != std::string::npos) disk.erase(padding, 8 - digits);
    }
    return disk + readHost(volumeFolder("r1") + "/GrainHashes");
  };
  std::string single;
  for (int32_t threads : {1, 4, 0}) {
    SCOPED_TRACE(threads);
    fs::remove_all(revisionFolder("r1"));
    addFull("r1", true);
    CVolumeBackuperTuning tuning;
    tuning.analyzerThreads = tuning.preparerThreads = threads;
    EXPECT_FALSE(runPass("r1", "", tuning).needAnotherPass);
    if (single.empty()) single = storedBytes();
    else EXPECT_TRUE(storedBytes() == single);
  }
}

// The step at which the child is stopped; it waits there to be killed.
// Steps of the writer only: the reader's come in any order with them.
std::atomic<int> g_stepsLeft{0};
void stopAtStep(const char* step) {
  if (std::strcmp(step, "read") == 0) return;
  if (--g_stepsLeft == 0) {
    strxtest::crashPointReached();
    for (;;) pause();
  }
}

class VolumeBackupKills : public VolumeBackupFixture {
 protected:
  void SetUp() override { make(kKinds[0]); }
  // Copies of the backup folder to start each round from.
  void saveBackup(const std::string& name) { mustRunTool("cp -a " + shellQuote(backup) + " " + shellQuote(dir.file(name))); }
  void restoreBackup(const std::string& name) {
    fs::remove_all(backup);
    mustRunTool("cp -a " + shellQuote(dir.file(name)) + " " + shellQuote(backup));
  }
  // Runs the pass in a child stopped at the n-th step; false when the pass
  // ended before it.
  bool killAtStep(int n, const std::string& rev, const std::string& previous) {
    const auto outcome = strxtest::crashDuring([&] {
      g_stepsLeft = n;
      P<strx::CRunHooks> hooks(new strx::CRunHooks());
      hooks->step = stopAtStep;
      runPass(rev, previous, {}, hooks);
    });
    return outcome.killed;
  }
};

TEST_F(VolumeBackupKills, InitialPassKilledBetweenFlushesResumesToAnEqualDisk) {
  const std::string v1 = saveZeroed("v1");
  for (bool compressed : {false, true}) {
    fs::remove_all(backup);
    fs::create_directories(backup);
    addFull("r1", compressed);
    saveBackup("fresh");
    int n = 1;
    for (;; ++n) {
      SCOPED_TRACE("step " + std::to_string(n) + (compressed ? " compressed" : ""));
      restoreBackup("fresh");
      if (!killAtStep(n, "r1", "")) break;
      const std::vector<int> passes = runAllPasses("r1", "");
      // Nothing flushed: the initial pass again; some hashes stored: the
      // resumed initial pass and a secondary one; all: the secondary one.
      EXPECT_TRUE(passes == std::vector<int>{0} || passes == (std::vector<int>{0, 1}) || passes == std::vector<int>{1})
          << passes.size();
      expectDiskHolds("r1", v1, true);
    }
    // Three blocks, then the end of the stream's data and hashes flushes;
    // the first kill is right after the last block.
    EXPECT_EQ(n, 6);
  }
}

TEST_F(VolumeBackupKills, ReverseIncrementalPassKilledBetweenFlushesEndsEqual) {
  const std::string v1 = saveZeroed("v1");
  addFull("r1", false);
  runAllPasses("r1", "");
  complete("r1");
  addFiles(2, 6);
  const std::string v2 = saveZeroed("v2");
  addReverseIncremental("r1", "r2");
  saveBackup("before");
  int n = 1;
  for (;; ++n) {
    SCOPED_TRACE("step " + std::to_string(n));
    restoreBackup("before");
    if (!killAtStep(n, "r2", "r1")) break;
    EXPECT_EQ(runAllPasses("r2", "r1"), std::vector<int>{CVolumeBackuper::PassTypeReverseIncremental});
    expectDiskHolds("r2", v2, true);
    expectDiskHolds("r1", v1, false);
  }
  EXPECT_GE(n, 5) << "at least one batch of four flushes";
}

TEST_F(VolumeBackupKills, KillsAtRandomMomentsEndInEqualDisks) {
  const std::string v1 = saveZeroed("v1");
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    fs::remove_all(backup);
    fs::create_directories(backup);
    addFull("r1", seed % 2 == 0);
    strxtest::crashDuringAtRandom(
        [&] {
          strxtest::crashPointReached();
          runAllPasses("r1", "");
        },
        std::chrono::milliseconds(400), seed);
    runAllPasses("r1", "");
    expectDiskHolds("r1", v1, true);
  }
}

}  // namespace
