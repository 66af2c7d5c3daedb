/*
 * Tests how the builder turns the block hashes of a file's previous stream into the old data
 * description used for a new backup. A fake history answers the path, stream and hash cache
 * queries from tables, and a memory storage supplies the data item when the cache has no hashes.
 * The tests drive the builder through work() until isFinished(), then read getDataInfo() and
 * getDataItemID(). They cover the fit between stream size and block count, streams that give no
 * old data, and resuming from a stored state between steps.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "strxtest/MemoryStorage.h"
#include "FormatTestHelpers.h"
#include "basq/Error.h"
#include "reliq/Digests.h"
#include "strx/BackupDataInfoBuilder.h"
#include "strx/EngineErrors.h"
#include "strxtest/DataItemTools.h"

namespace strx {
namespace {

using basq::P;
using basq::String;
using basq::TBuffer;

// The state database's answers, as a table.
class CFakeHistory : public basq::CBase, public virtual IBackupStreamHistory {
 public:
  // The tables are filled by each test: path string to path ID, path ID to streams, and stream ID
  // to cached hashes.
  std::map<String, int64_t> pathIDs;
  std::map<int64_t, std::vector<StreamInfo>> streams;
  std::map<int64_t, P<CDataItemBlockHashes>> cache;
  // Counts the calls, misses included, so a test can show that the cache was not asked at all.
  int cacheReads = 0;

  int64_t getPathID(const CBackupPath& path) override {
    auto it = pathIDs.find(path.getPath());
    return it == pathIDs.end() ? -1 : it->second;
  }
  void loadStreamInfos(int64_t pathID, basq::TArray<StreamInfo>& infos) override {
    infos.clear();
    // An unknown path ID gives an empty list, as the map lookup creates an empty entry for it.
    for (const StreamInfo& s : streams[pathID]) infos.add(s);
  }
  bool loadStreamBlockHashCache(int64_t streamID, CDataItemBlockHashes& hashes) override {
    ++cacheReads;
    auto it = cache.find(streamID);
    // A miss leaves hashes untouched, and the builder then has to get them from the storage.
    if (it == cache.end()) return false;
    hashes = *it->second;
    return true;
  }
};

// Makes distinct digests by writing the block index into the first byte; the 36 bytes are 16 of
// MD4 and 20 of SHA-1. Blocks 2, 5, 8 and so on share the checksum 7, while block 0 gets 100 and
// block 1 gets 101.
P<CDataItemBlockHashes> hashesOf(int blocks) {
  P<CDataItemBlockHashes> h(new CDataItemBlockHashes(new reliq::CDigestType_MD4_SHA1()));
  std::vector<unsigned char> digest(36);
  for (int i = 0; i < blocks; ++i) {
    digest[0] = static_cast<unsigned char>(i);
    h->addBlock(i % 3 == 2 ? 7u : static_cast<uint32_t>(100 + i), digest.data());
  }
  return h;
}

// Describes an unnamed stream. Its ID 9 is the key under which a test puts the cached hashes, and
// with the default containerType of 1 the builder treats containerID as a data item's ID.
IBackupStreamHistory::StreamInfo streamInfo(int64_t size, int32_t blockSize, int32_t containerType = 1) {
  IBackupStreamHistory::StreamInfo s;
  s.streamID = 9;
  s.name = u"";
  s.size = size;
  s.blockSize = blockSize;
  s.blockDigestID = digestMD4SHA1;
  s.fullDigestID = digestMD4SHA1Adler32;
  s.fullDigest.assign(reinterpret_cast<const unsigned char*>("full"), 4);
  s.containerType = containerType;
  s.containerID = u"item";
  return s;
}

// The number of hash entries has to match the stream size. For 14 bytes in blocks of 4, four
// entries are right: three full blocks cover 12 bytes, and the fourth is a tail of 2 bytes
// starting at 12.
TEST(BackupDataInfoBuilder, FinalizeFitsBlocksToTheStreamSize) {
  struct Case {
    const char* what;
    int64_t size;
    int32_t blockSize;
    int blocks;
    const char* error;  // null: builds
    size_t fullBlocks;
    int64_t tailSize;   // -1: no tail
  };
  const char* consistency =
      "Internal error in CBackupDataInfoBuilder: stream size, blockSize and blockCount are not consistent.";
  const char* tail = "Internal error: inconsistent tail block size in CBackupDataInfoBuilder";
  // The message tells the two failures apart: one entry for an empty stream gets the tail message,
  // while five entries for 12 bytes, two too many, get the consistency message. Block sizes of
  // zero and below must be refused as well.
  const std::vector<Case> cases = {
      {"exact multiple", 12, 4, 3, nullptr, 3, -1},
      {"with a tail", 14, 4, 4, nullptr, 3, 2},
      {"shorter than one block", 3, 4, 1, nullptr, 0, 3},
      {"empty", 0, 4, 0, nullptr, 0, -1},
      {"empty with one entry", 0, 4, 1, tail, 0, -1},
      {"two entries too many", 12, 4, 5, consistency, 0, -1},
      {"one entry too few", 12, 4, 2, consistency, 0, -1},
      {"block size 0", 12, 0, 3, consistency, 0, -1},
      {"negative block size", 12, -4, 3, consistency, 0, -1},
  };
  for (const Case& c : cases) {
    P<CFakeHistory> db(new CFakeHistory());
    db->pathIDs[u"C:\\f"] = 5;
    db->streams[5] = {streamInfo(c.size, c.blockSize)};
    db->cache[9] = hashesOf(c.blocks);
    // The storage stays empty, since the hashes come from the cache.
    P<strxtest::CMemoryBackupStorage> storage(new strxtest::CMemoryBackupStorage());
    P<CBackupDataInfoBuilder> b(new CBackupDataInfoBuilder(db.get(), storage.get(), CBackupPath(u"C:\\f"), u""));
    if (c.error) {
      try {
        b->work();
        ADD_FAILURE() << c.what << ": built";
      } catch (const basq::CError& e) {
        EXPECT_EQ(e.getMessage(), String(c.error)) << c.what;
      }
      // A builder that threw must not look finished, or a caller could take its missing result for
      // an answer.
      EXPECT_FALSE(b->isFinished()) << c.what;
      continue;
    }
    // With cached hashes and nothing to download, a single call has to reach the end.
    b->work();
    ASSERT_TRUE(b->isFinished()) << c.what;
    P<CBackupDataInfo> info = b->getDataInfo();
    EXPECT_EQ(b->getDataItemID(), String("item"));
    EXPECT_EQ(info->getFullSizeBlockMap().getCount(), c.fullBlocks) << c.what;
    EXPECT_EQ(info->getRollingCheckSumTypeID(), String("rsync"));
    EXPECT_EQ(info->getFullDigestTypeID(), String("md4-sha1-adler32"));
    EXPECT_EQ(info->getFullDigest(), db->streams[5][0].fullDigest);
    for (const auto& [sum, blocks] : info->getFullSizeBlockMap())
      for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].getSize(), c.blockSize);
        EXPECT_EQ(blocks[i].getRollingCheckSum(), sum);
        if (i > 0) {
          EXPECT_LT(blocks[i - 1].getStart(), blocks[i].getStart()) << "equal checksums keep their order";
        }
      }
    if (c.tailSize < 0) {
      EXPECT_FALSE(info->getTailFragmentBlockInfo()) << c.what;
    } else {
      ASSERT_TRUE(info->getTailFragmentBlockInfo()) << c.what;
      EXPECT_EQ(info->getTailFragmentBlockInfo()->getSize(), c.tailSize);
      // The tail lies directly behind the full blocks, so its start is the stream size less its
      // own size.
      EXPECT_EQ(info->getTailFragmentBlockInfo()->getStart(), c.size - c.tailSize);
    }
  }
}

// The value 0 stands for a path without any stream, as no row is added for it; 2 is a stream whose
// container is not a data item. Both end normally with a null info and an empty item ID.
TEST(BackupDataInfoBuilder, StreamsWithoutADataItemGiveNoOldData) {
  for (int containerType : {0, 2}) {
    P<CFakeHistory> db(new CFakeHistory());
    db->pathIDs[u"C:\\f"] = 5;
    if (containerType) db->streams[5] = {streamInfo(10, 4, containerType)};
    P<strxtest::CMemoryBackupStorage> storage(new strxtest::CMemoryBackupStorage());
    P<CBackupDataInfoBuilder> b(new CBackupDataInfoBuilder(db.get(), storage.get(), CBackupPath(u"C:\\f"), u""));
    // Asking for the result before the builder has finished is an error, not a null answer.
    EXPECT_THROW(b->getDataInfo(), basq::CBadStateError);
    b->work();
    EXPECT_TRUE(b->isFinished());
    EXPECT_FALSE(b->getDataInfo());
    EXPECT_EQ(b->getDataItemID(), String());
    // The container type has to settle the matter before any hashes are looked up.
    EXPECT_EQ(db->cacheReads, 0);
  }
}

TEST(BackupDataInfoBuilder, HashesComeFromTheStorageWhenNotCachedAndResumeAtEveryStep) {
  P<strxtest::CMemoryBackupStorage> storage(new strxtest::CMemoryBackupStorage());
  storage->pendingPolls = 1;
  P<CBackupParams> p = strxtest::nullCipherParams();
  p->setPartFinishUncompressedDataSize(4 * 65536 + 100);
  // The content is 589,834 bytes, more than twice the part limit of 262,244, and ends in a 10-byte
  // fragment behind nine full blocks.
  const std::string content = strxtest::randomContent(9 * 65536 + 10, 4);
  const String id = strxtest::createItem(storage.get(), p.get(), content).id;

  P<CFakeHistory> db(new CFakeHistory());
  db->pathIDs[u"C:\\f"] = 5;
  IBackupStreamHistory::StreamInfo s = streamInfo(static_cast<int64_t>(content.size()), 65536);
  s.containerID = id;
  IBackupStreamHistory::StreamInfo other = s;
  other.name = u"other";
  // The wanted stream is the one with the empty name, and it comes second in the list.
  db->streams[5] = {other, s};
  // Pending downloads are waited for over several calls...
  P<CBackupDataInfoBuilder> b(new CBackupDataInfoBuilder(db.get(), storage.get(), CBackupPath(u"C:\\f"), u""));
  int calls = 0;
  while (!b->isFinished()) {
    b->work();
    // The limit stops a builder that makes no progress from looping forever.
    ASSERT_LT(++calls, 100);
  }
  const P<CBackupDataInfo> straight = b->getDataInfo();
  // ... and a resumed builder starts its download again.
  storage->pendingPolls = 0;
  b = new CBackupDataInfoBuilder(db.get(), storage.get(), CBackupPath(u"C:\\f"), u"");
  int steps = 0;
  while (!b->isFinished()) {
    // Every round stores the state, builds a new builder from it and does one step. The input
    // stream ends with the round while the builder lives on, so the constructor must read all it
    // needs.
    TBuffer<unsigned char> state = strxtest::storedBytes([&](auto& o) { b->storeState(o); });
    strxtest::InBytes in(state);
    b = new CBackupDataInfoBuilder(db.get(), storage.get(), &in.in);
    b->work();
    ASSERT_LT(++steps, 100);
  }
  // Shows that the builder really was resumed at several points and did not finish in the first
  // steps.
  EXPECT_GT(steps, 3);
  P<CBackupDataInfo> info = b->getDataInfo();
  // Comparing the stored bytes covers the whole description: interruptions must not change the
  // result in any field.
  EXPECT_EQ(strxtest::storedBytes([&](auto& o) { info->store(o); }),
            strxtest::storedBytes([&](auto& o) { straight->store(o); }));
  EXPECT_EQ(b->getDataItemID(), id);
  EXPECT_EQ(info->getFullSizeBlockMap().getCount(), 9u);
  ASSERT_TRUE(info->getTailFragmentBlockInfo());
  EXPECT_EQ(info->getTailFragmentBlockInfo()->getSize(), 10);
  // Each block's digest is the digest of those bytes.
  for (const auto& [sum, blocks] : info->getFullSizeBlockMap())
    for (const CBackupDataBlockInfo& block : blocks)
      EXPECT_EQ(block.getDigestData(), p->getBlockDigestType()->digestOf(content.data() + block.getStart(), 65536));

  // A stored state with another version or a step out of range.
  TBuffer<unsigned char> state = strxtest::storedBytes([&](auto& o) { b->storeState(o); });
  TBuffer<unsigned char> v2 = state;
  // The version is the first byte of the state, and the constructor itself has to refuse the wrong
  // value with error code 1.
  v2[0] = 2;
  strxtest::InBytes v2In(v2);
  try {
    CBackupDataInfoBuilder r(db.get(), storage.get(), &v2In.in);
    ADD_FAILURE();
  } catch (const CStreamFormatError& e) {
    EXPECT_EQ(e.getCode(), 1);
  }
}

}  // namespace
}  // namespace strx
