#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "RestoreTestSupport.h"
#include "strx/BatchReadAhead.h"
#include "strx/DataBatch.h"
#include "strx/SerialStorageReads.h"
#include "strxtest/WaitFor.h"

namespace {

using basq::String;

// A storage whose batch downloads wait at a gate while it is shut, as a
// slow storage's do: it counts each batch's downloads and those under way.
class CGatedStorage : public strx::CReadOnlyBackupStorageWrapper {
 public:
  using CReadOnlyBackupStorageWrapper::CReadOnlyBackupStorageWrapper;

  basq::P<strx::IOperation> downloadDataBatch(const String& id) override {
    std::unique_lock lock(m_mutex);
    ++m_downloads[id.toUTF8()];
    ++m_inFlight;
    m_order.push_back(id.toUTF8());
    m_opened.wait(lock, [&] { return m_open; });
    --m_inFlight;
    lock.unlock();
    return CReadOnlyBackupStorageWrapper::downloadDataBatch(id);
  }
  void shut() {
    std::lock_guard lock(m_mutex);
    m_open = false;
  }
  void open() {
    {
      std::lock_guard lock(m_mutex);
      m_open = true;
    }
    m_opened.notify_all();
  }
  int inFlight() const {
    std::lock_guard lock(m_mutex);
    return m_inFlight;
  }
  int downloads(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_downloads.find(id);
    return it == m_downloads.end() ? 0 : it->second;
  }
  std::vector<std::string> order() const {
    std::lock_guard lock(m_mutex);
    return m_order;
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_opened;
  bool m_open = true;
  int m_inFlight = 0;
  std::map<std::string, int> m_downloads;
  std::vector<std::string> m_order;
};

class BatchReadAhead : public ::testing::Test, protected restoretest::BackupFixture {
 protected:
  // Above the serial reads, as the restore's read-ahead is: the storage
  // itself is read by one thread at a time.
  basq::P<CGatedStorage> gated{new CGatedStorage(new strx::CSerialStorageReads(storage.get()))};
  basq::P<strx::CDataBatchDataExtracter> extracter{new strx::CDataBatchDataExtracter(gated.get(), keys.get(), 2)};

  // Batch b holds one entry, "data<b>".
  void SetUp() override {
    for (int b = 0; b < 4; ++b) {
      strx::CDataBatchCreator creator(storage.get(), params.get(), String("rev-" + std::to_string(b)));
      const std::string data = "data" + std::to_string(b);
      creator.addData(String("f" + std::to_string(b)), String(),
                      basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
      creator.finish();
    }
  }
  static String id(int b) { return String("rev-" + std::to_string(b) + "-B-0"); }
  static std::string idText(int b) { return id(b).toUTF8(); }
  std::string read(int b) {
    basq::PC<basq::TBuffer<unsigned char>> d = extracter->getSharedDataFromBatch(id(b), 0, -1);
    return std::string(reinterpret_cast<const char*>(d->getData()), d->getUsed());
  }
};

// Two threads read the wanted batches in their order, side by side, with
// no reader asking; the readers then find them open.
TEST_F(BatchReadAhead, ReadsTheWantedBatchesInOrderSideBySideBeforeTheirReaders) {
  basq::P<strx::CBatchReadAhead> ahead = new strx::CBatchReadAhead(extracter.get(), 2, int64_t(1) << 20);
  gated->shut();
  for (int b : {0, 1, 2, 0}) ahead->want(id(b));
  strxtest::waitFor(
      "two batch reads under way at once", [&] { return gated->inFlight(); }, [](int n) { return n == 2; });
  gated->open();
  strxtest::waitFor(
      "the three wanted batches read ahead", [&] { return ahead->getReadCount(); }, [](int64_t n) { return n == 3; });
  // The first two in either order, then the third; each once.
  std::vector<std::string> order = gated->order();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[2], idText(2));
  for (int b : {0, 1, 2, 0}) EXPECT_EQ(read(b), "data" + std::to_string(b));
  for (int b : {0, 1, 2}) EXPECT_EQ(gated->downloads(idText(b)), 1) << b;
  // Kept past the cache's two readers until every want is dropped.
  EXPECT_GT(ahead->getHeldBytes(), 0);
  for (int b : {0, 1, 2, 0}) ahead->drop(id(b));
  EXPECT_EQ(ahead->getHeldBytes(), 0);
}

// What the read-ahead keeps stays within its bound: past it the next
// batch waits until a kept one is dropped; a batch dropped before its turn
// is never read.
TEST_F(BatchReadAhead, KeepsWithinItsBoundAndSkipsWhatWasDroppedBeforeItsTurn) {
  basq::P<strx::CBatchReadAhead> ahead = new strx::CBatchReadAhead(extracter.get(), 1, 1);
  for (int b : {0, 1, 2}) ahead->want(id(b));
  strxtest::waitFor(
      "the first batch read ahead", [&] { return ahead->getReadCount(); }, [](int64_t n) { return n == 1; });
  // The bound is full: the thread waits for room, whatever the time.
  EXPECT_EQ(gated->downloads(idText(1)), 0);
  ahead->drop(id(1));
  ahead->drop(id(0));
  strxtest::waitFor(
      "the third batch read once the first was dropped", [&] { return gated->downloads(idText(2)); },
      [](int n) { return n == 1; });
  strxtest::waitFor(
      "the read-ahead done with the third batch", [&] { return ahead->getReadCount(); },
      [](int64_t n) { return n == 2; });
  EXPECT_EQ(gated->downloads(idText(1)), 0);
  ahead->drop(id(2));
}

// A batch the storage does not hold is read ahead like any other, and its
// reader gets the same error as without the read-ahead.
TEST_F(BatchReadAhead, ABatchThatCannotBeHadFailsItsReaderInItsOwnWords) {
  basq::P<strx::CBatchReadAhead> ahead = new strx::CBatchReadAhead(extracter.get(), 2);
  const String missing(u"rev-9-B-0");
  ahead->want(missing);
  strxtest::waitFor(
      "the missing batch tried", [&] { return ahead->getReadCount(); }, [](int64_t n) { return n == 1; });
  EXPECT_EQ(ahead->getHeldBytes(), 0);
  try {
    extracter->getSharedDataFromBatch(missing, 0, -1);
    ADD_FAILURE() << "no error";
  } catch (const basq::CFileCorruptedError& e) {
    EXPECT_NE(e.getMessage().toUTF8().find("the storage's index has no row of it"), std::string::npos);
    EXPECT_EQ(e.getProp(u"dataBatchID"), missing);
  }
  try {
    extracter->listEntries(missing);
    ADD_FAILURE() << "no error";
  } catch (const basq::CFileCorruptedError& e) {
    EXPECT_EQ(e.getProp(u"dataBatchID"), missing);
  }
  ahead->drop(missing);
  // A batch's entries from the opened batch, as the folder check reads them.
  const std::vector<strx::CDataBatchDataExtracter::Entry> entries = extracter->listEntries(id(3));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].offset, 0);
  EXPECT_EQ(entries[0].fileName, String(u"f3"));
  EXPECT_EQ(read(3), "data3");
  EXPECT_EQ(gated->downloads(idText(3)), 1);
}

}  // namespace
