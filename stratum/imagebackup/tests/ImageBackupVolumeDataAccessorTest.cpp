// The volume data accessor over backup folders written run after run by the
// volume backuper: every revision of every format reads back as the volume
// was saved, sequentially and at random places, older revisions through
// their chains (checked against qemu-img where it reads the disk); and the
// refusals: missing disk, unknown format, damaged sector sizes and
// partition tables.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "ImageBackupTestFolder.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "diskform/VMDKDisk.h"
#include "strx/ImageBackupVolumeDataAccessor.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

using basq::CURI;
using basq::P;
using basq::String;
using imagetest::CMemoryVolume;
using imagetest::CTestBackupFolder;
using imagetest::localFS;
using namespace strx;
using strxtest::mustRunTool;
using strxtest::shellQuote;

namespace {

const String kID = u"\\\\?\\Volume{00000058-0000-0000-0000-0000000000b1}\\";
const String kOtherID = u"\\\\?\\Volume{00000058-0000-0000-0000-0000000000b2}\\";

// Rewinds before reading, so it returns the whole stream even when an earlier read or seek moved
// the position, and it leaves the position at the end. StreamsOfOneAccessorAreIndependent relies
// on this when it reads a stream that stands at 1000.
std::string readAll(basq::IInStream& s) {
  std::string out(size_t(s.getLength()), '\0');
  s.seek(0);
  s.read(out.data(), int64_t(out.size()));
  return out;
}

// Reads 40 stretches at places the seed picks and compares each with the
// expected bytes.
void expectRandomReadsMatch(basq::IInStream& s, const std::string& expected, unsigned seed) {
  // The same seed gives the same places in each test run, so a mismatch can be repeated.
  std::mt19937 rng(seed);
  for (int i = 0; i < 40; ++i) {
    // The remainder puts the start inside the data, so at least one byte is left to read. The
    // expected bytes must not be empty, as the remainder would then divide by zero.
    const int64_t at = int64_t(rng() % expected.size());
    // Lengths run from 1 to 200000 and are cut at the end of the data: with 6295552 bytes and a
    // start at 6295000, at most 552 are read.
    const int64_t n = std::min<int64_t>(int64_t(rng() % 200000) + 1, int64_t(expected.size()) - at);
    std::string got(size_t(n), '\0');
    s.seek(at);
    s.read(got.data(), n);
    // Comparing inside ASSERT_TRUE keeps up to 200000 bytes of binary data out of the failure
    // text. A failure leaves this helper at its first bad stretch, but the calling test goes on.
    ASSERT_TRUE(got == expected.substr(size_t(at), size_t(n))) << "read of " << n << " at " << at;
  }
}

// One row of the parameterized test. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores and must differ between rows.
struct FormatCase {
  BackupFormat format;
  bool compressed;
  const char* password;
  const char* name;
};

// GoogleTest finds this through the argument's namespace and prints the row's name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class VolumeDataAccessorRuns : public ::testing::TestWithParam<FormatCase> {};

// All five runs are written before the first read, so each revision is checked after the later
// runs have had their chance to alter its files. The volumes in memory hold just the latest state
// by then, which is why the comparison uses the bytes the backup folder kept for each revision.
TEST_P(VolumeDataAccessorRuns, EveryRevisionReadsAsSavedAfterLaterRuns) {
  const FormatCase& c = GetParam();
  strxtest::TempDir dir;
  CTestBackupFolder backup(dir.file("backup"), c.format, String::fromUTF8(c.password));
  // A size that is no multiple of a grain: the last grain is short.
  P<CMemoryVolume> a = new CMemoryVolume(kID, (6 << 20) + 4096);
  P<CMemoryVolume> b = new CMemoryVolume(kOtherID, 3 << 20, false, u"Other");
  a->fill(0, int64_t(a->bytes.size()), 1);
  // Just the first of the 3 MiB is filled, unlike the other volume, which is filled to its end.
  b->fill(0, 1 << 20, 2);
  for (int run = 0; run < 5; ++run) {
    // Run 0 stores the first contents unchanged. Later runs alter both volumes first, with 101 to
    // 104 for one and 201 to 204 for the other, so no two runs or volumes share a number.
    if (run > 0) {
      a->change(6, 100 + run);
      b->change(2, 200 + run);
      if (run == 3) a->fill(0, 4096, 300);  // the volume's first sector
    }
    backup.run(run, {a.get(), b.get()}, c.compressed);
  }
  for (int run = 0; run < 5; ++run) {
    for (CMemoryVolume* v : {a.get(), b.get()}) {
      SCOPED_TRACE("run " + std::to_string(run) + ", " + v->getFriendlyNameForPathComponent().toUTF8());
      const CURI folder = backup.volumeFolder(run, v);
      const std::string& expected = backup.saved(folder);
      CImageBackupVolumeDataAccessor accessor(localFS(), folder, c.format, backup.password());
      P<basq::IInStream> sequential = accessor.createInStream(true);
      EXPECT_EQ(sequential->getLength(), int64_t(expected.size())) << "the partition's length, not the disk's";
      EXPECT_TRUE(readAll(*sequential) == expected);
      // The sequential stream is still open here, so both kinds of stream exist on one accessor at
      // the same time.
      P<basq::IInStream> random = accessor.createInStream(false);
      expectRandomReadsMatch(*random, expected, unsigned(run));
    }
  }
  // The plain and the compressed row share this format and go on to the outside check; the
  // encrypted and the two hash file rows end here.
  if (c.format != backupFormatImage) return;
  // qemu-img reads the oldest revision through the whole chain of children.
  const std::string raw = dir.file("oldest.raw");
  mustRunTool("qemu-img convert -O raw " + shellQuote(backup.hostPath(backup.diskFile(0, a.get()))) + " " +
              shellQuote(raw));
  const std::string image = strxtest::readFile(raw);
  // The raw image is the whole virtual disk, so the volume's bytes begin at the partition start
  // and not at 0. If the image ended early, the shorter stretch would compare as unequal.
  EXPECT_TRUE(image.compare(size_t(a->getPartitionStart()), a->bytes.size(), backup.saved(backup.volumeFolder(0, a.get()))) ==
              0);
}

// The last argument names the tests after their rows, for example
// Formats/VolumeDataAccessorRuns.EveryRevisionReadsAsSavedAfterLaterRuns/Plain, in place of a bare
// index.
INSTANTIATE_TEST_SUITE_P(Formats, VolumeDataAccessorRuns,
                         ::testing::Values(FormatCase{backupFormatImage, false, "", "Plain"},
                                           FormatCase{backupFormatImage, true, "", "Compressed"},
                                           FormatCase{backupFormatImageVDKE, true, "secret words", "Encrypted"},
                                           FormatCase{backupFormatImageGrist, false, "", "HashFile"},
                                           FormatCase{backupFormatImageGrist, false, "grist words", "HashFileEncrypted"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Gives each test a fresh backup folder holding one run of one 2 MiB volume. The tests then damage
// the disk file through the helpers and open it with a new accessor, so the damage is met at
// opening.
class VolumeDataAccessorRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    volume->fill(0, int64_t(volume->bytes.size()), 7);
    backup.run(0, {volume.get()});
  }
  CURI folder() { return backup.volumeFolder(0, volume.get()); }
  CURI diskFile() { return backup.diskFile(0, volume.get()); }
  // Replaces the sector size text in the disk's descriptor and writes the descriptor back. The
  // disk object goes out of scope on return, before a test opens the file through an accessor.
  void setDescriptorValue(const char* value) {
    P<diskform::CVMDKDisk> d = new diskform::CVMDKDisk(localFS(), diskFile(), basq::IIOStream::accessReadWrite,
                                                       String(), -1);
    d->getDescriptor()->setValue(u"basq_blockSize", String::fromUTF8(value), false, true);
    d->storeDescriptor();
  }
  // Sector 0 of the virtual disk replaced by the given bytes.
  void writeFirstSector(const std::string& sector) {
    P<diskform::CVMDKDisk> d = new diskform::CVMDKDisk(localFS(), diskFile(), basq::IIOStream::accessReadWrite,
                                                       String(), -1);
    d->seek(0);
    // The first grain is read whole, patched at its front and written whole, so the sectors behind
    // sector 0 keep their contents. The given bytes must fit in the grain, as replace would
    // otherwise lengthen the buffer and with it the write.
    std::string grain(size_t(d->getGrainSizeBytes()), '\0');
    d->read(grain.data(), int32_t(grain.size()));
    grain.replace(0, sector.size(), sector);
    // The read moved the position past the grain; without this seek the patched grain would land
    // behind the one it came from.
    d->seek(0);
    d->write(grain.data(), int32_t(grain.size()));
    d->flushChanges();
  }

  // Members are built in this order and destroyed in reverse: the backup folder takes its path
  // from the temporary directory, so the directory must come first and go last.
  strxtest::TempDir dir;
  CTestBackupFolder backup{dir.file("backup"), backupFormatImage};
  P<CMemoryVolume> volume = new CMemoryVolume(kID, 2 << 20);
};

TEST_F(VolumeDataAccessorRefusals, AMissingDiskFileFailsBeforeAnythingIsOpened) {
  localFS()->deleteFile(diskFile(), false);
  try {
    CImageBackupVolumeDataAccessor(localFS(), folder(), backupFormatImage, String()).createInStream(true);
    FAIL();
  } catch (const basq::CInvalidArgError& e) {
    EXPECT_NE(e.getMessage().find(u"VMDK file does not exists"), String::npos);
    // The error names the disk file itself and not the volume folder that was handed to the
    // accessor.
    EXPECT_EQ(e.getProps().get(u"uri"), diskFile().toString());
  }
}

TEST_F(VolumeDataAccessorRefusals, AnUnknownFormatIsAnInternalErrorNamingIt) {
  // The cast passes plain numbers as formats. The message must end in the very number given, such
  // as 5, so a log line tells which value arrived.
  for (int format : {0, 1, 2, 5, 7}) {
    try {
      CImageBackupVolumeDataAccessor(localFS(), folder(), BackupFormat(format), String()).createInStream(false);
      FAIL() << format;
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getMessage(), u"Internal error: CImageBackupVolumeDataAccessor called with invalid backup format: " +
                                    basq::toString(format));
      EXPECT_EQ(e.getCode(), -1);
    }
  }
}

TEST(VolumeDataAccessor, ADiskWithoutSectorSizeReadsWith512BytesAfterAWarning) {
  strxtest::TempDir dir;
  CTestBackupFolder backup(dir.file("backup"), backupFormatImage);
  // Must be set before the run, because the run is what writes the disk's descriptor.
  backup.writeSectorSize = false;
  P<CMemoryVolume> v = new CMemoryVolume(kID, 2 << 20);
  v->fill(0, int64_t(v->bytes.size()), 8);
  backup.run(0, {v.get()});
  // Capturing starts after the backup, so the warning found below comes from opening the disk and
  // not from writing it.
  basq::CLogCapture log;
  // The accessor is a temporary that is gone at the end of this statement, while the stream is
  // read further down. A stream must therefore keep alive whatever it needs on its own.
  P<basq::IInStream> s = CImageBackupVolumeDataAccessor(localFS(), backup.volumeFolder(0, v.get()), backupFormatImage,
                                                        String())
                             .createInStream(true);
  EXPECT_TRUE(log.contains("VMDK disk '" + backup.diskFile(0, v.get()).toString() +
                               "' does not contain an basq_blockSize value. Assuming 512 bytes.",
                           basq::LogWarning));
  EXPECT_TRUE(readAll(*s) == v->bytes);
}

// Works through the values on one disk file, each replacing the one before. Every refusal must
// carry the file and the value as it stood in the descriptor, even where the text is no number, as
// with abc.
TEST_F(VolumeDataAccessorRefusals, ADamagedSectorSizeIsRefused) {
  // Each would divide by nothing, read a table sector of a size no disk
  // has, or count the disk in fractions of a sector.
  for (const char* value : {"0", "-512", "256", "511", "1000", "1536", "131072", "1099511627776", "abc", "", "0x200"}) {
    SCOPED_TRACE(value);
    setDescriptorValue(value);
    try {
      CImageBackupVolumeDataAccessor(localFS(), folder(), backupFormatImage, String()).createInStream(true);
      FAIL();
    } catch (const basq::CFileCorruptedError& e) {
      EXPECT_EQ(e.getProps().get(u"uri"), diskFile().toString());
      EXPECT_EQ(e.getProps().get(u"basq_blockSize"), String::fromUTF8(value));
    }
  }
  // With 512 back in place the same disk reads in full, which shows that the value alone caused
  // the refusals and that the refused attempts did not change the data.
  setDescriptorValue("512");
  EXPECT_TRUE(readAll(*CImageBackupVolumeDataAccessor(localFS(), folder(), backupFormatImage, String()).createInStream(true)) ==
              volume->bytes);
}

// Goes from no table at all to an empty table to entries outside the disk. The three stages expect
// different errors, so a caller can tell a missing table from a missing partition and from a
// corrupt one.
TEST_F(VolumeDataAccessorRefusals, DamagedPartitionTablesAreRefused) {
  // Builds a new accessor on each call, so nothing read from the sector before it was rewritten
  // can carry over.
  const auto open = [&] {
    return CImageBackupVolumeDataAccessor(localFS(), folder(), backupFormatImage, String()).createIOStream(false);
  };
  std::string mbr(512, '\0');
  writeFirstSector(mbr);
  try {
    open();
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), u"Error reading image backup volume: no partition table found (volumeBackupFolder: '" +
                                  folder().toString() + "')");
  }
  // 0x55 0xAA in the last two bytes is the signature that marks a sector as an MBR. With it the
  // zero sector counts as a table whose four entries are empty, hence the different error.
  mbr[510] = '\x55';
  mbr[511] = '\xAA';
  writeFirstSector(mbr);
  try {
    open();
    FAIL();
  } catch (const basq::CInvalidArgError& e) {
    EXPECT_NE(e.getMessage().find(u"Volume backup does not contain a partition"), String::npos);
    EXPECT_EQ(e.getProps().get(u"uri"), folder().toString());
  }
  // One entry reaching past the disk's end, one starting past it.
  const auto entry = [&](uint32_t first, uint32_t count) {
    // An MBR entry has 16 bytes: the type at 4, the first sector at 8 and the sector count at 12,
    // with the older cylinder addresses at 1 to 3 and 5 to 7.
    std::string e(16, '\0');
    e[1] = e[2] = e[3] = e[5] = e[6] = e[7] = '\x01';
    e[4] = '\x07';
    // Both numbers are stored lowest byte first: 2048, which is 0x800, becomes 00 08 00 00.
    for (int i = 0; i < 4; ++i) e[8 + i] = char(first >> (8 * i)), e[12 + i] = char(count >> (8 * i));
    return e;
  };
  // In the first pair 2048 + 0xFFFFFFF0 is 4294969328, which would wrap to 2032 in 32 bits and
  // look like an end inside the disk. The second pair does not wrap; its start alone lies far
  // beyond a 2 MiB volume.
  for (auto [first, count] : {std::pair<uint32_t, uint32_t>{2048, 0xFFFFFFF0u}, {0xFFFFFFF0u, 8}}) {
    // The first entry occupies bytes 446 to 461, so the sector is resumed at 462, which keeps the
    // three empty entries and the signature in place.
    writeFirstSector(mbr.substr(0, 446) + entry(first, count) + mbr.substr(462));
    EXPECT_THROW(open(), basq::CFileCorruptedError) << first;
  }
}

TEST(VolumeDataAccessor, AVolumeOf4096ByteSectorsReadsThroughItsOwnSectorSize) {
  strxtest::TempDir dir;
  CTestBackupFolder backup(dir.file("backup"), backupFormatImage);
  P<CMemoryVolume> v = new CMemoryVolume(kID, 3 << 20, false, u"Big", 4096);
  v->fill(0, int64_t(v->bytes.size()), 11);
  backup.run(0, {v.get()});
  // The accessor is not told about the 4096-byte sectors; its arguments are the same kind as for a
  // 512-byte volume, so it must learn the size from the backup.
  CImageBackupVolumeDataAccessor accessor(localFS(), backup.volumeFolder(0, v.get()), backupFormatImage, String());
  EXPECT_TRUE(readAll(*accessor.createInStream(true)) == v->bytes);
}

// Opens two streams on one accessor and a third on the next revision, then reads them in mixed
// order. A position or buffer shared between them would show up as a moved position or as wrong
// bytes.
TEST(VolumeDataAccessor, StreamsOfOneAccessorAreIndependent) {
  strxtest::TempDir dir;
  CTestBackupFolder backup(dir.file("backup"), backupFormatImage);
  P<CMemoryVolume> v = new CMemoryVolume(kID, 2 << 20);
  v->fill(0, int64_t(v->bytes.size()), 12);
  backup.run(0, {v.get()});
  v->change(3, 13);
  backup.run(1, {v.get()});
  // The older revision's child and the newer revision's disk open at once,
  // each stream with its own position.
  CImageBackupVolumeDataAccessor older(localFS(), backup.volumeFolder(0, v.get()), backupFormatImage, String());
  CImageBackupVolumeDataAccessor newer(localFS(), backup.volumeFolder(1, v.get()), backupFormatImage, String());
  P<basq::IInStream> s1 = older.createInStream(true), s2 = older.createInStream(false), s3 = newer.createInStream(true);
  s1->seek(1000);
  EXPECT_TRUE(readAll(*s2) == backup.saved(backup.volumeFolder(0, v.get())));
  // A full read of the second stream must leave the first where it was put, although both came
  // from the same accessor.
  EXPECT_EQ(s1->getPosition(), 1000);
  // The volume in memory was last changed before run 1, so its present bytes are the newer
  // revision; the older one has to be compared with its saved copy.
  EXPECT_TRUE(readAll(*s3) == v->bytes);
  EXPECT_TRUE(readAll(*s1) == backup.saved(backup.volumeFolder(0, v.get())));
}

TEST(VolumeDataAccessor, HashFileStreamsForReadingAndWriting) {
  strxtest::TempDir dir;
  CTestBackupFolder backup(dir.file("backup"), backupFormatImageGrist);
  P<CMemoryVolume> v = new CMemoryVolume(kID, 2 << 20);
  v->fill(0, int64_t(v->bytes.size()), 14);
  backup.run(0, {v.get()});
  CImageBackupVolumeDataAccessor accessor(localFS(), backup.volumeFolder(0, v.get()), backupFormatImageGrist, String());
  accessor.setGristAllowWritingWithParentDisk(true);
  basq::CLogCapture log;
  // Sequential access asked for together with writing still gives a working stream, but one
  // without the optimization, and the log says so.
  P<basq::IIOStream> s = accessor.createIOStream(true);
  EXPECT_TRUE(log.contains("Creating grist image stream without optimization because read/write sequential access is "
                           "requested!",
                           basq::LogWarning));
  EXPECT_TRUE(readAll(*s) == v->bytes);
  // Forgets the expected warning, so the last check covers just the two streams opened below:
  // random access with writing and sequential access for reading.
  log.clear();
  EXPECT_TRUE(readAll(*accessor.createIOStream(false)) == v->bytes);
  EXPECT_TRUE(readAll(*accessor.createInStream(true)) == v->bytes);
  EXPECT_FALSE(log.contains("without optimization"));
}

}  // namespace
