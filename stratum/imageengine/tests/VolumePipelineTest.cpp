// The pieces of a volume backup one by one: packet queues, blocks and their
// pool, the hash file, the state of the hash-file format, the analyzer and
// differ, the writers against a recording sink, the preparer, the reader
// over counting and bad-sector streams.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "basq/DiskStream.h"
#include "basq/Error.h"
#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "basq/Path.h"
#include "reliq/Digests.h"
#include "strx/EngineErrors.h"
#include "strx/VolumeBackupDestDataSink.h"
#include "strx/VolumeBackupPacket.h"
#include "strx/VolumeBackupState.h"
#include "strx/VolumeBackupWriter.h"
#include "strx/VolumeData.h"
#include "strx/VolumeDataAnalyzer.h"
#include "strx/VolumeDataPreparer.h"
#include "strx/VolumeGrainHashes.h"
#include "strx/VolumeReader.h"
#include "strxtest/FailingDoubles.h"
#include "strxtest/HostPaths.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"
#include "strxtest/TestMachine.h"
#include "strxtest/WaitFor.h"

namespace strx {
using strxtest::fileURI;
using strxtest::localFS;
namespace {

using basq::CURI;
using basq::P;
using basq::String;
using Buf = basq::TBuffer<unsigned char>;

// A missing file reads as an empty string, so a size of 0 can mean that the file is empty or that
// it does not exist.
std::string readHost(const std::string& path) {
  return std::filesystem::exists(path) ? strxtest::readFile(path) : std::string();
}
// The stream is a temporary, so the file is written and closed by the end of the statement and can
// be opened on the next line.
void writeHost(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
Buf hashOf(unsigned char fill) {
  Buf b(16);
  std::memset(b.getData(), fill, 16);
  return b;
}
// Returns the 16 raw digest bytes, not hex, so the result compares directly with a hash buffer
// turned into a string by str.
std::string md5(const unsigned char* p, size_t n) {
  Buf d = reliq::CDigestType_MD5().digestOf(p, n);
  return std::string(reinterpret_cast<const char*>(d.getData()), d.getUsed());
}
std::string str(const Buf& b) { return std::string(reinterpret_cast<const char*>(b.getData()), b.getUsed()); }

// Adds nothing to CVolumeDataPool but a name of its own; what the tests count comes from
// getIdleCount.
class CountingPool : public CVolumeDataPool {
 public:
  using CVolumeDataPool::CVolumeDataPool;
};

// ---------------------------------------------------------------- queues

TEST(VolumeBackupQueue, CapacityErrorsOrderAndSignals) {
  // With one slot the ways to meet a full queue show side by side: waitForFreeSlot says false, add
  // throws, and waitAndAdd gives up after its 10 ms. An empty queue mirrors this: remove throws
  // and waitAndRemove returns null.
  P<CVolumeBackupPacketQueue> q = new CVolumeBackupPacketQueue(1);
  EXPECT_EQ(q->getMaxItemCount(), 1);
  EXPECT_TRUE(q->waitForFreeSlot(0));
  P<CVolumeBackupPacket> a = new CVolumeBackupEndOfStream(7);
  q->add(a);
  EXPECT_FALSE(q->waitForFreeSlot(0)) << "the free-slot signal is reset once full";
  try {
    q->add(new CVolumeBackupEndOfStream(8));
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(),
              String("Internal error: TThreadSafeQueue::add was called, but the queue is already at maximum capacity."));
  }
  EXPECT_FALSE(q->waitAndAdd(new CVolumeBackupEndOfStream(9), 10));
  // The two refused packets left no trace: the one held is still number 7, not 8 or 9.
  EXPECT_EQ(q->getItemCount(), 1);
  EXPECT_EQ(q->remove()->getSequenceNumber(), 7);
  EXPECT_TRUE(q->waitForFreeSlot(0));
  try {
    q->remove();
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(),
              String("Internal error: TThreadSafeQueue::remove was called, but the queue has no items in it."));
  }
  EXPECT_FALSE(q->waitAndRemove(10));

  // An interrupted queue ends every wait at once and keeps what it holds.
  P<CVolumeBackupPacketQueue> i = new CVolumeBackupPacketQueue(1);
  i->add(new CVolumeBackupEndOfStream(3));
  i->interrupt();
  // The limit of 60 seconds is there to be cut short: if interruption did not end the wait, the
  // test would stall for a minute per call. The queue is full here, and the next line shows that a
  // waiting remove gets nothing either, although a packet is there.
  EXPECT_FALSE(i->waitAndAdd(new CVolumeBackupEndOfStream(4), 60000));
  EXPECT_FALSE(i->waitAndRemove(60000));
  EXPECT_EQ(i->getItemCount(), 1);
  // Plain remove does not wait, so it still hands out what an interrupted queue holds.
  EXPECT_EQ(i->remove()->getSequenceNumber(), 3);
  EXPECT_FALSE(i->waitAndRemove(60000));

  // In order across many wraps of the ring.
  P<CVolumeBackupPacketQueue> r = new CVolumeBackupPacketQueue(3);
  int64_t next = 0, taken = 0;
  for (int round = 0; round < 100; ++round) {
    while (r->getItemCount() < 3) r->add(new CVolumeBackupEndOfStream(next++));
    // A round fills the queue to 3 and takes 1, 2 or 3 in turn, so the fill level and the place in
    // the ring keep shifting against each other. next and taken number the packets on both sides,
    // so a lost, doubled or swapped packet shows.
    for (int k = 0; k < 1 + round % 3; ++k) EXPECT_EQ(r->remove()->getSequenceNumber(), taken++);
  }
}

TEST(VolumeBackupQueue, BlocksGoBackToTheirPoolEndOfStreamIsDestroyed) {
  // Blocks of two 4096-byte grains with an alignment of 1; the last argument lets the pool keep at
  // most one idle block.
  P<CountingPool> pool = new CountingPool(4096, 2, 1, 1);
  P<CVolumeBackupPacketQueue> q = new CVolumeBackupPacketQueue(4);
  CVolumeData* first = nullptr;
  {
    // a and b end with this scope, so from then on the queue holds the last references to both
    // blocks.
    P<CVolumeData> a = pool->checkOutItem(), b = pool->checkOutItem();
    first = a.get();
    q->add(a);
    q->add(b);
    q->add(new CVolumeBackupEndOfStream(2));
  }
  EXPECT_EQ(pool->getIdleCount(), 0u);
  q = nullptr;  // releases what it holds
  EXPECT_EQ(pool->getIdleCount(), 1u) << "one kept idle, the other destroyed (pool full)";
  // first was added first, so it is released first and takes the one idle place. The raw pointer
  // serves to compare addresses and nothing else.
  EXPECT_EQ(pool->checkOutItem().get(), first);
}

// ---------------------------------------------------------------- blocks

TEST(VolumeData, GrainsAreViewsWithValidBytesAndReset) {
  P<CountingPool> pool = new CountingPool(4096, 3, 4096, 2);
  P<CVolumeData> d = pool->checkOutItem();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(d->getGrainDataBuffer()->getData()) % 4096, 0u);
  // The valid bytes of a grain follow from how much of the block's buffer is in use: 4,196 bytes
  // fill grain 0, leave 100 for grain 1 and none for grain 2.
  d->getGrainDataBuffer()->setUsed(4096 + 100);
  EXPECT_EQ(d->getGrain(0)->getValidGrainDataBytes(), 4096);
  EXPECT_EQ(d->getGrain(1)->getValidGrainDataBytes(), 100);
  EXPECT_EQ(d->getGrain(2)->getValidGrainDataBytes(), 0);
  EXPECT_EQ(d->getGrain(1)->getGrainData(), d->getGrainDataBuffer()->getData() + 4096);
  const unsigned char* data = nullptr;
  int32_t length = 0;
  d->getGrain(1)->getPreparedData(data, length);
  EXPECT_EQ(length, 100);
  // As soon as the aux buffer holds something, getPreparedData hands that out in place of the raw
  // grain bytes, so 512 replaces 100. An empty aux buffer means that the grain is stored as read.
  d->getGrain(1)->getPrepareAuxBuffer()->setUsed(512);
  d->getGrain(1)->getPreparedData(data, length);
  EXPECT_EQ(length, 512);
  EXPECT_EQ(data, d->getGrain(1)->getPrepareAuxBuffer()->getData());
  d->getGrain(1)->setFlags(6);
  d->setSequenceNumber(5);
  d->setPosition(99);
  // Blocks are reused through the pool, so reset has to clear what the last user left: valid
  // length, flags, prepared form, number and position.
  d->reset();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(d->getGrain(i)->getValidGrainDataBytes(), 0);
    EXPECT_EQ(d->getGrain(i)->getFlags(), 0u);
    EXPECT_TRUE(d->getGrain(i)->getPrepareAuxBuffer()->isEmpty());
  }
  EXPECT_EQ(d->getSequenceNumber(), 0);
  EXPECT_EQ(d->getPosition(), 0);
}

// ---------------------------------------------------------------- hash file

TEST(GrainHashFile, ReaderRecordsZeroRecordsSeeksAndState) {
  strxtest::TempDir dir;
  const std::string path = dir.file("GrainHashes");
  std::string bytes;
  for (int i = 0; i < 2; ++i) bytes += std::string(16, char('a' + i));
  writeHost(path, bytes + std::string(8, 'z'));  // 40 bytes: two records and a partial one
  {
    CVolumeGrainHashReader_SingleFile r(localFS(), fileURI(path), 16);
    // 40 / 16 is 2; the eight bytes left over are not a record and are not offered as one.
    EXPECT_EQ(r.getHashCount(), 2);
    Buf h;
    ASSERT_TRUE(r.tryReadHash(h));
    EXPECT_EQ(str(h), std::string(16, 'a'));
    ASSERT_TRUE(r.tryReadHash(h));
    EXPECT_FALSE(r.tryReadHash(h));
    EXPECT_FALSE(r.mightHaveMoreHashes());
  }
  // An all-zero record is "no hash" without ending the hashes.
  writeHost(path, std::string(16, 'a') + std::string(16, '\0') + std::string(16, 'c'));
  {
    CVolumeGrainHashReader_SingleFile r(localFS(), fileURI(path), 16);
    Buf h;
    EXPECT_TRUE(r.tryReadHash(h));
    // false alone does not mean the end. A caller has to ask mightHaveMoreHashes to tell a grain
    // without a hash from the end of the file. The zero record is used up all the same, so the
    // next read gives record 2.
    EXPECT_FALSE(r.tryReadHash(h));
    EXPECT_TRUE(r.mightHaveMoreHashes());
    ASSERT_TRUE(r.tryReadHash(h));
    EXPECT_EQ(str(h), std::string(16, 'c'));
    r.seekToHash(2);
    EXPECT_TRUE(r.mightHaveMoreHashes());
    ASSERT_TRUE(r.tryReadHash(h));
    EXPECT_EQ(str(h), std::string(16, 'c'));
    // Seeking to the record count is allowed and puts the reader at the end.
    r.seekToHash(3);
    EXPECT_FALSE(r.mightHaveMoreHashes());
    EXPECT_FALSE(r.tryReadHash(h));
  }
  // A missing file reads as an empty one.
  {
    CVolumeGrainHashReader_SingleFile r(localFS(), fileURI(dir.file("none")), 16);
    Buf h;
    EXPECT_EQ(r.getHashCount(), 0);
    EXPECT_FALSE(r.tryReadHash(h));
    EXPECT_FALSE(r.mightHaveMoreHashes());
  }
  // State after three of 2000 hashes, although the first read fetched ahead.
  std::string many;
  for (int i = 0; i < 2000; ++i) {
    // The fill of 1 keeps record 0 from being all zeros, which would read as no hash. The first
    // four bytes carry the record's index, so a read tells which record it got.
    std::string rec(16, '\x01');
    std::memcpy(rec.data(), &i, 4);
    many += rec;
  }
  writeHost(path, many);
  basq::CBufferStream state;
  {
    CVolumeGrainHashReader_SingleFile r(localFS(), fileURI(path), 16);
    Buf h;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.tryReadHash(h));
    basq::CDataOutStream out(&state);
    // The state has to hold the position after the three hashes handed out, not that of the file
    // stream, which has run ahead.
    r.storeState(out);
  }
  state.seek(0);
  {
    basq::CDataInStream in(&state);
    CVolumeGrainHashReader_SingleFile r(localFS(), fileURI(path), CVolumeGrainHashReader_SingleFile::loadState(in));
    Buf h;
    ASSERT_TRUE(r.tryReadHash(h));
    int index = -1;
    std::memcpy(&index, h.getData(), 4);
    // Records 0 to 2 were read before the state was stored, so the resumed reader goes on with 3.
    EXPECT_EQ(index, 3);
  }
  // An offset past the end gives no hash; another version is refused.
  {
    basq::CBufferStream s;
    basq::CDataOutStream out(&s);
    // The stored form is a version byte, the file's address, the hash size and a byte offset. 2000
    // * 16 = 32,000 is exactly the length of the file, so nothing is left to read.
    out.writeUInt8(1).writeString(fileURI(path).toString(false)).writeInt32(16).writeInt64(2000 * 16);
    s.seek(0);
    basq::CDataInStream in(&s);
    CVolumeGrainHashReader_SingleFile r(localFS(), fileURI(path), CVolumeGrainHashReader_SingleFile::loadState(in));
    Buf h;
    EXPECT_FALSE(r.tryReadHash(h));
    EXPECT_FALSE(r.mightHaveMoreHashes());
    basq::CBufferStream v;
    // The stream holds the version byte and nothing more, so the refusal has to come before the
    // other fields are read.
    basq::CDataOutStream(&v).writeUInt8(2);
    v.seek(0);
    basq::CDataInStream vin(&v);
    EXPECT_THROW(CVolumeGrainHashReader_SingleFile::loadState(vin), CStreamFormatError);
  }
}

TEST(GrainHashFile, WriterLimitsCacheSeeksAndRanges) {
  strxtest::TempDir dir;
  const CURI uri = fileURI(dir.file("GrainHashes"));
  // 134,217,728 hashes of 16 bytes make 2,147,483,648 bytes, which is 2 to the power of 31. One
  // hash fewer stays 16 bytes below that and is accepted.
  try {
    CVolumeGrainHashWriter_SingleFile w(localFS(), uri, 134217728, 16, false);
    FAIL();
  } catch (const basq::CInvalidArgError& e) {
    EXPECT_NE(e.getMessage().find(u"totalHashCount is beyond maximum limit"), String::npos);
  }
  EXPECT_NO_THROW(CVolumeGrainHashWriter_SingleFile(localFS(), uri, 134217727, 16, false));
  {
    // The last argument turns on caching, so the 20 hashes of 16 bytes stay in memory as 320 bytes
    // until flush.
    CVolumeGrainHashWriter_SingleFile w(localFS(), uri, 100, 16, true);
    for (int i = 0; i < 20; ++i) w.writeHash(hashOf(uint8_t(i + 1)));
    EXPECT_EQ(w.getCachedDataSize(), 320);
    EXPECT_EQ(w.getHashCount(), 20);
    EXPECT_EQ(readHost(dir.file("GrainHashes")).size(), 0u) << "cached until flushed";
    // The seek is refused while hashes are cached, as they belong to the old position; flush has
    // to come first. The hash of 15 bytes on the next line is refused because it does not have the
    // writer's record size.
    EXPECT_THROW(w.seekToHash_CacheIsEmpty(3), basq::CError);
    EXPECT_THROW(w.writeHash(Buf(15)), basq::CInvalidArgError);
    w.flush();
    EXPECT_EQ(readHost(dir.file("GrainHashes")).size(), 320u);
    w.setCachingEnabled(false);
    // Puts zero records over 10, 11 and 12 and leaves the writer behind them, which is why the
    // next hash lands at 13 without a seek.
    w.markHashRangeInProgress_CacheIsEmpty(10, 3);
    w.writeHash(hashOf(0xEE));  // lands at record 13
    w.seekToHash_CacheIsEmpty(20);  // the end: appending
    w.writeHash(hashOf(0xDD));
    // The file has 21 records by now, so 21 would be the end, and 22 would leave a hole.
    EXPECT_THROW(w.seekToHash_CacheIsEmpty(22), basq::CInvalidArgError);
  }
  const std::string f = readHost(dir.file("GrainHashes"));
  ASSERT_EQ(f.size(), 21u * 16);
  for (int i = 0; i < 21; ++i) {
    const std::string rec = f.substr(size_t(i) * 16, 16);
    // Records 10 to 12 keep the zeros of the in-progress mark, 13 and 20 hold the two single
    // writes, and the others still have their first value, i + 1.
    const char want = i >= 10 && i < 13 ? 0 : (i == 13 ? char(0xEE) : (i == 20 ? char(0xDD) : char(i + 1)));
    EXPECT_EQ(rec, std::string(16, want)) << i;
  }
}

// ---------------------------------------------------------------- state

TEST(VolumeBackupState, FreshDamagedAndStoredStates) {
  strxtest::TempDir dir;
  const CURI folder = fileURI(dir.str());
  // What a state without a usable file looks like; it has to be the same for a missing file,
  // another version and a cut-off file.
  auto expectFresh = [](const CVolumeBackupState& s) {
    EXPECT_EQ(s.getResumePosition(), 0);
    EXPECT_FALSE(s.getNeedAnotherPass());
    EXPECT_TRUE(s.getShadowCopyID().isEmpty());
    EXPECT_TRUE(s.getDirtyRanges().empty());
  };
  {
    // The capture starts before the state is built, because the constructor does the loading and
    // the logging. A missing file is logged as information, a file that cannot be used, further
    // down, as an error.
    basq::CLogCapture log;
    CVolumeBackupState s(localFS(), folder);
    expectFresh(s);
    EXPECT_TRUE(log.contains("No volume backup state found at", basq::LogInfo));
  }
  {
    CVolumeBackupState s(localFS(), folder);
    s.setResumePosition(123456789);
    s.setNeedAnotherPass(true);
    s.setShadowCopyID(u"{sc-1}");
    // Ranges are given as the first grain and the one behind the last, so the three calls mark 10
    // to 19, 15 to 29 and 2 to 3.
    s.markGrainRangeDirty(10, 20);
    s.markGrainRangeDirty(15, 30);
    s.markGrainRangeDirty(2, 4);
    s.store();
  }
  {
    CVolumeBackupState s(localFS(), folder);
    EXPECT_EQ(s.getResumePosition(), 123456789);
    EXPECT_TRUE(s.getNeedAnotherPass());
    EXPECT_EQ(s.getShadowCopyID(), String(u"{sc-1}"));
    using R = std::vector<std::pair<int64_t, int64_t>>;
    // Ranges are kept as start and count, sorted and without overlap. The second call adds just
    // what the first lacks, 20 to 29, and the touching ranges {10, 10} and {20, 10} are not
    // joined.
    EXPECT_EQ(s.getDirtyRanges(), (R{{2, 2}, {10, 10}, {20, 10}}));
    EXPECT_TRUE(s.isGrainDirty(29));
    EXPECT_FALSE(s.isGrainDirty(30));
    EXPECT_FALSE(s.isGrainDirty(4));
    // Clearing one grain in the middle splits its range: 10 to 19 without 12 becomes {10, 2} and
    // {13, 7}.
    s.clearGrainRangeDirtyMarkers(12, 13);
    EXPECT_EQ(s.getDirtyRanges(), (R{{2, 2}, {10, 2}, {13, 7}, {20, 10}}));
    s.clearGrainRangeDirtyMarkers(0, 25);
    EXPECT_EQ(s.getDirtyRanges(), (R{{25, 5}}));
    s.clearGrainDirtyMarkers();
    EXPECT_TRUE(s.getDirtyRanges().empty());
  }
  // The clearing above was not stored, so the file still has the fields and ranges that s.store()
  // wrote.
  const std::string good = readHost(dir.file("state"));
  // Another version, and every truncation of a good file, give a fresh state.
  std::string v2 = good;
  v2[0] = 2;
  writeHost(dir.file("state"), v2);
  {
    basq::CLogCapture log;
    CVolumeBackupState s(localFS(), folder);
    expectFresh(s);
    EXPECT_TRUE(log.contains("Error loading volume backup state. Ignoring state and starting new backup.",
                             basq::LogError));
    EXPECT_TRUE(log.contains("Unknown version in volume backup state data (version: 2"));
  }
  // Lengths from 0 up to one byte short cut the file inside its fields in turn. expectFresh then
  // shows that fields read before the cut are not kept, and that the constructor does not throw.
  for (size_t n = 0; n < good.size(); ++n) {
    writeHost(dir.file("state"), good.substr(0, n));
    CVolumeBackupState s(localFS(), folder);
    expectFresh(s);
  }
}

TEST(VolumeBackupState, AFailingStoreKeepsTheOldState) {
  strxtest::TempDir dir;
  const CURI folder = fileURI(dir.str());
  {
    CVolumeBackupState s(localFS(), folder);
    s.setResumePosition(1);
    s.store();
  }
  const std::string old = readHost(dir.file("state"));
  // store() writes the new state and then moves it into place; one of these steps fails in each
  // round. Either way the old file has to stay as it was byte for byte, so that a later run can
  // still resume from position 1.
  for (auto call : {strxtest::FileSystemCall::backgroundStore, strxtest::FileSystemCall::moveFileOrFolder}) {
    P<strxtest::CFailingFileSystem> fs = basq::makeP<strxtest::CFailingFileSystem>(localFS());
    CVolumeBackupState s(fs.get(), folder);
    s.setResumePosition(2);
    // Armed after the state is built, so that calls made while loading cannot use up the failure.
    fs->failNth(call, 1);
    EXPECT_THROW(s.store(), basq::CError);
    EXPECT_EQ(readHost(dir.file("state")), old);
    EXPECT_EQ(CVolumeBackupState(localFS(), folder).getResumePosition(), 1);
  }
}

// ---------------------------------------------------------------- analyzer and differ

constexpr int32_t kG = 4096;

// Builds blocks in the form in which the reader hands them on: four grains of kG, the position set
// from the grain index, and the grains past the valid bytes flagged 3, skipped plus zero.
struct BlockMaker {
  P<CountingPool> pool = new CountingPool(kG, 4, 1, 8);
  // Grains filled with the given bytes (0: zeros); valid bytes cut the last.
  P<CVolumeData> make(int64_t seq, int64_t grainIndex, const std::vector<int>& fills, int64_t valid = -1) {
    P<CVolumeData> d = pool->checkOutItem();
    d->reset();
    d->setSequenceNumber(seq);
    d->setPosition(grainIndex * kG);
    Buf& b = *d->getGrainDataBuffer();
    // The buffer is first used in full, so that the whole block can be filled and cleared, and is
    // cut back to the valid bytes at the end.
    b.setUsed(size_t(kG) * 4);
    std::memset(b.getData(), 0, b.getUsed());
    for (size_t i = 0; i < fills.size(); ++i) std::memset(b.getData() + i * kG, fills[i], kG);
    // Valid bytes default to the grains listed. With 2 * kG + 100 = 8,292 valid bytes the division
    // below rounds up to 3, so grain 2 counts as a short grain and flagging starts at grain 3.
    const int64_t v = valid < 0 ? int64_t(fills.size()) * kG : valid;
    for (int64_t i = (v + kG - 1) / kG; i < 4; ++i) d->getGrain(int32_t(i))->setFlags(3);
    std::memset(b.getData() + v, 0, size_t(4 * kG - v));
    b.setUsed(size_t(v));
    return d;
  }
};

// Runs a stage over the packets and returns what it handed on.
std::vector<P<CVolumeBackupPacket>> runStage(basq::CThread& stage, IVolumeBackupPacketQueue& in,
                                             IVolumeBackupPacketQueue& out, const std::vector<P<CVolumeBackupPacket>>& packets) {
  // The stage runs before the first packet is offered, because a test may hand in more packets
  // than the queue has slots. Packets for a stage that is expected to fail have to fit into its
  // input queue, as nothing takes them out once it has ended.
  stage.start();
  std::vector<P<CVolumeBackupPacket>> got;
  for (const auto& p : packets) {
    while (!in.waitAndAdd(p, 100)) {
    }
  }
  while (true) {
    P<CVolumeBackupPacket> p = out.waitAndRemove(100);
    if (p) {
      got.push_back(p);
      // The end of the stream is the last packet. A stage that fails sends none, so the loop also
      // ends when the thread is gone and the output queue has stayed empty for 100 ms.
      if (dynamic_cast<CVolumeBackupEndOfStream*>(p.get())) break;
    } else if (!stage.isAlive()) {
      break;
    }
  }
  stage.stop(true);
  stage.join(false);
  return got;
}

TEST(VolumeDataAnalyzer, FlagsAndWholeGrainMD5) {
 // The flags and digests must not depend on how many threads share the hashing of a block.
 for (int threads : {1, 3}) {
  SCOPED_TRACE(threads);
  BlockMaker m;
  P<CVolumeBackupPacketQueue> in = new CVolumeBackupPacketQueue(4), out = new CVolumeBackupPacketQueue(4);
  P<CVolumeDataAnalyzer> a = new CVolumeDataAnalyzer(in, out, nullptr, kG, threads);
  P<CVolumeData> d = m.make(0, 0, {7, 0, 9}, 2 * kG + 100);
  // Marked free by hand, as the reader does for free space. The analyzer keeps these flags, which
  // together are the 10 below, and still gives the grain the digest of a grain of zeros.
  d->getGrain(1)->setFlags(CVolumeGrain::flagFree | CVolumeGrain::flagZero);
  auto got = runStage(*a, *in, *out, {d.get(), new CVolumeBackupEndOfStream(1)});
  ASSERT_EQ(got.size(), 2u);
  Buf whole(kG);
  std::memset(whole.getData(), 7, kG);
  // The block came in with flags 0 on this grain; the data flag is what the analyzer found.
  EXPECT_EQ(d->getGrain(0)->getFlags(), uint32_t(CVolumeGrain::flagData));
  EXPECT_EQ(str(*d->getGrain(0)->getHashBuffer()), md5(whole.getData(), kG));
  std::memset(whole.getData(), 0, kG);
  EXPECT_EQ(d->getGrain(1)->getFlags(), uint32_t(10));
  EXPECT_EQ(str(*d->getGrain(1)->getHashBuffer()), md5(whole.getData(), kG));
  // The short last grain hashes as a whole grain padded with zeros.
  std::memset(whole.getData(), 9, 100);
  EXPECT_EQ(str(*d->getGrain(2)->getHashBuffer()), md5(whole.getData(), kG));
  // A skipped grain lies past the valid bytes, so it keeps its flags and gets no hash.
  EXPECT_EQ(d->getGrain(3)->getFlags(), 3u);
  EXPECT_TRUE(d->getGrain(3)->getHashBuffer()->isEmpty());
 }
}

// A hash reader over a list (empty entries: no hash).
class ListHashReader : public basq::CBase, public virtual IVolumeGrainHashReader {
 public:
  explicit ListHashReader(std::vector<std::string> hashes) : m_hashes(std::move(hashes)) {}
  void seekToHash(int64_t g) override { m_next = size_t(g); }
  // Follows the rule of the file reader: an empty entry uses up its place and returns false, while
  // mightHaveMoreHashes still tells whether the list goes on.
  bool tryReadHash(Buf& out) override {
    if (m_next >= m_hashes.size()) return false;
    const std::string& h = m_hashes[m_next++];
    out.assign(reinterpret_cast<const unsigned char*>(h.data()), h.size());
    return !h.empty();
  }
  bool mightHaveMoreHashes() const override { return m_next < m_hashes.size(); }

 private:
  std::vector<std::string> m_hashes;
  size_t m_next = 0;
};

std::string grainMD5(int fill) {
  std::string g(kG, char(fill));
  return md5(reinterpret_cast<const unsigned char*>(g.data()), g.size());
}

TEST(VolumeDataAnalyzerAndDiffer, DropsUnchangedBlocksAndRenumbers) {
  BlockMaker m;
  // Stored: blocks 0 and 2 unchanged, block 1 changed in one grain, block
  // 3 runs past the stored hashes (two of its grains have none).
  std::vector<std::string> stored;
  for (int f : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}) stored.push_back(grainMD5(f));
  // Grain 5 is the second grain of block 1; a digest of other content makes it the changed one.
  // The 14 digests end with grain 13, so grains 14 and 15 of block 3 have nothing to be compared
  // with.
  stored[5] = grainMD5(99);
  P<CVolumeBackupPacketQueue> in = new CVolumeBackupPacketQueue(8), out = new CVolumeBackupPacketQueue(8);
  P<CVolumeDataAnalyzerAndDiffer> a = new CVolumeDataAnalyzerAndDiffer(in, out, nullptr, kG, new ListHashReader(stored));
  P<CVolumeData> b0 = m.make(0, 0, {1, 2, 3, 4}), b1 = m.make(1, 4, {5, 6, 7, 8}), b2 = m.make(2, 8, {9, 10, 11, 12}),
                 b3 = m.make(3, 12, {13, 14, 15, 16});
  auto got = runStage(*a, *in, *out, {b0.get(), b1.get(), b2.get(), b3.get(), new CVolumeBackupEndOfStream(4)});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].get(), b1.get());
  // Blocks handed on are numbered anew, because a writer expects its packets in an unbroken
  // sequence. b1 came in as 1 and leaves as 0, b3 came in as 3 and leaves as 1.
  EXPECT_EQ(got[0]->getSequenceNumber(), 0);
  EXPECT_EQ(got[1].get(), b3.get());
  EXPECT_EQ(got[1]->getSequenceNumber(), 1);
  EXPECT_EQ(got[2]->getSequenceNumber(), 2) << "the end of the stream is renumbered too";
  // 5 is skipped plus data: an unchanged grain travels with its changed neighbour but is not to be
  // written. 4 is data alone, the mark of a grain to write.
  EXPECT_EQ(b1->getGrain(0)->getFlags(), 5u);
  EXPECT_EQ(b1->getGrain(1)->getFlags(), 4u) << "the changed grain";
  EXPECT_EQ(b3->getGrain(1)->getFlags(), 5u);
  EXPECT_EQ(b3->getGrain(2)->getFlags(), 4u) << "no stored hash: changed";
  EXPECT_EQ(a->getThrownAwayStreakSkippedPackageStreakGrainCount(), 0);
}

TEST(VolumeDataAnalyzerAndDiffer, GrainsPastTheEndNeverCountAsUnchangedAndOrderErrors) {
  BlockMaker m;
  {
    // The stored digests of grains 1 to 3 are those of zeros, which is what the unused part of the
    // block holds. If these grains were compared, the whole block would look unchanged and be
    // dropped.
    std::vector<std::string> stored = {grainMD5(1), grainMD5(0), grainMD5(0), grainMD5(0)};
    P<CVolumeBackupPacketQueue> in = new CVolumeBackupPacketQueue(4), out = new CVolumeBackupPacketQueue(4);
    P<CVolumeDataAnalyzerAndDiffer> a = new CVolumeDataAnalyzerAndDiffer(in, out, nullptr, kG, new ListHashReader(stored));
    P<CVolumeData> b = m.make(0, 0, {1}, kG);
    auto got = runStage(*a, *in, *out, {b.get(), new CVolumeBackupEndOfStream(1)});
    ASSERT_EQ(got.size(), 2u) << "a block holding grains past the end is handed on";
    EXPECT_EQ(b->getGrain(0)->getFlags(), 5u);
    EXPECT_EQ(b->getGrain(1)->getFlags(), 3u);
  }
  // Two ways to be out of order: a first packet numbered 1, and a second block that starts at
  // grain 5 - 4 = 1, byte 4,096, where the four grains of the first block make 16,384 the next
  // position.
  const struct {
    int64_t seq, grain;
    const char* message;
  } cases[] = {
      {1, 4, "Input sequence number not the expected one (got: 1, expected: 0)"},
      {0, 5, "Grain positionist not the expected one (got: 4096, expected: 16384)"},
  };
  for (const auto& c : cases) {
    P<CVolumeBackupPacketQueue> in = new CVolumeBackupPacketQueue(4), out = new CVolumeBackupPacketQueue(4);
    P<CVolumeDataAnalyzerAndDiffer> a = new CVolumeDataAnalyzerAndDiffer(in, out, nullptr, kG, new ListHashReader({}));
    std::vector<P<CVolumeBackupPacket>> packets;
    if (c.seq == 0) {
      packets.push_back(m.make(0, 0, {1, 1, 1, 1}).get());
      packets.push_back(m.make(1, c.grain - 4, {1}).get());
    } else {
      packets.push_back(m.make(c.seq, c.grain, {1}).get());
    }
    runStage(*a, *in, *out, packets);
    ASSERT_TRUE(a->getError()) << c.message;
    EXPECT_NE(a->getError()->getMessage().find(String(c.message)), String::npos) << a->getError()->getMessage().toUTF8();
  }
}

// ---------------------------------------------------------------- writers

// Records every sink call; fails where told.
class RecordingSink : public basq::CBase, public virtual IVolumeBackupDestDataSink {
 public:
  // storedHashes is the answer of getStoredHashCount, which decides where a writer resumes; prev
  // says whether the sink has a previous revision.
  explicit RecordingSink(int64_t storedHashes = 0, bool prev = false) : m_stored(storedHashes), m_prev(prev) {}
  std::vector<std::string> calls;
  void setContentIDUpdatesEnabled(bool e) override { calls.push_back(std::string("cid ") + (e ? "on" : "off")); }
  int64_t getGrainSizeBytes() const override { return kG; }
  String getStorageInfo() const override { return u"sink"; }
  void seekData(int64_t p) override {
    m_pos = p;
    calls.push_back("seekData " + std::to_string(p / kG));
  }
  int64_t getDataPosition() override { return m_pos; }
  void markHashRangeInProgress_CacheIsEmpty(int64_t f, int64_t c) override {
    calls.push_back("mark " + std::to_string(f) + "+" + std::to_string(c));
  }
  // The position moves on by a whole grain even when fewer bytes are given, so the grain number in
  // the next record stays right. The byte count recorded is that of the data as given.
  void writePreparedGrainData(const Buf& d, bool zero) override {
    calls.push_back("data " + std::to_string(m_pos / kG) + (zero ? " zero" : "") + " " + std::to_string(d.getUsed()));
    m_pos += kG;
  }
  void flushData() override { calls.push_back("flushData"); }
  bool hasPrevRevision() const override { return m_prev; }
  void preparePrevRevisionGrainBeforeOverwritingCurrentRevisionGrain(int64_t g) override {
    calls.push_back("prev " + std::to_string(g));
  }
  void flushPrevRevisionData() override { calls.push_back("flushPrev"); }
  void setHashCachingEnabled(bool e) override { calls.push_back(std::string("cache ") + (e ? "on" : "off")); }
  void seekToHash_CacheIsEmpty(int64_t i) override { calls.push_back("seekHash " + std::to_string(i)); }
  void writeHash(const Buf&) override { calls.push_back("hash"); }
  void writeZeroHash() override { calls.push_back("zeroHash"); }
  void flushHashes() override { calls.push_back("flushHashes"); }
  int64_t getStoredHashCount() const override { return m_stored; }

  // from leaves out calls that a test has checked already, such as those made by the writer's
  // constructor.
  std::string joined(size_t from = 0) const {
    std::string s;
    for (size_t i = from; i < calls.size(); ++i) s += (s.empty() ? "" : ", ") + calls[i];
    return s;
  }

 private:
  int64_t m_stored;
  bool m_prev;
  int64_t m_pos = 0;
};

// Feeds a writer the packets (through the queue, in the given order) and
// waits until it set the finished signal or ended.
void feed(CVolumeBackupWriterBase& w, IVolumeBackupPacketQueue& q, basq::CSignal& finished,
          const std::vector<P<CVolumeBackupPacket>>& packets) {
  w.start();
  for (const auto& p : packets)
    while (!q.waitAndAdd(p, 100)) {
    }
  // The wait ends with the finished signal or with the thread, so a writer that fails before the
  // end of the stream does not hang the test. The caller reads its error afterwards.
  while (!finished.wait(int64_t(100)) && w.isAlive()) {
  }
  w.stop(true);
}

TEST(VolumeBackupWriter, OutOfOrderPacketsAreHandledInNumberOrder) {
  BlockMaker m;
  P<RecordingSink> sink = new RecordingSink();
  P<CVolumeBackupPacketQueue> q = new CVolumeBackupPacketQueue(5);
  P<basq::CSignal> finished = new basq::CSignal(false);
  P<CVolumeBackupWriter_Full_InitialPass> w =
      new CVolumeBackupWriter_Full_InitialPass(q, nullptr, finished, sink, 12 * kG, nullptr);
  EXPECT_EQ(w->getThreadName(), String("strx.volumeBackupWriter_full_initialPass"));
  // The constructor has already placed the sink at its start position; setup marks where the calls
  // caused by packets begin.
  const size_t setup = sink->calls.size();
  EXPECT_EQ(sink->joined(), "cache on, seekHash 0, seekData 0");
  P<CVolumeData> third = m.make(2, 8, {0, 2, 2, 2});
  third->getGrain(0)->setFlags(CVolumeGrain::flagZero);
  // Numbers 1 and 2 arrive before 0, so the writer has to hold them back until 0 is there. The
  // sink must still see grains 0 to 11 in order.
  feed(*w, *q, *finished,
       {m.make(1, 4, {1, 1, 1, 1}).get(), third.get(), m.make(0, 0, {1, 1, 1, 1}).get(),
        new CVolumeBackupEndOfStream(3)});
  EXPECT_FALSE(w->getError());
  EXPECT_TRUE(finished->isSet());
  // Three blocks and the end of the stream, which uses up number 3.
  EXPECT_EQ(w->getNextSequenceNumber(), 4);
  EXPECT_EQ(w->getNextExpectedGrainPosition(), 12 * kG);
  std::string want;
  // Every grain gives a data call followed by its hash. Grain 8 is passed on as a zero grain but
  // still with its 4,096 bytes.
  for (int g = 0; g < 12; ++g)
    want += "data " + std::to_string(g) + (g == 8 ? " zero" : "") + " 4096, hash, ";
  EXPECT_EQ(sink->joined(setup), want + "flushData, flushHashes") << "the end of the stream flushes data, then hashes";
}

TEST(VolumeBackupWriter, SequenceAndPositionErrors) {
  BlockMaker m;
  // In the first case both blocks carry number 0. In the second the sink already has 100 hashes,
  // so grain 0 is not where the writer resumes. In the third, 3 * kG valid bytes make BlockMaker
  // flag grain 3 as skipped although the volume has 100 grains.
  const struct {
    const char* name;
    int64_t stored, volumeSize;
    std::vector<std::tuple<int64_t, int64_t, std::vector<int>, int64_t>> blocks;  // seq, grain, fills, valid
    const char* message;
  } cases[] = {
      {"backwards", 0, 100 * kG, {{0, 0, {1, 1, 1, 1}, -1}, {0, 4, {1}, -1}},
       "Received backwards sequence number (got: 0, expected: 1)"},
      {"resumed elsewhere", 100, 1000 * kG, {{0, 0, {1, 1, 1, 1}, -1}},
       "received a grain with an unexpected position."},
      {"skipped inside", 0, 100 * kG, {{0, 0, {1, 1, 1, 1}, 3 * kG}}, "grains with 'skipped' flag are not supported"},
  };
  for (const auto& c : cases) {
    P<RecordingSink> sink = new RecordingSink(c.stored);
    P<CVolumeBackupPacketQueue> q = new CVolumeBackupPacketQueue(5);
    P<basq::CSignal> finished = new basq::CSignal(false);
    P<CVolumeBackupWriter_Full_InitialPass> w =
        new CVolumeBackupWriter_Full_InitialPass(q, nullptr, finished, sink, c.volumeSize, nullptr);
    std::vector<P<CVolumeBackupPacket>> packets;
    for (const auto& [seq, grain, fills, valid] : c.blocks) packets.push_back(m.make(seq, grain, fills, valid).get());
    feed(*w, *q, *finished, packets);
    ASSERT_TRUE(w->getError()) << c.name;
    EXPECT_NE(w->getError()->getMessage().find(String(c.message)), String::npos) << w->getError()->getMessage().toUTF8();
    // The finished signal stands for a completed stream, so a writer that failed must not set it.
    EXPECT_FALSE(finished->isSet());
  }
  // Resumed at 100 hashes: the first block must start at 6,553,600 bytes of 64 KiB grains.
  {
    // With the 4,096-byte grains of this sink, 100 stored hashes put the start at 409,600 bytes.
    // Hashes and data resume at the same grain.
    P<RecordingSink> sink = new RecordingSink(100);
    P<CVolumeBackupPacketQueue> q = new CVolumeBackupPacketQueue(5);
    P<CVolumeBackupWriter_Full_InitialPass> w =
        new CVolumeBackupWriter_Full_InitialPass(q, nullptr, new basq::CSignal, sink, 1000 * kG, nullptr);
    EXPECT_EQ(w->getNextExpectedGrainPosition(), 100 * kG);
    EXPECT_EQ(sink->joined(), "cache on, seekHash 100, seekData 100");
  }
}

TEST(VolumeBackupWriter, ShortLastGrainAndGrainsPastTheEnd) {
  BlockMaker m;
  P<RecordingSink> sink = new RecordingSink();
  P<CVolumeBackupPacketQueue> q = new CVolumeBackupPacketQueue(5);
  P<basq::CSignal> finished = new basq::CSignal(false);
  P<CVolumeBackupWriter_Full_InitialPass> w =
      new CVolumeBackupWriter_Full_InitialPass(q, nullptr, finished, sink, kG + 100, nullptr);
  const size_t setup = sink->calls.size();
  // The volume ends 100 bytes into grain 1. That grain is written with its 100 valid bytes, and
  // grains 2 and 3, flagged by BlockMaker, cause no sink call.
  feed(*w, *q, *finished, {m.make(0, 0, {1, 1}, kG + 100).get(), new CVolumeBackupEndOfStream(1)});
  EXPECT_FALSE(w->getError());
  EXPECT_EQ(sink->joined(setup), "data 0 4096, hash, data 1 100, hash, flushData, flushHashes");
  EXPECT_EQ(w->getNextExpectedGrainPosition(), 4 * kG) << "the position moves past the skipped grains";

  // A grain past the end that is not flagged skipped.
  P<RecordingSink> sink2 = new RecordingSink();
  P<CVolumeBackupPacketQueue> q2 = new CVolumeBackupPacketQueue(5);
  P<basq::CSignal> finished2 = new basq::CSignal(false);
  // The volume is one grain long but the block has four valid grains, so grain 1 at byte 4,096 is
  // the first one past the end.
  P<CVolumeBackupWriter_Full_InitialPass> w2 =
      new CVolumeBackupWriter_Full_InitialPass(q2, nullptr, finished2, sink2, kG, nullptr);
  feed(*w2, *q2, *finished2, {m.make(0, 0, {1, 1, 1, 1}).get()});
  ASSERT_TRUE(w2->getError());
  EXPECT_NE(w2->getError()->getMessage().find(u"got grain beyond volume size without skip flag."), String::npos);
  EXPECT_EQ(w2->getError()->getProp(u"grainPos"), String("4096"));
}

TEST(VolumeBackupWriter, DiffPassFlushOrdersAndInProgressRuns) {
  BlockMaker m;
  // Makes a block whose listed grains carry the flags of unchanged ones, skipped plus data; the
  // others keep 0 and so count as grains to write.
  auto block = [&](int64_t seq, int64_t grain, std::vector<int> skipped) {
    P<CVolumeData> d = m.make(seq, grain, {1, 1, 1, 1});
    for (int i : skipped) d->getGrain(i)->setFlags(CVolumeGrain::flagSkipped | CVolumeGrain::flagData);
    return d;
  };
  for (bool reverse : {false, true}) {
    P<RecordingSink> sink = new RecordingSink(0, reverse);
    P<CVolumeBackupPacketQueue> q = new CVolumeBackupPacketQueue(5);
    P<basq::CSignal> finished = new basq::CSignal(false);
    P<CVolumeBackupWriterDiffPassBase> w;
    if (reverse)
      w = new CVolumeBackupWriter_ReverseIncremental(q, nullptr, finished, sink, nullptr);
    else
      w = new CVolumeBackupWriter_Full_SecondaryPass(q, nullptr, finished, sink, nullptr);
    EXPECT_EQ(w->getBatchLimit(), 5);
    // Unlike the initial pass, these writers switch hash caching off and do not seek yet; they
    // seek before each hash instead. The reverse one also turns off content ID updates.
    EXPECT_EQ(sink->joined(), reverse ? "cache off, cid off" : "cache off");
    const size_t setup = sink->calls.size();
    // Grains 3, 4, 5 and 9 changed: in-progress runs (3, 3) and (9, 1).
    P<CVolumeData> a = block(0, 0, {0, 1, 2}), b = block(1, 4, {3});
    // In block b, grains 4 and 5 are to be written and 6 and 7 are not. With grain 3 from block a
    // this makes one run, 3 to 5, that crosses the border between two blocks.
    b->getGrain(1)->setFlags(CVolumeGrain::flagData);
    b->getGrain(2)->setFlags(CVolumeGrain::flagSkipped | CVolumeGrain::flagData);
    P<CVolumeData> c = block(2, 8, {0, 2, 3});
    // Offered before the writer runs, so the batch takes all three blocks.
    for (const P<CVolumeData>& d : {a, b, c}) q->add(d);
    q->add(new CVolumeBackupEndOfStream(3));
    // The packets are queued already, so none are offered here; feed starts the writer, waits for
    // it and stops it.
    feed(*w, *q, *finished, {});
    EXPECT_FALSE(w->getError());
    const std::string prev = reverse ? "prev 3, prev 4, prev 5, prev 9, flushPrev, " : "";
    // The order matters when a pass is broken off. The hashes of the runs are marked and flushed
    // before the data changes, so no old hash is left to vouch for new content; the old grains are
    // saved and flushed before they are overwritten; and the new hashes follow once the data is
    // flushed.
    EXPECT_EQ(sink->joined(setup),
              "mark 3+3, mark 9+1, flushHashes, " + prev +
                  "seekData 3, data 3 4096, seekData 4, data 4 4096, seekData 5, data 5 4096, seekData 9, data 9 4096, "
                  "flushData, seekHash 3, hash, seekHash 4, hash, seekHash 5, hash, seekHash 9, hash, flushHashes");
  }
  // A sink without a previous revision is refused by the constructor, as there would be nowhere to
  // put the old grains.
  EXPECT_THROW(CVolumeBackupWriter_ReverseIncremental(new CVolumeBackupPacketQueue(5), nullptr, new basq::CSignal,
                                                      new RecordingSink(0, false), nullptr),
               basq::CError);
}


// ---------------------------------------------------------------- preparer

TEST(VolumeDataPreparer, CompressedGrainsAnyThreadCountAndIndices) {
  // A preparer for 2 sectors works on grains of 1,024 bytes, which does not match the 1000 given
  // here.
  EXPECT_THROW(CVolumeDataPreparer(new CVolumeBackupPacketQueue(1), new CVolumeBackupPacketQueue(1),
                                   {new CVolumeGrainPreparer_VMDK(2, true, 1)}, nullptr, 1000),
               basq::CInvalidArgError);
  // Blocks at grain 3: a data grain, a zero grain, a short zero grain, one
  // past the end.
  auto prepared = [&](int threads, bool compressed) {
    BlockMaker m;
    std::vector<P<IVolumeGrainPreparer>> preparers;
    // One preparer per thread, so the length of this list sets the number of threads.
    for (int i = 0; i < threads; ++i) preparers.emplace_back(new CVolumeGrainPreparer_VMDK(kG / 512, compressed, 1));
    P<CVolumeBackupPacketQueue> in = new CVolumeBackupPacketQueue(2), out = new CVolumeBackupPacketQueue(2);
    P<CVolumeDataPreparer> p = new CVolumeDataPreparer(in, out, preparers, nullptr, kG);
    EXPECT_EQ(p->doesAnything(), compressed);
    // The block starts at grain 3 of the disk, so its grains are 3 to 6. The valid length makes
    // the third one short: it is flagged zero but has 100 bytes, not a full grain.
    P<CVolumeData> d = m.make(0, 3, {5, 0, 0}, 2 * kG + 100);
    d->getGrain(0)->setFlags(CVolumeGrain::flagData);
    d->getGrain(1)->setFlags(CVolumeGrain::flagZero);
    d->getGrain(2)->setFlags(CVolumeGrain::flagZero);
    // Called directly, without starting the thread, so the two queues stay unused.
    p->prepareVolumeData(*d);
    std::vector<std::string> forms;
    for (int i = 0; i < 4; ++i) forms.push_back(str(*d->getGrain(i)->getPrepareAuxBuffer()));
    return forms;
  };
  const auto plain = prepared(1, false);
  for (const auto& f : plain) EXPECT_TRUE(f.empty()) << "an uncompressed grain is stored as read";
  const auto one = prepared(1, true);
  EXPECT_EQ(prepared(3, true), one) << "the same records whatever the thread count";
  ASSERT_FALSE(one[0].empty());
  EXPECT_TRUE(one[3].empty()) << "a grain past the end is left alone";
  for (int i = 0; i < 3; ++i) {
    uint64_t lba = 0;
    // A compressed record starts with the sector number of its grain in eight bytes: grain 3 is at
    // 3 * 8 = 24, the next two at 32 and 40. The zero grain's record carries its number as well,
    // and the records are padded to whole sectors.
    std::memcpy(&lba, one[size_t(i)].data(), 8);
    EXPECT_EQ(lba, uint64_t(3 + i) * (kG / 512)) << "grain " << i;
    EXPECT_EQ(one[size_t(i)].size() % 512, 0u);
  }
  // The short zero grain went through the compressor, not the zero record.
  diskform::CVMDKDataPreparer check(kG / 512, true, 1);
  Buf zeros(100), aux;
  // 5 is the grain's index on the disk, block start 3 plus 2; a wrong index would show in the
  // sector number of the record.
  ASSERT_TRUE(check.prepareGrainBytes(zeros.getData(), 100, 5, aux));
  EXPECT_EQ(one[2], str(aux));
}

// ---------------------------------------------------------------- reader

// A stream over bytes that counts what is read, with a position alignment.
class CountingStream : public basq::CBufferStream, public virtual basq::IAlignedStreamBase {
 public:
  // Writing leaves the position at the end, hence the seek back to the start.
  CountingStream(const std::string& bytes, int64_t align) : m_align(align) {
    write(bytes.data(), int64_t(bytes.size()));
    seek(0);
  }
  void read(void* buffer, int64_t count) override {
    ++reads;
    bytesRead += count;
    CBufferStream::read(buffer, count);
  }
  CAlignInfo getAlignInfo() override {
    CAlignInfo a;
    a.positionAlign = m_align;
    return a;
  }
  std::atomic<int> reads{0};  // read by the test while the reader thread reads
  // Not atomic, unlike reads, so a test may look at it only once the reader thread has been
  // joined, as drain does.
  int64_t bytesRead = 0;

 private:
  int64_t m_align;
};

// Free where the test says: byte ranges [start, end).
class RangesFree : public basq::CBase, public virtual IVolumeFreeSpaceAnalyzer {
 public:
  explicit RangesFree(std::vector<std::pair<int64_t, int64_t>> free) : m_free(std::move(free)) {}
  // The range must lie within one listed range; two ranges that touch are not combined.
  bool isRangeFree(int64_t p, int64_t n) override {
    for (auto [s, e] : m_free)
      if (s <= p && p + n <= e) return true;
    return false;
  }
  // Returns how many bytes of [p, p + n) are free and clears them if data is given; with null it
  // merely counts. For the free range 8,192 to 16,484 and a block at 16,384 the answer is 100.
  int64_t zeroOutFreeParts(int64_t p, int64_t n, uint8_t* data) override {
    int64_t zeroed = 0;
    for (auto [s, e] : m_free) {
      const int64_t a = std::max(s, p), b = std::min(e, p + n);
      if (a >= b) continue;
      if (data) std::memset(data + (a - p), 0, size_t(b - a));
      zeroed += b - a;
    }
    return zeroed;
  }

 private:
  std::vector<std::pair<int64_t, int64_t>> m_free;
};

// Takes packets until the end of the stream, or until the reader has ended without sending it.
// After the join the reader's error and counters no longer change.
std::vector<P<CVolumeBackupPacket>> drain(CVolumeReader& reader, IVolumeBackupPacketQueue& q) {
  reader.start();
  std::vector<P<CVolumeBackupPacket>> got;
  for (;;) {
    P<CVolumeBackupPacket> p = q.waitAndRemove(100);
    if (p) {
      got.push_back(p);
      if (dynamic_cast<CVolumeBackupEndOfStream*>(p.get())) break;
    } else if (!reader.isAlive()) {
      break;
    }
  }
  reader.join(false);
  return got;
}

TEST(VolumeReader, BlocksFreeRangesShortEndAndNumbers) {
  std::string bytes(size_t(5 * kG * 2 + 300), '\0');
  // No byte is 0, so bytes that were cleared can be told from bytes that were read. The period of
  // 251 does not line up with grains or sectors, so data from a wrong place would show as well.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(1 + i % 251);
  // Blocks of two grains: block 1 is wholly free, block 2 partly.
  P<CountingStream> s = new CountingStream(bytes, 512);
  P<CVolumeBackupPacketQueue> q = new CVolumeBackupPacketQueue(16);
  P<CVolumeReader> r = new CVolumeReader(s, new RangesFree({{2 * kG, 4 * kG + 100}}), nullptr, q, nullptr, kG, 2, 4,
                                         nullptr);
  EXPECT_EQ(r->getThreadName(), String("strx.volumeReader"));
  auto got = drain(*r, *q);
  // Ten grains and 300 bytes are five full blocks and a short one, plus the end of the stream.
  ASSERT_EQ(got.size(), 7u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i]->getSequenceNumber(), int64_t(i));
  auto* free = dynamic_cast<CVolumeData*>(got[1].get());
  ASSERT_TRUE(free);
  // Both grains of block 1, bytes 8,192 to 16,383, lie in the free range, which ends at 16,484.
  // They are flagged 10, free plus zero.
  EXPECT_EQ(free->getGrain(0)->getFlags(), 10u);
  EXPECT_EQ(free->getGrain(1)->getFlags(), 10u);
  EXPECT_EQ(s->reads, 5) << "the free block is not read";
  // 41,260 bytes less the 8,192 of the free block. Block 2, free in part, is read in full and has
  // its free bytes cleared.
  EXPECT_EQ(s->bytesRead, int64_t(bytes.size()) - 2 * kG);
  auto* partly = dynamic_cast<CVolumeData*>(got[2].get());
  // Block 2 starts at 16,384 and the free range reaches 100 bytes into it: byte 99 is cleared,
  // byte 100 is still as read.
  EXPECT_EQ(partly->getGrainDataBuffer()->getData()[99], 0);
  EXPECT_EQ(partly->getGrainDataBuffer()->getData()[100], (unsigned char)(1 + (4 * kG + 100) % 251));
  auto* last = dynamic_cast<CVolumeData*>(got[5].get());
  EXPECT_EQ(last->getPosition(), 10 * kG);
  EXPECT_EQ(last->getGrainDataBuffer()->getUsed(), 300u);
  // A short grain still has valid bytes, so the reader sets no flag on it; whether it holds data
  // is for the analyzer to find.
  EXPECT_EQ(last->getGrain(0)->getFlags(), 0u);
  EXPECT_EQ(last->getGrain(1)->getFlags(), 3u) << "past the end: skipped and zero";
  int64_t freeBytes = -1;
  EXPECT_EQ(r->getCurrPosition(&freeBytes), int64_t(bytes.size()));
  EXPECT_EQ(freeBytes, 2 * kG + 100);

  // Resumed past 0: free bytes before the start count, numbers start at 0.
  P<CountingStream> s2 = new CountingStream(bytes, 512);
  s2->seek(4 * kG);
  P<CVolumeBackupPacketQueue> q2 = new CVolumeBackupPacketQueue(16);
  P<CVolumeReader> r2 = new CVolumeReader(s2, new RangesFree({{2 * kG, 4 * kG + 100}}), nullptr, q2, nullptr, kG, 2,
                                          4, nullptr);
  // Asked before the thread starts. The free range counts up to the start position, from 8,192 to
  // 16,384, and its last 100 bytes do not count yet.
  r2->getCurrPosition(&freeBytes);
  EXPECT_EQ(freeBytes, 2 * kG);
  auto got2 = drain(*r2, *q2);
  EXPECT_EQ(got2.front()->getSequenceNumber(), 0);
  EXPECT_EQ(dynamic_cast<CVolumeData*>(got2.front().get())->getPosition(), 4 * kG);

  // At its end: one empty block of skipped grains, then the end.
  P<CountingStream> s3 = new CountingStream(bytes, 1);
  // Starting at the end still yields one block, so the end of the stream has number 1 and not 0.
  s3->seek(int64_t(bytes.size()));
  P<CVolumeBackupPacketQueue> q3 = new CVolumeBackupPacketQueue(16);
  P<CVolumeReader> r3 = new CVolumeReader(s3, nullptr, nullptr, q3, nullptr, kG, 2, 4, nullptr);
  auto got3 = drain(*r3, *q3);
  ASSERT_EQ(got3.size(), 2u);
  EXPECT_EQ(dynamic_cast<CVolumeData*>(got3[0].get())->getGrain(0)->getFlags(), 3u);
  EXPECT_EQ(got3[1]->getSequenceNumber(), 1);

  // A block that the stream cannot read in aligned units.
  EXPECT_THROW(CVolumeReader(new CountingStream(bytes, 8192), nullptr, nullptr, q3, nullptr, 4096, 3, 4, nullptr),
               basq::CError);
  // A block of no bytes is an argument error, whichever factor is 0. The refusal above is about
  // alignment: 3 * 4,096 = 12,288 is no multiple of 8,192.
  EXPECT_THROW(CVolumeReader(s3, nullptr, nullptr, q3, nullptr, 0, 3, 4, nullptr), basq::CInvalidArgError);
  EXPECT_THROW(CVolumeReader(s3, nullptr, nullptr, q3, nullptr, kG, 0, 4, nullptr), basq::CInvalidArgError);
}

TEST(VolumeReader, AStopWithAFullQueueReleasesTheBlockInHand) {
  std::string bytes(size_t(8 * kG), '\1');
  P<CountingStream> s = new CountingStream(bytes, 1);
  // One slot and blocks of one grain: the first block fills the queue, and the second is read and
  // then has nowhere to go.
  P<CVolumeBackupPacketQueue> q = new CVolumeBackupPacketQueue(1);
  P<CVolumeReader> r = new CVolumeReader(s, nullptr, nullptr, q, nullptr, kG, 1, 4, nullptr);
  r->start();
  // Both waits are needed before stop: the first shows that the queue is full, the second that the
  // reader has got as far as reading another block.
  ASSERT_TRUE(strxtest::waitFor(
      "the first block in the queue (items)", [&] { return q->getItemCount(); }, [](int32_t n) { return n >= 1; }));
  // The second block waits for a slot.
  ASSERT_TRUE(strxtest::waitFor(
      "the second block's read (reads)", [&] { return s->reads.load(); }, [](int n) { return n >= 2; }));
  // stop has to end the wait for a free slot by itself, since nothing takes packets from this
  // queue. Being stopped does not count as an error.
  r->stop(true);
  EXPECT_FALSE(r->getError());
  EXPECT_EQ(q->getItemCount(), 1);
  EXPECT_EQ(r->getCurrPosition(), kG) << "the block in hand was not handed on";
}

// Bad sectors of the device table read as a damaged disk's do.
class BadSectorVolume : public ::testing::Test {
 protected:
  // Enters the image file in the test machine's device table under the volume id; extra adds the
  // lines that name bad sectors. It has to run before the volume is opened.
  void describe(const std::string& extra) {
    machine.write("devices.ini", "[volume.v]\nid=" + std::string(kVolume) + "\nimage=" + image +
                                     "\nclusterBytes=4096\n" + extra);
  }
  static constexpr const char* kVolume = "\\\\?\\Volume{00000055-0000-0000-0000-0000000000bb}\\";
  strxtest::CTestMachine machine;
  strxtest::TempDir dir;
  // Declared after dir, because its initial value is made from dir.
  std::string image = dir.file("v.img");
};

class ListedBadClusters : public basq::CBase, public virtual IVolumeBadClusterAnalyzer {
 public:
  int getClusterSize() override { return 4096; }
  // Reports the cluster at 8,192 if it starts within [start, end). Returning true says that the
  // list could be had, so a bad sector outside it counts as unknown and not as undetermined.
  bool tryGetBadClusterPositions(int64_t start, int64_t end, basq::TArray<int64_t>& out) override {
    if (start <= 8192 && 8192 < end) out.push_back(8192);
    return true;
  }
};

TEST_F(BadSectorVolume, UnreadableSectorsBecomeZerosAndAreCounted) {
  // With a fill of 7, the zeros put in for unreadable sectors can be seen.
  std::string bytes(size_t(64 * kG), '\x7');
  writeHost(image, bytes);
  // Sector 17 lies in the listed bad cluster at 8192; 300 and 301 do not.
  describe("badSectors=17\nbadSectors=300,2\n");
  const basq::CVolumePointer v(basq::CVolumeID::fromString(kVolume));
  // Sector 17 starts at 8,704, inside the cluster from 8,192 to 12,287, so with the list it is a
  // known one, while 300 and 301 are unknown. Without an analyzer they cannot be told apart, and
  // the three are undetermined.
  for (bool listed : {true, false}) {
    SCOPED_TRACE(listed);
    P<basq::CVolumeStream> s = new basq::CVolumeStream(v, basq::IIOStream::accessRead);
    P<CVolumeBackupPacketQueue> q = new CVolumeBackupPacketQueue(8);
    basq::CLogCapture log;
    // Blocks of 32 grains are 131,072 bytes, so sector 17 falls in the first block and sectors 300
    // and 301 in the second; with the end of the stream that makes three packets.
    P<CVolumeReader> r = new CVolumeReader(s, nullptr, listed ? new ListedBadClusters : nullptr, q, nullptr, kG, 32, 4,
                                           nullptr);
    auto got = drain(*r, *q);
    ASSERT_FALSE(r->getError()) << r->getError()->toString().toUTF8();
    ASSERT_EQ(got.size(), 3u);
    const unsigned char* b = dynamic_cast<CVolumeData*>(got[0].get())->getGrainDataBuffer()->getData();
    // The bytes on either side of the bad sector keep their 7: one sector is replaced, not its
    // cluster or the whole block.
    EXPECT_EQ(b[17 * 512 - 1], 7);
    EXPECT_EQ(b[17 * 512], 0);
    EXPECT_EQ(b[18 * 512 - 1], 0);
    EXPECT_EQ(b[18 * 512], 7);
    const unsigned char* c = dynamic_cast<CVolumeData*>(got[1].get())->getGrainDataBuffer()->getData();
    // Sector 300 starts at 153,600, which is 22,528 bytes into the second block. The two bad
    // sectors side by side are both zeroed, and the data goes on at 302.
    EXPECT_EQ(c[300 * 512 - 131072 - 1], 7);
    EXPECT_EQ(c[300 * 512 - 131072], 0);
    EXPECT_EQ(c[302 * 512 - 131072 - 1], 0);
    EXPECT_EQ(c[302 * 512 - 131072], 7);
    const CBadSectorInfo info = r->getBadSectorInfo();
    EXPECT_EQ(info.getKnownCount(), listed ? 1 : 0);
    EXPECT_EQ(info.getUnknownCount(), listed ? 2 : 0);
    EXPECT_EQ(info.getUndeterminedCount(), listed ? 0 : 3);
    // The warning names the interval of the whole block whose read failed, the error the position
    // of a single sector: 153,600 is sector 300 and 8,704 is sector 17.
    EXPECT_TRUE(log.contains("might indicate bad sectors on the disk in interval 0:131072", basq::LogWarning));
    EXPECT_TRUE(log.contains(listed ? "Probable unknown bad sector at 153600." : "Probable bad sector (unknown or known) at 8704.",
                             basq::LogError));
  }
}

}  // namespace
}  // namespace strx
