// The image backup verifier over folders written run after run by the
// volume backuper, with faults planted in them: a changed grain of the
// newest revision, a damaged compressed grain of a child, a removed
// parent, foreign and unreadable folders, a newest revision that is not
// full; each found, with the revisions that read through a damaged one.
// State stored after every call and loaded into a new verifier gives the
// same result in the same number of calls. The verifier operation drives
// it through the image parts.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>

#include "ImageBackupTestFolder.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/SimpleType.h"
#include "strx/BackupReportEntries.h"
#include "strx/BackupReportWriter.h"
#include "strx/BackupVerifierOp.h"
#include "strx/EngineErrors.h"
#include "strx/FileSystemBackupChest.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/ImageBackupPlan.h"
#include "strx/ImageBackupVerifier.h"
#include "strx/StructuredErrorLogEntry.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

using basq::CURI;
using basq::P;
using basq::String;
using imagetest::CMemoryVolume;
using imagetest::CTestBackupFolder;
using imagetest::fileURI;
using imagetest::localFS;
using namespace strx;
namespace fs = std::filesystem;
using Error = CImageBackupVerifier::CVerifyError;

namespace {

// The three IDs differ in their last digit alone. Together with the volume's name, an ID makes up
// the volume folder's path, and runs over the same volume find its older folders by it.
const String kA = u"\\\\?\\Volume{00000058-0000-0000-0000-0000000000a1}\\";
const String kB = u"\\\\?\\Volume{00000058-0000-0000-0000-0000000000a2}\\";
const String kC = u"\\\\?\\Volume{00000058-0000-0000-0000-0000000000a3}\\";

// Runs the verifier to its end; the number of work calls.
int runToEnd(CImageBackupVerifier& v) {
  int calls = 0;
  while (!v.isFinished()) {
    v.work();
    // The count also serves as a result: tests compare it between verifiers or with a fixed number
    // of steps. The limit turns a state that makes no progress into a failed test instead of a
    // hang.
    if (++calls > 1000000) throw basq::CError("the verifier does not end");
  }
  return calls;
}

std::set<std::pair<int, std::string>> errorSet(const CImageBackupVerifier& v) {
  // Normalized URIs let two spellings of one folder compare equal. A set hides an error reported
  // twice, so a test that cares about repeats must also look at the size of getErrorList().
  std::set<std::pair<int, std::string>> out;
  for (const Error& e : v.getErrorList()) out.insert({e.getType(), e.getURI().toNormalized().toString().toUTF8()});
  return out;
}

std::pair<int, std::string> err(Error::Type type, const CURI& uri) {
  // The URI has to go through the same conversion as in errorSet, or an expected entry would never
  // equal a found one.
  return {type, uri.toNormalized().toString().toUTF8()};
}

// Changes one byte of a grain through the disk, leaving its content ID (and
// so every child's link to it) alone: what a flipped bit on storage does.
void changeGrain(const CURI& diskFile, const CURI& backupFolder, int64_t grain, const String& password) {
  P<diskform::CVMDKDisk> d = new diskform::CVMDKDisk(localFS(), diskFile, basq::IIOStream::accessReadWrite, password,
                                                     -1, nullptr, nullptr, backupFolder);
  // This comes before the write. With updates on, the write could give the disk a new content ID,
  // the children would no longer match their parent, and the test would meet a broken link instead
  // of a hash mismatch.
  d->setContentIDUpdatesEnabled(false);
  std::string bytes(size_t(d->getGrainSizeBytes()), '\0');
  d->seek(grain * d->getGrainSizeBytes());
  d->read(bytes.data(), int32_t(bytes.size()));
  // An exclusive or with a nonzero value changes the byte whatever it held, so the grain is sure
  // to differ from what was hashed. The rest of the grain is written back as read.
  bytes[100] = char(bytes[100] ^ 0x40);
  // The read moved the position to the end of the grain, so without a second seek the changed
  // bytes would land in the next one.
  d->seek(grain * d->getGrainSizeBytes());
  d->write(bytes.data(), int32_t(bytes.size()));
  d->flushChanges();
}

// Flips a byte inside the deflate data of a compressed grain that the disk
// holds itself; returns false when it holds none.
bool damageCompressedGrain(const std::string& hostFolder, const CURI& diskFile, const CURI& backupFolder) {
  // Works in two stages. The disk class is first asked which grain the child holds itself, since a
  // grain read from the parent has no data in this folder. The disk is then closed, and the
  // grain's bytes are looked for in the raw .vmdk files, because a write through the disk would
  // compress the data anew and leave it readable.
  int64_t grain = -1;
  {
    P<diskform::CVMDKDisk> d = new diskform::CVMDKDisk(localFS(), diskFile, basq::IIOStream::accessRead, String(), -1,
                                                       nullptr, nullptr, backupFolder);
    for (int64_t g = 0; g * d->getGrainSizeBytes() < d->getSizeBytes() && grain < 0; ++g) {
      // The question in the next line is about the grain at the current position, hence the seek.
      // The loop stops at the first grain found, as grain is then no longer negative.
      d->seek(g * d->getGrainSizeBytes());
      if (d->isGrainWrittenAndIndependentOfParent()) grain = g;
    }
  }
  if (grain < 0) return false;
  for (const auto& entry : fs::directory_iterator(hostFolder)) {
    if (entry.path().extension() != ".vmdk") continue;
    const std::string bytes = strxtest::readFile(entry.path().string());
    std::fstream f(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    // A compressed grain starts on a 512-byte sector with a 12-byte header: 8 bytes of first
    // sector number, 4 bytes of data size, then the zlib stream. The bound of 14 keeps the reads
    // of these fields inside the file.
    for (size_t at = 0; at + 14 < bytes.size(); at += 512) {
      uint64_t lba = 0;
      uint32_t size = 0;
      std::memcpy(&lba, bytes.data() + at, 8);
      std::memcpy(&size, bytes.data() + at + 8, 4);
      const unsigned char zlib = (unsigned char)bytes[at + 12];
      // Sector numbers count 512 bytes, so a grain of 64 KiB covers 128 of them: grain 3 starts at
      // sector 384. The limits on the size and the first zlib byte, 0x78, keep other sectors that
      // happen to begin with the same number from being taken for the grain.
      if (lba != uint64_t(grain) * 128 || size < 20 || size > 70000 || zlib != 0x78) continue;
      // Hits the middle of the data, clear of the zlib header and the checksum. At the smallest
      // size, 20, this is byte 10 of the stream, past the 2 header bytes and before the 4 checksum
      // bytes that start at 16.
      f.seekp(std::streamoff(at + 12 + size / 2));
      f.put(char(bytes[at + 12 + size / 2] ^ 0x5a));
      return true;
    }
  }
  return false;
}

// Fixture whose faults depend on how the runs leave the disks. In the VMDK formats, after four
// runs revision 3 holds the full disk and 2, 1 and 0 are children, each naming the next newer one
// as its parent. A fault in revision n can therefore reach older revisions but not newer ones. A
// test calls makeRuns first, plants its faults, and then takes a new verifier, which reads the
// folder and password from backup.
class VerifierOverRuns : public ::testing::Test {
 protected:
  // Four runs of three volumes, each changed between runs.
  void makeRuns(bool compressed, BackupFormat format = backupFormatImage, const String& password = String()) {
    backup.reset(new CTestBackupFolder(dir.file("backup"), format, password));
    // Filling again makes a second call in one test start from the same contents as the first. The
    // seeds are shared by all volumes, so b and c, being of equal size, hold the same bytes in
    // every run and are told apart by name and ID.
    for (CMemoryVolume* v : volumes()) v->fill(0, int64_t(v->bytes.size()), 5);
    for (int run = 0; run < 4; ++run) {
      if (run > 0)
        for (CMemoryVolume* v : volumes()) v->change(4, unsigned(40 + run));
      backup->run(run, volumes(), compressed);
    }
  }
  std::vector<CMemoryVolume*> volumes() { return {a.get(), b.get(), c.get()}; }
  std::string host(const CURI& uri) { return backup->hostPath(uri); }
  P<CImageBackupVerifier> verifier() {
    return new CImageBackupVerifier(localFS(), backup->folder(), backup->format(), backup->password());
  }
  // A grain inside the volume, so it has a hash.
  int64_t volumeGrain(CMemoryVolume* v) { return v->getPartitionStart() / 65536 + 3; }

  strxtest::TempDir dir;
  std::unique_ptr<CTestBackupFolder> backup;
  // One volume is larger than the others, 2 MiB or 32 grains of 64 KiB. Two names have one letter
  // and one has more, which the progress test needs to see both ways of writing a volume's name.
  P<CMemoryVolume> a = new CMemoryVolume(kA, 2 << 20, false, u"A");
  P<CMemoryVolume> b = new CMemoryVolume(kB, 1 << 20, false, u"Data");
  P<CMemoryVolume> c = new CMemoryVolume(kC, 1 << 20, false, u"C");
};

TEST_F(VerifierOverRuns, ASoundBackupHasNoErrorsInEveryVMDKFormat) {
  for (auto [format, compressed, password] :
       {std::tuple<BackupFormat, bool, const char*>{backupFormatImage, false, ""},
        {backupFormatImage, true, ""},
        {backupFormatImageVDKE, true, "the disks' words"}}) {
    SCOPED_TRACE(std::to_string(format) + (compressed ? " compressed" : ""));
    // Revisions left by the round before would be taken by addVolume as the newest finished ones,
    // and the new format would be chained to disks of the old one.
    fs::remove_all(dir.file("backup"));
    makeRuns(compressed, format, String::fromUTF8(password));
    P<CImageBackupVerifier> v = verifier();
    runToEnd(*v);
    // The message is evaluated only when the expectation fails, that is, when the list has a first
    // element to name.
    EXPECT_TRUE(v->getErrorList().isEmpty()) << v->getErrorList().begin()->getURI().toString().toUTF8();
    const CBackupStatus status = v->getStatus();
    EXPECT_EQ(status.getAction(), CBackupStatus::idle);
  }
}

TEST_F(VerifierOverRuns, PlantedFaultsAreFoundWithWhatReadsThroughThem) {
  makeRuns(false);
  // A: a changed grain in the newest revision; a folder of an older one
  // with both type files, so it cannot be read, and the child before it
  // reads through it.
  changeGrain(backup->diskFile(3, a), backup->folder(), volumeGrain(a), String());
  strxtest::writeFile(host(backup->volumeFolder(1, a)) + "/TypeReverseIncremental", "");
  strxtest::writeFile(host(backup->volumeFolder(1, a)) + "/TypeFull", "");
  // B: a removed parent; the revision before it names it, the one before
  // that reads through it.
  localFS()->unlinkFolder(backup->volumeFolder(2, b));
  // C: the newest revision is not full.
  localFS()->deleteFile(backup->volumeFolder(3, c) << "TypeFull", false);
  // Only the type file is swapped, the disk itself stays full. The verifier is thus expected to
  // judge the newest revision by its type file.
  localFS()->ensureFileExists(backup->volumeFolder(3, c) << "TypeReverseIncremental");
  // Foreign folders.
  fs::create_directories(host(backup->revision(2)) + "/tmp");
  fs::create_directories(host(backup->folder()) + "/notes");
  // A folder named "base" is foreign here but part of the layout in the hash-file format, so the
  // same name gives an error in this test and none in the test of that format.
  fs::create_directories(host(backup->folder()) + "/base");

  P<CImageBackupVerifier> v = verifier();
  basq::CLogCapture log;
  runToEnd(*v);
  // Revision 2 of A is absent although its parent, revision 3, has a changed grain: a hash
  // mismatch is not passed on to the children. An unreadable folder or a missing parent is, so
  // revision 0 of both A and B counts as broken. Revision 3 of B does not depend on the removed
  // revision 2 and stays without error.
  const std::set<std::pair<int, std::string>> expected = {
      err(Error::GrainHashMismatch, backup->volumeFolder(3, a)),
      err(Error::BadVolumeFolderName, backup->volumeFolder(1, a)),
      err(Error::BrokenDependency, backup->volumeFolder(0, a)),
      err(Error::ParentDiskNotFound, backup->volumeFolder(1, b)),
      err(Error::BrokenDependency, backup->volumeFolder(0, b)),
      err(Error::LatestVolumeRevisionNotFull, backup->volumeFolder(3, c)),
      err(Error::BadVolumeFolderName, backup->revision(2) << "tmp"),
      err(Error::BadRevisionFolderName, backup->folder() << "notes"),
      err(Error::BadRevisionFolderName, backup->folder() << "base"),
  };
  EXPECT_EQ(errorSet(*v), expected);
  EXPECT_EQ(v->getErrorList().size(), expected.size()) << "each once";
  EXPECT_TRUE(std::is_sorted(v->getErrorList().begin(), v->getErrorList().end()));
  EXPECT_TRUE(log.contains("Image backup verify: found grain hash mismatch (volumeFolder: '" +
                               backup->volumeFolder(3, a).toString() + "')",
                           basq::LogError));
  EXPECT_TRUE(log.contains("Image backup verify: volume's parent disk not found (volumeFolder: '", basq::LogError));
  EXPECT_TRUE(log.contains("Image backup verify: found bad revision folder name: '", basq::LogError));
}

TEST_F(VerifierOverRuns, ADamagedCompressedGrainOfAChildIsBadDataForItAndWhatReadsThroughIt) {
  makeRuns(true);
  // Asserted because a child without a grain of its own would leave nothing damaged, and the
  // expectations below would then fail for a misleading reason.
  ASSERT_TRUE(damageCompressedGrain(host(backup->volumeFolder(2, a)), backup->diskFile(2, a), backup->folder()));
  P<CImageBackupVerifier> v = verifier();
  basq::CLogCapture log;
  runToEnd(*v);
  // Data that cannot be unpacked breaks the revisions that read through it, unlike a hash
  // mismatch. Revisions 1 and 0 are older than the damaged 2 and are reported with it; 3 is the
  // full disk and does not read through 2.
  const std::set<std::pair<int, std::string>> expected = {
      err(Error::BadVolumeData, backup->volumeFolder(2, a)),
      err(Error::BrokenDependency, backup->volumeFolder(1, a)),
      err(Error::BrokenDependency, backup->volumeFolder(0, a)),
  };
  EXPECT_EQ(errorSet(*v), expected);
  EXPECT_TRUE(log.contains("Image backup verify: Exception while verifying volume data. Reporting as BadVolumeData "
                           "error (volumeFolder: '" + backup->volumeFolder(2, a).toString() + "')"));
  // The damaged volume's size is not counted as done.
  const CBackupStatus s = v->getStatus();
  EXPECT_EQ(s.getAction(), CBackupStatus::idle);
}

TEST_F(VerifierOverRuns, HashesFewerThanGrainsAreNoErrorOneMoreIs) {
  makeRuns(false);
  const std::string hashes = host(backup->volumeFolder(3, a)) + "/GrainHashes";
  const std::string bytes = strxtest::readFile(hashes);
  ASSERT_GT(bytes.size(), 16u);
  // A hash takes 16 bytes, so this drops exactly the last one. The assertion above ensures that at
  // least part of the list is left to compare.
  strxtest::writeFile(hashes, bytes.substr(0, bytes.size() - 16));
  P<CImageBackupVerifier> v = verifier();
  runToEnd(*v);
  EXPECT_TRUE(v->getErrorList().isEmpty());
  // Starts from the original bytes, not from the shortened file: all hashes are back in place and
  // one surplus hash follows them.
  strxtest::writeFile(hashes, bytes + std::string(16, '\x7'));
  v = verifier();
  runToEnd(*v);
  EXPECT_EQ(errorSet(*v), (std::set<std::pair<int, std::string>>{
                              err(Error::GrainHashMismatch, backup->volumeFolder(3, a))}));
}

TEST_F(VerifierOverRuns, StateStoredAfterEveryCallResumesAtTheSameGrain) {
  makeRuns(false);
  // One fault is found while reading data and one while checking parents, so the stored states
  // also have to carry a list of errors.
  changeGrain(backup->diskFile(3, a), backup->folder(), volumeGrain(a), String());
  localFS()->unlinkFolder(backup->volumeFolder(2, b));
  P<CImageBackupVerifier> whole = verifier();
  const int wholeCalls = runToEnd(*whole);

  P<CImageBackupVerifier> v = verifier();
  int calls = 0, midVolume = 0;
  while (!v->isFinished()) {
    v->work();
    ++calls;
    basq::CBufferStream buffer;
    {
      basq::CDataOutStream out(buffer);
      v->storeState(out);
    }
    const CBackupStatus before = v->getStatus();
    // A new verifier for each call, so that nothing but the stored bytes can carry progress over.
    // Whatever storeState left out would show up as a difference in the status, the number of
    // calls or the errors.
    P<CImageBackupVerifier> next = verifier();
    buffer.seek(0);
    basq::CDataInStream in(buffer);
    next->loadState(in);
    const CBackupStatus after = next->getStatus();
    ASSERT_EQ(after.getCurrentItem(), before.getCurrentItem()) << calls;
    ASSERT_EQ(after.getCurrentItemDoneSize(), before.getCurrentItemDoneSize()) << calls;
    ASSERT_EQ(after.getFileSizeDone(), before.getFileSizeDone()) << calls;
    if (before.getCurrentItemDoneSize() > 0) ++midVolume;
    v = next;
    // Ends the loop early should a resumed verifier go back and repeat work, which could otherwise
    // go on forever.
    ASSERT_LE(calls, wholeCalls);
  }
  EXPECT_EQ(calls, wholeCalls) << "no grain is read twice or skipped";
  // Stores that fell between volumes alone would not show that a half-read volume is resumed at
  // the right grain.
  EXPECT_GT(midVolume, 100) << "stores fell inside volumes";
  EXPECT_EQ(errorSet(*v), errorSet(*whole));
  EXPECT_EQ(v->getErrorList().size(), whole->getErrorList().size());
}

// Where the hash reader's file name and, after it, its hash size stand in
// a stored state; {-1, -1} where the state holds no reader.
std::pair<int64_t, int64_t> hashReaderOffsets(const basq::TBuffer<unsigned char>& state) {
  basq::CBufferStream s;
  s.write(state.getData(), int64_t(state.getUsed()));
  s.seek(0);
  basq::CDataInStream in(&s);
  // The reads below skip fields in the order and widths in which the state stores them, starting
  // with its version and step. A change to the stored layout has to be repeated here and in the
  // states written by hand further down, or the offsets point into other fields.
  in.readUInt8();
  in.readUInt8();
  in.readInt64();
  in.readInt32();
  in.readBool();
  in.readInt32();
  in.readBool();
  in.readInt64();
  // An optional number: a flag, and the value only when the flag is set. The next flag tells in
  // the same way whether a hash reader follows.
  if (in.readBool()) in.readInt64();
  if (!in.readBool()) return {-1, -1};
  in.readUInt8();
  // Positions are taken from the stream under the data reader, so they are right only as long as
  // that reader takes no more bytes than it was asked for.
  const int64_t name = s.getPosition();
  in.readString();
  return {name, s.getPosition()};
}

int64_t hashSizeOffset(const basq::TBuffer<unsigned char>& state) { return hashReaderOffsets(state).second; }

// A verifier's state once it holds a hash reader.
basq::TBuffer<unsigned char> stateWithAHashReader(CImageBackupVerifier& v) {
  for (int calls = 0; !v.isFinished(); ++calls) {
    if (calls > 100000) break;
    v.work();
    basq::CBufferStream out;
    {
      basq::CDataOutStream data(&out);
      v.storeState(data);
    }
    // Takes the first state with a reader, so the volume's hashes are still in use when a test
    // resumes from it.
    if (hashSizeOffset(out.getBuffer()) >= 0) return out.getBuffer();
  }
  throw basq::CError("the verifier never held a hash reader");
}

TEST_F(VerifierOverRuns, AStoredHashSizeOtherThanTheDigestsIsADamagedState) {
  makeRuns(false);
  P<CImageBackupVerifier> v = verifier();
  const basq::TBuffer<unsigned char> stored = stateWithAHashReader(*v);
  const int64_t offset = hashSizeOffset(stored);
  for (int32_t size : {16, 32, 1, std::numeric_limits<int32_t>::max()}) {
    SCOPED_TRACE(size);
    basq::CBufferStream state;
    state.write(stored.getData(), int64_t(stored.getUsed()));
    state.seek(offset);
    // Overwrites four bytes in place. The length of the state and the fields after the size stay
    // as they were, so a refusal can come only from the size.
    basq::CDataOutStream(&state).writeInt32(size);
    state.seek(0);
    basq::CDataInStream in(&state);
    P<CImageBackupVerifier> next = verifier();
    if (size == 16) {
      // The digest's own size: the state goes on as stored.
      next->loadState(in);
      runToEnd(*next);
      EXPECT_TRUE(next->getErrorList().isEmpty());
      continue;
    }
    // Compared with the 16 bytes of the digest, a longer hash read past
    // them; the largest was a buffer of 2 GiB.
    try {
      next->loadState(in);
      FAIL();
    } catch (const CStreamFormatError& e) {
      EXPECT_EQ(e.getMessage(), u"Invalid image backup verifier state: hash size " + basq::toString(size));
      EXPECT_EQ(e.getCode(), CStreamFormatError::invalidContent);
    }
  }
}

TEST_F(VerifierOverRuns, AResumedStateReadsTheHashesBesideItsVolumeNotAFileItNames) {
  makeRuns(false);
  // Hashes that match no grain: read in place of the volume's own, each would be a mismatch.
  strxtest::TempDir elsewhere;
  const std::string decoy = elsewhere.file("GrainHashes");
  // 4096 hashes are far more than the grains of any volume here, so a verifier that used this file
  // would meet wrong hashes and not simply the end of the list.
  strxtest::writeFile(decoy, std::string(16 * 4096, '\x7'));
  P<CImageBackupVerifier> v = verifier();
  const basq::TBuffer<unsigned char> stored = stateWithAHashReader(*v);
  const auto [name, size] = hashReaderOffsets(stored);
  basq::CBufferStream state;
  state.write(stored.getData(), name);
  basq::CDataOutStream(&state).writeString(fileURI(decoy).toString(false));
  // The name may have another length, so the state is put together from three pieces instead of
  // being overwritten. Here size is the offset just after the old name, not a hash size. With name
  // 50, size 120 and 300 bytes stored, bytes 0 to 49 are kept, the new name follows, then the 180
  // bytes from 120 on.
  state.write(stored.getData() + size, int64_t(stored.getUsed()) - size);
  state.seek(0);
  basq::CDataInStream in(&state);
  P<CImageBackupVerifier> next = verifier();
  next->loadState(in);
  runToEnd(*next);
  EXPECT_TRUE(next->getErrorList().isEmpty()) << "the hashes were read from the file the state named";
}

TEST_F(VerifierOverRuns, ProgressNamesTheRevisionAndTheVolume) {
  makeRuns(false);
  P<CImageBackupVerifier> v = verifier();
  std::set<std::string> items;
  int64_t lastDone = 0;
  while (!v->isFinished()) {
    v->work();
    const CBackupStatus s = v->getStatus();
    // The call that finishes the work turns the status to idle, so the checks for a working
    // verifier must not run after it.
    if (v->isFinished()) break;
    EXPECT_EQ(s.getAction(), CBackupStatus::working);
    EXPECT_GE(s.getFileSizeDone(), lastDone);
    lastDone = s.getFileSizeDone();
    if (!s.getCurrentItem().isEmpty()) {
      items.insert(s.getCurrentItem().toUTF8());
      EXPECT_GT(s.getTotalFileSizeSum(), 0);
      EXPECT_LE(s.getCurrentItemDoneSize(), s.getCurrentItemSize());
    }
  }
  EXPECT_TRUE(items.count(CTestBackupFolder::revisionName(0) + " - A:")) << "a one-letter name is a drive";
  EXPECT_TRUE(items.count(CTestBackupFolder::revisionName(3) + " - Data"));
  // Four revisions of three volumes, each seen under one name of its own.
  EXPECT_EQ(items.size(), 12u);
}

TEST(ImageBackupVerifier, AnEmptyFolderEndsWithoutErrors) {
  strxtest::TempDir dir;
  fs::create_directories(dir.file("backup"));
  CImageBackupVerifier v(localFS(), fileURI(dir.file("backup")), backupFormatImage, String());
  // Steps 0 to 4, then 5 goes on to 6 at once, then 6 and 7.
  EXPECT_EQ(runToEnd(v), 8);
  EXPECT_TRUE(v.getErrorList().isEmpty());
}

TEST(ImageBackupVerifier, TheHashFileFormatRunsItsNameChecksButNotItsData) {
  strxtest::TempDir dir;
  CTestBackupFolder backup(dir.file("backup"), backupFormatImageGrist);
  P<CMemoryVolume> v = new CMemoryVolume(kA, 1 << 20);
  backup.run(0, {v.get()});
  fs::create_directories(dir.file("backup/notes"));
  CImageBackupVerifier verifier(localFS(), backup.folder(), backupFormatImageGrist, String());
  // Five calls cover steps 0 to 4, which look at names and folders. The sixth would start on the
  // data and is expected to throw; the errors found before it must still be in the list.
  for (int i = 0; i < 5; ++i) verifier.work();
  EXPECT_EQ(verifier.getStatus().getTotalFileSizeSum(), 0);
  EXPECT_THROW(verifier.work(), basq::CNotImplementedError);
  EXPECT_EQ(errorSet(verifier), (std::set<std::pair<int, std::string>>{
                                    err(Error::BadRevisionFolderName, backup.folder() << "notes")}))
      << "\"base\" belongs to the format";
}

TEST(ImageBackupVerifier, StatesOfOtherVersionsAndCraftedErrorLists) {
  strxtest::TempDir dir;
  fs::create_directories(dir.file("backup"));
  const CURI folder = fileURI(dir.file("backup"));
  basq::CBufferStream buffer;
  {
    basq::CDataOutStream out(buffer);
    out.writeUInt8(2);
  }
  buffer.seek(0);
  try {
    basq::CDataInStream in(buffer);
    CImageBackupVerifier(localFS(), folder, backupFormatImage, String()).loadState(in);
    FAIL();
  } catch (const CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(), u"Invalid image backup verifier state version 2");
    EXPECT_EQ(e.getCode(), 1);
  }
  // A state at the sorting step with errors twice and out of order; its
  // revision and volume no longer exist.
  basq::CBufferStream state;
  {
    basq::CDataOutStream out(state);
    // A state written by hand in the field order that hashReaderOffsets reads: version 1, then
    // step 7, the sorting step. The two false flags in the next line leave out the optional number
    // and the hash reader, and the number of errors comes last, before the errors themselves.
    out.writeUInt8(1).writeUInt8(7).writeInt64(1000).writeInt32(3).writeBool(true).writeInt32(2).writeBool(true);
    out.writeInt64(0).writeBool(false).writeBool(false).writeInt64(0).writeUInt32(0);
    const Error errors[] = {{Error::BrokenDependency, CURI(u"file:///D:/b")}, {Error::BadVolumeData, CURI(u"file:///D:/a")},
                            {Error::BrokenDependency, CURI(u"file:///D:/b")}, {Error::BadVolumeData, CURI(u"file:///D:/b")},
                            {Error::BrokenDependency, CURI(u"file:///D:/b")}};
    out.writeUInt32(5);
    for (const Error& e : errors) e.store(out);
  }
  state.seek(0);
  CImageBackupVerifier v(localFS(), folder, backupFormatImage, String());
  basq::CDataInStream in(state);
  v.loadState(in);
  v.work();
  EXPECT_TRUE(v.isFinished());
  std::vector<std::pair<int, String>> got;
  // Kept as a list in the order found, not passed through errorSet: a set would sort the entries
  // and hide the repeated one, the two things checked here.
  for (const Error& e : v.getErrorList()) got.push_back({e.getType(), e.getURI().toString(false)});
  // Equal neighbours go once each: a run of three leaves two.
  const std::vector<std::pair<int, String>> expected = {
      {3, CURI(u"file:///D:/a").toString(false)}, {3, CURI(u"file:///D:/b").toString(false)},
      {6, CURI(u"file:///D:/b").toString(false)}, {6, CURI(u"file:///D:/b").toString(false)}};
  EXPECT_EQ(got, expected);
  // An unknown step is an internal error.
  basq::CBufferStream bad;
  {
    basq::CDataOutStream out(bad);
    // Step 9 does not exist. Loading is expected to accept it, and the error comes from the first
    // work call, which is why loadState stands outside the try block.
    out.writeUInt8(1).writeUInt8(9).writeInt64(0).writeInt32(-1).writeBool(false).writeInt32(-1).writeBool(false);
    out.writeInt64(0).writeBool(false).writeBool(false).writeInt64(0).writeUInt32(0).writeUInt32(0);
  }
  bad.seek(0);
  CImageBackupVerifier w(localFS(), folder, backupFormatImage, String());
  basq::CDataInStream badIn(bad);
  w.loadState(badIn);
  try {
    w.work();
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), u"Internal error: invalid state 9 for image backup verifier.");
  }
}

// ---- Through the verifier operation

class CVerifyTestPlan : public CImageBackupPlan {
 public:
  explicit CVerifyTestPlan(const String& id) : CImageBackupPlan(id) {}
  void setLocation(IBackupLocation*) override {}
  String getBackupLocationDescription() const override { return String(); }
  void ensureDefaultRulesInitialized() override {}
  void restoreDefaultRules() override {}
  // The clone receives the ID alone; options and the control folder set on this plan do not go
  // with it.
  P<IBackupPlanBase> clonePlanBase() const override { return new CVerifyTestPlan(getID()); }
  void verifySupported(CAppConfig&, bool) override {}
};

class CWarningMessages : public basq::CBase, public virtual IStructuredLogWriter {
 public:
  void logEntry(const CStructuredLogEntry& entry) override {
    if (auto e = dynamic_cast<const CStructuredErrorLogEntry*>(&entry)) {
      // The operation may log from its own thread while it runs, so entries are added under the
      // lock. The test reads messages without it, after join has returned. Entries that are not
      // errors are dropped.
      std::lock_guard lock(m_mutex);
      messages.push_back(e->getError().getMessage().toUTF8());
    }
  }
  void flush() override {}
  std::vector<std::string> messages;
  std::mutex m_mutex;
};

TEST_F(VerifierOverRuns, TheVerifierOperationVerifiesImageBackupsThroughTheImageParts) {
  makeRuns(false);
  localFS()->unlinkFolder(backup->volumeFolder(1, b));
  fs::create_directories(dir.file("control"));
  P<CImageBackupPlan> plan = new CVerifyTestPlan(u"plan-v");
  plan->setControlFolder(basq::fromHostPath(dir.file("control")).toString());
  plan->getOptionsBase()->setAutoVerifyAfterBackup(true);
  // Gives whether the operation agreed to verify and, if so, its result code. An operation that
  // refuses is never started, and -1 stands in place of a result.
  const auto run = [&](BackupFormat format, IBackupVerifierPartsFactory* parts, CWarningMessages* warnings) {
    const CFileSystemBackupLocation location(u"backup", CVolumeBasedURI(), fileURI(dir.path().string()));
    P<CFileSystemBackupChest> chest = new CFileSystemBackupChest(localFS(), location, CNativePath(), format, false, true);
    P<CBackupVerifierOp> op =
        new CBackupVerifierOp(plan, chest, new CBackupReportWriter(warnings, nullptr), nullptr, parts);
    const bool can = op->canVerify();
    if (!can) return std::pair<bool, int>{false, -1};
    op->start();
    EXPECT_TRUE(op->waitFinished(600000));
    op->join();
    return std::pair<bool, int>{true, basq::dynamicCast<basq::TSimpleType<int>>(op->getResult())->getValue()};
  };
  P<CWarningMessages> warnings = new CWarningMessages();
  // The first run passes no parts factory, so the operation has to find the image parts through
  // this default.
  CImageBackupVerifierParts::installAsDefault();
  const auto [can, result] = run(backupFormatImage, nullptr, warnings);
  EXPECT_TRUE(can);
  EXPECT_EQ(result, CBackupVerifierResultLogEntry::DetectedErrors);
  // Removing revision 1 of B leaves revision 0 without its parent and nothing older to depend on
  // it, so exactly one error is logged.
  ASSERT_EQ(warnings->messages.size(), 1u);
  EXPECT_NE(warnings->messages[0].find("Backup is invalid because base backup was not found:"), std::string::npos);
  // The hash-file format is not verified.
  EXPECT_FALSE(run(backupFormatImageGrist, new CImageBackupVerifierParts(), warnings).first);
  // The default is shared by the whole process; left in place, it would change what later tests in
  // the same program see.
  CBackupVerifierOp::setDefaultPartsFactory(nullptr);
}

}  // namespace
