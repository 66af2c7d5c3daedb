// Whole-disk image restore: a disk of the simulated machine (an MBR, boot
// code in the gap after it, two FAT volumes) backed up in two revisions by
// the volume backuper, then planned and restored onto other disks of the
// machine: the restored disk equals the disk as each revision saved it.
// The plan's refusals as a table (another disk with the source signature,
// too small, another sector size, damaged recorded extents, a missing
// backup).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "../../imagebackup/tests/ImageBackupTestFolder.h"
#include "FailingGrainReads.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/ShadowVolumeIDMapper.h"
#include "strx/ImageBackupDiskRestoreOps.h"
#include "strx/UserCommandFailedError.h"
#include "strx/ImageBackupDiskRestoreParams.h"
#include "strx/ImageBackupDiskRestorer.h"
#include "strx/ImageBackupSourceObjectBuilder.h"
#include "strx/StorageSystem.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"
#include "strxtest/TestMachine.h"

using basq::CURI;
using basq::CVolumeID;
using basq::CVolumePointer;
using basq::P;
using basq::String;
using imagetest::CTestBackupFolder;
using imagetest::localFS;
using namespace strx;
using strxtest::mustRunTool;
using strxtest::shellQuote;
namespace fs = std::filesystem;

namespace {

// The IDs name volumes in the simulated machine's description. The last digits of the second one
// are also the text by which the failing-reads test picks out volume B.
const char* kA = "\\\\?\\Volume{00000059-0000-0000-0000-0000000000a1}\\";
const char* kB = "\\\\?\\Volume{00000059-0000-0000-0000-0000000000b2}\\";
// Same number as the label-id 0x1234abcd that SetUp writes into the partition table, here without
// the 0x prefix. The plan finds the recorded disk by this text.
const char* kSignature = "1234abcd";
// The trailing number picks the [disk.N] section written by describe, so this is disk0.img and the
// next one is disk1.img.
const char* kSource = "\\\\.\\PhysicalDrive0";
const char* kBlank = "\\\\.\\PhysicalDrive1";


// Each test gets its own machine, temporary folder and backup. The tests change disk0.img directly
// with host tools and reach the same bytes through the storage system, so a restored disk can be
// compared with a saved copy byte for byte.
class ImageDiskRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    source = dir.file("disk0.img");
    mustRunTool("truncate -s 24M " + shellQuote(source));
    // Starts are in 512-byte sectors: 2048 * 512 = 1 MiB and 12288 * 512 = 6 MiB. They must agree
    // with the offsets given to writeVolume and describe, which state them in bytes.
    mustRunTool("printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=2048, size=8192, type=c\\nstart=12288, size=8192, "
                "type=c\\n' | sfdisk -q " + shellQuote(source));
    writeVolume(1 << 20, "a", 1);
    writeVolume(6 << 20, "b", 2);
    // Boot code in the gap after the table, which the disk's metadata keeps.
    mustRunTool("printf 'bootcode' | dd of=" + shellQuote(source) + " bs=1 seek=4096 conv=notrunc status=none");
    // Disks 1 and 3 are as large as the source, and disk 2 is 1 MiB smaller. Disk 3 differs from
    // the source in its sector size only, so each refusal in the plan test has a single cause.
    for (const char* name : {"disk1.img", "disk3.img"}) mustRunTool("truncate -s 24M " + shellQuote(dir.file(name)));
    mustRunTool("truncate -s 23M " + shellQuote(dir.file("disk2.img")));
    describe("");
    // The backup folder is reached through C:, which is the host's root.
    machine.write("drives.ini", "[drives]\nC=/\n");
    basq::CCachedEnvVars::clear();
    backup.reset(new CTestBackupFolder(dir.file("backup"), backupFormatImage));
  }
  // Builds a FAT volume with one file in a scratch image, then copies it over the source disk at
  // the offset. The seed sets both the file's name and its bytes, so writing the same volume with
  // another seed gives different contents.
  void writeVolume(int64_t offset, const std::string& name, unsigned seed) {
    const std::string vol = dir.file(name + ".vol");
    // truncate to an unchanged size keeps the old bytes. Without the removal, clusters of the
    // previous file would remain in the free space when a volume is written a second time.
    fs::remove(vol);
    mustRunTool("truncate -s " + std::string(name == "a" ? "4M " : "8M ") + shellQuote(vol));
    // Eight 512-byte sectors make a 4096-byte cluster, the same as the clusterBytes value in the
    // machine's description.
    mustRunTool("mkfs.fat -F 12 -s 8 " + shellQuote(vol) + " >/dev/null");
    std::string bytes(300000, '\0');
    // The pattern repeats after 251 bytes, which does not divide the cluster size, so neighbouring
    // clusters differ. With seed 1 the second cluster starts with 4096 % 251 = 80, not 0, and a
    // misplaced cluster shows up in the comparison.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * seed) % 251);
    strxtest::writeFile(dir.file("f"), bytes);
    mustRunTool("mcopy -o -i " + shellQuote(vol) + " " + shellQuote(dir.file("f")) + " ::/file" + std::to_string(seed));
    // The seek counts whole MiB, so the offset must be a multiple of 1 MiB: 6 << 20 becomes
    // seek=6. The notrunc option keeps the rest of the disk, including the partition table and the
    // other volume.
    mustRunTool("dd if=" + shellQuote(vol) + " of=" + shellQuote(source) + " bs=1M seek=" + std::to_string(offset >> 20) +
                " conv=notrunc status=none");
  }
  // Writes the description of the simulated hardware. The extra text lands right after the keys of
  // disk 3, so it has to open a section of its own.
  void describe(const std::string& extraDisks) {
    std::string ini = "[disk.0]\npath=" + source + "\n[disk.1]\npath=" + dir.file("disk1.img") + "\n[disk.2]\npath=" +
                      dir.file("disk2.img") + "\n[disk.3]\npath=" + dir.file("disk3.img") + "\nsectorSize=4096\n" +
                      extraDisks;
    // Comparing id with kA compares pointers, which works because the pairs hold these very
    // constants. The lengths match the images of writeVolume: A covers 1 to 5 MiB of disk 0 and B
    // covers 6 to 14 MiB.
    for (auto [id, offset] : {std::pair<const char*, int64_t>{kA, 1 << 20}, {kB, 6 << 20}})
      ini += std::string("[volume.") + (id == kA ? "a" : "b") + "]\nid=" + id + "\ndisk=0\noffset=" +
             std::to_string(offset) + "\nlength=" + (id == kA ? "4194304" : "8388608") + "\nfilesystem=FAT\nclusterBytes=4096\nsnapshot=1\n";
    machine.write("devices.ini", ini);
  }

  // One revision of both volumes and the disk's metadata, with the
  // machine's record; the disk as it was then.
  std::string backUp(int n) {
    basq::TArray<P<IImageBackupSourceVolume>> objects;
    basq::TArray<IImageBackupSourceObjectBuilder::SourceVolumeInfo> infos;
    for (const char* id : {kA, kB}) {
      IImageBackupSourceObjectBuilder::SourceVolumeInfo info;
      info.volume = CVolumePointer(CVolumeID::fromString(id));
      info.shadowCopyOptional = true;
      infos.add(info);
    }
    CImageBackupSourceObjectBuilder_VolumeBased(storage.get()).buildSourceObjects(objects, infos, CShadowVolumeIDMapper(),
                                                                                  u"set");
    // The raw pointers are borrowed from objects, which has to stay alive until runSources
    // returns.
    std::vector<IImageBackupSourceVolume*> sources;
    for (const auto& o : objects) sources.push_back(o.get());
    backup->runSources(n, sources);
    // This record is what a later plan reads for the disk's layout. It goes into the folder of
    // revision n, and the tests for bad sizes and extents edit that file.
    P<CStorageSystemInfo> info = storage->getStorageSystemInfoFromVolumes(
        {CVolumePointer(CVolumeID::fromString(kA)), CVolumePointer(CVolumeID::fromString(kB))});
    info->storeInXMLFile(localFS(), CImageBackupRevisionInfo::getStorageSystemInfoFileURI(backup->revision(n)));
    // Nothing writes to the disk between the backup and this read, so the returned image is the
    // state that a restore of revision n has to reproduce.
    return strxtest::readFile(source);
  }
  // The checks run in the constructor, which throws on a refusal. They look at the machine's disks
  // as they are at this moment, so a test has to wipe or detach a disk before it calls this.
  P<CImageBackupDiskRestoreOps> plan(int n, const char* dest) {
    return new CImageBackupDiskRestoreOps(localFS(), backup->folder(),
                                          CURI(String::fromUTF8(CTestBackupFolder::revisionName(n))),
                                          String::fromUTF8(kSignature), String::fromUTF8(dest), storage.get());
  }
  // Plans one disk and calls work until the restorer is finished, checking that the progress never
  // falls and ends at exactly 1.
  void restore(int n, const char* dest, basq::IFileSystem* fs = localFS(), int64_t* errors = nullptr) {
    basq::TArray<P<IImageBackupDiskRestoreOps>> plans;
    plans.add(plan(n, dest));
    P<CImageBackupMultiDiskRestorer> r =
        new CImageBackupMultiDiskRestorer(plans, storage.get(), fs, backupFormatImage, String(), nullptr, false);
    double last = 0;
    for (int steps = 0; !r->isFinished(); ++steps) {
      // Stops a restore that never finishes. A fatal assertion leaves only this helper, so the
      // calling test goes on to its own checks.
      ASSERT_LT(steps, 100000);
      r->work();
      EXPECT_GE(r->getProgress(), last);
      last = r->getProgress();
    }
    EXPECT_EQ(r->getProgress(), 1.0);
    if (errors) *errors = r->getErrorCount();
  }

  // Members are destroyed in reverse order, so the backup and the storage system go before the
  // temporary folder and the machine they work on.
  strxtest::CTestMachine machine;
  strxtest::TempDir dir;
  std::string source;
  // Created before SetUp runs, and so before devices.ini is written.
  P<CStorageSystem> storage = new CStorageSystem();
  std::unique_ptr<CTestBackupFolder> backup;
};

TEST_F(ImageDiskRestore, EachRevisionComesBackOntoABlankDiskAndOntoTheSourceDisk) {
  const std::string first = backUp(0);
  // Only volume B and the boot code change between the revisions, while volume A stays the same.
  // The new boot text has eight bytes like the old one and so replaces it completely.
  writeVolume(6 << 20, "b", 3);
  mustRunTool("printf 'newboot!' | dd of=" + shellQuote(source) + " bs=1 seek=4096 conv=notrunc status=none");
  const std::string second = backUp(1);
  // If both images were equal, the comparisons below could not tell which revision was restored.
  ASSERT_NE(first, second);

  // The source still carries the signature here. That is no obstacle, because it is the
  // destination itself and not another disk.
  P<CImageBackupDiskRestoreOps> ops = plan(0, kSource);
  EXPECT_EQ(ops->getDestDiskPath(), String::fromUTF8(kSource));
  ASSERT_EQ(ops->getDiskMetaOps().size(), 2u);
  EXPECT_EQ(ops->getDiskMetaOps()[0].extent->getStartBytes(), 0);
  ASSERT_EQ(ops->getVolumeOps().size(), 2u);
  EXPECT_EQ(ops->getVolumeOps()[0].volume->getID(), String::fromUTF8(kA));
  // Each revision comes back whole: the gap after the boot code's
  // stretch is zero in both.
  // The first onto a blank disk (the source wiped), the second onto the
  // disk with its signature.
  for (int n : {0, 1}) {
    SCOPED_TRACE(n);
    if (n == 0) {
      fs::remove(source);
      mustRunTool("truncate -s 24M " + shellQuote(source));
    }
    restore(n, kSource);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two 24 MiB strings. In the
    // second round the disk still holds revision 0, so leftovers of it would be found here too.
    EXPECT_TRUE(strxtest::readFile(source) == (n == 0 ? first : second));
  }
  // Outside tools now judge the disk, which holds revision 1 after the loop: sfdisk must read the
  // signature, and fsck.fat must accept volume B, cut out at 6 MiB with its length of 8 MiB.
  const std::string json = mustRunTool("sfdisk --json " + shellQuote(source));
  EXPECT_NE(json.find("\"id\": \"0x1234abcd\""), std::string::npos) << json;
  mustRunTool("dd if=" + shellQuote(source) + " of=" + shellQuote(dir.file("b.out")) +
              " bs=1M skip=6 count=8 status=none");
  // The echo turns the exit status into text, so the result can be checked in the output.
  EXPECT_NE(mustRunTool("fsck.fat -n " + shellQuote(dir.file("b.out")) + " 2>&1; echo rc=$?").find("rc=0"),
            std::string::npos);
}

// A volume's recorded size is its own number beside its extent's, which
// the plan checks against the disk: one recorded as the largest number
// (two of them summed past it) counts as its extent; the disk comes back
// whole and the progress runs from 0 to 1.
TEST_F(ImageDiskRestore, AVolumesRecordedSizePastItsExtentCountsAsItsExtent) {
  const std::string saved = backUp(0);
  const CURI record = CImageBackupRevisionInfo::getStorageSystemInfoFileURI(backup->revision(0));
  const std::string original = strxtest::readFile(backup->hostPath(record));
  // The group is written as $01 because digits follow it: $1 before a 9 would be read as group 19.
  // The new size is 2^63 - 1, and both volumes get it, since each match is replaced.
  const std::string changed =
      std::regex_replace(original, std::regex("(<volume id=\"[^\"]*\" size-bytes=\")[0-9]+\""), "$019223372036854775807\"");
  // Fails if the pattern no longer matches the record, in which case the test would restore an
  // unedited backup.
  ASSERT_NE(changed, original);
  strxtest::writeFile(backup->hostPath(record), changed);
  fs::remove(source);
  mustRunTool("truncate -s 24M " + shellQuote(source));
  restore(0, kSource);
  EXPECT_TRUE(strxtest::readFile(source) == saved);
}

TEST_F(ImageDiskRestore, ThePlanRefusesWhatCannotBeRestored) {
  backUp(0);
  // Turns a plan into text: empty if it is accepted, otherwise the message with domain and code.
  // An error with an empty domain and code -1 therefore ends in "[ -1]".
  const auto message = [&](int n, const char* dest) -> std::string {
    try {
      plan(n, dest);
      return "";
    } catch (const basq::CError& e) {
      return e.getMessage().toUTF8() + " [" + e.getDomain().toUTF8() + " " + std::to_string(e.getCode()) + "]";
    }
  };
  EXPECT_EQ(message(0, kSource), "");
  basq::CLogCapture log;
  // Disk 0 is still attached with the signature, so restoring to disk 1 would leave two disks
  // sharing it.
  EXPECT_EQ(message(0, kBlank), "There is another disk with the same signature as the restore disk. Since two disks "
                                "must not have the same signature we cannot proceed. [" +
                                    getBackupErrorCodeDomain().toUTF8() + " 9]");
  EXPECT_TRUE(log.contains("Found a disk with the restore signature ('" + String::fromUTF8(kSource) + "'). Aborting restore.",
                           basq::LogError));
  // With the source detached, a blank disk is taken as unpartitioned.
  fs::rename(source, dir.file("away.img"));
  // Puts an empty image at the old path, so disk 0 still exists but carries no signature.
  mustRunTool("truncate -s 24M " + shellQuote(source));
  EXPECT_EQ(message(0, kBlank), "");
  EXPECT_TRUE(log.contains("Assuming that it is unpartitioned.", basq::LogWarning));
  // 24 MiB is 25165824 bytes and 23 MiB is 24117248 bytes.
  EXPECT_EQ(message(0, "\\\\.\\PhysicalDrive2"),
            "Image restore source disk data is bigger than destination disk (source size: 25165824 bytes, dest size: "
            "24117248 bytes) [ -1]");
  EXPECT_EQ(message(0, "\\\\.\\PhysicalDrive3"),
            "Destination disk for image restore has a different sector size than the original disk (source sector "
            "size: 512 bytes, dest sector size: 4096 bytes) [ -1]");
  EXPECT_EQ(message(5, kBlank), "Image backup revision '" + (backup->revision(5)).toNormalized().toString().toUTF8() +
                                    "' not found in image backup info. [ -1]");

  // Recorded extents that leave the disk or overlap are refused.
  const CURI record = CImageBackupRevisionInfo::getStorageSystemInfoFileURI(backup->revision(0));
  const std::string original = strxtest::readFile(backup->hostPath(record));
  ASSERT_FALSE(original.empty()) << backup->hostPath(record);
  // 6291456 is the start of volume B. 25165312 is the last 512-byte sector of the disk, so the
  // volume would run past the end; 3145728 is 3 MiB, inside volume A, which covers 1 to 5 MiB.
  for (auto [from, to] : {std::pair<std::string, std::string>{"6291456", "25165312"}, {"6291456", "3145728"}}) {
    std::string changed = original;
    // Searching with the quotes keeps longer numbers that contain these digits untouched, and the
    // 2 added to the length covers them.
    for (size_t at; (at = changed.find("\"" + from + "\"")) != std::string::npos;) changed.replace(at, from.size() + 2, "\"" + to + "\"");
    ASSERT_NE(changed, original);
    strxtest::writeFile(backup->hostPath(record), changed);
    EXPECT_NE(message(0, kBlank).find("Cannot restore disk '" + std::string(kSignature) + "'."), std::string::npos)
        << to;
  }
  // The record must be valid again, or the next refusal would come from the extents and not from
  // the incomplete volume.
  strxtest::writeFile(backup->hostPath(record), original);
  // A volume whose backup never completed, in this revision or before.
  localFS()->deleteFile(backup->revision(0) << backup->info(0)->getVolumeInfos()[1]->getVolumeBackupFolderURI().getName()
                                            << "Complete",
                        false);
  EXPECT_NE(message(0, kBlank).find("' or earlier revisions. [ -1]"), std::string::npos);
}

}  // namespace

namespace {

// Grain reads of volume B's backed-up disk fail the given number of times.
TEST_F(ImageDiskRestore, ReadsThatFailTwiceAreRetriedAThirdFailureSkipsTheBlock) {
  const std::string saved = backUp(0);
  // A block gets three tries, numbered from 0. One or two failures are made good by a later try
  // and count as no error; three use up the tries.
  for (int failures : {1, 2, 3}) {
    SCOPED_TRACE(failures);
    fs::remove(source);
    mustRunTool("truncate -s 24M " + shellQuote(source));
    P<restoretest::CFailingGrainReads> failing = new restoretest::CFailingGrainReads(localFS(), u"0000000000b2");
    basq::TArray<P<IImageBackupDiskRestoreOps>> plans;
    // The plan reads through the normal file system and only the restorer gets the failing one.
    plans.add(plan(0, kSource));
    P<CImageBackupMultiDiskRestorer> r =
        new CImageBackupMultiDiskRestorer(plans, storage.get(), failing, backupFormatImage, String(), nullptr, false);
    basq::CLogCapture log;
    // Set after the plan and the restorer are built, so that building them cannot use up failures
    // meant for the restore.
    failing->failuresLeft = failures;
    for (int steps = 0; !r->isFinished(); ++steps) {
      ASSERT_LT(steps, 1000);
      r->work();
    }
    const std::string got = strxtest::readFile(source);
    EXPECT_TRUE(log.contains("Error reading backup data during disk restore (position 0, try: 0).", basq::LogError));
    if (failures < 3) {
      EXPECT_EQ(r->getErrorCount(), 0);
      EXPECT_TRUE(got == saved);
      EXPECT_FALSE(log.contains("Not retrying anymore. Skipping block."));
    } else {
      EXPECT_EQ(r->getErrorCount(), 1);
      EXPECT_TRUE(log.contains("Not retrying anymore. Skipping block.", basq::LogError));
      // The skipped block stays as the disk had it (zero); the rest is whole.
      const size_t at = size_t(6 << 20), n = size_t(6 << 20);
      // The checked range runs from 6 to 12 MiB of the disk, the first 6 MiB of volume B. Its last
      // 2 MiB, like all that lies before the volume, must match the saved image.
      EXPECT_EQ(got.substr(at, n), std::string(n, '\0'));
      EXPECT_TRUE(got.compare(0, at, saved, 0, at) == 0);
      EXPECT_TRUE(got.compare(at + n, std::string::npos, saved, at + n, std::string::npos) == 0);
    }
  }
}

TEST(ImageDiskRestoreParams, DisksRoundTripThroughTheINIAndBadOnesAreRefused) {
  strxtest::TempDir dir;
  CImageBackupDiskRestoreParams params;
  params.setBackupFolderURI(CURI(u"file:///D:/Backups/Image"));
  params.setBackupFormat(backupFormatImageVDKE);
  params.setControlFolder(basq::fromHostPath(dir.file("control")));
  params.setControlServerNameSuffix(u"123_456");
  params.addDisk(CURI(u"2026-01-01 10-00-00"), u"1234abcd", u"\\\\.\\PhysicalDrive1");
  params.addDisk(CURI(u"2026-01-02 10-00-00"), u"{5c1e0000-0000-0000-0000-000000000001}", u"\\\\.\\PhysicalDrive2");
  // Each row has one bad argument and the message it must cause. The first two show that both a
  // full URI and a rooted path count as not relative.
  const struct {
    const char* uri;
    const char* signature;
    const char* dest;
    const char* message;
  } refused[] = {
      {"file:///D:/x", "s", "d", "relativeRevisionFolderURI must be relative."},
      {"/abs", "s", "d", "relativeRevisionFolderURI must be relative."},
      {"", "s", "d", "relativeRevisionFolderURI must not be empty."},
      {"r", "", "d", "sSourceDiskSignature must not be empty."},
      {"r", "s", "", "sDestDiskPath must not be empty."},
  };
  for (const auto& r : refused) {
    try {
      params.addDisk(CURI(String::fromUTF8(r.uri)), String::fromUTF8(r.signature), String::fromUTF8(r.dest));
      ADD_FAILURE() << r.message;
    } catch (const basq::CInvalidArgError& e) {
      EXPECT_NE(e.getMessage().find(String::fromUTF8(r.message)), String::npos) << e.getMessage().toUTF8();
      // The error comes from building the disk entry, before the list grows, which is why the
      // count below is still 2.
      EXPECT_EQ(e.getLocation(), u"CImageBackupDiskRestoreParams::CDisk constructor");
    }
  }
  ASSERT_EQ(params.getDisks().size(), 2u);
  const auto file = basq::fromHostPath(dir.file("params.ini"));
  params.storeINIFile(file);
  const std::string text = strxtest::readFile(dir.file("params.ini"));
  EXPECT_NE(text.find("diskCount=2"), std::string::npos) << text;
  // Groups are numbered from 0, so this is the second disk.
  EXPECT_NE(text.find("[disk1]"), std::string::npos) << text;
  CImageBackupDiskRestoreParams loaded;
  loaded.loadINIFile(file);
  ASSERT_EQ(loaded.getDisks().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(loaded.getDisks()[i].getRelativeRevisionFolderURI().toString(false),
              params.getDisks()[i].getRelativeRevisionFolderURI().toString(false));
    EXPECT_EQ(loaded.getDisks()[i].getSourceDiskSignature(), params.getDisks()[i].getSourceDiskSignature());
    EXPECT_EQ(loaded.getDisks()[i].getDestDiskPath(), params.getDisks()[i].getDestDiskPath());
  }
  EXPECT_EQ(loaded.getBackupFormat(), backupFormatImageVDKE);
  // A count that is no number is an empty list; one above the groups fails
  // at the first missing key, the disks before it kept.
  for (auto [count, disks, fails] : {std::tuple<const char*, size_t, bool>{"x", 0, false}, {"0", 0, false}, {"3", 2, true}}) {
    std::string changed = text;
    // The 11 characters are the length of "diskCount=2". The groups disk0 and disk1 stay in the
    // file, so a count of 3 fails at the first key of disk2.
    changed.replace(changed.find("diskCount=2"), 11, std::string("diskCount=") + count);
    strxtest::writeFile(dir.file("params.ini"), changed);
    CImageBackupDiskRestoreParams p;
    if (fails) {
      try {
        p.loadINIFile(file);
        ADD_FAILURE();
      } catch (const basq::CError& e) {
        EXPECT_EQ(e.getMessage(), u"Error reading value from imageBackupRestoreParams (name: 'disk2/relRevisionFolderURI')");
      }
    } else {
      p.loadINIFile(file);
    }
    // Checked after the failed load as well: the two disks read before the error remain in the
    // object.
    EXPECT_EQ(p.getDisks().size(), disks) << count;
  }
}

}  // namespace
