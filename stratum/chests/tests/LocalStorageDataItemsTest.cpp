// Data items written into a local storage and read back from it: by
// random seeks, by the python3 decoder (compared with cmp), against their
// bases; and the post-backup collection of what broken uploads leave.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

#include "LocalStorageTestUtil.h"
#include "reliq/CipherManager.h"
#include "strx/BackupDataInfoBuilder.h"
#include "strx/Compressors.h"
#include "strx/DataBasedGarbageCollector.h"
#include "strx/ReadOnlyStorage.h"
#include "strx/RollingCheckSum.h"
#include "strxtest/DataItemTools.h"

using basq::P;
using basq::String;
using chesttest::CTestLocalStorage;
using namespace strx;

namespace {

P<CBackupParams> params(int32_t blockSize = 65536) {
  P<CBackupParams> p(new CBackupParams());
  p->setCipher(reliq::CCipherManager::get().getCipher("null").get());
  p->setIDCipher(reliq::CCipherManager::get().getCipher("null").get());
  p->setEncryptPassword(basq::TCryptBuffer<char>::fromString("pw"));
  p->setEncryptKeyIterations(1);
  p->setDefaultBlockSize(blockSize);
  return p;
}

P<reliq::CPasswordKeyCache> keys() {
  return new reliq::CPasswordKeyCache(basq::TCryptBuffer<char>::fromString("pw"));
}

class LocalStorageDataItems : public ::testing::Test, public chesttest::StorageFolder {
 protected:
  void checkSeeks(IReadOnlyBackupStorage* s, const String& id, const std::string& content, int reads) {
    P<CDataItemDownloader> d(new CDataItemDownloader(s));
    P<CDataItemStream> stream(new CDataItemStream(id, d.get(), m_keys.get()));
    std::mt19937 rng(static_cast<unsigned>(content.size()));
    for (int i = 0; i < reads; ++i) {
      const size_t start = content.empty() ? 0 : rng() % (content.size() + 1);
      const size_t n = 1 + rng() % 300000;
      ASSERT_EQ(strxtest::readRange(*stream, static_cast<int64_t>(start), n), content.substr(start, n)) << start;
    }
  }
  P<reliq::CPasswordKeyCache> m_keys = keys();
};

TEST_F(LocalStorageDataItems, ItemsOfEverySizeReadBack) {
  P<CTestLocalStorage> s = open();
  P<CBackupParams> p = params();
  // 25 MiB under the 10 MiB part limit: the head and two parts.
  for (const auto& [size, parts] : std::vector<std::pair<size_t, int>>{{0, 1}, {1, 1}, {65536, 1}, {25 << 20, 3}}) {
    SCOPED_TRACE(size);
    const std::string content = strxtest::randomContent(size, 3);
    const String id = strxtest::createItem(s.get(), p.get(), content).id;
    checkSeeks(s.get(), id, content, size > (1 << 20) ? 12 : 30);
    auto f = strxtest::decodeAndCompare(s.get(), id, content);
    EXPECT_EQ(f["partCount"], std::to_string(parts));
    EXPECT_EQ(f["hashesOK"], "1");
    EXPECT_EQ(f["fullDigestOK"], "1");
    // The block hashes that come back are those the creator made.
    P<CDataItemBlockHashDownloader> d(new CDataItemBlockHashDownloader(s.get(), id));
    while (!d->isFinished()) d->work();
    EXPECT_EQ(d->getHashes()->getBlockCount(), static_cast<int32_t>((size + 65535) / 65536));
  }
}

std::string bytesOf(IOperation& op) {
  P<basq::TBuffer<unsigned char>> b = basq::dynamicCast<basq::TBuffer<unsigned char>>(op.getResult());
  return b ? std::string(reinterpret_cast<const char*>(b->getData()), b->getUsed()) : std::string("<none>");
}

TEST_F(LocalStorageDataItems, DeferredPartReadsGiveTheBytesOfTheirWaitAndItsFailure) {
  P<CTestLocalStorage> s = open();
  P<CBackupParams> p = params();
  p->setPartFinishUncompressedDataSize(1 << 20);
  const std::string content = strxtest::randomContent(3 << 20, 8);
  const String id = strxtest::createItem(s.get(), p.get(), content).id;
  const int64_t slot = 1;
  struct Range {
    int part;
    int64_t start, length;
  };
  const std::vector<Range> ranges = {{1, 0, -1}, {2, 0, -1}, {3, 0, -1}, {1, 100, 5000}, {2, 7, 0}, {2, 4096, -1}};
  std::vector<std::string> direct;
  for (const Range& r : ranges)
    direct.push_back(bytesOf(*s->downloadDataItemPart(id, slot, r.part, r.start, r.length)));
  ASSERT_GT(direct[0].size(), size_t(1) << 20);

  // Every call first, then each wait on a thread of its own.
  s->setDeferredPartReads(true);
  std::vector<P<IOperation>> ops;
  for (const Range& r : ranges) ops.push_back(s->downloadDataItemPart(id, slot, r.part, r.start, r.length));
  std::vector<std::string> deferred(ops.size());
  std::vector<std::thread> waits;
  for (size_t i = 0; i < ops.size(); ++i)
    waits.emplace_back([&, i] {
      ops[i]->waitFinished(-1);
      deferred[i] = bytesOf(*ops[i]);
    });
  for (std::thread& t : waits) t.join();
  EXPECT_EQ(deferred, direct);
  // A part the index does not know is none at once; a bad range fails in
  // the call.
  EXPECT_EQ(bytesOf(*s->downloadDataItemPart(id, slot, 9, 0, -1)), "<none>");
  EXPECT_THROW(s->downloadDataItemPart(id, slot, 1, int64_t(1) << 40, -1), basq::CError);

  // A reader's storage, whose part reads are deferred, reads items whole.
  {
    P<IReadOnlyBackupStorage> reader(new CReadOnlyLocalStorage(fs.get(), baseURI(), tempURI(), nullptr));
    EXPECT_EQ(strxtest::readWholeItem(reader.get(), m_keys.get(), id), content);
  }

  // The file cut short between the call and the wait: the wait fails, and
  // so does every later look at the operation.
  P<IOperation> cut = s->downloadDataItemPart(id, slot, 2, 0, -1);
  for (const auto& row : indexRows())
    if (row[1] == CDataBasedFileID::createDataItemPartID(CDataItemID(id), slot, 2).toUTF8())
      std::filesystem::resize_file(base() + "/" + CLocalStorage::fileIDToRelURI(std::stoll(row[0])).toString().toUTF8(),
                                   100);
  EXPECT_THROW(cut->waitFinished(-1), basq::CError);
  EXPECT_THROW(cut->getResult(), basq::CError);
}

TEST_F(LocalStorageDataItems, DeltasAChainOfThreeAndTheSameContentTwice) {
  P<CTestLocalStorage> s = open(true);
  P<CBackupParams> p = params(4096);
  const size_t bs = 4096, blocks = 400;
  const std::string v1 = strxtest::randomContent(blocks * bs + 123, 5);
  std::string v2 = v1, v3;
  for (size_t b : {7u, 150u, 151u, 399u}) v2[b * bs + 9] ^= 0x40;  // 1 % of the blocks
  v3 = v2;
  v3.insert(0, std::string(bs, 'n'));  // a new first block moves nothing else out of line
  const String id1 = strxtest::createItem(s.get(), p.get(), v1).id;
  const String id2 = strxtest::createItem(s.get(), p.get(), v2, strxtest::oldDataOf(s.get(), id1).get(), id1).id;
  const String id3 = strxtest::createItem(s.get(), p.get(), v3, strxtest::oldDataOf(s.get(), id2).get(), id2).id;
  auto f2 = strxtest::decodeAndCompare(s.get(), id2, v2);
  // The changed blocks are new; the short tail is found as the old tail.
  EXPECT_EQ(f2["newBytes"], std::to_string(4 * bs));
  auto f3 = strxtest::decodeAndCompare(s.get(), id3, v3);
  EXPECT_EQ(f3["base"], id2.toUTF8());
  EXPECT_EQ(f3["newBytes"], std::to_string(bs));
  checkSeeks(s.get(), id3, v3, 30);

  // Stored again: the storage holds it, nothing more is stored.
  s->flushWriteCache();
  const auto rowsBefore = indexRows().size();
  strxtest::CreatedItem again = strxtest::createItem(s.get(), p.get(), v3, strxtest::oldDataOf(s.get(), id2).get(), id2,
                                                     true, u"Zm9sZGVy-2");
  EXPECT_FALSE(again.uploaded);
  s->flushWriteCache();
  EXPECT_EQ(indexRows().size(), rowsBefore + 1);  // only the second revision's link
}

// An item stored again after an upload of it broke off (a killed run that
// resumed): its head names the new upload's parts, and the parts of every
// other upload go, which no collector removes while links keep the item.
TEST_F(LocalStorageDataItems, AnItemStoredAgainKeepsOnlyThePartsItsHeadNames) {
  P<CTestLocalStorage> s = open();
  P<CBackupParams> p = params();
  const std::string content = strxtest::randomContent(25 << 20, 4);
  const String id = strxtest::createItem(s.get(), p.get(), content).id;
  // The upload broke off before its head; an older one left a part too.
  s->deleteStorageFile(String("D-") + id + "-H", false);
  s->put("D-" + id.toUTF8() + "-P-7fff-1", "the first part of an upload that broke off");
  s->flushWriteCache();
  const auto partRows = [&] {
    std::vector<std::string> parts;
    for (const auto& row : indexRows())
      if (row[1].rfind("D-" + id.toUTF8() + "-P-", 0) == 0) parts.push_back(row[1]);
    return parts;
  };
  const std::vector<std::string> first = partRows();
  ASSERT_EQ(first.size(), 3u);  // the two parts of the headless upload and the older one's
  const strxtest::CreatedItem again = strxtest::createItem(s.get(), p.get(), content);
  ASSERT_EQ(again.id, id);
  ASSERT_TRUE(again.uploaded);
  s->flushWriteCache();
  const std::vector<std::string> kept = partRows();
  ASSERT_EQ(kept.size(), 2u);
  for (const std::string& part : kept) EXPECT_EQ(std::count(first.begin(), first.end(), part), 0) << part;
  checkSeeks(s.get(), id, content, 8);
  EXPECT_EQ(strxtest::decodeAndCompare(s.get(), id, content)["partCount"], "3");
}

// The same after a session killed with parts of its upload still in the
// write cache: the next session adopts them, and the item's head still
// removes them.
TEST_F(LocalStorageDataItems, AnItemStoredAgainDropsThePartsAKilledSessionLeftInItsCache) {
  P<CBackupParams> p = params();
  const std::string content = strxtest::randomContent(25 << 20, 5);
  String id;
  {
    P<CTestLocalStorage> s = open(true);
    id = strxtest::createItem(s.get(), p.get(), content).id;
    s->deleteStorageFile(String("D-") + id + "-H", false);
    s->flushWriteCache();
  }
  const std::string leftover = "D-" + id.toUTF8() + "-P-7fff-1";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    P<CTestLocalStorage> killed = open(true);
    killed->put(leftover, "a part of an upload that a kill broke off");
    _exit(0);  // as a kill: no flush, the cache file stays
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  P<CTestLocalStorage> s = open(true);
  const strxtest::CreatedItem again = strxtest::createItem(s.get(), p.get(), content);
  ASSERT_EQ(again.id, id);
  ASSERT_TRUE(again.uploaded);
  s->flushWriteCache();
  std::vector<std::string> parts;
  for (const auto& row : indexRows())
    if (row[1].rfind("D-" + id.toUTF8() + "-P-", 0) == 0) parts.push_back(row[1]);
  EXPECT_EQ(parts.size(), 2u);
  EXPECT_EQ(std::count(parts.begin(), parts.end(), leftover), 0);
  EXPECT_FALSE(s->storageFileExists(basq::String::fromUTF8(leftover)));
  checkSeeks(s.get(), id, content, 4);
}

TEST_F(LocalStorageDataItems, CollectionRemovesAbandonedUploadsAndOrphanedChains) {
  P<CTestLocalStorage> s = open();
  P<CBackupParams> p = params(4096);
  const std::string v1 = strxtest::randomContent(40 * 4096, 7);
  std::string v2 = v1;
  v2[5] ^= 1;
  std::string v3 = v2;
  v3[4096 * 30] ^= 1;
  const String id1 = strxtest::createItem(s.get(), p.get(), v1).id;
  const String id2 = strxtest::createItem(s.get(), p.get(), v2, strxtest::oldDataOf(s.get(), id1).get(), id1).id;
  const String id3 = strxtest::createItem(s.get(), p.get(), v3, strxtest::oldDataOf(s.get(), id2).get(), id2).id;
  // An upload that broke off after its first part.
  s->put("D-" + CDataItemID(u"1000-1000-4-5-QUFB-1-QUFB").toString().toUTF8() + "-P-63-1", "part of a broken upload");

  // The post-backup collection keeps what revisions and items refer to.
  P<IBackupStorageMaintenance> m = s->createPostBackupMaintenance(basq::CTime::now(), nullptr);
  while (!m->isFinished()) m->work();
  EXPECT_FALSE(s->storageFileExists(u"D-1000-1000-4-5-QUFB-1-QUFB-P-63-1"));
  for (const String& id : {id1, id2, id3}) EXPECT_TRUE(s->storageFileExists(String("D-") + id + "-H"));

  // The revision gone, the newest item and then its bases go in turn.
  for (const String& id : {id1, id2, id3}) s->deleteFolderIndexToDataItemLink(u"Zm9sZGVy-1", id);
  P<CDataItemGarbageCollector> gc(new CDataItemGarbageCollector(s.get(), id3, true));
  while (!gc->isFinished()) gc->work();
  for (const String& id : {id1, id2, id3}) EXPECT_FALSE(s->storageFileExists(String("D-") + id + "-H"));
  EXPECT_TRUE(indexRows().empty());
}

}  // namespace
