#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "RestoreTestSupport.h"
#include "strx/BatchReadAhead.h"
#include "strx/DataBatch.h"
#include "strx/DummyOperation.h"
#include "strx/FolderReadAhead.h"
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

// A storage whose folder index parts are their own names, counted by the
// thread that downloads them; each download checks that it is made under
// the storage lock, and one part fails to start.
class CPartStorage : public strx::CReadOnlyBackupStorageWrapper {
 public:
  CPartStorage(strx::IReadOnlyBackupStorage* inner, basq::CSemaphoreMutex* lock)
      : CReadOnlyBackupStorageWrapper(inner), m_lock(lock) {}

  basq::P<strx::IOperation> downloadFolderIndexPart(const strx::CFolderIndexFileID& id) override {
    const std::string name = nameOf(id);
    {
      std::lock_guard lock(m_mutex);
      ++m_downloads[name];
      if (!m_lock->isLocked()) m_unlocked.push_back(name);
    }
    if (name == m_failing) throw basq::CError("Cannot start the download of '" + String::fromUTF8(name) + "'.");
    return new strx::CDummyOperation(
        new basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(name.data()), name.size()));
  }
  static std::string nameOf(const strx::CFolderIndexFileID& id) {
    return id.getEncryptedFolderPath().toUTF8() + "/" + std::to_string(id.getPartNum());
  }
  void failOn(const std::string& name) { m_failing = name; }
  int downloads(const std::string& name) const {
    std::lock_guard lock(m_mutex);
    auto it = m_downloads.find(name);
    return it == m_downloads.end() ? 0 : it->second;
  }
  std::vector<std::string> unlocked() const {
    std::lock_guard lock(m_mutex);
    return m_unlocked;
  }

 private:
  basq::CSemaphoreMutex* m_lock;
  std::string m_failing;
  mutable std::mutex m_mutex;
  std::map<std::string, int> m_downloads;
  std::vector<std::string> m_unlocked;
};

class FolderReadAhead : public BatchReadAhead {
 protected:
  basq::CSemaphoreMutex storageLock;
  basq::P<CPartStorage> parts{new CPartStorage(storage.get(), &storageLock)};

  // A folder of one revision: its parts, and batch b as the run's own.
  static basq::TArray<strx::CFolderRevisionParts> folder(const std::string& path, int partCount, int b = -1) {
    strx::CFolderRevisionParts revision;
    revision.runID = 1;
    revision.type = strx::folderIndexFileTypeFull;
    for (int n = 0; n < partCount; ++n)
      revision.parts.add(strx::CFolderIndexFileID(String::fromUTF8(path), 1, n, strx::folderIndexFileTypeFull,
                                                  n + 1 == partCount, n + 1 == partCount ? 0 : -1));
    if (b >= 0) revision.batches.push_back(id(b));
    basq::TArray<strx::CFolderRevisionParts> revisions;
    revisions.add(revision);
    return revisions;
  }
  // The part as the view takes it, under the storage lock.
  std::string take(strx::CFolderReadAhead& ahead, const basq::TArray<strx::CFolderRevisionParts>& revisions, int n) {
    basq::CMutexLock lock(&storageLock);
    basq::P<strx::IOperation> download = ahead.downloadFolderIndexPart(revisions[0].parts[static_cast<size_t>(n)]);
    EXPECT_TRUE(download->waitFinished(0));
    basq::P<basq::IBase> result = download->getResult();
    auto* bytes = dynamic_cast<basq::TBuffer<unsigned char>*>(result.get());
    if (!bytes) return "(no bytes)";
    return std::string(reinterpret_cast<const char*>(bytes->getData()), bytes->getUsed());
  }
};

// The parts of the folders wanted are downloaded in their order under the
// storage lock, each once: the view then takes them without a second
// download. A part nobody wanted, or one taken already, is downloaded when
// it is asked for.
TEST_F(FolderReadAhead, DownloadsTheWantedFoldersPartsOnceUnderTheStorageLock) {
  basq::P<strx::CFolderReadAhead> ahead = new strx::CFolderReadAhead(parts.get(), &storageLock, nullptr);
  const auto a = folder("a", 2), b = folder("b", 1), c = folder("c", 1);
  ahead->want(a);
  ahead->want(b);
  strxtest::waitFor(
      "the three wanted parts downloaded ahead", [&] { return ahead->getKeptCount(); },
      [](int32_t n) { return n == 3; });
  EXPECT_EQ(ahead->getStartedCount(), 3);
  EXPECT_EQ(take(*ahead, a, 0), "a/0");
  EXPECT_EQ(take(*ahead, a, 1), "a/1");
  EXPECT_EQ(take(*ahead, b, 0), "b/0");
  EXPECT_EQ(ahead->getKeptCount(), 0);
  for (const char* name : {"a/0", "a/1", "b/0"}) EXPECT_EQ(parts->downloads(name), 1) << name;
  EXPECT_EQ(take(*ahead, a, 0), "a/0");
  EXPECT_EQ(take(*ahead, c, 0), "c/0");
  EXPECT_EQ(parts->downloads("a/0"), 2);
  EXPECT_EQ(parts->downloads("c/0"), 1);
  EXPECT_EQ(parts->unlocked(), std::vector<std::string>());
  ahead->drop(a);
  ahead->drop(b);
}

// What it keeps stays within its bound of parts: past it the next part
// waits until one is taken; a folder dropped before its turn is never
// read; a part whose download fails to start is left to the view, which
// meets the error itself.
TEST_F(FolderReadAhead, KeepsWithinItsBoundSkipsDroppedFoldersAndLeavesFailuresToTheView) {
  basq::P<strx::CFolderReadAhead> ahead =
      new strx::CFolderReadAhead(parts.get(), &storageLock, nullptr, strx::CFolderReadAhead::kDefaultMaxBytes, 2);
  const auto a = folder("a", 1), b = folder("b", 1), c = folder("c", 1), d = folder("d", 1);
  parts->failOn("d/0");
  for (const auto& f : {a, b, c, d}) ahead->want(f);
  strxtest::waitFor(
      "two parts kept", [&] { return ahead->getKeptCount(); }, [](int32_t n) { return n == 2; });
  // The bound is full: the thread waits for room, whatever the time.
  EXPECT_EQ(parts->downloads("c/0"), 0);
  ahead->drop(c);
  EXPECT_EQ(take(*ahead, a, 0), "a/0");
  strxtest::waitFor(
      "the failing part tried once the first was taken", [&] { return ahead->getStartedCount(); },
      [](int64_t n) { return n == 3; });
  EXPECT_EQ(parts->downloads("c/0"), 0);
  EXPECT_EQ(parts->downloads("d/0"), 1);
  EXPECT_EQ(ahead->getKeptCount(), 1);
  {
    basq::CMutexLock lock(&storageLock);
    EXPECT_THROW(ahead->downloadFolderIndexPart(d[0].parts[0]), basq::CError);
  }
  EXPECT_EQ(parts->downloads("d/0"), 2);
  EXPECT_EQ(take(*ahead, b, 0), "b/0");
  EXPECT_EQ(parts->downloads("b/0"), 1);
  // Stopped, it starts nothing more and still answers.
  ahead->stop();
  const auto e = folder("e", 1);
  ahead->want(e);
  EXPECT_EQ(take(*ahead, e, 0), "e/0");
  EXPECT_EQ(parts->downloads("e/0"), 1);
}

// A folder's own batches are wanted from the batch read-ahead with its
// parts, read ahead before any file asks, and let go when it is dropped.
TEST_F(FolderReadAhead, WantsTheFoldersBatchesUntilItIsDropped) {
  basq::P<strx::CBatchReadAhead> batches = new strx::CBatchReadAhead(extracter.get(), 2, int64_t(1) << 20);
  basq::P<strx::CFolderReadAhead> ahead = new strx::CFolderReadAhead(parts.get(), &storageLock, batches.get());
  const auto a = folder("a", 1, 0), b = folder("b", 1, 1);
  ahead->want(a);
  ahead->want(b);
  strxtest::waitFor(
      "both folders' batches read ahead", [&] { return batches->getReadCount(); }, [](int64_t n) { return n == 2; });
  EXPECT_GT(batches->getHeldBytes(), 0);
  EXPECT_EQ(read(0), "data0");
  EXPECT_EQ(read(1), "data1");
  ahead->drop(a);
  ahead->drop(b);
  EXPECT_EQ(batches->getHeldBytes(), 0);
  for (int n : {0, 1}) EXPECT_EQ(gated->downloads(idText(n)), 1) << n;
}

}  // namespace
