// Source objects over the disks of a simulated machine: each must stream
// exactly its virtual disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/ImageBackupDiskMetaSourceVolume.h"
#include "strx/ImageBackupErrors.h"
#include "strx/ImageBackupFullDiskSourceVolume.h"
#include "strx/ImageBackupSourceObjectBuilder.h"
#include "strx/ImageBackupSourceVolume.h"
#include "strx/StorageSystem.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"
#include "strxtest/TestMachine.h"

using basq::CVolumeID;
using basq::CVolumePointer;
using basq::P;
using basq::String;
using namespace strx;
using strxtest::mustRunTool;
using strxtest::shellQuote;

namespace {

const char* kID = "\\\\?\\Volume{0000000a-0000-0000-0000-000000000001}\\";
// The partition in bytes. It must agree with the sfdisk script in makeDisk, which counts 512-byte
// sectors: 2048 sectors are 1 MiB and 40960 are 20 MiB.
const int64_t kOffset = 1 << 20, kLength = 20 << 20;

// Reads from the current position without rewinding, so it returns the whole content just for a
// stream that has not been read yet.
std::string readAll(basq::IInStream* s) {
  std::string out(static_cast<size_t>(s->getLength()), '\0');
  if (!out.empty()) s->read(out.data(), static_cast<int64_t>(out.size()));
  return out;
}

// The result has the asked length in any case: where the file ends early, the rest stays zero.
std::string slice(const std::string& file, int64_t start, int64_t length) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(start);
  std::string out(static_cast<size_t>(length), '\0');
  in.read(out.data(), length);
  return out;
}

// Simulates a machine whose disk 0 is an image file with one partition. makeDisk builds the image
// and describe tells the machine about it; SetUp does both for FAT, and a test that needs another
// file system calls makeDisk again.
class SourceVolumes : public ::testing::Test {
 protected:
  void SetUp() override { makeDisk("mkfs.fat -F 16 $V >/dev/null && mcopy -i $V $F ::/", "FAT", 2048); }
  // A 64 MiB MBR disk with one 20 MiB partition at 1 MiB that holds the
  // file system mkfs makes ($V the volume image, $F a small file).
  void makeDisk(const std::string& mkfs, const std::string& fileSystem, int clusterBytes) {
    disk = dir.file("disk.img");
    // truncate leaves an existing file of the right size as it is, so without removing it the
    // bytes of an earlier file system would remain. The volume image below is removed for the same
    // reason.
    std::filesystem::remove(disk);
    mustRunTool("truncate -s 64M " + shellQuote(disk));
    // The label ID 1234abcd comes back later as the last part of the source IDs, as in
    // dm:0-1-1234abcd.
    mustRunTool("printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=2048, size=40960, type=6\\n' | sfdisk -q " +
                shellQuote(disk));
    // Some bytes in the gap before the partition, where boot code lives.
    mustRunTool("printf 'bootcode' | dd of=" + shellQuote(disk) + " bs=1 seek=4096 conv=notrunc status=none");
    const std::string vol = dir.file("vol.img");
    std::filesystem::remove(vol);
    mustRunTool("truncate -s 20M " + shellQuote(vol));
    strxtest::writeFile(dir.file("f"), "hello\n");
    std::string command = mkfs;
    // Puts the quoted paths in place of the two-character placeholders, as often as they occur.
    // Each search starts again at the front, so a path must not contain a placeholder itself.
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"$V", shellQuote(vol)}, {"$F", shellQuote(dir.file("f"))}})
      for (size_t at; (at = command.find(key)) != std::string::npos;) command.replace(at, 2, value);
    mustRunTool(command);
    // One block of 1 MiB is skipped in the output, which puts the file system at kOffset. notrunc
    // keeps the disk's remaining space, which would otherwise be cut off.
    mustRunTool("dd if=" + shellQuote(vol) + " of=" + shellQuote(disk) + " bs=1M seek=1 conv=notrunc status=none");
    // describe writes both values into the device list, so they have to be set before it is
    // called.
    m_fileSystem = fileSystem;
    m_clusterBytes = clusterBytes;
    // Read as the snapshot of itself, as a shadow copy would be.
    describe("snapshot=1\n");
  }
  // Rewrites the whole device list. The volume's section comes last, so the extra lines become
  // settings of the volume, and a call with none takes back the snapshot setting.
  void describe(const std::string& extra) {
    machine.write("devices.ini", "[disk.0]\npath=" + disk + "\n[volume.a]\nid=" + std::string(kID) +
                                     "\ndisk=0\noffset=" + std::to_string(kOffset) + "\nlength=" +
                                     std::to_string(kLength) + "\nfilesystem=" + m_fileSystem + "\nclusterBytes=" + std::to_string(m_clusterBytes) +
                                     "\nserial=1234-ABCD\nmount=E:\\\n"
                                     "mount=C:\\mnt\\data\\\n" + extra);
  }
  CVolumePointer volume() const { return CVolumePointer(CVolumeID::fromString(kID)); }

  strxtest::CTestMachine machine;
  strxtest::TempDir dir;
  std::string disk;
  std::string m_fileSystem;
  int m_clusterBytes = 4096;
  // Declared last, so it is created after the simulated machine and released before it.
  P<CStorageSystem> storage = new CStorageSystem();
};

// Reads the virtual disk made for a FAT volume and takes it apart: the generated table, the
// volume's own bytes and the filler up to the partition's end. Then sfdisk reads the same image,
// and at the end the snapshot setting is dropped to see the free space analyzer refused.
TEST_F(SourceVolumes, AVolumeStreamsTableVolumeTailAndEnd) {
  P<CImageBackupSourceVolume> v = new CImageBackupSourceVolume(volume(), false, volume(), String(), storage.get());
  EXPECT_EQ(v->getID(), String(kID));
  // The volume has two mount points; the drive letter listed first gives the name.
  EXPECT_EQ(v->getFriendlyNameForPathComponent(), String("E"));
  EXPECT_EQ(v->getVolumeLogicalSectorSize(), 512);
  EXPECT_EQ(v->getRawVolumeSize(), kLength);
  EXPECT_TRUE(v->usesUsedClusterMask());
  basq::TArray<CVolumePointer> included;
  v->getPointersToIncludedVolumes(included);
  ASSERT_EQ(included.size(), 1u);

  P<basq::IInStream> stream = v->createStream();
  EXPECT_EQ(stream->getURI().getScheme(), String("backupsrcvol"));
  const std::string image = readAll(stream.get());
  ASSERT_EQ(static_cast<int64_t>(image.size()), v->getVolumeSize());
  const int64_t start = v->getPartitionStart();
  // Since the lengths must match too, this also proves that the table's leading data reaches
  // exactly to the partition start, without a gap.
  EXPECT_EQ(image.substr(0, start), std::string(reinterpret_cast<const char*>(v->getPartitionTable()->getBeginData()->data()),
                                                 v->getPartitionTable()->getBeginData()->getUsed()));
  EXPECT_TRUE(image.substr(start, kLength) == slice(disk, kOffset, kLength)) << "the volume's bytes";
  const int64_t partition = v->getPartitionTable()->getPartitionSizeBytes();
  // The partition may be longer than the 20 MiB volume, and the surplus streams as zeros. It must
  // not be shorter, because the difference serves as a string length.
  EXPECT_EQ(image.substr(start + kLength, partition - kLength), std::string(partition - kLength, '\0'));

  // The outside tools see one partition exactly where the volume lies.
  const std::string out = dir.file("out.img");
  strxtest::writeFile(out, image);
  const std::string json = mustRunTool("sfdisk --json " + shellQuote(out));
  // sfdisk reports sectors, so the byte figures are divided by 512.
  EXPECT_NE(json.find("\"start\": " + std::to_string(start / 512)), std::string::npos) << json;
  EXPECT_NE(json.find("\"size\": " + std::to_string(partition / 512)), std::string::npos) << json;
  // The source disk's own table says type 6. The virtual disk carries a newly made table, whose
  // type for this FAT volume is c.
  EXPECT_NE(json.find("\"type\": \"c\""), std::string::npos) << json;
  EXPECT_TRUE(v->tryCreateFreeSpaceAnalyzer());

  // A live volume has no cluster map to skip by: it is read whole.
  describe("");
  P<CImageBackupSourceVolume> live = new CImageBackupSourceVolume(volume(), false, volume(), String(), storage.get());
  basq::CLogCapture log;
  EXPECT_FALSE(live->tryCreateFreeSpaceAnalyzer());
  // The refusal is no exception: the call returns nothing and leaves an error in the log.
  EXPECT_TRUE(log.contains("Not using used mask for CImageBackupSourceVolume.", basq::LogError));
}

// Takes just the used part of the buffer. Passing the length keeps zero bytes, at which a plain C
// string would end.
std::string bytesOf(basq::PC<basq::TBuffer<unsigned char>> b) {
  return std::string(reinterpret_cast<const char*>(b->data()), b->getUsed());
}

// For each file system the disk is rebuilt, its stream saved, and the same virtual disk put
// together a second time by a Python script from the source disk and the table's two parts. Both
// files must be identical, and sfdisk must find the partition and its type.
TEST_F(SourceVolumes, EachFileSystemStreamsExactlyItsVirtualDisk) {
  const struct {
    const char* mkfs;
    const char* fileSystem;
    int clusterBytes;
    const char* mbrType;
    bool mask;  // the boot header gives the geometry (ext has none to read)
  } cases[] = {
      {"mkfs.fat -F 16 $V >/dev/null && mcopy -i $V $F ::/", "FAT", 2048, "c", true},
      {"mkfs.ext4 -q -F -b 4096 $V", "ext4", 4096, "83", false},
      {"mkntfs -q -F -Q -c 4096 -s 512 -p 2048 -H 0 -S 0 $V >/dev/null && ntfscp -q $V $F f", "NTFS", 4096, "7", true},
  };
  for (const auto& c : cases) {
    makeDisk(c.mkfs, c.fileSystem, c.clusterBytes);
    P<CImageBackupSourceVolume> v = new CImageBackupSourceVolume(volume(), false, volume(), String(), storage.get());
    EXPECT_EQ(v->getID(), String(kID)) << c.fileSystem;
    // A cluster size of 0 means that no geometry is known. The volume then streams without a free
    // space analyzer, as the ext4 row shows.
    EXPECT_EQ(v->getClusterSize(), c.mask ? c.clusterBytes : 0) << c.fileSystem;
    EXPECT_EQ(bool(v->tryCreateFreeSpaceAnalyzer()), c.mask) << c.fileSystem;
    // The partition starts where cluster 0 falls on a cluster boundary
    // (on a sector boundary without a geometry).
    const int64_t align = c.mask ? v->getClusterSize() : 512;
    // Aligning cluster 0 rather than the partition itself matters where the clusters begin behind
    // the file system's header: the partition start is shifted until the sum of both offsets is a
    // multiple of the cluster size.
    EXPECT_EQ((v->getPartitionStart() + v->getFirstClusterOffset()) % align, 0) << c.fileSystem;

    P<basq::IInStream> stream = v->createStream();
    const std::string out = dir.file("out.img"), expected = dir.file("expected.img");
    strxtest::writeFile(out, readAll(stream.get()));
    strxtest::writeFile(dir.file("begin.bin"), bytesOf(v->getPartitionTable()->getBeginData()));
    strxtest::writeFile(dir.file("end.bin"), bytesOf(v->getPartitionTable()->getEndData()));
    // The script is looked up from the working directory, so the tests have to run in the
    // directory that contains imagebackup.
    const std::string script =
        (std::filesystem::current_path() / "imagebackup/tests/tools/virtual_disk.py").string();
    mustRunTool("python3 " + shellQuote(script) + " " + shellQuote(disk) + " " + std::to_string(kOffset) + " " +
                std::to_string(kLength) + " " + shellQuote(dir.file("begin.bin")) + " " +
                shellQuote(dir.file("end.bin")) + " " +
                std::to_string(v->getPartitionTable()->getPartitionSizeBytes()) + " " + shellQuote(expected));
    // cmp gives 0 for equal files. Its exit code is checked here, so a difference is reported with
    // the file system's name.
    EXPECT_EQ(strxtest::runTool("cmp -s " + shellQuote(expected) + " " + shellQuote(out)).exitCode, 0) << c.fileSystem;
    EXPECT_EQ(std::filesystem::file_size(out), uint64_t(v->getVolumeSize())) << c.fileSystem;
    const std::string json = mustRunTool("sfdisk --json " + shellQuote(out));
    EXPECT_NE(json.find("\"start\": " + std::to_string(v->getPartitionStart() / 512)), std::string::npos) << json;
    EXPECT_NE(json.find("\"type\": \"" + std::string(c.mbrType) + "\""), std::string::npos) << json;
  }
}

// Named by its device alone, a volume is named by its one stretch.
TEST_F(SourceVolumes, AVolumeWithoutIDIsNamedByItsStretch) {
  // Built from the device path, the pointer refers to the same volume but carries no ID.
  const CVolumePointer byDevice(volume().getDevicePath());
  ASSERT_FALSE(byDevice.hasID());
  P<CImageBackupSourceVolume> v = new CImageBackupSourceVolume(byDevice, true, byDevice, String(), storage.get());
  // The ID is made of the start sector, the sector count and the disk's signature, all in
  // hexadecimal: 0x800 is 2048 sectors or 1 MiB, and 0xa000 is 40960 sectors or 20 MiB.
  EXPECT_EQ(v->getID(), String("niv:800-a000-1234abcd"));
  EXPECT_TRUE(v->getAutoAdded());
  int64_t start = 0, length = 0;
  String signature;
  // Parsing gives sectors back, not bytes, hence the factor 512 below.
  ASSERT_TRUE(CImageBackupSourceVolume::tryParseNonIDVolumeSourceID(v->getID(), start, length, signature));
  EXPECT_EQ(start * 512, kOffset);
  EXPECT_EQ(length * 512, kLength);
  P<basq::IInStream> stream = v->createStream();
  EXPECT_EQ(stream->getLength(), v->getVolumeSize());
}

TEST_F(SourceVolumes, AVolumeOfTwoStretchesIsRefused) {
  // Two stretches of 1 MiB each, at 1 MiB and at 4 MiB, with a hole between them. The constructor
  // itself must refuse such a volume, so no stream is asked for.
  describe("snapshot=1\nextent=0,1048576,1048576\nextent=0,4194304,1048576\n");
  try {
    CImageBackupSourceVolume(volume(), false, volume(), String(), storage.get());
    ADD_FAILURE();
  } catch (const CImageBackupVolumeTypeUnsupportedError& e) {
    EXPECT_EQ(e.getCode(), 7);
    EXPECT_EQ(e.getProp(u"volumeID"), String(kID));
  }
}

// The storage system with some answers replaced.
class CTunedStorage : public CStorageSystem {
 public:
  bool failSerial = false;
  int64_t volumeSize = -1;  // replaces the volume's size when set
  // The real answer is fetched first and just the size is replaced, so both sector sizes stay as
  // they are.
  void getVolumeSizeInfo(const CVolumePointer& v, int64_t& size, int& logical, int& physical) override {
    CStorageSystem::getVolumeSizeInfo(v, size, logical, physical);
    if (volumeSize >= 0) size = volumeSize;
  }
  int64_t sectorSizeDelta = 0, clusterCountDelta = 0;
  basq::String getVolumeSerialNumber(const CVolumePointer& v) override {
    if (failSerial) throw basq::CError("no serial");
    return CStorageSystem::getVolumeSerialNumber(v);
  }
  // The count is worked out anew from kLength and not taken from the base class, so a delta of 0
  // means exactly as many clusters as fit into 20 MiB. Setting volumeSize does not change it.
  void getVolumeClusterInfo(const CVolumePointer& v, int64_t& first, int64_t& size, int64_t& sector,
                            int64_t& count) override {
    CStorageSystem::getVolumeClusterInfo(v, first, size, sector, count);
    sector += sectorSizeDelta;
    count = (kLength - first) / size + clusterCountDelta;
  }
};

// Bends one answer of the storage system per row and watches how the source volume falls back: it
// keeps the cluster mask, keeps it with a larger tail area, or gives the mask up. A missing serial
// leaves the mask alone.
TEST_F(SourceVolumes, FallbacksOfSerialAndClusterGeometry) {
  // With 2048-byte clusters, three missing ones give a tail area of 3 * 2048 + 1048576 = 1054720
  // bytes and a warning, while one missing is accepted silently. One cluster too many, or a sector
  // size of 1024 against 512, costs the mask; that is logged as an error, so those rows count no
  // warnings.
  const struct {
    bool failSerial;
    int64_t sectorDelta, countDelta;
    bool mask;
    int tailClusters;  // -1: the stream's default
    int warnings;
  } cases[] = {
      {false, 0, 0, true, -1, 0},
      {false, 0, -1, true, -1, 0},
      {false, 0, -3, true, 3, 1},
      {false, 0, 1, false, -1, 0},
      {false, 512, 0, false, -1, 0},
      {true, 0, 0, true, -1, 1},
  };
  for (const auto& c : cases) {
    // The row number comes from the distance between addresses, so the loop variable must stay a
    // reference into the table; a copy would make it meaningless.
    const int row = int(&c - cases);
    P<CTunedStorage> tuned = new CTunedStorage();
    tuned->failSerial = c.failSerial;
    tuned->sectorSizeDelta = c.sectorDelta;
    tuned->clusterCountDelta = c.countDelta;
    // Has to exist before the source volume is built, because the constructor already decides
    // about serial and geometry.
    basq::CLogCapture log;
    P<CImageBackupSourceVolume> v = new CImageBackupSourceVolume(volume(), false, volume(), String(), tuned.get());
    EXPECT_EQ(v->usesUsedClusterMask(), c.mask) << row;
    EXPECT_EQ(bool(v->tryCreateFreeSpaceAnalyzer()), c.mask) << row;
    EXPECT_EQ(bool(v->tryCreateBadClusterAnalyzer()), c.mask) << row;
    if (!c.mask) {
      EXPECT_EQ(v->getClusterSize(), 0) << row;
      EXPECT_TRUE(log.contains("NOT using used cluster mask!", basq::LogError)) << row;
    }
    EXPECT_EQ(v->getTailAreaSize(), c.tailClusters < 0 ? -1 : c.tailClusters * v->getClusterSize() + 1048576) << row;
    int warnings = 0;
    // Adds 1 for each record of exactly this level, so errors in the same log do not change the
    // count.
    for (const auto& r : log.records()) warnings += r.level == basq::LogWarning;
    EXPECT_EQ(warnings, c.warnings) << row;
    // The volume ID names the virtual disk when the serial is missing.
    CSimplePartitionTable expected(c.failSerial ? String(kID) : String("1234-ABCD"), kLength, 512, "FAT",
                                   c.mask ? uint32_t(v->getClusterSize()) : 512u,
                                   c.mask ? uint32_t(v->getFirstClusterOffset() % v->getClusterSize()) : 0u);
    // The first 512 bytes are the MBR, which holds the disk identifier and the partition entry.
    // Equality therefore checks both the name the disk was derived from and the alignment passed
    // to the table.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v->getPartitionTable()->getBeginData()->data()), 512),
              std::string(reinterpret_cast<const char*>(expected.getBeginData()->data()), 512))
        << row;
  }
}

// Without a serial and without a volume ID to fall back on, the virtual
// disk gets a random identity, and both fallbacks are logged.
TEST_F(SourceVolumes, NoSerialAndNoIDGiveARandomDiskID) {
  // The failing serial and a pointer without an ID take away both sources of a stable identity, so
  // building the same volume twice must give two different disks.
  P<CTunedStorage> tuned = new CTunedStorage();
  tuned->failSerial = true;
  const CVolumePointer byDevice(volume().getDevicePath());
  basq::CLogCapture log;
  P<CImageBackupSourceVolume> a = new CImageBackupSourceVolume(byDevice, false, byDevice, String(), tuned.get());
  EXPECT_TRUE(log.contains("Using volume ID instead.", basq::LogWarning));
  EXPECT_TRUE(log.contains("Using random virtual disk ID.", basq::LogWarning));
  P<CImageBackupSourceVolume> b = new CImageBackupSourceVolume(byDevice, false, byDevice, String(), tuned.get());
  // The MBR's disk identifier (bytes 440..443) comes from the random text.
  EXPECT_NE(bytesOf(a->getPartitionTable()->getBeginData()).substr(440, 4),
            bytesOf(b->getPartitionTable()->getBeginData()).substr(440, 4));
}

// A volume too large for an MBR is wrapped in a GPT disk that the outside
// tools accept; only the table's bytes are written, the rest stays sparse.
TEST_F(SourceVolumes, AVolumeAbove2TiBGetsAGPTDiskTheToolsAccept) {
  P<CTunedStorage> tuned = new CTunedStorage();
  // An MBR counts sectors in 32 bits, which ends at 2 TiB with 512-byte sectors; 3 TiB are
  // 6442450944 sectors. The extra 12345 sectors make the size no multiple of the 2048-byte
  // cluster.
  tuned->volumeSize = (int64_t{3} << 40) + 12345 * 512;
  tuned->clusterCountDelta = 0;
  P<CImageBackupSourceVolume> v = new CImageBackupSourceVolume(volume(), false, volume(), String(), tuned.get());
  const std::string begin = bytesOf(v->getPartitionTable()->getBeginData());
  const std::string end = bytesOf(v->getPartitionTable()->getEndData());
  const std::string out = dir.file("gpt.img");
  mustRunTool("truncate -s " + std::to_string(v->getVolumeSize()) + " " + shellQuote(out));
  {
    // Opened for reading and writing so that the file keeps the size truncate gave it; opening for
    // writing alone would empty it. The block closes the stream, and with it writes out its
    // buffer, before the tools read the file.
    std::fstream f(out, std::ios::in | std::ios::out | std::ios::binary);
    f.write(begin.data(), static_cast<std::streamsize>(begin.size()));
    // A GPT keeps its second header in the disk's last sector, so the end data is placed to finish
    // exactly at the end of the file.
    f.seekp(v->getVolumeSize() - static_cast<int64_t>(end.size()));
    f.write(end.data(), static_cast<std::streamsize>(end.size()));
  }
  // sgdisk checks both copies of the table against each other and against the disk's size, so
  // wrongly placed end data would be reported here.
  const std::string verify = mustRunTool("sgdisk -v " + shellQuote(out) + " 2>&1");
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
  const std::string json = mustRunTool("sfdisk --json " + shellQuote(out));
  EXPECT_NE(json.find("\"label\": \"gpt\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"start\": " + std::to_string(v->getPartitionStart() / 512)), std::string::npos) << json;
  EXPECT_EQ((v->getPartitionStart() + v->getFirstClusterOffset()) % v->getClusterSize(), 0);
}

// Calls the builder with no volumes, then with one that has no shadow copy, first as a refused and
// then as a permitted case, and at last with a mapped copy. In between, the metadata objects are
// read and compared with the disk.
TEST_F(SourceVolumes, BuildersPutVolumesFirstThenTheirDisksMetadata) {
  CImageBackupSourceObjectBuilder_VolumeBased builder(storage.get());
  basq::TArray<P<IImageBackupSourceVolume>> out;
  CShadowVolumeIDMapper mapper;
  builder.buildSourceObjects(out, {}, mapper, u"set");
  EXPECT_TRUE(out.isEmpty());

  IImageBackupSourceObjectBuilder::SourceVolumeInfo info;
  info.volume = volume();
  info.autoAdded = false;
  // Without a copy in the set and not optional: refused.
  try {
    builder.buildSourceObjects(out, {info}, mapper, u"set");
    ADD_FAILURE();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), "Internal error: CImageBackupSourceObjectBuilder_VolumeBased::buildSourceObjects could "
                              "not find shadow copy for volume '" + String(kID) + "'.");
  }
  info.shadowCopyOptional = true;
  builder.buildSourceObjects(out, {info}, mapper, u"set");
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0]->getID(), String(kID));
  // The volume is read without a shadow copy here, so it must not claim to belong to the set whose
  // name was passed.
  EXPECT_TRUE(out[0]->getShadowCopyID().isEmpty());
  for (size_t i = 1; i < out.size(); ++i) {
    EXPECT_TRUE(out[i]->getAutoAdded());
    EXPECT_TRUE(CImageBackupDiskMetaSourceVolume::isDiskMetaID(out[i]->getID()));
  }
  // The first metadata stretch is the table and the gap before the
  // partition, as sfdisk laid it out, read from the disk.
  // The MBR sector and the stretch after it where boot code lives, read
  // from the disk.
  ASSERT_EQ(out.size(), 3u);
  // The ID holds start sector, sector count and disk signature in hexadecimal: one sector from 0,
  // the MBR.
  EXPECT_EQ(out[1]->getID(), String("dm:0-1-1234abcd"));
  EXPECT_EQ(out[1]->getFriendlyNameForPathComponent(), String("Internal0"));
  // 0x3e is 62, so this stretch covers sectors 1 to 62 and ends well before the partition at
  // sector 2048.
  EXPECT_EQ(out[2]->getID(), String("dm:1-3e-1234abcd"));
  EXPECT_EQ(out[2]->getFriendlyNameForPathComponent(), String("Internal1"));
  for (size_t i = 1; i < out.size(); ++i) {
    int64_t start = 0, count = 0;
    String signature;
    // Place and length come out of the ID alone, so this also proves that an ID is enough to find
    // the stretch on the disk again.
    ASSERT_TRUE(CImageBackupDiskMetaSourceVolume::tryParseDiskMetaID(out[i]->getID(), start, count, signature));
    P<basq::IInStream> meta = out[i]->createStream();
    EXPECT_TRUE(readAll(meta.get()) == slice(disk, start * 512, count * 512)) << i;
  }
  // The text was written at byte 4096, which is sector 8 and inside the second stretch. Finding it
  // shows that the comparison above did not merely match zeros with zeros.
  EXPECT_NE(slice(disk, 512, 62 * 512).find("bootcode"), std::string::npos);

  // Through a shadow device the set's ID is carried.
  mapper.addMapping(CVolumeID::fromString(kID), CVolumePointer(CVolumeID::fromString(kID)).getDevicePath());
  out.clear();
  // The same request was refused above; now the mapper knows a device for the volume, so a copy
  // may be demanded.
  info.shadowCopyOptional = false;
  builder.buildSourceObjects(out, {info}, mapper, u"set-1");
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0]->getShadowCopyID(), String("set-1"));

  EXPECT_THROW(CImageBackupSourceObjectBuilderFactory_DiskBased().createSourceObjectBuilder(storage.get()),
               basq::CNotImplementedError);
}

// Disks in ascending order of their paths, whatever the order of the
// volumes; every metadata object after every volume object.
TEST_F(SourceVolumes, BuildersVisitDisksInPathOrder) {
  const std::string second = dir.file("disk1.img");
  std::filesystem::copy_file(disk, second);
  // The copy starts with the same disk ID as its source. Without a new one, the metadata of both
  // disks would get identical IDs and the order could not be seen.
  mustRunTool("sfdisk -q --disk-id " + shellQuote(second) + " 0x5678abcd");
  const char* other = "\\\\?\\Volume{0000000b-0000-0000-0000-000000000002}\\";
  // Written directly, because describe knows just one disk. The volume on disk 1 is listed first,
  // so the order of this list cannot produce the expected disk order by chance.
  machine.write("devices.ini", "[disk.0]\npath=" + disk + "\n[disk.1]\npath=" + second + "\n[volume.b]\nid=" + other +
                                   "\ndisk=1\noffset=1048576\nlength=20971520\nfilesystem=FAT\nclusterBytes=2048\n"
                                   "snapshot=1\n[volume.a]\nid=" + std::string(kID) + "\ndisk=0\noffset=1048576\n"
                                   "length=20971520\nfilesystem=FAT\nclusterBytes=2048\nsnapshot=1\n");
  IImageBackupSourceObjectBuilder::SourceVolumeInfo first, next;
  first.volume = CVolumePointer(CVolumeID::fromString(other));
  first.shadowCopyOptional = true;
  next.volume = volume();
  next.shadowCopyOptional = true;
  next.autoAdded = true;
  basq::TArray<P<IImageBackupSourceVolume>> out;
  // The volumes are handed over with disk 1 first as well. They keep that order in the result,
  // while the metadata of disk 0 must come before that of disk 1.
  CImageBackupSourceObjectBuilder_VolumeBased(storage.get()).buildSourceObjects(out, {first, next}, CShadowVolumeIDMapper(),
                                                                                u"set");
  // Joins the IDs into one text with a plus behind automatically added objects, so a single
  // comparison covers order, number and flags. The first volume has no plus because its flag was
  // not set.
  std::string ids;
  for (const auto& o : out) ids += o->getID().toUTF8() + (o->getAutoAdded() ? "+" : "") + " ";
  EXPECT_EQ(ids, std::string(other) + " " + kID + "+ dm:0-1-1234abcd+ dm:1-3e-1234abcd+ dm:0-1-5678abcd+ "
                                               "dm:1-3e-5678abcd+ ");
}

// The limit itself is allowed: 102400 sectors of 512 bytes are exactly 52428800 bytes. One sector
// more gives 52429312 and is refused in the constructor. Both stretches would fit on the 64 MiB
// disk, so it is the limit that is tested.
TEST_F(SourceVolumes, DiskMetadataIsLimitedTo50MiB) {
  CImageBackupDiskMetaSourceVolume ok("\\\\.\\PhysicalDrive0", 0, 102400, 512, storage.get(), true);
  EXPECT_EQ(ok.getVolumeSize(), 52428800);
  try {
    CImageBackupDiskMetaSourceVolume("\\\\.\\PhysicalDrive0", 0, 102401, 512, storage.get(), true);
    ADD_FAILURE();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String("Meta data of disk '\\\\.\\PhysicalDrive0' exceeds size limit (start sector: 0, "
                                     "size: 52429312 bytes, limit: 52428800 bytes)"));
  }
}

// Builds a full disk from a raw stretch and a volume, compares it with the image file, and then
// tries parts that overlap, parts that reach past the end and no parts at all.
TEST_F(SourceVolumes, AFullDiskStreamsTheDiskWithZerosBetweenItsParts) {
  P<CImageBackupFullDiskSourceVolume> full = new CImageBackupFullDiskSourceVolume("\\\\.\\PhysicalDrive0\\",
                                                                                 storage.get());
  // The path was given with a trailing backslash, which must not appear in a name used for a path.
  EXPECT_EQ(full->getFriendlyNameForPathComponent(), String("PhysicalDrive0"));
  EXPECT_EQ(full->getID(), String("fd:1234abcd"));
  EXPECT_EQ(full->getVolumeSize(), 64 << 20);
  // Added out of order, streamed in order; the disk beyond holds zeros.
  full->addVolume(volume(), volume(), kOffset);
  // This stretch ends exactly where the volume begins; parts that touch are accepted.
  full->addRawExtent(0, kOffset);
  P<basq::IInStream> s = full->createStream();
  // The whole file can be expected because nothing was written behind the partition's end at 21
  // MiB, so the zeros streamed there match the disk.
  EXPECT_TRUE(readAll(s.get()) == slice(disk, 0, 64 << 20));
  basq::TArray<CVolumePointer> included;
  full->getPointersToIncludedVolumes(included);
  EXPECT_EQ(included.size(), 1u);

  // These 512 bytes lie inside the volume already added. Adding them is accepted; the overlap is
  // refused when the stream is created.
  full->addRawExtent(kOffset + 4096, 512);
  EXPECT_THROW(full->createStream(), basq::CError);
  P<CImageBackupFullDiskSourceVolume> beyond = new CImageBackupFullDiskSourceVolume("\\\\.\\PhysicalDrive0",
                                                                                   storage.get());
  // Starts one sector before the end of the disk and is two sectors long, so it reaches 512 bytes
  // too far.
  beyond->addRawExtent((64 << 20) - 512, 1024);
  EXPECT_THROW(beyond->createStream(), basq::CError);
  P<CImageBackupFullDiskSourceVolume> empty = new CImageBackupFullDiskSourceVolume("\\\\.\\PhysicalDrive0",
                                                                                  storage.get());
  // A disk without parts is no error: the stream still has the full length of the disk.
  P<basq::IInStream> zeros = empty->createStream();
  EXPECT_EQ(zeros->getLength(), 64 << 20);
}

}  // namespace
