// Data items written by the creator and read back by the stream, the
// block hash downloader and the old-data builder, over an in-memory
// storage; python3 rebuilds the items from their files on its own.

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "strxtest/MemoryStorage.h"
#include "FormatTestHelpers.h"
#include "basq/Error.h"
#include "basq/SimpleType.h"
#include "strx/BackupDataInfoBuilder.h"
#include "strx/DataItemCreator.h"
#include "strx/DataItemDiffData.h"
#include "strx/DataItemStream.h"
#include "strx/EngineErrors.h"
#include "strx/PieceWorkers.h"
#include "strxtest/DataItemTools.h"
#include "strxtest/TempDir.h"

namespace strx {
namespace {

using basq::P;
using basq::String;
using basq::TBuffer;
using strxtest::CMemoryBackupStorage;

P<CBackupParams> params(int32_t partLimit = 10485760, int32_t blockSize = 65536) {
  P<CBackupParams> p = strxtest::nullCipherParams();
  p->setPartFinishUncompressedDataSize(partLimit);
  p->setDefaultBlockSize(blockSize);
  return p;
}

// The old data info of stored content, as the builder would make it from
// the item's block hashes.
P<CBackupDataInfo> dataInfoOf(const std::string& content, const CBackupParams& p) {
  P<CBackupDataInfo> info(new CBackupDataInfo());
  const int32_t b = p.calcBlockSize(static_cast<int64_t>(content.size()));
  info->setBlockSize(b);
  info->setBlockDigestTypeID(p.getBlockDigestType()->getID());
  info->setRollingCheckSumTypeID(u"rsync");
  for (size_t start = 0; start + b <= content.size(); start += static_cast<size_t>(b)) {
    CBackupDataBlockInfo block;
    CRollingCheckSum sum;
    sum.begin(strxtest::ucharsOf(content) + start, b);
    block.setRollingCheckSum(sum.getCheckSum());
    block.getDigestData() = p.getBlockDigestType()->digestOf(content.data() + start, static_cast<size_t>(b));
    block.setStart(static_cast<int64_t>(start));
    block.setSize(b);
    info->getFullSizeBlockMap().add(sum.getCheckSum(), block);
  }
  return info;
}

// Random seeks with reads of random lengths give the bytes at those places.
void checkRandomReads(IReadOnlyBackupStorage* storage, const String& id, const std::string& content, unsigned seed) {
  P<CDataItemDownloader> d(new CDataItemDownloader(storage));
  P<CDataItemStream> s(new CDataItemStream(id, d.get(), strxtest::keyCache().get()));
  std::mt19937 rng(seed);
  for (int i = 0; i < 40; ++i) {
    const size_t start = content.empty() ? 0 : rng() % (content.size() + 1);
    const size_t n = 1 + rng() % 200000;
    const std::string got = strxtest::readRange(*s, static_cast<int64_t>(start), n, 1 + static_cast<int32_t>(rng() % 70000));
    ASSERT_EQ(got, content.substr(start, n)) << "read at " << start;
    EXPECT_EQ(s->hasHitEndOfStream(), start + n > content.size());
  }
}

TEST(DataItems, ItemsOfEverySizeReadBackAndDecode) {
  struct Case {
    size_t size;
    int32_t partLimit;
    int32_t parts;
    bool knownDigest;
  };
  // 2.5 MiB under a 1 MiB part limit makes three parts, the last with the
  // block hashes behind its entries; at 3 MiB the entries fill three parts
  // and a fourth without entries carries the hashes. An unknown digest
  // takes the renaming path.
  const std::vector<Case> cases = {{0, 1 << 20, 1, true},          {1, 1 << 20, 1, true},
                                   {65536, 1 << 20, 1, false},     {5 << 19, 1 << 20, 3, true},
                                   {5 << 19, 1 << 20, 3, false},   {3 << 20, 1 << 20, 4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.knownDigest ? " known" : " unknown"));
    P<CMemoryBackupStorage> storage(new CMemoryBackupStorage());
    P<CBackupParams> p = params(c.partLimit);
    const std::string content = strxtest::randomContent(c.size, static_cast<unsigned>(c.size + 1));
    strxtest::CreatedItem item = strxtest::createItem(storage.get(), p.get(), content, nullptr, String(), c.knownDigest);
    ASSERT_TRUE(item.uploaded);
    EXPECT_EQ(CDataItemID(item.id).extractSize(), static_cast<int64_t>(c.size));
    EXPECT_EQ(storage->uploads, c.parts);  // the head, and the parts 1 and up
    EXPECT_EQ(strxtest::readWholeItem(storage.get(), strxtest::keyCache().get(), item.id), content);
    checkRandomReads(storage.get(), item.id, content, 5);

    auto f = strxtest::decodeAndCompare(storage.get(), item.id, content);
    EXPECT_EQ(f["partCount"], std::to_string(c.parts));
    EXPECT_EQ(f["hashesOK"], "1");
    EXPECT_EQ(f["fullDigestOK"], "1");
    EXPECT_EQ(f["blocks"], std::to_string((c.size + 65535) / 65536));
    // Only the head and the folder revision's link remain under the ID.
    int files = 0;
    for (const auto& [name, file] : storage->files)
      if (name.startsWith(String("D-") + item.id + "-")) ++files;
    EXPECT_EQ(files, c.parts + 1);
    for (const auto& [name, file] : storage->files) EXPECT_TRUE(name.startsWith(String("D-") + item.id + "-"));
  }
}

TEST(DataItems, DeltasAndChainsReadThroughTheirBases) {
  P<CMemoryBackupStorage> storage(new CMemoryBackupStorage());
  // 4 KiB blocks keep the content small; 200 blocks and three parts each.
  const size_t bs = 4096;
  P<CBackupParams> p = params(300000, static_cast<int32_t>(bs));
  const size_t blocks = 200;
  const std::string v1 = strxtest::randomContent(blocks * bs + 1000, 1);
  // v2: 1 % of the blocks changed (2 of 200); v3: two more and a longer tail.
  std::string v2 = v1;
  for (size_t b : {17u, 150u}) v2[b * bs + 5] ^= 0x55;
  std::string v3 = v2;
  for (size_t b : {3u, 99u}) v3[b * bs + 100] ^= 0x11;
  v3 += strxtest::randomContent(7000, 9);

  const String id1 = strxtest::createItem(storage.get(), p.get(), v1).id;
  const String id2 = strxtest::createItem(storage.get(), p.get(), v2, dataInfoOf(v1, *p).get(), id1).id;
  const String id3 = strxtest::createItem(storage.get(), p.get(), v3, dataInfoOf(v2, *p).get(), id2).id;
  EXPECT_TRUE(storage->has(String("D-") + id1 + "-LD-" + id2));
  EXPECT_TRUE(storage->has(String("D-") + id2 + "-LD-" + id3));

  for (const auto& [id, content] : std::vector<std::pair<String, std::string>>{{id2, v2}, {id3, v3}}) {
    EXPECT_EQ(strxtest::readWholeItem(storage.get(), strxtest::keyCache().get(), id), content);
    checkRandomReads(storage.get(), id, content, 8);
  }
  auto f2 = strxtest::decodeAndCompare(storage.get(), id2, v2);
  EXPECT_EQ(f2["newBytes"], std::to_string(2 * bs + 1000));
  EXPECT_EQ(f2["hashesOK"], "1");
  EXPECT_EQ(f2["fullDigestOK"], "1");
  auto f3 = strxtest::decodeAndCompare(storage.get(), id3, v3);
  EXPECT_EQ(f3["newBytes"], std::to_string(2 * bs + 8000));
  EXPECT_EQ(f3["base"], id2.toUTF8());

  // The same content again: the storage has it, nothing is uploaded.
  const int uploads = storage->uploads;
  strxtest::CreatedItem again = strxtest::createItem(storage.get(), p.get(), v3, dataInfoOf(v2, *p).get(), id2);
  EXPECT_FALSE(again.uploaded);
  EXPECT_EQ(again.id, id3);
  EXPECT_EQ(storage->uploads, uploads);
}

// The block hashes as the creator's analyzer made them.
P<CDataItemBlockHashes> createdHashes(const std::string& content, const CBackupParams& p) {
  CDiffDataAnalyzer a(p.calcBlockSize(static_cast<int64_t>(content.size())), p.getBlockDigestType().get(),
                      p.getFullDigestType().get(), nullptr);
  strxtest::feedBlocks(a, content, nullptr, nullptr);
  a.finish();
  return a.getBlockHashes();
}

TEST(DataItems, DownloadedBlockHashesEqualTheCreatedOnes) {
  // Hash records that span several parts: a small part limit leaves room
  // for few records after the entries.
  struct Case {
    size_t size;
    int32_t partLimit;
  };
  for (const Case& c : std::vector<Case>{{0, 1 << 20}, {100, 1 << 20}, {40 * 65536, 65536 * 4 + 200}, {2 << 20, 300}}) {
    SCOPED_TRACE(c.size);
    P<CMemoryBackupStorage> storage(new CMemoryBackupStorage());
    P<CBackupParams> p = params(c.partLimit);
    const std::string content = strxtest::randomContent(c.size, 3);
    const String id = strxtest::createItem(storage.get(), p.get(), content).id;
    // Resumed from its state at every step.
    P<CDataItemBlockHashDownloader> d(new CDataItemBlockHashDownloader(storage.get(), id));
    int steps = 0;
    while (!d->isFinished()) {
      TBuffer<unsigned char> state = strxtest::storedBytes([&](auto& o) { d->storeState(o); });
      strxtest::InBytes in(state);
      d = new CDataItemBlockHashDownloader(storage.get(), in.in);
      d->work();
      ASSERT_LT(++steps, 1000);
    }
    ASSERT_TRUE(d->getHashes());
    EXPECT_TRUE(*d->getHashes() == *createdHashes(content, *p));
    EXPECT_EQ(strxtest::readWholeItem(storage.get(), strxtest::keyCache().get(), id), content);
    strxtest::decodeAndCompare(storage.get(), id, content);
  }
}

// The files of a storage, for comparing two of them with md5sum.
std::string md5OfFiles(const CMemoryBackupStorage& storage) {
  strxtest::TempDir dir;
  std::string all;
  for (const auto& [name, file] : storage.files) all += name.toUTF8() + "\n" + file.bytes;
  strxtest::writeFile(dir.file("all"), all);
  return strxtest::runTool("md5sum < " + strxtest::shellQuote(dir.file("all"))).out;
}

// What a creator told the digest first stores for v, as md5OfFiles gives it.
std::string filesOfACreatorToldTheDigest(const CBackupParams& p, const std::string& v) {
  P<CMemoryBackupStorage> storage(new CMemoryBackupStorage());
  P<CDataItemCreator> c(new CDataItemCreator(storage.get(), CBackupPath(u"C:\\data\\big.bin"), u"",
                                             p.calcBlockSize(static_cast<int64_t>(v.size())),
                                             strxtest::fullDigestOf(p, v), static_cast<int64_t>(v.size()),
                                             u"Zm9sZGVy-1", String(), &p));
  while (c->doInit() != CDataItemCreator::initReady) {
  }
  strxtest::feedBlocks(*c, v, nullptr, p.getBlockDigestType().get());
  c->finish();
  return md5OfFiles(*storage);
}

TEST(DataItems, CreatorStoredAndRebuiltAtEveryStepWritesTheSameFiles) {
  P<CBackupParams> p = params(300000);
  const std::string v1 = strxtest::randomContent(20 * 65536 + 77, 21);
  std::string v2 = v1;
  v2[5 * 65536] ^= 1;
  v2 += "tail";
  P<CBackupDataInfo> old = dataInfoOf(v1, *p);
  std::string md5[2];
  for (int resumed = 0; resumed < 2; ++resumed) {
    P<CMemoryBackupStorage> storage(new CMemoryBackupStorage());
    const String base = strxtest::createItem(storage.get(), p.get(), v1).id;
    P<CDataItemCreator> c(new CDataItemCreator(storage.get(), CBackupPath(u"C:\\data\\big.bin"), u"",
                                               p->calcBlockSize(static_cast<int64_t>(v2.size())),
                                               strxtest::fullDigestOf(*p, v2), static_cast<int64_t>(v2.size()),
                                               u"Zm9sZGVy-1", base, p.get()));
    auto reload = [&] {
      if (!resumed) return;
      TBuffer<unsigned char> state = strxtest::storedBytes([&](auto& o) { c->storeState(o); });
      strxtest::InBytes in(state);
      c = new CDataItemCreator(storage.get(), p.get(), in.in);
    };
    while (c->doInit() != CDataItemCreator::initReady) reload();
    for (size_t start = 0; start < v2.size(); start += 65536) {
      reload();
      strxtest::feedBlocks(*c, v2, old.get(), p->getBlockDigestType().get(), start, start + 65536);
    }
    reload();
    c->finish();
    EXPECT_EQ(strxtest::readWholeItem(storage.get(), strxtest::keyCache().get(), c->getDataItemID().toString()), v2);
    md5[resumed] = md5OfFiles(*storage);
  }
  EXPECT_EQ(md5[0], md5[1]);
  EXPECT_EQ(md5[0].size(), 36u);  // "<32 hex digits>  -\n"
}

// A holding creator writes what a creator told the digest first writes,
// whether its parts stay in memory or wait in the spill file past the
// bound (which has no name while they wait, so a killed run leaves none);
// a spill file that cannot be made leaves the stream to be read again.
TEST(DataItems, AHoldingCreatorWritesWhatAnAnnouncedOneWritesPastItsMemoryBound) {
  P<CBackupParams> p = params(200000);
  const std::string v1 = strxtest::randomContent(30 * 65536 + 99, 31);
  std::string v2 = v1;
  v2[7 * 65536] ^= 1;
  v2 += strxtest::randomContent(400000, 32);
  P<CBackupDataInfo> old = dataInfoOf(v1, *p);
  strxtest::TempDir dir;
  const basq::TPathImpl<basq::CWindowsPathTraits> spill = basq::fromHostPath(dir.path().string());
  const basq::TPathImpl<basq::CWindowsPathTraits> missing = basq::fromHostPath(dir.file("missing"));
  struct Case {
    const char* what;
    int64_t maxHeld;
    bool missingFolder;
    int workers;
    bool holdsAll;
  };
  const std::vector<Case> cases = {{"in memory", int64_t(64) << 20, false, 0, true},
                                   {"spilled", 300000, false, 0, true},
                                   {"spilled, workers", 1, false, 3, true},
                                   {"no spill file", 300000, true, 3, false}};
  std::string expected;
  {
    P<CMemoryBackupStorage> storage(new CMemoryBackupStorage());
    const String base = strxtest::createItem(storage.get(), p.get(), v1).id;
    P<CDataItemCreator> c(new CDataItemCreator(storage.get(), CBackupPath(u"C:\\data\\big.bin"), u"",
                                               p->calcBlockSize(static_cast<int64_t>(v2.size())),
                                               strxtest::fullDigestOf(*p, v2), static_cast<int64_t>(v2.size()),
                                               u"Zm9sZGVy-1", base, p.get()));
    while (c->doInit() != CDataItemCreator::initReady) {
    }
    strxtest::feedBlocks(*c, v2, old.get(), p->getBlockDigestType().get());
    c->finish();
    expected = md5OfFiles(*storage);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    P<CMemoryBackupStorage> storage(new CMemoryBackupStorage());
    const String base = strxtest::createItem(storage.get(), p.get(), v1).id;
    P<CPieceWorkers> workers(c.workers ? new CPieceWorkers(c.workers) : nullptr);
    P<CDataItemCreator> h = CDataItemCreator::holding(
        storage.get(), CBackupPath(u"C:\\data\\big.bin"), u"", static_cast<int64_t>(v2.size()), u"Zm9sZGVy-1",
        base, p.get(), workers.get(), c.maxHeld, c.missingFolder ? missing : spill);
    strxtest::feedBlocks(*h, v2, old.get(), p->getBlockDigestType().get());
    h->finish();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    ASSERT_EQ(h->holdsAll(), c.holdsAll);
    if (!c.holdsAll) continue;
    h->announceHeld();
    while (h->doInit() == CDataItemCreator::initPending) {
    }
    EXPECT_EQ(strxtest::readWholeItem(storage.get(), strxtest::keyCache().get(), h->getDataItemID().toString()), v2);
    EXPECT_EQ(md5OfFiles(*storage), expected);
  }
}

// A holding creator whose caller orders its records behind its parts
// returns from finish while its parts are still being sealed, once room
// for all of them is set aside in the spill file (or at once without one:
// the stream is read again); the held parts then write what a creator
// told the digest first writes.
TEST(DataItems, AHoldingCreatorLeftToItsCallerDoesNotWaitForItsLastParts) {
  P<CBackupParams> p = params(200000);
  const std::string v = strxtest::randomContent(20 * 65536 + 99, 41) + std::string(700000, 'x');
  strxtest::TempDir dir;
  const std::string expected = filesOfACreatorToldTheDigest(*p, v);
  // Room for what the parts take, not for the most they could take: finish
  // waits for them as it did before room could be set aside.
  const std::filesystem::path small = dir.path() / "small";
  std::filesystem::create_directories(small);
  const bool smallMounted = geteuid() == 0 && mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") == 0;
  struct Unmount {
    const std::filesystem::path& at;
    bool mounted;
    ~Unmount() {
      if (mounted) umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{small, smallMounted};
  struct Case {
    const char* what;
    std::string folder;
    bool waits;
    bool holdsAll;
  };
  std::vector<Case> cases = {{"spill file", dir.path().string(), false, true},
                             {"no spill file", dir.file("missing"), false, false}};
  if (smallMounted) cases.push_back({"too little room set aside", small.string(), true, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool spillFolderExists = c.holdsAll;
    // Every piece waits at this gate until finish has returned, or is let
    // through at once where finish waits for it.
    std::mutex m;
    std::condition_variable cv;
    bool open = c.waits, finished = false;
    P<CPieceWorkers> workers(new CPieceWorkers(3));
    workers->setWorkerFault([&] {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return open; });
    });
    // Only so that a finish that waits for its parts fails instead of
    // hanging.
    std::thread guard([&] {
      std::unique_lock lock(m);
      cv.wait_for(lock, std::chrono::minutes(2), [&] { return finished; });
      open = true;
      cv.notify_all();
    });
    P<CMemoryBackupStorage> storage(new CMemoryBackupStorage());
    P<CDataItemCreator> h = CDataItemCreator::holding(
        storage.get(), CBackupPath(u"C:\\data\\big.bin"), u"", static_cast<int64_t>(v.size()), u"Zm9sZGVy-1",
        String(), p.get(), workers.get(), 1, basq::fromHostPath(c.folder));
    h->leaveCommitsToCaller();
    strxtest::feedBlocks(*h, v, nullptr, p->getBlockDigestType().get());
    h->finish();
    bool gateWasOpen = false;
    {
      std::lock_guard lock(m);
      gateWasOpen = open;
      finished = open = true;
    }
    cv.notify_all();
    guard.join();
    if (!c.waits) {
      EXPECT_FALSE(gateWasOpen) << "finish waited for the parts being sealed";
    }
    ASSERT_EQ(h->holdsAll(), spillFolderExists);
    if (!spillFolderExists) {
      workers->commitAll();
      EXPECT_EQ(h->partOutcome()->failure, nullptr);
      continue;
    }
    h->announceHeld();
    while (h->doInit() == CDataItemCreator::initPending) {
    }
    workers->commitAll();
    EXPECT_EQ(h->partOutcome()->failure, nullptr);
    EXPECT_EQ(strxtest::readWholeItem(storage.get(), strxtest::keyCache().get(), h->getDataItemID().toString()), v);
    EXPECT_EQ(md5OfFiles(*storage), expected);
  }
}

// The held pieces, read back from the spill file once the item has its
// slot, reach the storage no faster than its queue delivers them: a storage
// whose queue holds one part works off the last before the next comes.
TEST(DataItems, AHoldingCreatorWritesItsPartsNoFasterThanTheStorageTakesThem) {
  struct OnePartQueue : CMemoryBackupStorage {
    int queued = 0;
    int most = 0;
    void uploadDataItemPart(int64_t slot, const String& id, int part, int64_t offset, const void* bytes,
                            int length) override {
      CMemoryBackupStorage::uploadDataItemPart(slot, id, part, offset, bytes, length);
      most = std::max(most, ++queued);
    }
    bool needsToWork() override { return queued >= 1; }
    void work() override { --queued; }
  };
  P<CBackupParams> p = params(200000);
  const std::string v = strxtest::randomContent(12 * 200000 + 99, 33);
  strxtest::TempDir dir;
  for (int threads : {0, 3}) {
    SCOPED_TRACE(threads);
    P<OnePartQueue> storage(new OnePartQueue());
    P<CPieceWorkers> workers(threads ? new CPieceWorkers(threads) : nullptr);
    P<CDataItemCreator> h = CDataItemCreator::holding(storage.get(), CBackupPath(u"C:\\data\\big.bin"), u"",
                                                      static_cast<int64_t>(v.size()), u"Zm9sZGVy-1", String(), p.get(),
                                                      workers.get(), 1, basq::fromHostPath(dir.path().string()));
    strxtest::feedBlocks(*h, v, nullptr, p->getBlockDigestType().get());
    h->finish();
    ASSERT_TRUE(h->holdsAll());
    h->announceHeld();
    while (h->doInit() == CDataItemCreator::initPending) {
    }
    EXPECT_EQ(strxtest::readWholeItem(storage.get(), strxtest::keyCache().get(), h->getDataItemID().toString()), v);
    EXPECT_EQ(storage->most, 1);
  }
}

// Held in memory, a holding creator's parts take room among the pieces in
// flight until they are written; spilled, none. Named while its last
// pieces are still being sealed or once all are held, it writes the files
// of a creator told the digest first.
TEST(DataItems, AHoldingCreatorsPartsHeldInMemoryTakeRoomAmongThePiecesInFlightUntilWritten) {
  P<CBackupParams> p = params(200000);
  const std::string v = strxtest::randomContent(12 * 200000 + 99, 35);
  const std::string expected = filesOfACreatorToldTheDigest(*p, v);
  strxtest::TempDir dir;
  struct Case {
    const char* what;
    int64_t maxHeld;
    int committedBeforeNamed;  // -1: all
  };
  for (const Case& c : {Case{"spilled, named with pieces in flight", 1, 2},
                        Case{"spilled, named with every part held", 1, -1},
                        Case{"in memory, named with pieces in flight", int64_t(1) << 30, 2},
                        Case{"in memory, named with every part held", int64_t(1) << 30, -1}}) {
    SCOPED_TRACE(c.what);
    P<CMemoryBackupStorage> storage(new CMemoryBackupStorage());
    P<CPieceWorkers> workers(new CPieceWorkers(3, int64_t(1) << 30));
    P<CDataItemCreator> h = CDataItemCreator::holding(storage.get(), CBackupPath(u"C:\\data\\big.bin"), u"",
                                                      static_cast<int64_t>(v.size()), u"Zm9sZGVy-1", String(), p.get(),
                                                      workers.get(), c.maxHeld, basq::fromHostPath(dir.path().string()));
    h->leaveCommitsToCaller();
    strxtest::feedBlocks(*h, v, nullptr, p->getBlockDigestType().get());
    h->finish();
    ASSERT_TRUE(h->holdsAll());
    if (c.committedBeforeNamed < 0) {
      workers->commitAll();
      if (c.maxHeld > 1) {
        EXPECT_GT(workers->getBytesInFlight(), 0) << "held parts took no room";
      } else {
        EXPECT_EQ(workers->getBytesInFlight(), 0);
      }
    } else {
      for (int i = 0; i < c.committedBeforeNamed; ++i) ASSERT_TRUE(workers->commitOldest());
    }
    if (c.committedBeforeNamed >= 0) {
      ASSERT_GT(h->partOutcome()->uncommitted, 0);
    }
    h->announceHeld();
    while (h->doInit() == CDataItemCreator::initPending) {
    }
    workers->commitAll();
    EXPECT_EQ(h->partOutcome()->failure, nullptr);
    EXPECT_EQ(workers->getBytesInFlight(), 0);
    EXPECT_EQ(strxtest::readWholeItem(storage.get(), strxtest::keyCache().get(), h->getDataItemID().toString()), v);
    EXPECT_EQ(md5OfFiles(*storage), expected);
  }
}

TEST(DataItems, CreatorInitAndStates) {
  P<CMemoryBackupStorage> storage(new CMemoryBackupStorage());
  storage->pendingPolls = 2;
  P<CBackupParams> p = params();
  P<CDataItemCreator> c(new CDataItemCreator(storage.get(), CBackupPath(u"C:\\a"), u"", 65536,
                                             TBuffer<unsigned char>(), 10, u"Zm9sZGVy-1", String(), p.get()));
  EXPECT_THROW(c->blockDiffed(0, 1, strxtest::ucharsOf("x"), 1, nullptr, 0, nullptr, nullptr), basq::CBadStateError);
  EXPECT_THROW(c->finish(), basq::CBadStateError);
  EXPECT_EQ(c->doInit(), CDataItemCreator::initPending);
  EXPECT_EQ(c->doInit(), CDataItemCreator::initPending);
  EXPECT_EQ(c->doInit(), CDataItemCreator::initReady);
  EXPECT_TRUE(c->isInitDone());

  TBuffer<unsigned char> state = strxtest::storedBytes([&](auto& o) { c->storeState(o); });
  struct Bad {
    const char* what;
    size_t at;
    unsigned char byte;
    bool version;
  };
  for (const Bad& b : std::vector<Bad>{{"version", 0, 2, true}}) {
    TBuffer<unsigned char> bad = state;
    bad[b.at] = b.byte;
    strxtest::InBytes in(bad);
    try {
      CDataItemCreator r(storage.get(), p.get(), in.in);
      ADD_FAILURE() << b.what;
    } catch (const CStreamFormatError& e) {
      EXPECT_EQ(e.getMessage(), String("Invalid data item creator state version.")) << b.what;
    }
  }
  // Every cut of the state is refused cleanly.
  for (size_t n = 0; n < state.getUsed(); n += 7) {
    TBuffer<unsigned char> cut(state.getData(), n);
    strxtest::InBytes in(cut);
    EXPECT_THROW(CDataItemCreator(storage.get(), p.get(), in.in), basq::CError) << n;
  }
}

// Writes a fabricated item: one part whose entries take `length` bytes from
// the base at 0 (or new bytes when there is no base).
void putFakeItem(CMemoryBackupStorage& storage, const String& id, const String& base, int32_t length,
                 const CBackupParams& p) {
  CDataItemHeader h;
  h.setItemUniqueNum(1);
  h.setPartCount(1);
  h.setPayloadOffset(0);
  h.setPayloadSize(length);
  h.setNonBasePayloadSize(base.isEmpty() ? length : 0);
  h.setBaseDataItemID(base);
  h.getPartPayloadSizes().add(length);
  CDataItemDiffDataWriter w(&p);
  if (base.isEmpty()) {
    const std::string bytes(static_cast<size_t>(length), 'z');
    w.addNewEntry(length, bytes.data(), length, nullptr, 0);
  } else {
    w.addOldEntry(length, 0);
  }
  TBuffer<unsigned char> file = strxtest::storedBytes([&](auto& o) {
    h.store(o);
    w.store(o);
  });
  storage.put(String("D-") + id + "-H", strxtest::bytesText(file));
}

String chainID(int i) { return String("10-10000-4-5-QUFB-1-") + basq::toString(i); }

TEST(DataItems, BaseChainsOfADamagedStorageEndWithAnError) {
  P<CBackupParams> p = params();
  struct Case {
    const char* what;
    std::vector<std::pair<String, String>> items;  // ID, base
  };
  const std::vector<Case> cases = {
      {"own base", {{u"A", u"A"}}},
      {"two items each other's base", {{u"A", u"B"}, {u"B", u"A"}}},
      {"loop further down", {{u"A", u"B"}, {u"B", u"C"}, {u"C", u"B"}}},
  };
  for (const Case& c : cases) {
    P<CMemoryBackupStorage> storage(new CMemoryBackupStorage());
    for (const auto& [id, base] : c.items) putFakeItem(*storage, id, base, 16, *p);
    EXPECT_THROW(strxtest::readWholeItem(storage.get(), strxtest::keyCache().get(), u"A"), basq::CFileCorruptedError)
        << c.what;
  }
  // A chain one deeper than the limit.
  P<CMemoryBackupStorage> storage(new CMemoryBackupStorage());
  const int deepest = CDataItemStream::kMaxBaseChainDepth + 1;
  for (int i = 0; i < deepest; ++i) putFakeItem(*storage, chainID(i), chainID(i + 1), 16, *p);
  putFakeItem(*storage, chainID(deepest), String(), 16, *p);
  EXPECT_THROW(strxtest::readWholeItem(storage.get(), strxtest::keyCache().get(), chainID(0)), basq::CFileCorruptedError);
  // The same chain from one level lower reads; a head that is missing is an
  // error, not empty content.
  EXPECT_EQ(strxtest::readWholeItem(storage.get(), strxtest::keyCache().get(), chainID(1)), std::string(16, 'z'));
  EXPECT_THROW(strxtest::readWholeItem(storage.get(), strxtest::keyCache().get(), u"missing"), basq::CFileCorruptedError);
}

TEST(DataItems, AChainOfAThousandVersionsReadsOnAReadingThreadsStack) {
  // Block 0 never changes, so reading it goes down through every version.
  P<CMemoryBackupStorage> storage(new CMemoryBackupStorage());
  P<CBackupParams> p = params(1 << 20, 16);
  std::string content = strxtest::randomContent(64, 2);
  String id = strxtest::createItem(storage.get(), p.get(), content).id;
  for (int v = 1; v < 1000; ++v) {
    std::string next = content;
    next[16 + static_cast<size_t>(v % 48)] ^= static_cast<char>(v | 1);
    id = strxtest::createItem(storage.get(), p.get(), next, dataInfoOf(content, *p).get(), id).id;
    content = next;
  }
  std::string got;
  // The default stack of a thread (restore reads on one of its own).
  std::thread reader([&] { got = strxtest::readWholeItem(storage.get(), strxtest::keyCache().get(), id); });
  reader.join();
  EXPECT_EQ(got, content);
}

TEST(DataItems, DamagedEntriesAndHeaders) {
  P<CBackupParams> p = params();
  auto entries = [&](const std::vector<unsigned char>& plain) {
    TBuffer<unsigned char> bytes = strxtest::storedBytes([&](auto& o) {
      struct W : CWriterBase {
        explicit W(const CBackupParams* pp) : CWriterBase(pp) {}
        using CWriterBase::getContentStream;
      } w(p.get());
      w.getContentStream().write(plain.data(), static_cast<int64_t>(plain.size()));
      w.store(o);
    });
    strxtest::InBytes in(bytes);
    CDataItemDiffDataReader r;
    r.load(in.in, strxtest::keyCache().get());
    while (r.nextEntry()) {
    }
  };
  EXPECT_NO_THROW(entries({1, 2, 0, 0, 0, 'a', 'b', 2, 1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}));
  const std::vector<std::pair<const char*, std::vector<unsigned char>>> bad = {
      {"type 3", {3, 0, 0, 0, 0}},
      {"new data beyond the rest", {1, 3, 0, 0, 0, 'a', 'b'}},
      {"negative length", {1, 0xff, 0xff, 0xff, 0xff}},
      {"negative old start", {2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"cut in the length", {1, 3, 0}},
      {"cut in the old start", {2, 1, 0, 0, 0, 1}},
  };
  for (const auto& [what, plain] : bad) EXPECT_THROW(entries(plain), basq::CFileCorruptedError) << what;

  // A header whose base ID claims more than the file holds.
  CDataItemHeader h;
  h.setBaseDataItemID(u"base");
  TBuffer<unsigned char> bytes = strxtest::storedBytes([&](auto& o) { h.store(o); });
  bytes[1 + 4 + 8 + 4 + 4 + 4 + 8 + 8 + 8 + 3] = 0x7f;
  strxtest::InBytes in(bytes);
  EXPECT_THROW(h.load(in.in, false), basq::CIOError);
}

// Downloads from several threads, one at a time, as a restore's writers
// see their storage; counts the downloads of each file.
class CLockedMemoryStorage : public CMemoryBackupStorage {
 public:
  P<IOperation> downloadDataItemHead(const String& id, int64_t offset, int64_t length) override {
    std::lock_guard<std::mutex> lock(m_lock);
    ++downloads[String("H") + id];
    return CMemoryBackupStorage::downloadDataItemHead(id, offset, length);
  }
  P<IOperation> downloadDataItemPart(const String& id, int64_t slot, int part, int64_t offset,
                                     int64_t length) override {
    std::lock_guard<std::mutex> lock(m_lock);
    ++downloads[id + "-" + basq::toString(part)];
    return CMemoryBackupStorage::downloadDataItemPart(id, slot, part, offset, length);
  }
  int downloadsOf(const String& key) {
    std::lock_guard<std::mutex> lock(m_lock);
    return downloads[key];
  }
  // A change of the files or hooks while read-aheads may run.
  void locked(const std::function<void()>& change) {
    std::lock_guard<std::mutex> lock(m_lock);
    change();
  }
  int partDownloads() {
    std::lock_guard<std::mutex> lock(m_lock);
    int n = 0;
    for (const auto& [key, count] : downloads)
      if (!key.startsWith(u"H")) n += count;
    return n;
  }

 private:
  std::mutex m_lock;
  std::map<String, int> downloads;
};

// The bytes of a whole item read in the restore's steps, the held bytes of
// the read-ahead checked after each step.
std::string readWaiting(CDataItemStream& s, CDataItemReadAhead& ahead, int64_t bound, int64_t start = 0,
                        size_t n = SIZE_MAX) {
  s.seek(start);
  std::string out;
  std::vector<char> buf(65536);
  while (out.size() < n && !s.hasHitEndOfStream()) {
    const int32_t want = static_cast<int32_t>(std::min<size_t>(buf.size(), n - out.size()));
    out.append(buf.data(), static_cast<size_t>(s.readSomeData(buf.data(), want, 50)));
    EXPECT_LE(ahead.getHeldBytes(), bound);
  }
  return out;
}

TEST(DataItems, ReadAheadGivesTheSameBytesWithinItsBound) {
  P<CLockedMemoryStorage> storage(new CLockedMemoryStorage());
  // A 64 KiB part limit: a 1 MiB item has 17 files, its delta as many again.
  const int32_t partLimit = 65536;
  P<CBackupParams> p = params(partLimit, 4096);
  const std::string v1 = strxtest::randomContent((1 << 20) + 777, 3);
  std::string v2 = v1;
  for (size_t at : {5000u, 300000u, 900000u}) v2[at] ^= 0x5a;
  v2 += strxtest::randomContent(70000, 4);
  const String id1 = strxtest::createItem(storage.get(), p.get(), v1).id;
  const String id2 = strxtest::createItem(storage.get(), p.get(), v2, dataInfoOf(v1, *p).get(), id1).id;
  const int64_t part = 2 * partLimit + 4096;  // what one part counts in the bound at most

  // A bound under one part still reads one part ahead at a time.
  for (int64_t maxBytes : {int64_t(0), 3 * part, CDataItemReadAhead::kDefaultMaxBytes}) {
    SCOPED_TRACE(maxBytes);
    const int64_t bound = std::max(maxBytes, part);
    P<CDataItemReadAhead> ahead(new CDataItemReadAhead(storage.get(), strxtest::keyCache().get(), 2, maxBytes));
    for (const auto& [id, content] : std::vector<std::pair<String, std::string>>{{id1, v1}, {id2, v2}}) {
      const int before = storage->partDownloads();
      {
        P<CDataItemDownloader> d(new CDataItemDownloader(storage.get(), ahead.get()));
        P<CDataItemStream> s(new CDataItemStream(id, d.get(), strxtest::keyCache().get()));
        EXPECT_EQ(readWaiting(*s, *ahead, bound), content);
      }
      // Each part once: what was read ahead is what the reader took.
      if (id == id1) {
        EXPECT_EQ(storage->partDownloads() - before, 16);
      }
      EXPECT_EQ(ahead->getHeldBytes(), 0);
    }
    // Seeks anywhere, forwards and back, in the delta and its base.
    P<CDataItemDownloader> d(new CDataItemDownloader(storage.get(), ahead.get()));
    P<CDataItemStream> s(new CDataItemStream(id2, d.get(), strxtest::keyCache().get()));
    std::mt19937 rng(11);
    for (int i = 0; i < 30; ++i) {
      const size_t start = rng() % (v2.size() + 1), n = 1 + rng() % 300000;
      ASSERT_EQ(readWaiting(*s, *ahead, bound, static_cast<int64_t>(start), n), v2.substr(start, n)) << start;
    }
    s = nullptr;
    d = nullptr;
    EXPECT_EQ(ahead->getHeldBytes(), 0);
  }
}

TEST(DataItems, AFailedReadAheadReachesOnlyAReaderThatNeedsThePart) {
  P<CLockedMemoryStorage> storage(new CLockedMemoryStorage());
  const int32_t partLimit = 65536;
  P<CBackupParams> p = params(partLimit, 4096);
  const std::string content = strxtest::randomContent(10 * partLimit, 5);
  const String id = strxtest::createItem(storage.get(), p.get(), content).id;
  const String failing = CDataBasedFileID::createDataItemPartID(CDataItemID(id), 1, 4);
  ASSERT_TRUE(storage->has(failing));
  storage->beforeDownload = [&](const String& name) {
    if (name == failing) throw basq::CError("the server went away");
  };
  P<CDataItemReadAhead> ahead(new CDataItemReadAhead(storage.get(), strxtest::keyCache().get(), 2));
  {
    // Reading part 1 to 3: part 4 is read ahead, fails, and nobody wants it.
    P<CDataItemDownloader> d(new CDataItemDownloader(storage.get(), ahead.get()));
    P<CDataItemStream> s(new CDataItemStream(id, d.get(), strxtest::keyCache().get()));
    EXPECT_EQ(readWaiting(*s, *ahead, INT64_MAX, 0, 3 * partLimit), content.substr(0, 3 * partLimit));
    while (storage->downloadsOf(id + "-4") == 0) std::this_thread::yield();
  }
  EXPECT_EQ(ahead->getHeldBytes(), 0);
  // The reader of part 4 gets the failure as a download of its own would
  // give it; a part that is gone is a damaged item, read ahead or not.
  for (bool gone : {false, true}) {
    if (gone)
      storage->locked([&] {
        storage->beforeDownload = nullptr;
        storage->files.erase(failing);
      });
    P<CDataItemDownloader> d(new CDataItemDownloader(storage.get(), ahead.get()));
    P<CDataItemStream> s(new CDataItemStream(id, d.get(), strxtest::keyCache().get()));
    try {
      readWaiting(*s, *ahead, INT64_MAX);
      ADD_FAILURE() << "read past a failing part";
    } catch (const basq::CFileCorruptedError& e) {
      EXPECT_TRUE(gone) << e.getMessage().toUTF8();
    } catch (const basq::CError& e) {
      EXPECT_FALSE(gone);
      EXPECT_EQ(e.getMessage(), String("the server went away"));
    }
  }
}

TEST(DataItems, OperationCacheDropsTheLeastRecentlyUsedAndFailures) {
  struct Op : basq::CBase, IOperation {
    bool fail = false;
    bool waitFinished(int) override {
      if (fail) throw basq::CError("failed");
      return true;
    }
    P<basq::IBase> getResult() override { return nullptr; }
  };
  COperationCache cache(10);
  std::vector<P<Op>> ops;
  for (int i = 0; i < 11; ++i) {
    ops.push_back(new Op());
    cache.add(String("k") + basq::toString(i), ops.back().get());
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (i == 9) {
      // k0 used again: k1 is now the one used longest ago.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT_TRUE(cache.get(u"k0"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  EXPECT_EQ(cache.getCount(), 10u);
  EXPECT_TRUE(cache.get(u"k0"));
  EXPECT_FALSE(cache.get(u"k1"));
  ops[5]->fail = true;
  EXPECT_FALSE(cache.get(u"k5"));
  EXPECT_EQ(cache.getCount(), 9u);
}

}  // namespace
}  // namespace strx
