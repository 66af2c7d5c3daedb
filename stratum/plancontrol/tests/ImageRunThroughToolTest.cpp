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

#include "ImageMachine.h"

namespace {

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
