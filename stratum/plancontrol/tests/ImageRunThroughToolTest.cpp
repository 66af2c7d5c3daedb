// The image plan end to end: the image program (tools/strx_image) drives
// the plan controller over the volumes of a machine's disk image (NTFS,
// ext4 and FAT on an MBR or GPT disk), run after run with files changed in
// between, and killed at the steps of the backup manager's adds and moves,
// between the writers' flushes and at random moments, then run again until
// it finishes. After every run each revision of every volume must read back
// as the volume was when that revision was made (free space zeroed where
// the file system's map of used clusters is read), read
// through its chain of parents; qemu-img must read the same bytes where it
// can read the disk, and each disk-metadata object must hold the disk's
// metadata sectors.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "basq/LocalFileSystem.h"
#include "diskform/VMDKDisk.h"
#include "grist/GristDisk.h"
#include "grist/GristDiskStream.h"
#include "strx/ImageBackupDiskMetaSourceVolume.h"
#include "strx/ImageBackupInfo.h"
#include "strx/ImageBackupVolumeDataAccessor.h"
#include "strxtest/ChildProgram.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace {

namespace fs = std::filesystem;
using basq::CURI;
using basq::P;
using basq::String;
using strx::CImageBackupInfo;
using strxtest::mustRunTool;
using strxtest::shellQuote;

std::string tool(const char* name) {
  const char* dir = std::getenv("STRX_TEST_BINARY_DIR");
  return (fs::path(dir ? dir : ".") / ".." / "tools" / name).lexically_normal().string();
}
std::string volumeChecks() { return (fs::current_path() / "imagebackup/tests/tools/volume_checks.py").string(); }
basq::IFileSystem* localFS() {
  static P<basq::CFileSystem> f = basq::CFileSystem::getDefault();
  return f.get();
}
CURI fileURI(const std::string& host) { return CURI(String::fromUTF8("C:" + host)); }
std::string readHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

enum class Kind { ntfs, ext4, fat };
struct Volume {
  Kind kind;
  std::string id;
  int64_t offset, length;
  std::string image;
};

const char* kPassword = "image plan password";

struct ImageMachine {
  strxtest::TempDir dir;
  std::string disk, machine, backup, control;
  std::vector<Volume> volumes;
  std::string format = "image";
  bool compress = false;
  // Per revision folder name: each volume ID's expected copy (host file)
  // and, for the disk's metadata stretches, the disk's bytes then.
  std::map<std::string, std::map<std::string, std::string>> expected;
  int round = 0;

  void make(bool gpt) {
    disk = dir.file("disk.img");
    machine = dir.file("machine");
    backup = dir.file("backup");
    control = dir.file("control");
    fs::create_directories(machine);
    mustRunTool("truncate -s 96M " + shellQuote(disk));
    // Sizes not a multiple of a grain, so that each disk ends in a short grain.
    const int64_t mb = 1 << 20;
    volumes = {{Kind::ntfs, "\\\\?\\Volume{00000058-0000-0000-0000-00000000000a}\\", mb, 24 * mb + 12288, ""},
               {Kind::ext4, "\\\\?\\Volume{00000058-0000-0000-0000-00000000000b}\\", 26 * mb, 16 * mb + 4096, ""},
               {Kind::fat, "\\\\?\\Volume{00000058-0000-0000-0000-00000000000c}\\", 44 * mb, 16 * mb, ""}};
    std::string table = gpt ? "label: gpt\n" : "label: dos\n";
    const char* types[] = {gpt ? "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7" : "7",
                           gpt ? "0FC63DAF-8483-4772-8E79-3D69D8477DE4" : "83",
                           gpt ? "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7" : "c"};
    for (size_t i = 0; i < volumes.size(); ++i)
      table += "start=" + std::to_string(volumes[i].offset / 512) + ", size=" + std::to_string(volumes[i].length / 512) +
               ", type=" + types[i] + "\n";
    mustRunTool("printf " + shellQuote(table) + " | sfdisk -q " + shellQuote(disk));
    std::string ini = "[disk.0]\npath=" + disk + "\n";
    const char* fsNames[] = {"NTFS", "ext4", "FAT"};
    const int clusters[] = {4096, 4096, 2048};
    for (size_t i = 0; i < volumes.size(); ++i) {
      Volume& v = volumes[i];
      v.image = dir.file("vol" + std::to_string(i) + ".img");
      mustRunTool("truncate -s " + std::to_string(v.length) + " " + shellQuote(v.image));
      const std::string q = shellQuote(v.image);
      if (v.kind == Kind::ntfs) mustRunTool("mkntfs -q -F -f -c 4096 " + q + " >/dev/null 2>&1");
      if (v.kind == Kind::ext4) mustRunTool("mkfs.ext4 -q -F -b 4096 " + q);
      if (v.kind == Kind::fat) mustRunTool("mkfs.fat -F 16 -s 4 " + q + " >/dev/null");
      ini += "[volume." + std::string(1, char('a' + i)) + "]\nid=" + v.id + "\ndisk=0\noffset=" +
             std::to_string(v.offset) + "\nlength=" + std::to_string(v.length) + "\nfilesystem=" + fsNames[i] +
             "\nclusterBytes=" + std::to_string(clusters[i]) + "\nsnapshot=1\n";
    }
    strxtest::writeFile(machine + "/devices.ini", ini);
    strxtest::writeFile(machine + "/drives.ini", "[drives]\nC=/\n");
    strxtest::writeFile(machine + "/folders.ini", "");
    changeFiles();
  }

  // Writes files of random and of compressible bytes: each round replaces
  // some of the earlier ones and adds others.
  void changeFiles() {
    std::mt19937 rng(unsigned(++round));
    for (Volume& v : volumes) {
      const int count = round == 1 ? 8 : 3;
      for (int i = 0; i < count; ++i) {
        std::string bytes(size_t(30000 + rng() % 300000), '\0');
        const bool random = i % 2 == 0;
        for (size_t j = 0; j < bytes.size(); ++j) bytes[j] = char(random ? rng() : (j / 100) % 7 + 'a');
        const std::string host = dir.file("file");
        strxtest::writeFile(host, bytes);
        const std::string name = "file" + std::to_string(rng() % 12);
        const std::string q = shellQuote(v.image), h = shellQuote(host);
        if (v.kind == Kind::ntfs) mustRunTool("ntfscp -q -f " + q + " " + h + " " + name + " >/dev/null 2>&1");
        if (v.kind == Kind::ext4)
          mustRunTool("debugfs -w -R " + shellQuote("rm " + name) + " " + q + " >/dev/null 2>&1; debugfs -w -R " +
                      shellQuote("write " + host + " " + name) + " " + q + " >/dev/null 2>&1");
        if (v.kind == Kind::fat) mustRunTool("mcopy -o -i " + q + " " + h + " ::/" + name);
      }
      mustRunTool("dd if=" + shellQuote(v.image) + " of=" + shellQuote(disk) + " bs=4096 seek=" +
                  std::to_string(v.offset / 4096) + " conv=notrunc status=none");
    }
  }

  std::vector<std::string> args(const std::vector<std::string>& extra) const {
    std::vector<std::string> a{"/usr/bin/env", "WINSIM_ROOT=" + machine, "STRX_PASSWORD=" + std::string(kPassword),
                               tool("strx_image"), backup, control};
    for (const Volume& v : volumes) a.push_back(v.id);
    a.push_back("--format");
    a.push_back(format);
    if (compress) a.push_back("--compress");
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // The newest revision's folder name; empty when there is none.
  std::string newestRevision() const {
    std::string newest;
    if (!fs::exists(backup)) return newest;
    CImageBackupInfo info(localFS(), fileURI(backup), false);
    if (P<strx::CImageBackupRevisionInfo> r = info.getNewestRevisionInfo()) newest = r->getFolderURI().getName().toUTF8();
    return newest;
  }
  bool newestFinished() const {
    CImageBackupInfo info(localFS(), fileURI(backup), false);
    P<strx::CImageBackupRevisionInfo> r = info.getNewestRevisionInfo();
    return r && r->isFinished();
  }

  // What the revision made from the disk as it is now must hold.
  void recordExpected(const std::string& revision) {
    auto& e = expected[revision];
    for (const Volume& v : volumes) {
      const std::string copy = dir.file("expect-" + revision.substr(11, 8) + "-" + std::to_string(&v - &volumes[0]));
      fs::copy_file(v.image, copy, fs::copy_options::overwrite_existing);
      const std::string q = shellQuote(copy);
      if (v.kind == Kind::ntfs) mustRunTool("ntfswipe -q -f -u " + q + " >/dev/null 2>&1");
      // An ext volume has no used-cluster map here and is read whole.
      if (v.kind == Kind::fat) mustRunTool("python3 " + shellQuote(volumeChecks()) + " zero-free-fat " + q);
      e[v.id] = copy;
    }
    const std::string diskCopy = dir.file("expect-" + revision.substr(11, 8) + "-disk");
    fs::copy_file(disk, diskCopy, fs::copy_options::overwrite_existing);
    e["disk"] = diskCopy;
  }

  // One whole run; kill (when not empty) is a --kill-at-hook value. The
  // expected contents are taken when a run begins a new revision.
  int runOnce(const std::vector<std::string>& extra, int killAfterMillis = -1) {
    const bool startsNew = newestRevision().empty() || newestFinished();
    const std::set<std::string> before = revisionNames();
    const int status = strxtest::runChildProgram(args(extra), killAfterMillis);
    for (const std::string& r : revisionNames())
      if (startsNew && !before.count(r) && !expected.count(r)) recordExpected(r);
    return status;
  }
  std::set<std::string> revisionNames() const {
    std::set<std::string> out;
    if (!fs::exists(backup)) return out;
    for (const auto& e : fs::directory_iterator(backup))
      if (e.is_directory() && !e.path().filename().string().empty() && std::isdigit(e.path().filename().string()[0]))
        out.insert(e.path().filename().string());
    return out;
  }
  // Runs until a run finishes (at most five more).
  void runUntilFinished() {
    for (int i = 0; i < 5; ++i) {
      const int status = runOnce({});
      if (status == 0) return;
      ASSERT_LT(status, 0) << "the program failed (exit " << status << ")";
    }
    FAIL() << "runs do not finish";
  }

  std::string readDisk(const fs::path& folder) {
    const std::string raw = dir.file("read.raw");
    if (format == "imageGrist") {
      P<grist::CGristDisk> d = new grist::CGristDisk(localFS(), fileURI(folder.string()), String::fromUTF8(kPassword),
                                                     basq::IIOStream::accessRead, 10);
      grist::CGristDiskStreamWithParallelReadAhead s(d.get(), 10);
      std::string out(size_t(s.getLength()), '\0');
      s.read(out.data(), int64_t(out.size()));
      return out;
    }
    const fs::path main = folder / (format == "imageVDKE" ? "disk.vdke" : "disk.vmdk");
    P<diskform::CVMDKDisk> d =
        new diskform::CVMDKDisk(localFS(), fileURI(main.string()), basq::IIOStream::accessRead,
                                format == "imageVDKE" ? String::fromUTF8(kPassword) : String(), -1, nullptr, nullptr,
                                fileURI(backup));
    std::string out(size_t(d->getSizeBytes()), '\0');
    for (int64_t at = 0; at < int64_t(out.size());) {
      const int32_t n = int32_t(std::min<int64_t>(1 << 20, int64_t(out.size()) - at));
      d->seek(at);
      d->read(out.data() + at, n);
      at += n;
    }
    d = nullptr;
    if (format == "image") {
      // Another reader of the format must see the same bytes.
      strxtest::writeFile(raw, out);
      EXPECT_EQ(strxtest::runTool("qemu-img compare -q -f raw -F vmdk " + shellQuote(raw) + " " +
                                  shellQuote(main.string()))
                    .exitCode,
                0)
          << main;
    }
    return out;
  }

  // The first partition of a virtual disk, as sfdisk reads its table.
  int64_t partitionStart(const std::string& raw) {
    const std::string file = dir.file("table.raw");
    strxtest::writeFile(file, raw.substr(0, std::min<size_t>(raw.size(), 1 << 20)));
    const std::string json = mustRunTool("sfdisk --json " + shellQuote(file) + " 2>/dev/null");
    const size_t at = json.find("\"start\":");
    if (at == std::string::npos) return -1;
    return std::stoll(json.substr(at + 8)) * 512;
  }

  // Every revision folder that is finished (or the newest only), and every
  // volume in it.
  void expectEveryRevisionReadsBack(bool newestOnly = false) {
    SCOPED_TRACE("after round " + std::to_string(round));
    int checked = 0;
    for (const std::string& revision : revisionNames()) {
      if (newestOnly && revision != newestRevision()) continue;
      const fs::path folder = fs::path(backup) / revision;
      if (!fs::exists(folder / "Finished")) continue;
      ASSERT_TRUE(expected.count(revision)) << revision;
      const auto& e = expected.at(revision);
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (!entry.is_directory()) continue;
        const std::string id =
            strx::CImageBackupRevisionVolumeInfo::tryGetVolumeIDFromFolderName(String::fromUTF8(entry.path().filename().string()))
                .toUTF8();
        if (id.empty() || !fs::exists(entry.path() / "Complete")) continue;
        SCOPED_TRACE(revision + " / " + id);
        const std::string got = readDisk(entry.path());
        if (id.rfind("dm:", 0) == 0) {
          int64_t start = 0, count = 0;
          String signature;
          ASSERT_TRUE(strx::CImageBackupDiskMetaSourceVolume::tryParseDiskMetaID(String::fromUTF8(id), start, count,
                                                                                 signature));
          const std::string diskBytes = readHost(e.at("disk"));
          EXPECT_TRUE(got.compare(0, size_t(count * 512), diskBytes, size_t(start * 512), size_t(count * 512)) == 0)
              << "the metadata object holds the disk's sectors";
        } else {
          ASSERT_TRUE(e.count(id)) << id;
          const std::string volume = readHost(e.at(id));
          const int64_t start = partitionStart(got);
          ASSERT_GT(start, 0);
          ASSERT_GE(int64_t(got.size()), start + int64_t(volume.size()));
          EXPECT_TRUE(got.compare(size_t(start), volume.size(), volume) == 0) << "the partition window equals the volume";
          // The accessor that restores and browsing use reads the same.
          P<strx::CImageBackupVolumeDataAccessor> accessor = new strx::CImageBackupVolumeDataAccessor(
              localFS(), fileURI(entry.path().string()), strx::backupFormatToInt(String::fromUTF8(format)),
              format == "image" ? String() : String::fromUTF8(kPassword));
          P<basq::IInStream> in = accessor->createInStream(true);
          ASSERT_EQ(in->getLength(), int64_t(volume.size()));
          std::string viaAccessor(volume.size(), '\0');
          in->read(viaAccessor.data(), int64_t(viaAccessor.size()));
          EXPECT_TRUE(viaAccessor == volume) << "the accessor reads the volume";
        }
        ++checked;
      }
    }
    EXPECT_GT(checked, 0);
  }
};

// ---- runs ----

struct ImageRunCase {
  const char* name;
  const char* format;
  bool compress;
  bool gpt;
  int runs;
};

void PrintTo(const ImageRunCase& c, std::ostream* out) { *out << c.name; }

class ImageRunsThroughTool : public ::testing::TestWithParam<ImageRunCase> {};

TEST_P(ImageRunsThroughTool, EveryRevisionOfEveryVolumeReadsBackAfterEachRun) {
  const ImageRunCase& c = GetParam();
  ImageMachine m;
  m.format = c.format;
  m.compress = c.compress;
  m.make(c.gpt);
  for (int run = 0; run < c.runs; ++run) {
    if (run > 0) m.changeFiles();
    ASSERT_EQ(m.runOnce({"--keep", "20"}), 0) << "run " << run;
    m.expectEveryRevisionReadsBack(true);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(int(m.revisionNames().size()), c.runs);
  // The older revisions read through the chains the later runs made.
  m.expectEveryRevisionReadsBack();
}

INSTANTIATE_TEST_SUITE_P(Formats, ImageRunsThroughTool,
                         // Run counts that keep each test well inside the suite's time-out on a busy machine.
                         ::testing::Values(ImageRunCase{"PlainMBR", "image", false, false, 4},
                                           ImageRunCase{"CompressedGPT", "image", true, true, 2},
                                           ImageRunCase{"Encrypted", "imageVDKE", true, false, 2},
                                           ImageRunCase{"HashFile", "imageGrist", false, false, 2}),
                         [](const ::testing::TestParamInfo<ImageRunCase>& i) { return std::string(i.param.name); });

// ---- kills ----

// A kill at one step of the manager's adds and moves, or between a writer's
// flushes, then runs until one finishes: every revision still reads back
// (older children keep their parents). "first": the step lies in the first
// run's initial passes; "versioning": the second run's options.
struct KillCase {
  const char* name;
  const char* step;
  bool first;
  std::vector<std::string> versioning;
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.step; }

class ImageRunKilledAtStep : public ::testing::TestWithParam<KillCase> {};

TEST_P(ImageRunKilledAtStep, TheRunsResumeAndEveryRevisionReadsBack) {
  const KillCase& c = GetParam();
  ImageMachine m;
  m.make(false);
  if (!c.first) {
    ASSERT_EQ(m.runOnce({"--keep", "30"}), 0);
    m.changeFiles();
  }
  std::vector<std::string> args = c.versioning;
  args.insert(args.end(), {"--kill-at-hook", c.step});
  EXPECT_LT(m.runOnce(args), 0) << "killed at " << c.step;
  m.runUntilFinished();
  if (HasFatalFailure()) return;
  m.expectEveryRevisionReadsBack();
}

const std::vector<std::string> kKeep{"--keep", "30"};
const std::vector<std::string> kNewFull{"--incremental", "0", "--keep", "30"};

INSTANTIATE_TEST_SUITE_P(
    Steps, ImageRunKilledAtStep,
    ::testing::Values(KillCase{"InitialPassBlock", "block:2", true, kKeep},
                      KillCase{"ChildBuilt", "rev.tmpDone:1", false, kKeep},
                      KillCase{"FullMovedOn", "rev.fullMoved:1", false, kKeep},
                      KillCase{"SecondFullMovedOn", "rev.fullMoved:2", false, kKeep},
                      KillCase{"ChildInPlace", "rev.tempMoved:1", false, kKeep},
                      KillCase{"CompleteDeleted", "rev.completeDeleted:1", false, kKeep},
                      KillCase{"ReverseMarked", "marked:1", false, kKeep},
                      KillCase{"ReversePrevious", "previous:1", false, kKeep},
                      KillCase{"ReverseData", "data:2", false, kKeep},
                      KillCase{"ReverseHashes", "hashes:1", false, kKeep},
                      KillCase{"NewFullCreated", "full.created:1", false, kNewFull},
                      KillCase{"NewFullMoved", "full.moved:1", false, kNewFull}),
    [](const ::testing::TestParamInfo<KillCase>& i) { return std::string(i.param.name); });

TEST(ImageRunKills, KilledAtRandomMomentsTheRunsResumeAndEveryRevisionReadsBack) {
  ImageMachine m;
  m.compress = true;
  m.make(false);
  ASSERT_EQ(m.runOnce({}), 0);
  std::mt19937 rng(58);
  for (int round = 0; round < 2; ++round) {
    m.changeFiles();
    const int delay = int(200 + rng() % 3000);
    SCOPED_TRACE("kill after " + std::to_string(delay) + " ms");
    m.runOnce({"--keep", "30"}, delay);
    m.runUntilFinished();
    if (HasFatalFailure()) return;
    m.expectEveryRevisionReadsBack();
    if (HasFatalFailure()) return;
  }
}

}  // namespace

namespace {

// A volume above the largest source size is left out and reported; the
// revision still finishes with the others.
TEST(ImageRunLimits, ATooBigVolumeIsLeftOutAndTheRevisionStillFinishes) {
  ImageMachine m;
  m.make(false);
  // The NTFS volume (24 MiB and a bit) is the only one above 20 MiB.
  const int status = m.runOnce({"--max-size", std::to_string(20 << 20)});
  EXPECT_EQ(status, 3) << "finished with a failed item";
  ASSERT_TRUE(m.newestFinished());
  const fs::path revision = fs::path(m.backup) / m.newestRevision();
  int volumes = 0;
  for (const auto& e : fs::directory_iterator(revision)) {
    const std::string id = strx::CImageBackupRevisionVolumeInfo::tryGetVolumeIDFromFolderName(
                               String::fromUTF8(e.path().filename().string()))
                               .toUTF8();
    if (id.empty()) continue;
    ++volumes;
    EXPECT_NE(id, m.volumes[0].id);
  }
  EXPECT_EQ(volumes, 4) << "two volumes and the disk's two metadata stretches";
  m.expectEveryRevisionReadsBack();
  const std::string log = strxtest::readFile(m.control + "/structlog.txt");
  EXPECT_NE(log.find("Source object exceeds maximum supported size."), std::string::npos) << "the too-big error is reported";
}

}  // namespace
