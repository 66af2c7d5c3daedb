// Image backups that the image program made, opened by their location: the
// format found, revisions, disks and volumes listed, and each volume's data
// read back as it was at its run (for VMDK also through qemu-img).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "CoreTestSupport.h"
#include "basq/Path.h"
#include "hgwy/BackupAccessor.h"
#include "hgwy/NativeInStream.h"
#include "strx/ImageBackupDiskMetaSourceVolume.h"
#include "strxtest/ImageProgramMachine.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace {

namespace fs = std::filesystem;
using basq::String;
using coretest::errorText;
using strxtest::shellQuote;

// 64 bits wide, so offsets and sizes computed from it are 64-bit as well; 1 << 20 is 1048576
// bytes.
const int64_t kMiB = 1 << 20;
// The ids include the closing backslash. The same text goes to the image program as a volume to
// back up and into the lookups, which compare it whole.
const char* const kIdA = "\\\\?\\Volume{00000084-0000-0000-0000-00000000000a}\\";
const char* const kIdB = "\\\\?\\Volume{00000084-0000-0000-0000-00000000000b}\\";
const char* const kPassword = "pw of the image";

// The seed alone decides the bytes, so a run can be repeated. The three contents use seeds 1, 2
// and 3, so data of the wrong volume or the wrong run cannot pass for the expected data.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A disk of two volumes of random bytes (A 1 MiB, B 1.5 MiB), backed up
// twice in one format; A changes between the runs.
struct TwoRunBackup {
  std::string folder;
  std::string uri;
  std::string a1, a2, b;  // A at the first and second run, B at both
};

// Builds the disk, describes the machine to the image program and runs it twice into one folder
// with new bytes in A in between. The expected contents are returned along with the backup's
// location.
TwoRunBackup makeBackup(const strxtest::TempDir& dir, const std::string& format) {
  // Each path carries the format's name because the backups of all formats share one temporary
  // directory.
  const std::string machine = dir.file("machine-" + format), disk = dir.file("disk-" + format + ".img");
  // The table counts sectors of 512 bytes: start 2048 is 1 MiB and size 2048 is 1 MiB for A, start
  // 4096 is 2 MiB and size 3072 is 1.5 MiB for B. The offsets written and the machine description
  // below have to agree with these numbers.
  strxtest::makePartitionedDisk(disk, "4M",
                                "label: dos\nlabel-id: 0x84848484\nstart=2048, size=2048, type=7\n"
                                "start=4096, size=3072, type=7\n");
  // Filled in the order of the fields: folder, an empty uri, then a1, a2 and b. The uri needs the
  // folder and follows in the next statement.
  TwoRunBackup backup{dir.file("backup-" + format), "", randomBytes(kMiB, 1), randomBytes(kMiB, 2),
                      randomBytes(kMiB + kMiB / 2, 3)};
  backup.uri = basq::CURI(basq::fromHostPath(backup.folder), false).toString(false).toUTF8();
  // Opening for both input and output keeps the existing disk, where output alone would truncate
  // it and lose the partition table. The stream closes at the end of the call, so the bytes are in
  // the file before the program runs.
  auto place = [&](int64_t offset, const std::string& bytes) {
    std::fstream f(disk, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  place(kMiB, backup.a1);
  place(2 * kMiB, backup.b);
  // Each volume is given by its offset and length on the disk. The labels Sys and Data reappear in
  // the volumes' descriptions that the tests look at.
  strxtest::writeImageProgramMachine(
      machine, disk, {{"a", kIdA, kMiB, kMiB, "label=Sys\n"}, {"b", kIdB, 2 * kMiB, kMiB + kMiB / 2, "label=Data\n"}});
  // Both runs use the same backup folder and control folder, so the second adds a revision to the
  // first one's backup. The password is passed for every format, also the one later read without
  // it.
  auto run = [&] {
    strxtest::mustRunTool(strxtest::imageProgramRun(
        coretest::buildDir() + "/tools/strx_image", machine, backup.folder, dir.file("control-" + format), {kIdA, kIdB},
        "--format " + format + " --keep 5", "STRX_PASSWORD=" + shellQuote(kPassword) + " "));
  };
  run();
  // Only A's bytes are replaced; B stays the same, so the first revision must give the old A and
  // the unchanged B.
  place(kMiB, backup.a2);
  // Revision folders are named by the second the run starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  run();
  return backup;
}

// Collects the stream until a read returns zero or less. 1 MiB takes ten reads of 100000 bytes and
// one of 48576, so a short last read is covered too.
std::string readAll(hgwy::NativeInStream& in) {
  std::string out;
  std::vector<char> buffer(100000);  // not a divisor of the volume sizes
  for (int32_t got; (got = in.read(buffer.data(), static_cast<int32_t>(buffer.size()))) > 0;)
    out.append(buffer.data(), static_cast<size_t>(got));
  return out;
}

// The parameter pairs the image program's name for a format with the number the accessor must
// report for it.
class BackupAccessorImages : public ::testing::TestWithParam<std::pair<std::string, int>> {
 protected:
  // The backups are made once for all tests of the binary and removed at
  // its end.
  static void SetUpTestSuite() { coretest::loadConfiguration(); }
  static const TwoRunBackup& backupOf(const std::string& format) {
    // Each format is made at its first use, because two runs with a pause between them are slow.
    // References handed out stay valid when another format is added, since a std::map does not
    // move its entries.
    static std::map<std::string, TwoRunBackup> made;
    // The right side is evaluated before the entry is created, so a makeBackup that throws leaves
    // no empty entry behind and the next test tries again.
    if (!made.count(format)) made[format] = makeBackup(dir, format);
    return made[format];
  }
  // Shared by the parameterized tests and the plain ones of this fixture. Tests that need a
  // changed backup work on a copy in here, since the made ones are used again.
  static inline strxtest::TempDir dir;
};

TEST_P(BackupAccessorImages, RevisionsDisksAndVolumesReadBackAsTheyWere) {
  const auto& [format, number] = GetParam();
  const TwoRunBackup& made = backupOf(format);
  // No format is passed, so the accessor has to find it from what lies at the location.
  hgwy::BackupAccessor accessor{String(made.uri), Ziza::WStringMap()};
  EXPECT_EQ(accessor.getBackupFormat(), number);
  EXPECT_TRUE(accessor.isImageBackup());
  EXPECT_FALSE(accessor.isFileBackup());
  // The storage format found is accepted as the third argument and leads back to the same number.
  EXPECT_EQ(hgwy::BackupAccessor(String(made.uri), Ziza::WStringMap(), accessor.getStorageFormat()).getBackupFormat(),
            number);

  std::shared_ptr<hgwy::ImageBackup> image = accessor.openImageBackup();
  const auto revisions = image->getRevisions();
  ASSERT_EQ(revisions.size(), 2u);
  // Revisions come oldest first; the rest of the test relies on front() being the first run and
  // back() the second.
  EXPECT_LT(revisions.front()->getStartTime(), revisions.back()->getStartTime());
  for (const auto& revision : revisions) {
    EXPECT_TRUE(revision->isFinished());
    // Compares pointers: the lookup must return the very object in the list and not another one
    // made from the same folder.
    EXPECT_EQ(image->tryFindRevisionWithId(revision->getRevisionId()), revision);
    EXPECT_EQ(hgwy::ImageBackupRevision::revisionIdToFolderUri(revision->getRevisionId()), revision->getFolderUri());
  }
  // Only the two volumes asked for are named, although a revision may hold disk data that the
  // program added by itself.
  EXPECT_EQ(image->getNonAutoAddedVolumeIds(), (std::list<std::string>{kIdA, kIdB}));

  const std::shared_ptr<hgwy::ImageBackupRevision> newest = revisions.back();
  std::vector<std::string> ids;
  String signature;
  for (const auto& volume : newest->getVolumes()) {
    ids.push_back(volume->getVolumeId().toUTF8());
    EXPECT_TRUE(volume->isComplete());
    // The volumes added without being asked for are exactly those that hold a disk's own data.
    EXPECT_EQ(volume->isDiskMetaVolume(), volume->wasAutoAdded()) << volume->getVolumeId().toUTF8();
    if (!volume->isDiskMetaVolume()) {
      EXPECT_FALSE(volume->getDiskSignature().isEmpty());
      // The hash-file format chains each revision on the one before.
      EXPECT_EQ(volume->isFullBackup(), number != 4) << "the newest revision holds full volumes";
      // Both volumes lie on the one disk, so it does not matter whose signature is kept for the
      // comparison with the disk below.
      signature = volume->getDiskSignature();
    }
  }
  // Stops here when there are fewer than two ids, because begin() + 2 would then lie past the end.
  // More are allowed: added disk data may follow the two volumes.
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 2), (std::vector<std::string>{kIdA, kIdB}));
  for (const auto& volume : revisions.front()->getVolumes())
    if (!volume->isDiskMetaVolume() && number != 4) {
      EXPECT_FALSE(volume->isFullBackup()) << "older revisions are reverse increments";
    }

  // B is asked for, as its size of 1572864 bytes differs from A's and its label is Data, so
  // details of the wrong volume would show.
  const auto details = newest->getVolumeDetails(kIdB);
  EXPECT_EQ(details->getSize(), kMiB + kMiB / 2);
  EXPECT_EQ(details->getFriendlyDescription(), newest->getFriendlyVolumeDescription(kIdB));
  EXPECT_NE(details->getFriendlyDescription().find("Data"), std::string::npos) << details->getFriendlyDescription();
  EXPECT_EQ(errorText([&] { newest->getVolumeDetails("nope"); }),
            "Volume with ID 'nope' not found in backup revision. [:-1]");

  const auto disks = newest->getDisks();
  ASSERT_EQ(disks.size(), 1u);
  const Ziza::ImageBackupDisk& disk = *disks.front();
  EXPECT_EQ(disk.getDiskSignature(), signature.toUTF8());
  EXPECT_EQ(disk.getSize(), 4 * kMiB);
  // B's description stands before A's because the label sorts the descriptions, while the disk's
  // volume ids below keep the order A, B.
  EXPECT_EQ(disk.getDisplayLabel(),
            newest->getFriendlyVolumeDescription(kIdB) + ", " + newest->getFriendlyVolumeDescription(kIdA))
      << "sorted descriptions of the volumes not auto-added";
  const Ziza::StringList diskVolumes = disk.getVolumeIds();
  // The disk's own data outside its volumes is in no volume record of
  // the machine, so it belongs to no disk.
  EXPECT_EQ(std::vector<std::string>(diskVolumes.begin(), diskVolumes.end()), (std::vector<std::string>{kIdA, kIdB}));

  // Format 3 is opened with an empty password, although the backup run was given one; the other
  // two need it.
  const String password = number == 3 ? String() : String(kPassword);
  struct Expect {
    std::shared_ptr<hgwy::ImageBackupRevision> revision;
    const char* id;
    // A reference into the backup kept for the whole binary, so the bytes are not copied for each
    // case.
    const std::string& bytes;
  };
  // A differs between the two revisions, which shows that each reads its own state. The older A is
  // no full volume in any of the formats, so its data has to be put together from more than one
  // revision.
  for (const Expect& e : {Expect{newest, kIdA, made.a2}, Expect{revisions.front(), kIdA, made.a1},
                          Expect{revisions.front(), kIdB, made.b}}) {
    std::shared_ptr<hgwy::ImageBackupVolume> volume = e.revision->tryFindVolumeByVolumeId(String(e.id));
    ASSERT_TRUE(volume);
    std::shared_ptr<hgwy::NativeInStream> in = volume->openStream(password);
    EXPECT_EQ(in->getLength(), static_cast<int64_t>(e.bytes.size()));
    EXPECT_TRUE(readAll(*in) == e.bytes) << e.id;
    // After reading to the end the position equals the length. The seek then goes backwards, which
    // a stream that only moves forward would fail.
    EXPECT_EQ(in->getPosition(), static_cast<int64_t>(e.bytes.size()));
    in->seek(12345);
    char some[10];
    // Ten bytes from offset 12345, a place aligned to no sector or block, must be the same ten as
    // in the source.
    ASSERT_EQ(in->read(some, 10), 10);
    EXPECT_EQ(std::string(some, 10), e.bytes.substr(12345, 10));
    in->close();

    // The names are used again for every case, so each copy replaces the one before. cmp returns 0
    // only for equal bytes and equal length, so a file left too long would be noticed.
    const std::string copy = dir.file("copy-" + format + ".raw"), source = dir.file("source.raw");
    volume->copyDataToFile(basq::fromHostPath(copy), password);
    strxtest::writeFile(source, e.bytes);
    EXPECT_EQ(strxtest::runTool("cmp " + shellQuote(copy) + " " + shellQuote(source)).exitCode, 0) << e.id;
  }
  EXPECT_FALSE(newest->tryFindVolumeByVolumeId(u"nope"));

  // Format 3 stores a disk that another program can open, so here the result does not rest on the
  // accessor's own reading.
  if (number == 3) {
    // The stored disk as qemu-img reads it holds the volume at its
    // partition's place.
    const std::string vmdk = basq::toHostPath(
        basq::CURI(String(newest->tryFindVolumeByVolumeId(String(kIdA))->getUri())).toFilePath() << String(u"disk.vmdk"));
    // The partition's start is read from the converted disk instead of assumed. A start at sector
    // 2048, for example, gives 2048 * 512 = 1048576 as the place of A's bytes.
    const std::string raw = dir.file("qemu.raw");
    strxtest::mustRunTool("qemu-img convert -O raw " + shellQuote(vmdk) + " " + shellQuote(raw));
    const std::string start =
        strxtest::mustRunTool("sfdisk -J " + shellQuote(raw) +
                              " | python3 -c 'import json,sys; print(json.load(sys.stdin)"
                              "[\"partitiontable\"][\"partitions\"][0][\"start\"])'");
    const std::string bytes = strxtest::readFile(raw);
    const size_t offset = static_cast<size_t>(std::stoll(start)) * 512;
    // Checked first because compare() throws when the offset lies beyond the end of the string.
    ASSERT_GE(bytes.size(), offset + made.a2.size());
    EXPECT_TRUE(bytes.compare(offset, made.a2.size(), made.a2) == 0);
  }
}

// The last argument names each test by its format. These are the image program's spellings,
// "image" and "imageVDKE", where the storage format of the API says "imageVmdk" and "imageVdke".
INSTANTIATE_TEST_SUITE_P(Formats, BackupAccessorImages,
                         ::testing::Values(std::pair<std::string, int>{"image", 3},
                                           std::pair<std::string, int>{"imageGrist", 4},
                                           std::pair<std::string, int>{"imageVDKE", 6}),
                         [](const auto& info) { return info.param.first; });

// A plain test on the parameterized fixture has no parameter, so GetParam() must not be called
// here and the format is named outright.
TEST_F(BackupAccessorImages, WithoutTheRevisionsMachineDescriptionVolumesStillListButNoDisks) {
  const TwoRunBackup& made = backupOf("image");
  // The files are removed from a copy, as the made backup serves the other tests as well.
  const std::string copy = dir.file("no-system-info");
  fs::copy(made.folder, copy, fs::copy_options::recursive);
  for (const auto& e : fs::recursive_directory_iterator(copy))
    if (e.path().filename() == "StorageSystemInfo.xml") fs::remove(e.path());
  hgwy::BackupAccessor accessor{String(basq::CURI(basq::fromHostPath(copy), false).toString(false)),
                                Ziza::WStringMap()};
  std::shared_ptr<hgwy::ImageBackupRevision> newest = accessor.openImageBackup()->getRevisions().back();
  EXPECT_FALSE(newest->getStorageSystemInfo());
  const auto volumes = newest->getVolumes();
  EXPECT_GE(volumes.size(), 2u);
  for (const auto& volume : volumes) EXPECT_TRUE(volume->getDiskSignature().isEmpty());
  EXPECT_TRUE(newest->getDisks().empty());
  const auto details = newest->getVolumeDetails(kIdA);
  // What came from the machine description falls back to a value that says unknown: -1 for the
  // size and an empty text for the file system, with no error thrown.
  EXPECT_EQ(details->getSize(), -1);
  EXPECT_EQ(details->getFilesystem(), "");
  // The same folder gives the same revision id through another opening of the backup, so an id can
  // be kept and used later. An id for a folder outside this backup finds nothing.
  EXPECT_TRUE(accessor.openImageBackup()->getRevisions().back()->getRevisionId() == newest->getRevisionId());
  EXPECT_FALSE(accessor.openImageBackup()->tryFindRevisionWithId(hgwy::ImageBackupRevision::folderUriToRevisionId(
      backupOf("image").uri + "/other")));
}

TEST_F(BackupAccessorImages, ConcurrentFirstCallsBuildEachListOnce) {
  const TwoRunBackup& made = backupOf("image");
  for (int round = 0; round < 5; ++round) {
    // A new accessor in every round makes the threads' calls the first ones again; on a used one
    // the lists could already be there.
    hgwy::BackupAccessor accessor{String(made.uri), Ziza::WStringMap()};
    std::shared_ptr<hgwy::ImageBackupRevision> revision = accessor.openImageBackup()->getRevisions().back();
    // Sized beforehand so that each thread writes its own element and no lock is needed.
    std::vector<size_t> volumes(8), disks(8);
    std::vector<int> formats(8);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        // Each thread reports itself and waits until all eight are there, so the first calls fall
        // as close together as possible.
        for (++ready; ready < 8;) std::this_thread::yield();
        formats[i] = accessor.getBackupFormat();
        volumes[i] = revision->getVolumes().size();
        disks[i] = revision->getDisks().size();
      });
    // The results are read only after every thread has been joined, which makes their writes
    // visible here.
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(formats[i], 3);
      EXPECT_EQ(volumes[i], revision->getVolumes().size());
      EXPECT_EQ(disks[i], 1u);
    }
  }
}

TEST_F(BackupAccessorImages, AGivenFormatIsTakenAsItIsAndAnUnknownStorageIsAskedAgain) {
  // Nothing exists at this location, so a right answer can only come from the format that was
  // passed in.
  const std::string nowhere = basq::CURI(basq::fromHostPath(dir.file("absent")), false).toString(false).toUTF8();
  struct Case {
    const char* format;
    int number;
    const char* planType;
  } cases[] = {{"fileStandard", 1, "file"}, {"fileCopy", 2, "file"},    {"imageVmdk", 3, "image"},
               {"imageGrist", 4, "image"},  {"fileZip", 5, "file"},     {"imageVdke", 6, "image"}};
  // Number, plan type and storage format must all follow from the given name: "fileZip", for
  // example, gives 5, "file" and "fileZip" again.
  for (const Case& c : cases) {
    hgwy::BackupAccessor accessor(String(nowhere), Ziza::WStringMap(), Ziza::BackupStorageFormat(c.format));
    EXPECT_EQ(accessor.getBackupFormat(), c.number) << c.format;
    EXPECT_EQ(accessor.getPlanType().getValue(), c.planType);
    EXPECT_EQ(accessor.getStorageFormat().getValue(), c.format);
  }
  // An unspecified format passed explicitly does not start a search: the constructor itself
  // throws, with the value in its message.
  EXPECT_NE(errorText([&] {
              hgwy::BackupAccessor(String(nowhere), Ziza::WStringMap(), Ziza::BackupStorageFormat("unspecified"));
            }).find("unspecified"),
            std::string::npos);

  // The folder exists but holds nothing, so the accessor can be made and the failure comes with
  // the first question about the format.
  const std::string empty = dir.file("empty");
  fs::create_directories(empty);
  const String uri = basq::CURI(basq::fromHostPath(empty), false).toString(false);
  hgwy::BackupAccessor accessor{uri, Ziza::WStringMap()};
  // The message shows the location through toString(true), while the accessor was given the
  // toString(false) form.
  const std::string undetected =
      "Unable to determine the format of backup '" + basq::CURI(uri).toString(true).toUTF8() + "'. [:-1]";
  EXPECT_EQ(errorText([&] { accessor.getBackupFormat(); }), undetected);
  EXPECT_EQ(errorText([&] { accessor.isImageBackup(); }), undetected);
  // The same accessor is asked once more after the backup has appeared, so a failed search must
  // not be remembered.
  fs::copy(backupOf("image").folder, empty, fs::copy_options::recursive);
  EXPECT_EQ(accessor.getBackupFormat(), 3) << "looked for again";
}

}  // namespace
