/*
 * Tests how data streams are packed into batches, stored, and read back by batch ID and offset. A
 * CDataBatchCreator appends entries to an open batch and uploads it to the test storage once the
 * size limit is reached or finish is called; a CDataBatchDataExtracter downloads batches and keeps
 * a few open. The ID and offset that addData hands out are what the extracter later needs. A
 * storage wrapper counts downloads and can stall them, which makes caching and waiting visible.
 */
#include <gtest/gtest.h>

#include "LocalStorageTestUtil.h"
#include "reliq/CipherManager.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/CompressManager.h"
#include "strx/DataBatch.h"
#include "strx/ReadOnlyStorage.h"

using basq::P;
using basq::String;
using chesttest::CTestLocalStorage;
using strx::CDataBatchCreator;
using strx::CDataBatchDataExtracter;
using strx::CDataBatchID;

namespace {

// The password must equal the one in the fixture's key cache, since the extracters read with those
// keys what creators wrote with these parameters.
P<strx::CBackupParams> plainParams() {
  P<strx::CBackupParams> params(new strx::CBackupParams());
  params->setCipher(reliq::CCipherManager::get().getCipher("null").get());
  params->setIDCipher(reliq::CCipherManager::get().getCipher("null").get());
  params->setCompress(strx::CCompressManager::get()->getCompress("zlib").get());
  params->setEncryptPassword(basq::TCryptBuffer<char>::fromString("pw"));
  params->setEncryptKeyIterations(1);
  return params;
}

basq::TBuffer<unsigned char> bytes(const std::string& s) {
  return basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Counts the batch downloads, and can hold them back until released.
class CWatchedStorage : public strx::CReadOnlyBackupStorageWrapper {
 public:
  using CReadOnlyBackupStorageWrapper::CReadOnlyBackupStorageWrapper;
  int downloads = 0;
  bool held = false;

  // Asks its owner's held flag on every call, so changing the flag also affects operations already
  // handed out. The owner is a raw pointer and must outlive the operation.
  class CHeldOp : public basq::CBase, public virtual strx::IOperation {
   public:
    CHeldOp(CWatchedStorage* owner, P<strx::IOperation> inner) : m_owner(owner), m_inner(inner) {}
    // While held, this answers false at once, whatever the timeout, and the inner operation is not
    // asked.
    bool waitFinished(int timeout) override { return !m_owner->held && m_inner->waitFinished(timeout); }
    P<basq::IBase> getResult() override { return m_owner->held ? nullptr : m_inner->getResult(); }

   private:
    CWatchedStorage* m_owner;
    P<strx::IOperation> m_inner;
  };

  P<strx::IOperation> downloadDataBatch(const String& id) override {
    ++downloads;
    return new CHeldOp(this, CReadOnlyBackupStorageWrapper::downloadDataBatch(id));
  }
};

class DataBatchStorageTest : public ::testing::Test, public chesttest::StorageFolder {
 protected:
  P<strx::CBackupParams> params = plainParams();
  P<CTestLocalStorage> storage = open(true);
  P<reliq::CPasswordKeyCache> keys{new reliq::CPasswordKeyCache(basq::TCryptBuffer<char>::fromString("pw"))};

  // Lists stored batches, so one that is still being filled does not show up. The file names are
  // the batch IDs with "F-" in front.
  std::vector<std::string> batchNames() {
    std::vector<std::string> names;
    P<strx::IFolderBasedFileEnum> e = storage->createFolderBasedFileEnum(u"rev");
    while (e->next()) names.push_back(e->getCurrFileID().toString().toUTF8());
    return names;
  }
};

// Streams of 64 KiB fill a batch until its plain content reaches 10 MiB; the
// stream that crosses stays in it and the next one opens the next batch.
TEST_F(DataBatchStorageTest, RollOverAtTheDefaultSize) {
  ASSERT_EQ(params->getPartFinishUncompressedDataSize(), 10485760);
  CDataBatchCreator creator(storage.get(), params.get(), u"rev-1");
  std::string stream(65536, 's');
  std::vector<std::pair<CDataBatchID, int32_t>> placed;
  // 200 streams of 65536 bytes make 13107200 bytes, enough to pass the limit once but not twice,
  // so exactly two batches result.
  for (int i = 0; i < 200; ++i) {
    CDataBatchID id;
    int32_t offset = -1;
    creator.addData(String("file" + std::to_string(i)), String(), bytes(stream), &id, &offset);
    placed.emplace_back(id, offset);
  }
  EXPECT_EQ(placed[0].first.toString(), String("rev-1-B-0"));
  EXPECT_EQ(placed[0].second, 0);
  size_t first1 = 0;
  while (placed[first1].first.toString() == String("rev-1-B-0")) ++first1;
  EXPECT_EQ(placed[first1].first.toString(), String("rev-1-B-1"));
  EXPECT_EQ(placed[first1].second, 0);
  // The first batch starts at offset 0, so the second entry's offset is the size of the first.
  // With 65558 bytes an entry, 159 entries give 10423722, below the limit, and 160 give 10489280,
  // above it.
  int32_t entrySize = placed[1].second;  // the first entry's bytes
  EXPECT_GE(static_cast<int64_t>(first1) * entrySize, 10485760);
  EXPECT_LT(static_cast<int64_t>(first1 - 1) * entrySize, 10485760);
  EXPECT_EQ(batchNames(), std::vector<std::string>{"F-rev-1-B-0"});
  creator.finish();
  // A repeated finish must neither fail nor store another batch.
  creator.finish();
  EXPECT_EQ(batchNames(), (std::vector<std::string>{"F-rev-1-B-0", "F-rev-1-B-1"}));
  try {
    creator.addData(u"late", String(), bytes("x"));
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String("Internal error: CDataBatchCreator already finished."));
  }

  // Every stream reads back through the extracter.
  CDataBatchDataExtracter extracter(storage.get(), keys.get(), 4);
  // Steps of 37 pick streams 0 to 185; the last one lies in the second batch, so both are read.
  for (size_t i = 0; i < placed.size(); i += 37) {
    String name;
    const basq::TBuffer<unsigned char>* data =
        extracter.getDataFromBatch(placed[i].first.toString(), placed[i].second, -1, &name);
    ASSERT_TRUE(data);
    EXPECT_EQ(name, String("file" + std::to_string(i)));
    EXPECT_EQ(data->getUsed(), stream.size());
  }
}

TEST_F(DataBatchStorageTest, CreatorEdges) {
  P<strx::CBackupParams> small = plainParams();
  // The sum is 24 bytes, with two for each character of the name. The limit is inclusive: reaching
  // 24 closes the batch.
  small->setPartFinishUncompressedDataSize(4 + 2 * 1 + 4 + 4 + 10);  // exactly one entry "a", "", 10 bytes
  {
    // Finishing without any data must not store an empty batch.
    CDataBatchCreator empty(storage.get(), small.get(), u"rev-0");
    empty.finish();
  }
  EXPECT_TRUE(batchNames().empty());

  CDataBatchCreator creator(storage.get(), small.get(), u"rev-2");
  CDataBatchID id;
  int32_t offset = -1;
  creator.addData(u"a", String(), bytes("0123456789"), &id, &offset);
  EXPECT_EQ(batchNames(), std::vector<std::string>{"F-rev-2-B-0"});  // exactly the limit: closed at once
  // This entry takes 15 bytes, so the batch stays open below the limit of 24.
  creator.addData(u"b", String(), bytes("x"), &id, &offset);
  EXPECT_EQ(id.toString(), String("rev-2-B-1"));
  EXPECT_EQ(offset, 0);

  // A failing upload keeps the part number and the entries; the state
  // carries both into a resumed creator.
  basq::CError offline("no space", String(), -1);
  storage->setFakeStoreFileError(&offline);
  // Entry "c" brings the batch to 39 bytes and triggers the failing upload. The offset is already
  // filled in when the error is thrown, and the read of "c" below depends on it.
  EXPECT_THROW(creator.addData(u"c", String(), bytes("0123456789"), &id, &offset), basq::CError);
  storage->setFakeStoreFileError(nullptr);
  basq::TBuffer<unsigned char> state;
  {
    P<basq::CBufferStream> s(new basq::CBufferStream(&state));
    basq::CDataOutStream out(s.get());
    creator.storeState(out);
  }
  P<basq::CBufferStream> s(new basq::CBufferStream(&state));
  basq::CDataInStream in(s.get());
  // No revision is passed here: the name rev-2 and part number 1 have to come from the saved
  // state.
  CDataBatchCreator resumed(storage.get(), small.get(), &in);
  resumed.finish();
  EXPECT_EQ(batchNames(), (std::vector<std::string>{"F-rev-2-B-0", "F-rev-2-B-1"}));
  CDataBatchDataExtracter extracter(storage.get(), keys.get(), 4);
  String name;
  ASSERT_TRUE(extracter.getDataFromBatch(u"rev-2-B-1", offset, -1, &name));
  EXPECT_EQ(name, String("c"));
  ASSERT_TRUE(extracter.getDataFromBatch(u"rev-2-B-1", 0, -1, &name));
  EXPECT_EQ(name, String("b"));
  try {
    extracter.getDataFromBatch(u"rev-2-B-1", 1000000, -1);
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String("Internal error: invalid data batch offset."));
  }
}

// Four readers stay open; reading a fifth batch closes the one read least
// recently. A batch still downloading gives null for a wait of 0.
TEST_F(DataBatchStorageTest, ExtracterCacheAndWaiting) {
  for (int b = 0; b < 5; ++b) {
    CDataBatchCreator creator(storage.get(), params.get(), String("rev-" + std::to_string(b)));
    creator.addData(String("f" + std::to_string(b)), String(), bytes("data" + std::to_string(b)));
    creator.finish();
  }
  P<CWatchedStorage> watched(new CWatchedStorage(storage.get()));
  CDataBatchDataExtracter extracter(watched.get(), keys.get(), 4);
  auto read = [&](int b) {
    const basq::TBuffer<unsigned char>* d = extracter.getDataFromBatch(String("rev-" + std::to_string(b) + "-B-0"), 0, -1);
    return d ? std::string(reinterpret_cast<const char*>(d->getData()), d->getUsed()) : std::string("<null>");
  };
  // Each query of the clock is 10 microseconds later than the one before, so no two reads share a
  // time and the least recently read batch is unambiguous.
  basq::CTime::setClock([] {
    static int64_t t = 1000;
    return basq::CTime::fromMicros(t += 10);
  });
  // The second read of 0 comes from the cache, hence four downloads for five reads. It also makes
  // 0 more recent than 1.
  for (int b : {0, 1, 2, 3, 0}) EXPECT_EQ(read(b), "data" + std::to_string(b));
  EXPECT_EQ(watched->downloads, 4);
  EXPECT_EQ(read(4), "data4");  // 1 was read least recently and leaves
  EXPECT_EQ(watched->downloads, 5);
  // Batches 0 and 2 are still open and cost no download, while 1 has to be fetched again.
  read(0);
  read(2);
  EXPECT_EQ(watched->downloads, 5);
  read(1);
  EXPECT_EQ(watched->downloads, 6);
  basq::CTime::setClock(nullptr);

  // A new extracter has its own cache, so rev-3 is downloaded once more and the count goes from 6
  // to 7.
  CDataBatchDataExtracter slow(watched.get(), keys.get(), 4);
  watched->held = true;
  EXPECT_EQ(slow.getDataFromBatch(u"rev-3-B-0", 0, 0), nullptr);
  EXPECT_EQ(slow.getDataFromBatch(u"rev-3-B-0", 0, 0), nullptr);
  EXPECT_EQ(watched->downloads, 7);  // the same download is waited for again
  watched->held = false;
  // With the hold lifted, the pending operation delivers its result even for a wait of 0.
  const basq::TBuffer<unsigned char>* d = slow.getDataFromBatch(u"rev-3-B-0", 0, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->getUsed(), 5u);

  // A batch the storage does not have: its download has no bytes, which
  // says that the index lacks it, not that a cast failed.
  try {
    // The error must also carry the batch ID as a property, so that the missing batch can be
    // identified.
    slow.getDataFromBatch(u"rev-9-B-0", 0, 0);
    ADD_FAILURE() << "no error";
  } catch (const basq::CFileCorruptedError& e) {
    EXPECT_NE(e.getMessage().toUTF8().find("the storage's index has no row of it"), std::string::npos);
    EXPECT_EQ(e.getProp(u"dataBatchID"), basq::String(u"rev-9-B-0"));
  }
}

}  // namespace
