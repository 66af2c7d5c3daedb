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
// metadata sectors. A source whose device leaves the machine mid-read
// restarts the run; runs with the plan's verification switched on verify
// each revision and find a grain changed on storage.

#include <gtest/gtest.h>

#include <algorithm>

#include "ImageMachine.h"
#include "strx/ImageBackupRevisionInfo.h"

namespace {

// ---- runs ----

// A count of runs or rounds: the environment variable's value when it is
// set (STRX_IMAGE_RUNS=10 and STRX_IMAGE_KILL_ROUNDS=10 run ten per
// format), else the default that keeps each test well inside the suite's
// time-out on a busy machine.
int countSetting(const char* variable, int fallback) {
  const char* value = std::getenv(variable);
  const int n = value ? std::atoi(value) : 0;
  return n > 0 ? n : fallback;
}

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
  const int runs = countSetting("STRX_IMAGE_RUNS", c.runs);
  ImageMachine m;
  m.format = c.format;
  m.compress = c.compress;
  m.make(c.gpt);
  for (int run = 0; run < runs; ++run) {
    if (run > 0) m.changeFiles();
    ASSERT_EQ(m.runOnce({"--keep", "20"}), 0) << "run " << run;
    m.expectEveryRevisionReadsBack(true);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(int(m.revisionNames().size()), runs);
  // The older revisions read through the chains the later runs made.
  m.expectEveryRevisionReadsBack();
}

INSTANTIATE_TEST_SUITE_P(Formats, ImageRunsThroughTool,
                         ::testing::Values(ImageRunCase{"PlainMBR", "image", false, false, 4},
                                           ImageRunCase{"CompressedGPT", "image", true, true, 2},
                                           ImageRunCase{"Encrypted", "imageVDKE", true, false, 2},
                                           ImageRunCase{"HashFile", "imageGrist", false, false, 2}),
                         [](const ::testing::TestParamInfo<ImageRunCase>& i) { return std::string(i.param.name); });

// The program's thread count and compression level reach every volume
// pass of the run, and what several threads store reads back.
TEST(ImageRunTuning, TheProgramsThreadsAndLevelReachEveryPass) {
  ImageMachine m;
  m.compress = true;
  m.make(false);
  const std::string log = m.dir.file("run.log");
  for (int run = 0; run < 2; ++run) {
    if (run > 0) m.changeFiles();
    ASSERT_EQ(m.runOnce({"--keep", "20", "--threads", "3", "--level", "9"}, -1, log), 0) << "run " << run;
    const std::string text = strxtest::readFile(log);
    for (const Volume& v : m.volumes)
      EXPECT_NE(text.find("Volume passes of '" + v.id +
                          "' run with analyzer threads: 3, preparer threads: 3, compression level: 9."),
                std::string::npos)
          << v.id;
  }
  m.expectEveryRevisionReadsBack();
}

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

// An add killed after its child was built and before the full folder moved
// leaves its temporary folder beside the full one; the next run adds the
// volume again. Later runs (the tool's default versioning, three revisions)
// collect the first revision's volume folders: that temporary folder must
// not take one's place, and every revision still reads back.
TEST(ImageRunKilledBeforeTheFullMoved, TheLeftTemporaryFolderNeverTakesTheVolumeFoldersPlace) {
  ImageMachine m;
  // Six runs, each followed by reads of every revision: through the
  // accessor alone, the older revisions at places, and all of them whole
  // after the last run, so that the test keeps inside its time on a busy
  // machine (the other tests read the disks whole too).
  m.accessorOnly = true;
  m.sampledReads = 24;
  m.make(false, true);
  ASSERT_EQ(m.runOnce({"--keep", "30"}), 0);
  const std::string first = m.newestRevision();
  m.changeFiles();
  EXPECT_LT(m.runOnce({"--keep", "30", "--kill-at-hook", "rev.tmpDone:1"}), 0);
  m.runUntilFinished();
  if (HasFatalFailure()) return;
  m.expectEveryRevisionReadsBack();
  for (int run = 0; run < 3; ++run) {
    m.changeFiles();
    ASSERT_EQ(m.runOnce({}), 0) << "run " << run;
    m.expectEveryRevisionReadsBack();
    if (HasFatalFailure()) return;
  }
  m.sampledReads = 0;
  m.expectEveryRevisionReadsBack();
  const fs::path revision = fs::path(m.backup) / first;
  if (!fs::exists(revision)) return;
  for (const auto& e : fs::directory_iterator(revision)) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.rfind("tmp", 0) == 0 && fs::exists(e.path() / "PendingName")) << name;
    // Collected: only the disk-metadata objects stay.
    EXPECT_EQ(strx::CImageBackupRevisionVolumeInfo::tryGetVolumeIDFromFolderName(String::fromUTF8(name))
                  .toUTF8()
                  .rfind("\\\\?\\Volume", 0),
              std::string::npos)
        << name;
  }
}

// A volume of the device table that lies on no disk (an image file of its
// own) is refused by name before anything is written, where the run failed
// on "Inappropriate ioctl for device".
TEST(ImageProgramRefusals, AVolumeOnNoDiskIsNamedAndNothingIsWritten) {
  strxtest::TempDir dir;
  const std::string machine = dir.file("machine"), image = dir.file("vol.img");
  fs::create_directories(machine);
  mustRunTool("truncate -s 16M " + shellQuote(image) + " && mkfs.ext4 -q -F -b 4096 " + shellQuote(image));
  const std::string id = "\\\\?\\Volume{00000058-0000-0000-0000-0000000000aa}\\";
  strxtest::writeFile(machine + "/devices.ini", "[volume.lone]\nid=" + id + "\nimage=" + image +
                                                    "\nfilesystem=ext4\nlength=16777216\n");
  strxtest::writeFile(machine + "/drives.ini", "[drives]\nC=/\n");
  strxtest::writeFile(machine + "/folders.ini", "");
  const strxtest::ToolResult r = strxtest::runTool(
      "WINSIM_ROOT=" + shellQuote(machine) + " STRX_PASSWORD=x " + shellQuote(tool("strx_image")) + " " +
      shellQuote(dir.file("backup")) + " " + shellQuote(dir.file("control")) + " " + shellQuote(id) + " 2>&1");
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find("lies on no disk of the machine's device table (its [volume.lone] entry names no disk="),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("ioctl"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir.file("backup")));
  EXPECT_FALSE(fs::exists(dir.file("control")));
}

// One image backup folder holds one plan's revisions, whose retention counts
// them all: another plan's runs there deleted this plan's. Its run is refused
// before it writes. A control folder that earlier versions ran (a log, no
// plan ID) keeps the ID they gave every plan, "image", and its folder.
TEST(ImageProgramRefusals, AnotherPlansRunIntoAPlansFolderIsRefusedBeforeItWrites) {
  ImageMachine m;
  m.make(false, true);
  fs::create_directories(m.control);
  strxtest::writeFile(m.control + "/structlog.txt", "");
  ASSERT_EQ(m.runOnce({}), 0);
  EXPECT_EQ(strxtest::readFile(m.control + "/planID"), "image\n");
  const std::set<std::string> before = m.revisionNames();
  ASSERT_EQ(before.size(), 1u);

  const std::string earlier = m.control;
  m.control = m.dir.file("another");
  std::string run;
  for (const std::string& a : m.args({})) run += shellQuote(a) + " ";
  const strxtest::ToolResult r = strxtest::runTool(run + "2>&1");
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find("holds the backups of another plan, 'image' (ID image)"), std::string::npos) << r.out;
  EXPECT_EQ(m.revisionNames(), before) << "the refused run changed the folder";

  m.control = earlier;
  ASSERT_EQ(m.runOnce({}), 0);
  EXPECT_EQ(m.revisionNames().size(), 2u);
}

// A volume whose sectors inside a file's data cannot be read: the run
// stores zeros there and goes on, but it is done with an item failed, not
// done: exit 3, the volume named on stderr with the count of its
// unreadable sectors, which its report entry counts in sectors too. A
// restore of that revision says so as well and exits 3 (it said "restored
// errors 0" and exited 0).
class ImageRunOverUnreadableSectors : public ::testing::TestWithParam<const char*> {};

TEST_P(ImageRunOverUnreadableSectors, ExitsThreeNamingTheVolumeAndItsSectorCount) {
  strxtest::TempDir dir;
  const std::string disk = dir.file("disk.img"), volume = dir.file("vol.img"), machine = dir.file("machine");
  const int64_t offset = 1 << 20, length = 12 << 20;
  // The second 16 MiB hold the volume a restore writes.
  strxtest::makePartitionedDisk(disk, "32M", "label: dos\nstart=2048, size=24576, type=7\n");
  mustRunTool("truncate -s " + std::to_string(length) + " " + shellQuote(volume) + " && mkntfs -q -F -f -c 4096 " +
              shellQuote(volume) + " >/dev/null 2>&1");
  std::string bytes;
  for (int i = 0; bytes.size() < 200000; ++i) bytes += "line " + std::to_string(100000 + i) + " of the file\n";
  strxtest::writeFile(dir.file("file.txt"), bytes);
  mustRunTool("ntfscp -q -f " + shellQuote(volume) + " " + shellQuote(dir.file("file.txt")) +
              " file.txt >/dev/null 2>&1");
  // The sectors lie where the volume holds the file's 100th KiB.
  const size_t at = strxtest::readFile(volume).find(bytes.substr(100000, 4096));
  ASSERT_NE(at, std::string::npos) << "the file's bytes on the volume";
  const int64_t firstBad = int64_t(at) / 512 + 1;
  mustRunTool("dd if=" + shellQuote(volume) + " of=" + shellQuote(disk) + " bs=4096 seek=" +
              std::to_string(offset / 4096) + " conv=notrunc status=none");
  const std::string id = "\\\\?\\Volume{00000058-0000-0000-0000-0000000000b5}\\";
  const std::string destID = "\\\\?\\Volume{00000058-0000-0000-0000-0000000000b6}\\";
  strxtest::writeImageProgramMachine(
      machine, disk,
      {{"a", id, offset, length, "filesystem=NTFS\nclusterBytes=4096\nbadSectors=" + std::to_string(firstBad) + ",8\n"},
       {"dest", destID, 16 << 20, length, ""}});
  const std::string control = dir.file("control"), errors = dir.file("stderr.txt");
  const strxtest::ToolResult r = strxtest::runTool(
      "WINSIM_ROOT=" + shellQuote(machine) + " STRX_PASSWORD=x " + shellQuote(tool("strx_image")) + " " +
      shellQuote(dir.file("backup")) + " " + shellQuote(control) + " " + shellQuote(id) + " --format " + GetParam() +
      " 2>" + shellQuote(errors));
  EXPECT_EQ(r.exitCode, 3) << r.out;
  EXPECT_NE(r.out.find("errors 1\n"), std::string::npos) << r.out;
  const std::string text = strxtest::readFile(errors);
  EXPECT_NE(text.find("strx_image: failed: volume '" + id + "': 8 unreadable sectors"), std::string::npos) << text;
  const std::string report = strxtest::readFile(control + "/reports/0/report.txt");
  const std::string entry = ",V,\"" + std::string("\\\\\\\\?\\\\Volume{00000058-0000-0000-0000-0000000000b5}\\\\\"");
  const size_t line = report.find(entry);
  ASSERT_NE(line, std::string::npos) << report;
  const std::string volumeLine = report.substr(line, report.find('\n', line) - line);
  EXPECT_EQ(volumeLine.substr(volumeLine.rfind(',')), ",8") << volumeLine;

  std::string folder;
  // The revision's folder of the volume (the hash-file format's base
  // folder beside it holds its data).
  for (const auto& revision : fs::directory_iterator(dir.file("backup")))
    if (revision.is_directory() && revision.path().filename() != "base")
      for (const auto& e : fs::directory_iterator(revision.path()))
        if (e.is_directory() && strx::CImageBackupRevisionVolumeInfo::tryGetVolumeIDFromFolderName(
                                    basq::String::fromUTF8(e.path().filename().string()))
                                        .toUTF8() == id)
          folder = revision.path().filename().string() + "/" + e.path().filename().string();
  ASSERT_FALSE(folder.empty());
  const std::string restoreErrors = dir.file("restore.txt");
  const strxtest::ToolResult restored = strxtest::runTool(
      "WINSIM_ROOT=" + shellQuote(machine) + " STRX_PASSWORD=x " + shellQuote(tool("strx_image_restore")) +
      " volume " + shellQuote(dir.file("backup")) + " " + shellQuote(dir.file("restore-control")) + " " +
      shellQuote(folder) + " " + shellQuote(destID) + " 2>" + shellQuote(restoreErrors));
  EXPECT_EQ(restored.exitCode, 3) << restored.out << strxtest::readFile(restoreErrors);
  EXPECT_NE(restored.out.find("restored errors 1"), std::string::npos) << restored.out;
  const std::string said = strxtest::readFile(restoreErrors);
  EXPECT_NE(said.find("could not read 8 of its sectors and stored zeros in their place"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Formats, ImageRunOverUnreadableSectors, ::testing::Values("image", "imageGrist"));

class ImageRunKills : public ::testing::TestWithParam<ImageRunCase> {};

// ImageRunCase::runs: the rounds of kills.
TEST_P(ImageRunKills, KilledAtRandomMomentsTheRunsResumeAndEveryRevisionReadsBack) {
  const ImageRunCase& c = GetParam();
  ImageMachine m;
  m.format = c.format;
  m.compress = c.compress;
  m.make(c.gpt);
  ASSERT_EQ(m.runOnce({}), 0);
  // STRX_IMAGE_KILL_SEED picks other moments.
  std::mt19937 rng(unsigned(countSetting("STRX_IMAGE_KILL_SEED", 58)));
  const int rounds = countSetting("STRX_IMAGE_KILL_ROUNDS", c.runs);
  for (int round = 0; round < rounds; ++round) {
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

INSTANTIATE_TEST_SUITE_P(Formats, ImageRunKills,
                         ::testing::Values(ImageRunCase{"CompressedMBR", "image", true, false, 2},
                                           ImageRunCase{"PlainGPT", "image", false, true, 1},
                                           ImageRunCase{"Encrypted", "imageVDKE", true, false, 1},
                                           ImageRunCase{"HashFile", "imageGrist", false, false, 1}),
                         [](const ::testing::TestParamInfo<ImageRunCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// A source volume whose device leaves the machine while the run reads it
// restarts the run, which prepares its sources again: a volume that came
// back is backed up whole, one still away is left out and reported, and a
// device that goes again each time ends the run after the third restart;
// the next run resumes. Every revision reads back. The first source (the
// one detached) is the ext volume, read through its volume stream, or the
// NTFS one, whose used-cluster map is read as the run goes.
struct DetachCase {
  const char* name;
  bool extFirst;
  std::vector<std::string> detach;
  int status, restarts;
  bool volumeInRevision;
};

void PrintTo(const DetachCase& c, std::ostream* out) { *out << c.name; }

class ImageRunSourceDetached : public ::testing::TestWithParam<DetachCase> {};

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_P(ImageRunSourceDetached, TheRunRestartsAtMostThreeTimesAndEveryRevisionReadsBack) {
  const DetachCase& c = GetParam();
  ImageMachine m;
  m.make(false);
  if (c.extFirst) std::rotate(m.volumes.begin(), m.volumes.begin() + 1, m.volumes.end());
  const std::string attached = strxtest::readFile(m.machine + "/devices.ini");
  const std::string log = m.dir.file("run.log");
  const int status = m.runOnce(c.detach, -1, log);
  const std::string text = strxtest::readFile(log);
  EXPECT_EQ(status, c.status) << text;
  EXPECT_EQ(countOf(text, "strx_image: detached"), c.restarts + (c.status == 1 ? 1 : 0));
  EXPECT_EQ(countOf(text, "). Restarting."), c.restarts);
  EXPECT_EQ(countOf(text, "Aborting image backup because we got too many restart errors (try 3)"),
            c.status == 1 ? 1 : 0);
  strxtest::writeFile(m.machine + "/devices.ini", attached);
  if (c.status == 1) {
    EXPECT_FALSE(m.newestFinished());
    m.runUntilFinished();
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(m.newestFinished());
  const fs::path revision = fs::path(m.backup) / m.newestRevision();
  // A volume left out may leave its unfinished folder; the next run moves
  // that on into its own revision.
  bool complete = false;
  for (const auto& e : fs::directory_iterator(revision))
    complete = complete || (strx::CImageBackupRevisionVolumeInfo::tryGetVolumeIDFromFolderName(
                                String::fromUTF8(e.path().filename().string()))
                                    .toUTF8() == m.volumes[0].id &&
                            fs::exists(e.path() / "Complete"));
  EXPECT_EQ(complete, c.volumeInRevision);
  if (!c.volumeInRevision) {
    EXPECT_NE(strxtest::readFile(m.control + "/structlog.txt")
                  .find("An image backup source volume was ignored because it is inaccessible."),
              std::string::npos);
  }
  m.expectEveryRevisionReadsBack();
  // Back on the machine, the volume is in the next revision.
  m.changeFiles();
  ASSERT_EQ(m.runOnce({}), 0);
  m.expectEveryRevisionReadsBack();
}

INSTANTIATE_TEST_SUITE_P(
    Detach, ImageRunSourceDetached,
    ::testing::Values(DetachCase{"ComesBackAtTheRestart", true, {"--detach-at-hook", "read:1"}, 0, 1, true},
                      DetachCase{"StaysAway", false, {"--detach-at-hook", "read:1", "--stay-detached"}, 3, 1, false},
                      DetachCase{"GoesAgainAfterEachRestart", false, {"--detach-at-hook", "read:1:4"}, 1, 3, true}),
    [](const ::testing::TestParamInfo<DetachCase>& i) { return std::string(i.param.name); });

// The plan's verification switched on: each run has its revision verified
// before it is finalized and its report says so; a grain changed on
// storage in the newest revision (a flipped bit) is found by the next run's
// verification. The hash-file format is not verified.
struct VerifyCase {
  const char* name;
  const char* format;
  bool compress;
  bool plantFault;
  bool verified;
};

void PrintTo(const VerifyCase& c, std::ostream* out) { *out << c.name; }

class ImageRunVerified : public ::testing::TestWithParam<VerifyCase> {};

// The report of the plan's last run.
std::string lastReport(const std::string& control) {
  int newest = -1;
  for (const auto& e : fs::directory_iterator(control + "/reports")) {
    const std::string name = e.path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) newest = std::max(newest, std::stoi(name));
  }
  return newest < 0 ? std::string() : strxtest::readFile(control + "/reports/" + std::to_string(newest) + "/report.txt");
}

TEST_P(ImageRunVerified, EachRevisionIsVerifiedAndAChangedGrainIsFound) {
  const VerifyCase& c = GetParam();
  ImageMachine m;
  m.format = c.format;
  m.compress = c.compress;
  m.make(false);
  for (int run = 0; run < 2; ++run) {
    if (run > 0) m.changeFiles();
    ASSERT_EQ(m.runOnce({"--verify"}), 0) << "run " << run;
    const std::string report = lastReport(m.control);
    EXPECT_EQ(countOf(report, ",I,VERIFIED"), c.verified ? 1 : 0) << report;
    EXPECT_EQ(countOf(report, ",W,VERIFICATION SUCCESSFULL"), c.verified ? 1 : 0) << report;
    m.expectEveryRevisionReadsBack();
    if (HasFatalFailure()) return;
  }
  if (!c.plantFault) return;
  // One byte of a grain of the NTFS volume's disk in the newest revision,
  // written through the disk so that its links stay as they were.
  const fs::path revision = fs::path(m.backup) / m.newestRevision();
  fs::path folder;
  for (const auto& e : fs::directory_iterator(revision))
    if (strx::CImageBackupRevisionVolumeInfo::tryGetVolumeIDFromFolderName(String::fromUTF8(e.path().filename().string()))
            .toUTF8() == m.volumes[0].id)
      folder = e.path();
  ASSERT_FALSE(folder.empty());
  const int64_t start = m.partitionStart(m.readDisk(folder));
  ASSERT_GT(start, 0);
  {
    const String password = m.format == "image" ? String() : String::fromUTF8(kPassword);
    const fs::path file = folder / (m.format == "image" ? "disk.vmdk" : "disk.vdke");
    P<diskform::CVMDKDisk> d = new diskform::CVMDKDisk(localFS(), fileURI(file.string()), basq::IIOStream::accessReadWrite,
                                                       password, -1, nullptr, nullptr, fileURI(m.backup));
    d->setContentIDUpdatesEnabled(false);
    std::string bytes(size_t(d->getGrainSizeBytes()), '\0');
    const int64_t at = start / d->getGrainSizeBytes() * d->getGrainSizeBytes();
    d->seek(at);
    d->read(bytes.data(), int32_t(bytes.size()));
    bytes[100] = char(bytes[100] ^ 0x40);
    d->seek(at);
    d->write(bytes.data(), int32_t(bytes.size()));
    d->flushChanges();
  }
  // Unchanged volumes: the next run's pass leaves that grain as it is.
  m.runOnce({"--verify"});
  ASSERT_TRUE(m.newestFinished()) << "a run whose verification found errors still finishes";
  const std::string report = lastReport(m.control);
  EXPECT_EQ(countOf(report, ",W,VERIFICATION DETECTED ERRORS"), 1) << report;
}

INSTANTIATE_TEST_SUITE_P(Formats, ImageRunVerified,
                         ::testing::Values(VerifyCase{"Plain", "image", false, true, true},
                                           VerifyCase{"Compressed", "image", true, false, true},
                                           VerifyCase{"Encrypted", "imageVDKE", false, true, true},
                                           VerifyCase{"HashFile", "imageGrist", false, false, false}),
                         [](const ::testing::TestParamInfo<VerifyCase>& i) { return std::string(i.param.name); });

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
