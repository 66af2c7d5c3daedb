#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FolderBackupTestSupport.h"
#include "basq/Log.h"
#include "strx/DataItemHeader.h"
#include "strx/DataItemID.h"
#include "strx/EngineErrors.h"
#include "strx/FileHasher.h"
#include "strx/RunDriverErrors.h"
#include "strxtest/DataItemTools.h"
#include "strxtest/ForwardingFileSystem.h"

using basq::P;
using basq::String;
using namespace strx;
using fbmtest::Backup;
using fbmtest::kT1;
using fbmtest::kT2;
using fbmtest::sh;

namespace {

std::string at(int64_t seconds) { return "-d @" + std::to_string(seconds); }

// The first run's tree: names that sort differently by UTF-16 units and by
// code points, times around the first run's start, a hard-linked pair,
// streams at and just past the batch limit, a subtree to delete.
void makeFirstTree(const fbmtest::CShmDir& src) {
  const std::string d = strxtest::shellQuote(src.str());
  sh("cd " + d + " && mkdir -p sub/deep && printf bee > B && printf aaa > a && printf smile > '\xf0\x9f\x98\x80x' && "
     "printf bang > '\xef\xbc\x81y' && printf late > late33 && head -c 65536 /dev/urandom > b65536 && "
     "head -c 65537 /dev/urandom > b65537 && head -c 100 /dev/urandom > linkA && ln linkA linkB && "
     "printf gone > gone.txt && printf one > sub/one.txt && printf two > sub/deep/two.txt && "
     "printf old > locked.txt && head -c 1000 /dev/zero > grow.txt && head -c 100000 /dev/urandom > rewrite.bin");
  sh("cd " + d + " && touch " + at(kT1 - 3600) + " a '\xf0\x9f\x98\x80x' b65536 b65537 linkA gone.txt sub/one.txt " +
     "sub/deep/two.txt locked.txt grow.txt rewrite.bin && touch " + at(kT1 - 2) + " B && touch " + at(kT1 + 32) +
     " '\xef\xbc\x81y' && touch " + at(kT1 + 33) + " late33");
}

// The second run's changes; the times of the window stay.
void changeTree(const fbmtest::CShmDir& src) {
  const std::string d = strxtest::shellQuote(src.str());
  sh("cd " + d + " && printf aaaa > a && printf new > new.txt && printf newer > locked.txt && rm gone.txt && " +
     "rm -r sub && head -c 900 /dev/zero > grow.txt && head -c 100000 /dev/urandom > rewrite.bin && touch " +
     at(kT2 - 60) + " a new.txt locked.txt grow.txt rewrite.bin");
}

std::map<std::string, std::string> entryNamed(std::vector<std::map<std::string, std::string>> entries,
                                              const std::string& name) {
  for (auto& e : entries)
    if (e["name"] == name) return e;
  return {};
}

}  // namespace

TEST(FolderBackupManager, ChangesOfATreeAsTheIndexAndTheDatabaseRecordThem) {
  fbmtest::CShmDir src;
  makeFirstTree(src);
  Backup b(src.str());
  const int64_t run1 = b.run(kT1);
  EXPECT_EQ(b.folders, 3);
  // First time: every item new, so the index is full, in code-point order
  // ("！y" U+FF01 before "😀x" U+1F600, which UTF-16 units would swap).
  EXPECT_EQ(b.entryNames("C:\\src", run1),
            (std::vector<std::string>{"B", "a", "b65536", "b65537", "gone.txt", "grow.txt", "late33", "linkA",
                                      "linkB", "locked.txt", "rewrite.bin", "sub", "\xef\xbc\x81y",
                                      "\xf0\x9f\x98\x80x"}));
  auto first = b.indexEntries("C:\\src", run1);
  EXPECT_EQ(entryNamed(first, "b65536")["data.0.containerType"], "2");  // at the limit: a batch
  EXPECT_EQ(entryNamed(first, "b65536")["data.0.size"], "65536");
  EXPECT_EQ(entryNamed(first, "b65537")["data.0.containerType"], "1");  // one more: a data item
  EXPECT_EQ(entryNamed(first, "linkA")["type"], "1");
  EXPECT_EQ(entryNamed(first, "linkB")["type"], "2");
  EXPECT_EQ(entryNamed(first, "linkB")["hardLinkedPath"], "C:\\src\\linkA");
  EXPECT_EQ(b.sql("select count(*) from itemInfo"), "17\n");
  EXPECT_EQ(b.namesWith("-I-").size(), 3u);

  changeTree(src);
  b.source->deniedStreams.insert(u"C:\\src\\locked.txt");
  const std::string lockedBefore =
      b.sql("select hex(data) from itemInfo where pathID=" + std::to_string(b.pathID(u"C:\\src\\locked.txt")));
  const std::string lockedStreamsBefore =
      b.sql("select size, containerID from streamInfo where pathID=" + std::to_string(b.pathID(u"C:\\src\\locked.txt")));
  // grow.txt grows past the batch limit once hashed, and its manager is
  // rebuilt there, so that it reads the file again (one that goes on stores
  // the bytes it hashed); rewrite.bin gets other bytes of its size once
  // hashed.
  std::string rewritten;
  bool grown = false;
  Backup::RunOptions options;
  options.replace = [&](CFolderBackupManager& m) -> P<CFolderBackupManager> {
    if (grown || m.getState() != CFolderBackupManager::AddStreamToBatch ||
        m.getCurrItemPath().getPath() != u"C:\\src\\grow.txt")
      return nullptr;
    grown = true;
    return b.fromState(Backup::stateOf(m), m.getRunManager());
  };
  options.afterStep = [&](CFolderBackupManager& m) {
    if (m.getState() == CFolderBackupManager::AddStreamToBatch && m.getCurrItemPath().getPath() == u"C:\\src\\grow.txt" &&
        std::filesystem::file_size(src / "grow.txt") == 900)
      sh("head -c 70000 /dev/zero >> " + strxtest::shellQuote(src / "grow.txt"));
    if (m.getState() == CFolderBackupManager::BuildOldDataInfo && rewritten.empty() &&
        m.getCurrItemPath().getPath() == u"C:\\src\\rewrite.bin") {
      sh("head -c 100000 /dev/urandom > " + strxtest::shellQuote(src / "rewrite.bin.new") + " && mv " +
         strxtest::shellQuote(src / "rewrite.bin.new") + " " + strxtest::shellQuote(src / "rewrite.bin"));
      rewritten = strxtest::readFile(src / "rewrite.bin");
    }
  };
  const int64_t run2 = b.run(kT2, options);
  ASSERT_TRUE(grown);
  // A diff index: the changed items, the deleted ones marked; "B" (2 s
  // before the last start) and "！y" (32 s after) are read again, "late33"
  // (33 s after) is not; the item whose stream is refused gets no entry.
  EXPECT_EQ(b.entryNames("C:\\src", run2),
            (std::vector<std::string>{"B", "a", "gone.txt x", "grow.txt", "new.txt", "rewrite.bin", "sub x",
                                      "\xef\xbc\x81y"}));
  auto second = b.indexEntries("C:\\src", run2);
  // B's content is as stored: its stream keeps the first run's batch, which
  // this revision links to.
  EXPECT_EQ(entryNamed(second, "B")["data.0.containerID"], entryNamed(first, "B")["data.0.containerID"]);
  // The link that the revision gets for the first run's batch (the data
  // item creator links the items it makes itself).
  const std::string revision2 = CFolderRevisionID(b.params, CBackupPath(u"C:\\src"), run2).toString().toUTF8();
  EXPECT_EQ(b.namesWith(entryNamed(first, "B")["data.0.containerID"] + "-LF-" + revision2).size(), 1u);
  EXPECT_EQ(b.namesWith("-B-0-LF-" + revision2).size(), 1u);
  EXPECT_EQ(entryNamed(second, "grow.txt")["data.0.containerType"], "1");
  EXPECT_EQ(b.sql("select size, containerType from streamInfo where pathID=" +
                  std::to_string(b.pathID(u"C:\\src\\grow.txt"))),
            "70900|1\n");
  // The stream info and the data item describe what the differ read.
  ASSERT_FALSE(rewritten.empty());
  {
    P<CFileHasher> hasher(new CFileHasher(b.params, b.source, CBackupPath(u"C:\\src\\rewrite.bin"), nullptr));
    while (!hasher->isFinished()) hasher->work();
    CBackupStateDB::StreamInfo stored;
    ASSERT_TRUE(b.db->loadStreamInfo(stored, b.pathID(u"C:\\src\\rewrite.bin"), String()));
    EXPECT_EQ(stored.size, 100000);
    EXPECT_EQ(stored.fullDigest, hasher->getStreamInfos()[0].fullDigest);
    int64_t size = 0;
    int32_t blockSize = 0;
    P<reliq::IDigestType> blockType, fullType, nameType;
    basq::TBuffer<unsigned char> fullDigest, nameHash;
    CDataItemID(stored.containerID).extractFields(size, blockSize, blockType, fullType, fullDigest, nameType, nameHash);
    EXPECT_EQ(size, 100000);
    EXPECT_EQ(fullDigest, stored.fullDigest);
  }
  // The refused item: one error line, its old information kept whole.
  EXPECT_GE(b.report.count("locked.txt"), 1) << b.report.text();
  EXPECT_EQ(b.sql("select hex(data) from itemInfo where pathID=" + std::to_string(b.pathID(u"C:\\src\\locked.txt"))),
            lockedBefore);
  EXPECT_EQ(b.sql("select size, containerID from streamInfo where pathID=" +
                  std::to_string(b.pathID(u"C:\\src\\locked.txt"))),
            lockedStreamsBefore);
  // The deleted subtree: a deleted index for both folders, no item info
  // below them, and index times that make a folder that comes back full.
  EXPECT_EQ(b.namesWith("-" + std::to_string(run2) + "-I-0-X").size(), 2u);
  EXPECT_EQ(b.sql("select count(*) from itemInfo"), "13\n");
  for (const char16_t* folder : {u"C:\\src\\sub", u"C:\\src\\sub\\deep"})
    EXPECT_EQ(b.sql("select lastFull is null, lastDiff from folderIndexTimes where pathID=" +
                    std::to_string(b.pathID(folder))),
              "1|" + std::to_string(kT2 * 1000000) + "\n");
  EXPECT_EQ(b.stats.getErrorCount(), 1);

  // The deleted folder comes back empty: its next index is full.
  sh("mkdir " + strxtest::shellQuote(src / "sub"));
  const int64_t run3 = b.run(kT2 + 3600);
  EXPECT_EQ(b.namesWith(CFolderRevisionID(b.params, CBackupPath(u"C:\\src\\sub"), run3).toString().toUTF8() +
                        "-I-0-FL-0"),
            std::vector<std::string>{"F-" + CFolderRevisionID(b.params, CBackupPath(u"C:\\src\\sub"), run3)
                                                .toString()
                                                .toUTF8() +
                                     "-I-0-FL-0"});
}

// A small file is stored with the bytes its digest was made of, read once,
// also when it changes between the digest and the store.
TEST(FolderBackupManager, ASmallFileIsStoredAsItWasHashed) {
  fbmtest::CShmDir src;
  sh("cd " + strxtest::shellQuote(src.str()) + " && printf before > same.txt && printf before > twin.txt");
  Backup b(src.str());
  bool changed = false;
  Backup::RunOptions options;
  options.afterStep = [&](CFolderBackupManager& m) {
    if (changed || m.getState() != CFolderBackupManager::AddStreamToBatch ||
        m.getCurrItemPath().getPath() != u"C:\\src\\same.txt")
      return;
    sh("printf BEFORE > " + strxtest::shellQuote(src / "same.txt"));
    changed = true;
  };
  b.run(kT1, options);
  ASSERT_TRUE(changed);
  CBackupStateDB::StreamInfo same, twin;
  ASSERT_TRUE(b.db->loadStreamInfo(same, b.pathID(u"C:\\src\\same.txt"), String()));
  ASSERT_TRUE(b.db->loadStreamInfo(twin, b.pathID(u"C:\\src\\twin.txt"), String()));
  EXPECT_EQ(same.containerType, int32_t(DataBatchContainer));
  EXPECT_EQ(same.size, 6);
  EXPECT_EQ(same.fullDigest, twin.fullDigest);
  EXPECT_EQ(b.stats.getErrorCount(), 0);
}

// A file hashed ahead on a reader and then changed before its change is
// handled is stored as the reader read it, with the information the reader
// found after its read: what is stored describes what was hashed, and the
// next run sees the change and stores it.
TEST(FolderBackupManager, AFileChangedAfterItsReadAheadIsStoredAsReadAndThenAgain) {
  fbmtest::CShmDir src;
  sh("cd " + strxtest::shellQuote(src.str()) +
     " && printf before > a.txt && printf before > b.txt && printf AFTER! > twin.txt");
  Backup b(src.str());
  // One reader takes the reads in order, so once a read handed in after
  // them has run, so have they.
  P<strx::CSourceReaders> readers(new strx::CSourceReaders(1));
  bool changed = false;
  Backup::RunOptions options;
  options.readers = readers;
  options.afterStep = [&](CFolderBackupManager& m) {
    if (changed || m.getState() != CFolderBackupManager::HandlingChange) return;
    std::promise<void> ran;
    strx::CSourceReaders::ReadP marker = readers->submit([&] { ran.set_value(); });
    ran.get_future().wait();
    readers->take(marker);
    sh("cd " + strxtest::shellQuote(src.str()) + " && printf AFTER! > b.txt && touch " + at(kT1 - 60) + " b.txt");
    changed = true;
  };
  b.run(kT1, options);
  ASSERT_TRUE(changed);
  CBackupStateDB::StreamInfo changedOne, unchanged, twin;
  const auto streamOf = [&](const char16_t* path, CBackupStateDB::StreamInfo& info) {
    ASSERT_TRUE(b.db->loadStreamInfo(info, b.pathID(path), String()));
  };
  streamOf(u"C:\\src\\b.txt", changedOne);
  streamOf(u"C:\\src\\a.txt", unchanged);
  streamOf(u"C:\\src\\twin.txt", twin);
  EXPECT_EQ(changedOne.fullDigest, unchanged.fullDigest);
  EXPECT_EQ(b.stats.getErrorCount(), 0);

  b.run(kT2);
  streamOf(u"C:\\src\\b.txt", changedOne);
  EXPECT_EQ(changedOne.fullDigest, twin.fullDigest);
  EXPECT_EQ(b.stats.getErrorCount(), 0);
}

namespace {

// What a backup left behind: every storage file with its bytes, and the
// state database's rows that describe items.
std::string everything(Backup& b) {
  std::string out;
  for (const std::string& name : b.storageNames()) {
    if (name.empty()) continue;
    out += name + " " + std::to_string(std::hash<std::string>()(b.storage->get(String(name)))) + "\n";
  }
  out += b.sql("select pathID, hex(data) from itemInfo order by pathID");
  out += b.sql("select streamID, pathID, name, size, blockSize, containerType, containerID, batchOffset, "
               "hex(fullDigest) from streamInfo order by streamID");
  out += b.sql("select * from folderIndexTimes order by pathID");
  out += b.sql("select streamID, size from blockHashCache order by streamID");
  out += b.sql("select * from nodePoints order by pathID");
  return out;
}

}  // namespace

// Stored and rebuilt after every work call, across a first run and a run
// with new, changed, deleted and unchanged items, the managers write the
// same storage files and database rows as managers that were never stopped.
TEST(FolderBackupManager, RebuiltAfterEveryStepItWritesWhatAnUnbrokenOneWrites) {
  fbmtest::CShmDir src;
  makeFirstTree(src);
  // One set of parameters: the envelopes' salt and session key are theirs.
  Backup plain(src.str()), resumed(src.str(), plain.params);
  Backup::RunOptions every;
  every.storeEveryStep = true;
  plain.run(kT1);
  resumed.run(kT1, every);
  const std::string first = everything(plain);
  EXPECT_EQ(everything(resumed), first);
  changeTree(src);
  plain.run(kT2);
  resumed.run(kT2, every);
  EXPECT_NE(everything(plain), first);
  EXPECT_EQ(everything(resumed), everything(plain));
  EXPECT_TRUE(resumed.stats == plain.stats);
}

// A folder that changes one small file a run: its files spread over the
// batches of the runs that stored them, until its unchanged files lie in
// more sparse batches than a revision keeps linked; then those of all but
// the fullest are stored again in the revision's own batch. Rebuilt after
// every work call, the managers store the same, and no revision links more
// than two earlier batches (without the bound, the sixth linked six).
TEST(FolderBackupManager, AFolderChangedALittleInEachRunLinksFewBatches) {
  fbmtest::CShmDir src;
  const std::string d = strxtest::shellQuote(src.str());
  sh("cd " + d + " && for f in 0 1 2 3 4 5 6; do printf first$f > file$f; done && touch " + at(kT1 - 3600) + " file*");
  Backup plain(src.str()), resumed(src.str(), plain.params);
  Backup::RunOptions full, every;
  full.forceFull = every.forceFull = true;
  every.storeEveryStep = true;
  for (int run = 0; run < 7; ++run) {
    SCOPED_TRACE(run);
    const int64_t t = kT1 + run * 86400;
    const std::string file = "file" + std::to_string(run);
    if (run > 0)
      sh("cd " + d + " && printf changed" + std::to_string(run) + " > " + file + " && touch " + at(t - 3600) + " " +
         file);
    const int64_t runID = plain.run(t, full);
    resumed.run(t, every);
    EXPECT_EQ(everything(resumed), everything(plain));
    const std::string revision =
        strx::CFolderRevisionID(plain.params, strx::CBackupPath(u"C:\\src"), runID).toString().toUTF8();
    size_t batchLinks = 0;
    for (const std::string& name : plain.namesWith("-LF-" + revision))
      if (name.rfind("F-", 0) == 0) ++batchLinks;
    EXPECT_LE(batchLinks, 2u);
  }
}

namespace {

// Counts the bytes read from each file, by name, and apart those read on
// the thread that made it.
class CReadCountingFileSystem : public strxtest::CForwardingFileSystem {
 public:
  CReadCountingFileSystem() : CForwardingFileSystem(basq::CFileSystem::getDefault()) {}

  P<basq::IIOStream> createStream(const basq::CURI& uri, basq::IIOStream::Access access,
                                  basq::TFlags<basq::IIOStream::Flags> flags) override {
    P<basq::IIOStream> inner = CForwardingFileSystem::createStream(uri, access, flags);
    return P<basq::IIOStream>(new CCounting(inner, this, uri.getName().toUTF8()));
  }
  int64_t bytesRead(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes[name];
  }
  int64_t bytesReadHere(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytesHere[name];
  }
  void reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bytes.clear();
    m_bytesHere.clear();
  }

 private:
  class CCounting : public strxtest::CForwardingStream {
   public:
    CCounting(basq::IIOStream* target, CReadCountingFileSystem* owner, std::string name)
        : CForwardingStream(target), m_owner(owner), m_name(std::move(name)) {}
    void read(void* buffer, int64_t count) override {
      CForwardingStream::read(buffer, count);
      add(count);
    }
    int64_t readLax(void* buffer, int64_t count) override { return add(CForwardingStream::readLax(buffer, count)); }
    int64_t readAvailable(void* buffer, int64_t count) override {
      return add(CForwardingStream::readAvailable(buffer, count));
    }

   private:
    int64_t add(int64_t n) {
      std::lock_guard<std::mutex> lock(m_owner->m_mutex);
      m_owner->m_bytes[m_name] += n;
      if (std::this_thread::get_id() == m_owner->m_home) m_owner->m_bytesHere[m_name] += n;
      return n;
    }
    P<CReadCountingFileSystem> m_owner;
    std::string m_name;
  };

  std::mutex m_mutex;
  std::map<std::string, int64_t> m_bytes;
  std::map<std::string, int64_t> m_bytesHere;
  const std::thread::id m_home = std::this_thread::get_id();
};

}  // namespace

// A changed large file is read once: its digests, its diff and its sealed
// parts come from one read, also when the sealed parts outgrow what may be
// held in memory (they wait in a spill file). What that stores is what
// hashing first and diffing in a second read stores, across new files (one
// of 20 MiB), blocks changed in place, an insertion that moves every later
// block, a grown and a shrunk file, and a file touched but not changed.
TEST(FolderBackupManager, AChangedLargeFileIsReadOnceAndStoredAsTwoReadsStoreIt) {
  fbmtest::CShmDir src;
  const std::string d = strxtest::shellQuote(src.str());
  sh("cd " + d + " && head -c 1048576 /dev/urandom > inplace.bin && head -c 3000000 /dev/urandom > shifted.bin && "
     "head -c 524288 /dev/urandom > exact.bin && head -c 200000 /dev/urandom > grows.bin && "
     "head -c 400000 /dev/urandom > shrinks.bin && head -c 300000 /dev/urandom > touched.bin && "
     "head -c 20971520 /dev/urandom > new.bin && printf small > small.txt && touch " + at(kT1 - 3600) + " *");
  P<CReadCountingFileSystem> counted(new CReadCountingFileSystem()), overflowCounted(new CReadCountingFileSystem());
  // One set of parameters: the envelopes' salt and session key are theirs.
  Backup once(src.str(), fbmtest::plainParams(), counted.get());
  Backup twice(src.str(), once.params), overflowing(src.str(), once.params, overflowCounted.get());
  const std::vector<std::string> large{"inplace.bin", "shifted.bin", "exact.bin", "grows.bin", "shrinks.bin",
                                       "touched.bin", "new.bin"};
  const int64_t held = once.params->getMaxHeldPartBytes();
  // The one read runs its parts through workers, the others on their own.
  Backup::RunOptions withWorkers;
  withWorkers.workers = new CPieceWorkers(4);
  auto runAll = [&](int64_t seconds) {
    counted->reset();
    overflowCounted->reset();
    once.run(seconds, withWorkers);
    once.params->setMaxHeldPartBytes(-1);
    twice.run(seconds);
    once.params->setMaxHeldPartBytes(100000);
    overflowing.run(seconds);
    once.params->setMaxHeldPartBytes(held);
    EXPECT_EQ(everything(once), everything(twice));
    EXPECT_EQ(everything(overflowing), everything(twice));
    EXPECT_TRUE(once.stats == twice.stats);
    EXPECT_EQ(once.stats.getErrorCount(), 0);
  };

  runAll(kT1);
  for (const std::string& name : large) {
    EXPECT_EQ(counted->bytesRead(name), int64_t(std::filesystem::file_size(src / name))) << name;
    EXPECT_EQ(overflowCounted->bytesRead(name), int64_t(std::filesystem::file_size(src / name))) << name;
  }
  EXPECT_EQ(counted->bytesRead("small.txt"), 5);

  // Every 100th block changed where it stands, 7 bytes in front of all,
  // one block and a bit more at the end, a cut in the middle, a new time.
  sh("cd " + d + " && for b in 0 5 11; do printf XXXXXXXX | dd of=inplace.bin bs=65536 seek=$b conv=notrunc " +
     "status=none; done && printf 1234567 > s.tmp && cat shifted.bin >> s.tmp && mv s.tmp shifted.bin && " +
     "head -c 70000 /dev/urandom >> grows.bin && head -c 100000 shrinks.bin > t.tmp && " +
     "tail -c 150000 shrinks.bin >> t.tmp && mv t.tmp shrinks.bin && touch " + at(kT2 - 60) + " inplace.bin shifted.bin grows.bin shrinks.bin touched.bin");
  runAll(kT2);
  for (const std::string& name : large) {
    if (name == "exact.bin" || name == "new.bin") continue;
    EXPECT_EQ(counted->bytesRead(name), int64_t(std::filesystem::file_size(src / name))) << name;
  }
  EXPECT_EQ(counted->bytesRead("exact.bin"), 0);
  EXPECT_EQ(counted->bytesRead("new.bin"), 0);
}

// Files past the batch limit and within what a reader keeps whole are read
// once, by the reader, and diffed from what it kept, new ones with the
// block hashes it took: the driving thread reads none of them, and what is
// stored is what the driving thread's own one read stores. A larger file
// is read once too, when it is new in runs that the readers hash (which
// of them reads a run depends on who gets to it first). The same in a
// second run with changed files, diffed against their old versions.
TEST(FolderBackupManager, AFileAReaderKeptWholeIsStoredAsTheDrivingThreadsOwnReadStoresIt) {
  fbmtest::CShmDir src;
  const std::string d = strxtest::shellQuote(src.str());
  // The first change is read here, not ahead.
  sh("cd " + d + " && printf first > 0first.txt && head -c 70000 /dev/urandom > a70000 && " +
     "head -c 131072 /dev/urandom > b131072 && head -c 200000 /dev/urandom > c200000 && " +
     "head -c 1048576 /dev/urandom > d1048576 && head -c 1048577 /dev/urandom > e1048577 && " +
     "printf small > f.txt && touch " + at(kT1 - 3600) + " *");
  const std::vector<std::string> kept{"a70000", "b131072", "c200000", "d1048576"};
  P<CReadCountingFileSystem> counted(new CReadCountingFileSystem());
  Backup ahead(src.str(), fbmtest::plainParams(), counted.get());
  Backup alone(src.str(), ahead.params);
  Backup::RunOptions withReaders;
  withReaders.workers = new CPieceWorkers(4);
  withReaders.readers = new strx::CSourceReaders(2);
  auto runBoth = [&](int64_t seconds) {
    counted->reset();
    ahead.run(seconds, withReaders);
    alone.run(seconds);
    EXPECT_EQ(everything(ahead), everything(alone));
    EXPECT_TRUE(ahead.stats == alone.stats);
    EXPECT_EQ(ahead.stats.getErrorCount(), 0);
    for (const std::string& name : kept) {
      EXPECT_EQ(counted->bytesRead(name), int64_t(std::filesystem::file_size(src / name))) << name;
      EXPECT_EQ(counted->bytesReadHere(name), 0) << name;
    }
    EXPECT_EQ(counted->bytesRead("e1048577"), 1048577);
  };
  runBoth(kT1);
  sh("cd " + d + " && for f in a70000 c200000 d1048576 e1048577; do printf XXXXXXXX | " +
     "dd of=$f bs=65536 seek=1 conv=notrunc status=none; done && head -c 5000 /dev/urandom >> b131072 && touch " +
     at(kT2 - 60) + " *");
  runBoth(kT2);
}

// A file with two named streams beyond the batch limit, the second changed
// in one block: each stream is diffed against its own old version, read
// once or twice, so the changed one names its own old item as its base and
// adds one block, and every stream reads back as it was.
TEST(FolderBackupManager, EachNamedStreamIsDiffedAgainstItsOwnOldVersion) {
  fbmtest::CShmDir src;
  sh("cd " + strxtest::shellQuote(src.str()) + " && head -c 200000 /dev/urandom > f.bin && touch " + at(kT1 - 3600) +
     " f.bin");
  Backup once(src.str());
  Backup twice(src.str(), once.params);
  std::vector<std::pair<String, std::string>> streams{{u"one", strxtest::randomContent(300000, 1)},
                                                      {u"two", strxtest::randomContent(300000, 2)}};
  const String path(u"C:\\src\\f.bin");
  auto runBoth = [&](int64_t seconds) {
    for (Backup* b : {&once, &twice}) b->source->namedStreams[path] = streams;
    once.params->setMaxHeldPartBytes(int64_t(16) << 20);
    once.run(seconds);
    once.params->setMaxHeldPartBytes(-1);
    twice.run(seconds);
    once.params->setMaxHeldPartBytes(int64_t(16) << 20);
  };
  auto itemOf = [](Backup& b, const char* stream) {
    return b.sql("select containerID from streamInfo where name='" + std::string(stream) + "' and pathID=" +
                 std::to_string(b.pathID(u"C:\\src\\f.bin")));
  };
  runBoth(kT1);
  std::map<Backup*, std::string> oldTwo, oldOne;
  std::map<Backup*, int64_t> diffBefore;
  for (Backup* b : {&once, &twice}) {
    oldTwo[b] = itemOf(*b, "two");
    oldOne[b] = itemOf(*b, "one");
    diffBefore[b] = b->stats.getChangedDiffSizeValues().getFileValue();
  }

  streams[1].second[2 * 65536 + 10] ^= 0x5a;
  sh("touch " + at(kT2 - 60) + " " + strxtest::shellQuote(src / "f.bin"));
  runBoth(kT2);
  EXPECT_EQ(everything(once), everything(twice));
  P<reliq::CPasswordKeyCache> keys(new reliq::CPasswordKeyCache(basq::TCryptBuffer<char>::fromString("pw")));
  for (Backup* b : {&once, &twice}) {
    SCOPED_TRACE(b == &once ? "read once" : "read twice");
    EXPECT_EQ(b->stats.getErrorCount(), 0);
    EXPECT_EQ(itemOf(*b, "one"), oldOne[b]);
    const std::string two = itemOf(*b, "two");
    ASSERT_NE(two, oldTwo[b]);
    const String id(two.substr(0, two.size() - 1));
    const std::string head = strxtest::downloadBytes(b->storage->downloadDataItemHead(id, 0, -1).get());
    basq::TBuffer<unsigned char> bytes(strxtest::ucharsOf(head), head.size());
    basq::CBufferStream hs(&bytes);
    basq::CDataInStream in(hs);
    CDataItemHeader header;
    header.load(in, true);
    EXPECT_EQ(header.getBaseDataItemID().toUTF8() + "\n", oldTwo[b]);
    EXPECT_EQ(b->stats.getChangedDiffSizeValues().getFileValue() - diffBefore[b], 65536);
    for (const auto& [name, content] : streams) {
      const std::string item = itemOf(*b, name.toUTF8().c_str());
      EXPECT_EQ(strxtest::readWholeItem(b->storage.get(), keys.get(), String(item.substr(0, item.size() - 1))), content)
          << name.toUTF8();
    }
    strxtest::decodeAndCompare(b->storage.get(), id, streams[1].second);
  }
}

// A hard-linked pair over two runs: only a path that copies a target stored
// earlier in the same run names it; no two entries name each other.
TEST(FolderBackupManager, HardLinkedPairsNeverNameEachOther) {
  fbmtest::CShmDir src;
  sh("cd " + strxtest::shellQuote(src.str()) + " && printf one > A && ln A B && touch " + at(kT1 - 3600) + " A");
  Backup b(src.str());
  const int64_t run1 = b.run(kT1);
  auto first = b.indexEntries("C:\\src", run1);
  EXPECT_EQ(entryNamed(first, "A")["type"], "1");
  EXPECT_EQ(entryNamed(first, "B")["type"], "2");
  EXPECT_EQ(entryNamed(first, "B")["hardLinkedPath"], "C:\\src\\A");

  struct Case {
    const char* what;
    bool change;
  } cases[] = {{"kept, full index", false}, {"changed, full index", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.change) sh("cd " + strxtest::shellQuote(src.str()) + " && printf two >> A && touch " + at(kT2 - 3600) + " A");
    Backup::RunOptions full;
    full.forceFull = true;
    const int64_t run = b.run(kT2 + (c.change ? 3600 : 0), full);
    auto entries = b.indexEntries("C:\\src", run);
    ASSERT_EQ(entries.size(), 2u);
    std::map<std::string, std::string> targets;
    for (auto& e : entries)
      if (e["type"] == "2") targets[e["name"]] = e["hardLinkedPath"];
    EXPECT_FALSE(targets.count("A"));
    // A was handled first (read again or kept), and B copies it.
    EXPECT_EQ(targets, (std::map<std::string, std::string>{{"B", "C:\\src\\A"}}));
    EXPECT_EQ(entryNamed(entries, "B")["data.0.containerID"], entryNamed(entries, "A")["data.0.containerID"]);
    EXPECT_EQ(entryNamed(entries, "A")["nodeID"], entryNamed(entries, "B")["nodeID"]);
  }
}

namespace {

// The source with the looks at each file counted by name. The entries under
// one folder (a mount point, the folder included) lie on another volume,
// both in the listing and at a look; a listing may also leave the volume of
// every entry untold, as a file system whose listing does not know it.
class CVolumesSource : public strxtest::CForwardingFileSystem {
 public:
  CVolumesSource() : CForwardingFileSystem(basq::CFileSystem::getDefault()) {}

  P<basq::IFileInfoBase> getFileInfo(const basq::CURI& uri, bool followSymLinks) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_looks[uri.getName().toUTF8()];
    }
    return onVolume(uri, CForwardingFileSystem::getFileInfo(uri, followSymLinks), false);
  }
  P<basq::IFolderContentsIterator> getFolderContents(const basq::CURI& uri) override {
    return P<basq::IFolderContentsIterator>(new CListing(this, uri, CForwardingFileSystem::getFolderContents(uri)));
  }
  int looks(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_looks[name];
  }
  void resetLooks() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_looks.clear();
  }

  // The URI path of the folder whose tree lies on the other volume.
  String otherVolume;
  bool hideListedVolumes = false;
  static constexpr int64_t kOtherVolume = int64_t(1) << 40;
  // By a folder's URI path: items its listing still shows, as a listing
  // taken before they were deleted does.
  std::map<String, std::vector<std::pair<String, P<basq::IFileInfoBase>>>> listedAfterGone;
  // By URI path: the ID every look gives, as of a file system that gave a
  // deleted item's number to a new one.
  std::map<String, int64_t> idOf;

 private:
  class CListing : public basq::CBase, public virtual basq::IFolderContentsIterator {
   public:
    CListing(CVolumesSource* owner, const basq::CURI& folder, basq::IFolderContentsIterator* inner)
        : m_owner(owner), m_folder(folder), m_inner(inner) {
      const auto gone = owner->listedAfterGone.find(folder.getPath());
      if (gone != owner->listedAfterGone.end()) m_gone = gone->second;
    }
    bool nextItem() override {
      if (m_inner && m_inner->nextItem()) return true;
      m_inner = nullptr;
      return ++m_goneAt < m_gone.size();
    }
    String getItemName() override { return m_inner ? m_inner->getItemName() : m_gone[m_goneAt].first; }
    String getItemNameProblem() override { return m_inner ? m_inner->getItemNameProblem() : String(); }
    P<basq::IFileInfoBase> getItemInfo() override {
      if (!m_inner) return m_gone[m_goneAt].second;
      return m_owner->onVolume(m_folder << m_inner->getItemName(), m_inner->getItemInfo(), true);
    }

   private:
    CVolumesSource* m_owner;
    basq::CURI m_folder;
    P<basq::IFolderContentsIterator> m_inner;
    std::vector<std::pair<String, P<basq::IFileInfoBase>>> m_gone;
    size_t m_goneAt = size_t(-1);
  };

  P<basq::IFileInfoBase> onVolume(const basq::CURI& uri, const P<basq::IFileInfoBase>& info, bool listed) {
    const String& path = uri.getPath();
    const bool other = !otherVolume.isEmpty() && (path == otherVolume || path.startsWith(otherVolume + u"/"));
    const auto id = idOf.find(path);
    if (!info || (!other && !(listed && hideListedVolumes) && id == idOf.end())) return info;
    P<basq::CFileInfoBase> copy(new basq::CFileInfoBase(info.get()));
    if (other) copy->m_volumeID = kOtherVolume;
    if (listed && hideListedVolumes) copy->m_volumeID = -1;
    if (id != idOf.end()) copy->m_id = id->second;
    return copy.get();
  }

  std::mutex m_mutex;
  std::map<std::string, int> m_looks;
};

}  // namespace

// An unchanged file is kept as the walk listed it, with the identity the
// listing's own look gave: an incremental run (every index full, as the
// product writes them) looks at none of its unchanged files again. Where
// the listing does not tell an entry's volume, the run looks once, as it
// always did; both store the same.
TEST(FolderBackupManager, AnUnchangedFileIsNotLookedAtAgainWhereTheListingGaveItsIdentity) {
  fbmtest::CShmDir src;
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back("f" + std::to_string(i));
  std::string make = "cd " + strxtest::shellQuote(src.str()) + " && mkdir sub";
  for (const std::string& n : names) make += " && printf " + n + " > " + n + " && printf s" + n + " > sub/s" + n;
  sh(make + " && touch " + at(kT1 - 3600) + " f* sub/*");
  struct Case {
    const char* what;
    bool hide;
    int looksEach;
  } cases[] = {{"the listing tells the volume", false, 0}, {"the listing does not tell it", true, 1}};
  P<CBackupParams> params = fbmtest::plainParams();
  std::string stored;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    P<CVolumesSource> source(new CVolumesSource());
    source->hideListedVolumes = c.hide;
    Backup b(src.str(), params, source.get());
    b.run(kT1);
    source->resetLooks();
    Backup::RunOptions full;
    full.forceFull = true;
    const int64_t run = b.run(kT2, full);
    EXPECT_EQ(b.stats.getErrorCount(), 0);
    EXPECT_EQ(b.entryNames("C:\\src\\sub", run).size(), names.size());
    for (const std::string& n : names) {
      EXPECT_EQ(source->looks(n), c.looksEach) << n;
      EXPECT_EQ(source->looks("s" + n), c.looksEach) << "s" << n;
    }
    if (stored.empty())
      stored = everything(b);
    else
      EXPECT_EQ(everything(b), stored);
  }
}

// An unchanged file is kept as the walk listed it, which is what the diff
// decided on: where the listing gave its identity no look is made, so a
// look that would now fail (a place closed to us since the walk, or a file
// gone) costs it nothing, and the next run sees what became of it. Where
// the listing did not tell its volume, the look's failure keeps it as
// before: an error, and the item treated as unchanged.
TEST(FolderBackupManager, AnUnchangedFileWhoseLookWouldFailIsKeptAsListed) {
  fbmtest::CShmDir src;
  sh("cd " + strxtest::shellQuote(src.str()) + " && printf one > a && printf two > b && touch " + at(kT1 - 3600) +
     " a b");
  struct Case {
    const char* what;
    bool hide;
    int errors;
  } cases[] = {{"the listing tells the volume", false, 0}, {"the listing does not tell it", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    P<CVolumesSource> source(new CVolumesSource());
    source->hideListedVolumes = c.hide;
    Backup b(src.str(), fbmtest::plainParams(), source.get());
    const int64_t run1 = b.run(kT1);
    b.source->denied = u"C:\\src\\a";
    basq::CLogCapture log;
    Backup::RunOptions full;
    full.forceFull = true;
    const int64_t run2 = b.run(kT2, full);
    EXPECT_EQ(b.stats.getErrorCount(), c.errors);
    EXPECT_EQ(log.contains(u"error obtaining node ID 'C:\\src\\a'. Treating as unchanged."), c.hide);
    // Kept with its first backup either way.
    auto first = b.indexEntries("C:\\src", run1), second = b.indexEntries("C:\\src", run2);
    EXPECT_EQ(entryNamed(second, "a")["data.0.containerID"], entryNamed(first, "a")["data.0.containerID"]);
    EXPECT_EQ(entryNamed(second, "a")["meta.hadError"], c.hide ? "1" : "0");
  }
}

// A node's identity taken from the listing is the one a look gives, over
// runs and across a volume boundary: mnt lies on another volume, where a
// name of A's file shows with A's ID but is another node (one node would
// restore one's bytes for both), while the pairs on each volume stay
// linked. Runs whose listings tell no volume (every identity looked at)
// store the same bytes, unchanged, kept under a full index, and after a
// change.
TEST(FolderBackupManager, TheListedIdentityIsTheLooksOverRunsAndAcrossAVolumeBoundary) {
  fbmtest::CShmDir src;
  sh("cd " + strxtest::shellQuote(src.str()) +
     " && mkdir mnt && printf one > A && ln A B && ln A mnt/C && printf pee > mnt/P && ln mnt/P mnt/Q && "
     "printf ex > x && touch " + at(kT1 - 3600) + " A mnt/P x");
  P<CBackupParams> params = fbmtest::plainParams();
  struct Setup {
    P<CVolumesSource> source;
    std::unique_ptr<Backup> backup;
  };
  std::vector<Setup> setups;
  for (bool hide : {false, true}) {
    Setup s;
    s.source = new CVolumesSource();
    s.source->otherVolume = Backup::uriOf(src / "mnt").getPath();
    s.source->hideListedVolumes = hide;
    s.backup = std::make_unique<Backup>(src.str(), params, s.source.get());
    setups.push_back(std::move(s));
  }
  struct Step {
    const char* what;
    int64_t seconds;
    bool full;
    std::string change;
  } steps[] = {{"first run", kT1, false, ""},
               {"unchanged", kT2, false, ""},
               {"unchanged, full index", kT2 + 3600, true, ""},
               {"P changed, full index", kT2 + 7200, true, "printf more >> mnt/P && touch " + at(kT2) + " mnt/P"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (!step.change.empty()) sh("cd " + strxtest::shellQuote(src.str()) + " && " + step.change);
    Backup::RunOptions options;
    options.forceFull = step.full;
    std::string stored;
    for (Setup& s : setups) {
      SCOPED_TRACE(s.source->hideListedVolumes ? "listing without volumes" : "listing with volumes");
      Backup& b = *s.backup;
      const int64_t run = b.run(step.seconds, options);
      EXPECT_EQ(b.stats.getErrorCount(), 0);
      // Two volumes, and A's ID on each.
      EXPECT_EQ(b.sql("select count(distinct persVolumeID) from nodePoints"), "2\n");
      const std::string a = std::to_string(b.pathID(u"C:\\src\\A")), c = std::to_string(b.pathID(u"C:\\src\\mnt\\C"));
      EXPECT_EQ(b.sql("select count(distinct persVolumeID), count(distinct idOnVolume), count(distinct nodeID) "
                      "from nodePoints where pathID in (" + a + ", " + c + ")"),
                "2|1|2\n");
      if (step.full || std::string(step.what) == "first run") {
        auto top = b.indexEntries("C:\\src", run), mnt = b.indexEntries("C:\\src\\mnt", run);
        EXPECT_EQ(entryNamed(top, "B")["hardLinkedPath"], "C:\\src\\A");
        EXPECT_EQ(entryNamed(top, "B")["nodeID"], entryNamed(top, "A")["nodeID"]);
        EXPECT_EQ(entryNamed(mnt, "C")["type"], "1");
        EXPECT_NE(entryNamed(mnt, "C")["nodeID"], entryNamed(top, "A")["nodeID"]);
        EXPECT_EQ(entryNamed(mnt, "Q")["hardLinkedPath"], "C:\\src\\mnt\\P");
        EXPECT_EQ(entryNamed(mnt, "Q")["nodeID"], entryNamed(mnt, "P")["nodeID"]);
      }
      basq::TBuffer<unsigned char> volumes;
      {
        P<basq::CBufferStream> out(new basq::CBufferStream(&volumes));
        basq::CDataOutStream data(out.get());
        b.volumeIDs->storeState(data);
      }
      const std::string all = everything(b) + b.sql("select * from nodeInfo order by nodeID") +
                              std::string(volumes.getData(), volumes.getData() + volumes.getUsed());
      if (stored.empty())
        stored = all;
      else
        EXPECT_EQ(all, stored);
    }
  }
}

// An item listed and gone when it is handled is kept as its last run stored
// it (changed, it fails, saying it was gone; unchanged, it is kept as
// listed); where the file
// system gave its number to a new item that the run stored before it, the
// kept entry is not tied to that item's node, nor taken for its hard link
// (a restore would give it the other's bytes, or make one folder a link to
// the other): as a file, unchanged or changed, and as a folder beside
// another folder.
TEST(FolderBackupManager, AnItemGoneAfterTheListingKeepsNoNodeOfTheItemThatTookItsNumber) {
  const struct {
    const char* what;
    bool folders, changed;
  } cases[] = {{"two files", false, true}, {"two folders", true, true}, {"two files, unchanged", false, false}};
  for (const auto& c : cases) {
    const bool folders = c.folders;
    SCOPED_TRACE(c.what);
    fbmtest::CShmDir src;
    const std::string make = folders ? "mkdir a d d/q && printf in > d/q/x" : "mkdir a d && printf q > d/q";
    sh("cd " + strxtest::shellQuote(src.str()) + " && " + make + " && touch " + at(kT1 - 3600) + " d/q");
    P<CVolumesSource> source(new CVolumesSource());
    Backup b(src.str(), fbmtest::plainParams(), source.get());
    const int64_t run1 = b.run(kT1);
    ASSERT_EQ(b.stats.getErrorCount(), 0);
    // Changed, listed, then gone; a new item in a folder walked before it
    // has its number.
    const basq::CURI q = Backup::uriOf(src / "d/q");
    if (c.changed) sh("touch " + at(kT2 - 60) + " " + strxtest::shellQuote(src / "d/q"));
    P<basq::IFileInfoBase> listed = basq::CFileSystem::getDefault()->getFileInfo(q, false);
    source->listedAfterGone[Backup::uriOf(src / "d").getPath()] = {{u"q", listed}};
    const std::string made = folders ? "mkdir a/n" : "printf new > a/n";
    sh("cd " + strxtest::shellQuote(src.str()) + " && rm -r d/q && " + made);
    source->idOf[Backup::uriOf(src / "a/n").getPath()] = listed->tryGetID();
    Backup::RunOptions full;
    full.forceFull = true;
    basq::CLogCapture log;
    const int64_t run2 = b.run(kT2, full);
    EXPECT_EQ(b.stats.getErrorCount(), c.changed ? 1 : 0);
    // The error says what happened to the item.
    EXPECT_EQ(log.contains(u"The item 'C:\\src\\d\\q' was gone when the run came to it, after its folder was listed"),
              c.changed);
    auto kept = b.indexEntries("C:\\src\\d", run2), made2 = b.indexEntries("C:\\src\\a", run2);
    auto before = entryNamed(b.indexEntries("C:\\src\\d", run1), "q");
    EXPECT_EQ(entryNamed(kept, "q")["meta.hadError"], c.changed ? "1" : "0");
    EXPECT_EQ(entryNamed(kept, "q")["type"], before["type"]);
    EXPECT_EQ(entryNamed(kept, "q")["data.0.containerID"], before["data.0.containerID"]);
    EXPECT_EQ(entryNamed(kept, "q")["hardLinkedPath"], "");
    EXPECT_NE(entryNamed(kept, "q")["nodeID"], entryNamed(made2, "n")["nodeID"]);
    EXPECT_EQ(entryNamed(made2, "n")["hardLinkedPath"], "");
  }
}

// A resumed folder goes on with the listing its killed session made: where
// one name of a hard link was replaced by a copy of the same bytes and time
// since, both names are handled as that listing saw them, unchanged. The
// name whose records were stored for the other and that is no longer tied
// to the other's node then stores its own (a restore takes no entry that
// reads data stored for a name of another node).
TEST(FolderBackupManager, ANameWhoseLinkBrokeAfterTheListingHoldsItsOwnRecordsOrItsPartnersNode) {
  fbmtest::CShmDir src;
  sh("cd " + strxtest::shellQuote(src.str()) + " && printf same > R && ln R a && touch " + at(kT1 - 3600) + " R");
  Backup b(src.str());
  const int64_t run1 = b.run(kT1);
  ASSERT_EQ(b.stats.getErrorCount(), 0);
  const std::string stored = entryNamed(b.indexEntries("C:\\src", run1), "R")["data.0.containerID"];
  ASSERT_EQ(entryNamed(b.indexEntries("C:\\src", run1), "a")["data.0.containerID"], stored);
  // Broken after the listing, as between a kill and the rerun.
  Backup::RunOptions options;
  options.forceFull = true;
  bool broken = false;
  options.afterStep = [&](strx::CFolderBackupManager&) {
    if (broken) return;
    broken = true;
    sh("cd " + strxtest::shellQuote(src.str()) + " && cp -p R R.new && mv R.new R");
  };
  for (const int64_t at : {kT2, kT2 + 3600}) {
    const int64_t run = b.run(at, options);
    EXPECT_EQ(b.stats.getErrorCount(), 0);
    auto entries = b.indexEntries("C:\\src", run);
    auto r = entryNamed(entries, "R"), a = entryNamed(entries, "a");
    EXPECT_FALSE(r["nodeID"] != a["nodeID"] && r["data.0.containerID"] == stored && a["data.0.containerID"] == stored)
        << "run " << run << ": two nodes reading the records stored for one name";
  }
}

namespace {

void makeFaultTree(const fbmtest::CShmDir& src) {
  sh("cd " + strxtest::shellQuote(src.str()) +
     " && printf aaa > a && head -c 70000 /dev/urandom > big.bin && head -c 50 /dev/urandom > P && ln P Q && "
     "printf gone > gone.txt && printf keep > keep.txt && touch " + at(kT1 - 3600) + " a big.bin P gone.txt keep.txt");
}

void changeFaultTree(const fbmtest::CShmDir& src) {
  sh("cd " + strxtest::shellQuote(src.str()) +
     " && printf aaaa > a && head -c 70000 /dev/urandom > big.bin.new && mv big.bin.new big.bin && "
     "printf more >> P && rm gone.txt && touch " + at(kT2 - 60) + " a big.bin P");
}

// An item's rows: its item info and its stream infos.
std::string itemRows(Backup& b, const std::string& name) {
  const std::string id = std::to_string(b.db->getPathID(CBackupPath(String("C:\\src\\" + std::string(name)))));
  return b.sql("select hex(data) from itemInfo where pathID=" + id) +
         b.sql("select streamID, name, size, containerID, hex(fullDigest) from streamInfo where pathID=" + id) +
         b.sql("select b.streamID, b.size from blockHashCache b join streamInfo s using (streamID) where s.pathID=" + id);
}

const char* const kFaultItems[] = {"a", "big.bin", "P", "Q", "gone.txt"};

// Names must be unique in an index.
void expectEachNameOnce(const std::vector<std::string>& names) {
  std::set<std::string> seen;
  for (const std::string& n : names) EXPECT_TRUE(seen.insert(n).second) << "twice: " << n;
}

}  // namespace

// A failure at any database write of an item in the second run: the item
// keeps its first backup whole (item info, stream infos, cached block
// hashes), the index names every item at most once and the failed item not
// at all, and the next run backs it up.
TEST(FolderBackupManager, AFailedDatabaseWriteKeepsTheItemsOldBackupWhole) {
  int fired = 0;
  for (const char* item : kFaultItems) {
    for (const char* table : {"itemInfo", "streamInfo", "blockHashCache"}) {
      SCOPED_TRACE(std::string(item) + " " + table);
      fbmtest::CShmDir src;
      makeFaultTree(src);
      Backup b(src.str());
      b.run(kT1);
      changeFaultTree(src);
      std::map<std::string, std::string> before;
      for (const char* name : kFaultItems) before[name] = itemRows(b, name);
      const std::string id = std::to_string(b.db->getPathID(CBackupPath(String("C:\\src\\" + std::string(item)))));
      const std::string when = std::string(table) == "blockHashCache"
                                   ? "(select pathID from streamInfo where streamID=%s.streamID)=" + id
                                   : "%s.pathID=" + id;
      std::string triggers;
      for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
        std::string cond = when;
        cond.replace(cond.find("%s"), 2, std::string(op) == "DELETE" ? "OLD" : "NEW");
        triggers += std::string("CREATE TRIGGER fault_") + op + " BEFORE " + op + " ON " + table + " WHEN " + cond +
                    " BEGIN SELECT RAISE(ABORT, 'injected'); END;";
      }
      b.sql(triggers);
      const int64_t run2 = b.run(kT2);
      const std::vector<std::string> names = b.entryNames("C:\\src", run2);
      expectEachNameOnce(names);
      if (b.stats.getErrorCount() == 0) continue;  // this item writes nothing to that table
      ++fired;
      EXPECT_EQ(b.stats.getErrorCount(), 1);
      for (const std::string& n : names) EXPECT_NE(n.substr(0, n.find(' ')), item);
      EXPECT_EQ(itemRows(b, item), before[item]);
      b.sql("DROP TRIGGER fault_INSERT; DROP TRIGGER fault_UPDATE; DROP TRIGGER fault_DELETE;");
      const int64_t run3 = b.run(kT2 + 3600);
      const std::vector<std::string> next = b.entryNames("C:\\src", run3);
      const std::string expected = std::string(item) == "gone.txt" ? "gone.txt x" : item;
      EXPECT_NE(std::find(next.begin(), next.end(), expected), next.end());
    }
  }
  EXPECT_GE(fired, 6);
}

// A failed upload while an item is handled: the same, for every upload of
// the second run's items.
TEST(FolderBackupManager, AFailedUploadKeepsTheItemsOldBackupWhole) {
  for (int failAt = 1;; ++failAt) {
    SCOPED_TRACE(failAt);
    fbmtest::CShmDir src;
    makeFaultTree(src);
    Backup b(src.str());
    b.run(kT1);
    changeFaultTree(src);
    std::map<std::string, std::string> before;
    for (const char* name : kFaultItems) before[name] = itemRows(b, name);
    int stores = 0;
    std::string failedItem;
    b.storage->beforeStore = [&](const String&) {
      const int state = b.current ? int(b.current->getState()) : 0;
      if (state < CFolderBackupManager::HandlingChange || state > CFolderBackupManager::DoneWithCurrChange) return;
      if (++stores != failAt) return;
      failedItem = b.current->getCurrItemPath().getName().toUTF8();
      throw basq::CError(u"injected upload failure");
    };
    const int64_t run2 = b.run(kT2);
    b.storage->beforeStore = nullptr;
    if (failedItem.empty()) {
      EXPECT_GT(failAt, 1);
      break;
    }
    SCOPED_TRACE(failedItem);
    const std::vector<std::string> names = b.entryNames("C:\\src", run2);
    expectEachNameOnce(names);
    EXPECT_EQ(b.stats.getErrorCount(), 1);
    EXPECT_EQ(std::find(names.begin(), names.end(), failedItem), names.end());
    EXPECT_EQ(itemRows(b, failedItem), before[failedItem]);
  }
}

// The first data item head that cannot be stored fails its own item only,
// also with workers, where it is stored while the next files are read and
// the item's records wait behind it: the run counts one error, reports and
// indexes what one thread does, and the next run stores the item.
TEST(FolderBackupManager, AHeadThatCannotBeStoredFailsItsOwnItemOnly) {
  fbmtest::CShmDir src;
  sh("cd " + strxtest::shellQuote(src.str()) +
     " && for f in big1 big2 big3; do head -c 200000 /dev/urandom > $f.bin; done && printf small > small.txt && "
     "touch " +
     at(kT1 - 3600) + " *");
  P<CBackupParams> params = fbmtest::plainParams();
  struct Case {
    const char* what;
    int workers;
  };
  std::map<std::string, std::string> reports, stored;
  for (const Case& c : {Case{"one thread", 0}, Case{"four workers", 4}}) {
    SCOPED_TRACE(c.what);
    Backup b(src.str(), params);
    Backup::RunOptions options;
    if (c.workers) options.workers = new CPieceWorkers(c.workers);
    bool failed = false;
    b.storage->beforeStore = [&](const String& fileID) {
      if (failed || !fileID.endsWith(u"-H")) return;
      failed = true;
      throw basq::CError(u"injected upload failure");
    };
    const int64_t first = b.run(kT1, options);
    b.storage->beforeStore = nullptr;
    ASSERT_TRUE(failed);
    EXPECT_EQ(b.stats.getErrorCount(), 1);
    EXPECT_EQ(b.entryNames("C:\\src", first), (std::vector<std::string>{"big2.bin", "big3.bin", "small.txt"}));
    EXPECT_EQ(itemRows(b, "big1.bin"), "");
    reports[c.what] = b.report.text();
    const int64_t second = b.run(kT2, options);
    const std::vector<std::string> names = b.entryNames("C:\\src", second);
    EXPECT_NE(std::find(names.begin(), names.end(), "big1.bin"), names.end());
    stored[c.what] = everything(b);
  }
  EXPECT_EQ(reports["four workers"], reports["one thread"]);
  EXPECT_EQ(stored["four workers"], stored["one thread"]);
}

// With workers the walk goes on to the next folders while the first
// piece is still being sealed: a record waits in the workers' order only
// behind its own pieces, and a folder's end behind its records, instead of
// the driving thread waiting there for every piece before them. The first
// piece's worker is held until the walk reaches the last folder, which it
// would never do if a record or a folder's end waited here. What is stored
// and reported stays that of one thread.
TEST(FolderBackupManager, TheWalkGoesOnWhileTheFirstPieceIsSealed) {
  fbmtest::CShmDir src;
  sh("cd " + strxtest::shellQuote(src.str()) +
     " && for d in f1 f2 f3; do mkdir $d && printf one > $d/a.txt && printf two > $d/b.txt && "
     "head -c 100000 /dev/urandom > $d/big.bin; done && touch " +
     at(kT1 - 3600) + " f1/* f2/* f3/* f1 f2 f3");
  P<CBackupParams> params = fbmtest::plainParams();
  struct Case {
    const char* what;
    int workers;
  };
  std::map<std::string, std::string> reports, stored;
  for (const Case& c : {Case{"one thread", 0}, Case{"two workers", 2}}) {
    SCOPED_TRACE(c.what);
    Backup b(src.str(), params);
    Backup::RunOptions options;
    std::mutex mutex;
    std::condition_variable reached;
    bool atLastFolder = false, first = true, heldTooLong = false;
    if (c.workers) {
      options.workers = new CPieceWorkers(c.workers);
      options.workers->setWorkerFault([&] {
        std::unique_lock lock(mutex);
        if (!first) return;
        first = false;
        if (!reached.wait_for(lock, std::chrono::seconds(60), [&] { return atLastFolder; })) heldTooLong = true;
      });
      options.afterStep = [&](CFolderBackupManager& m) {
        if (m.getFolderPath().getPath() != u"C:\\src\\f3") return;
        std::lock_guard lock(mutex);
        atLastFolder = true;
        reached.notify_all();
      };
    }
    b.run(kT1, options);
    EXPECT_FALSE(heldTooLong);
    reports[c.what] = b.report.text();
    stored[c.what] = everything(b);
  }
  EXPECT_EQ(reports["two workers"], reports["one thread"]);
  EXPECT_EQ(stored["two workers"], stored["one thread"]);
}

// SQLite ending the run's transaction (here a trigger that rolls it back)
// stops the run at once, instead of treating the item as unchanged and
// writing on outside any transaction.
TEST(FolderBackupManager, SQLiteEndingTheRunTransactionStopsTheRun) {
  fbmtest::CShmDir src;
  makeFaultTree(src);
  Backup b(src.str());
  b.run(kT1);
  changeFaultTree(src);
  auto rows = [&] {
    return b.sql("select pathID, hex(data) from itemInfo order by pathID") +
           b.sql("select * from streamInfo order by streamID") + b.sql("select streamID from blockHashCache");
  };
  const std::string before = rows();
  const std::string id = std::to_string(b.pathID(u"C:\\src\\big.bin"));
  for (const char* op : {"INSERT", "UPDATE"})
    b.sql(std::string("CREATE TRIGGER fault_") + op + " BEFORE " + op + " ON streamInfo WHEN NEW.pathID=" + id +
          " BEGIN SELECT RAISE(ROLLBACK, 'injected'); END;");
  b.db->begin();
  EXPECT_THROW(b.run(kT2), CInterruptingError);
  EXPECT_EQ(b.db->getTransactionDepth(), 0);
  // Nothing of the second run stayed in the database.
  b.sql("DROP TRIGGER fault_INSERT; DROP TRIGGER fault_UPDATE;");
  EXPECT_EQ(rows(), before);
}

// A stored stream manager that the file system cannot rebuild is skipped
// exactly (its state is framed by its length), the rest of the state reads
// on, and the open stream fails at its first use: the item keeps its old
// backup and the folder completes.
TEST(FolderBackupManagerState, AStreamManagerThatCannotBeRebuiltIsSkippedExactly) {
  fbmtest::CShmDir src;
  makeFaultTree(src);
  Backup b(src.str());
  b.run(kT1);
  changeFaultTree(src);
  const std::string before = itemRows(b, "big.bin");
  // The stream stored with the state is the one of the diff's second read.
  b.params->setMaxHeldPartBytes(-1);
  bool replaced = false;
  int diffSteps = 0;
  Backup::RunOptions options;
  options.replace = [&](CFolderBackupManager& m) -> P<CFolderBackupManager> {
    // The creator is ready after the first step, the differ reads from the
    // second on.
    if (replaced || m.getState() != CFolderBackupManager::DiffStream || ++diffSteps < 3) return nullptr;
    replaced = true;
    // The manager's own stream manager comes first in its state.
    b.source->refuseStreamManagerStates = 1;
    P<CFolderBackupManager> again = b.fromState(Backup::stateOf(m), m.getRunManager());
    EXPECT_EQ(b.source->refuseStreamManagerStates, 0);
    return again;
  };
  const int64_t run2 = b.run(kT2, options);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(b.stats.getErrorCount(), 1);
  const std::vector<std::string> names = b.entryNames("C:\\src", run2);
  EXPECT_EQ(std::find(names.begin(), names.end(), "big.bin"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "a"), names.end());
  EXPECT_EQ(itemRows(b, "big.bin"), before);
}

// An item whose handling a state holds, replaced by another kind of item
// before the manager is rebuilt from that state (a killed run, resumed):
// its streams are those of the item as it was seen and recorded. A folder
// now a file is kept as the folder it was, with no error, and the next run
// records the file and the folder's deleted index; a file now a folder or a
// link fails that item (never read through the link), as a run not killed
// fails an item replaced between its look and its read.
TEST(FolderBackupManagerState, AnItemReplacedByAnotherKindBeforeTheRebuildIsHandledAsItWasSeen) {
  struct Case {
    const char* name;
    const char* before;   // makes x
    const char* replace;  // run in the source while x is at hand
    int errors;
    const char* typeSeen;  // x's item info after the first run
  };
  const Case cases[] = {
      {"folder to file", "mkdir x", "rm -r x && printf file > x", 0, "2"},
      {"file to folder", "head -c 300000 /dev/zero > x", "rm x && mkdir x", 1, "0"},
      {"file to link", "head -c 300000 /dev/zero > x", "rm x && ln -s keep.txt x", 1, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fbmtest::CShmDir src;
    const std::string d = strxtest::shellQuote(src.str());
    sh("cd " + d + " && printf keep > keep.txt && " + c.before);
    Backup b(src.str());
    bool replaced = false;
    Backup::RunOptions options;
    options.replace = [&](CFolderBackupManager& m) -> P<CFolderBackupManager> {
      const CFolderBackupManager::State s = m.getState();
      if (replaced || m.getCurrItemPath().getPath() != u"C:\\src\\x" || s == CFolderBackupManager::GoToNextChange ||
          s == CFolderBackupManager::HandlingChange)
        return nullptr;
      replaced = true;
      sh("cd " + d + " && " + c.replace);
      return b.fromState(Backup::stateOf(m), m.getRunManager());
    };
    b.run(kT1, options);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(b.stats.getErrorCount(), c.errors);
    CFolderIndexMetaInfo info;
    const bool known = b.db->loadItemInfo(b.pathID(u"C:\\src\\x"), info);
    EXPECT_EQ(known ? std::to_string(int(info.getType())) : "0", c.typeSeen);
    const int64_t errorsBefore = b.stats.getErrorCount();
    const int64_t run2 = b.run(kT2);
    EXPECT_EQ(b.stats.getErrorCount(), errorsBefore);
    ASSERT_TRUE(b.db->loadItemInfo(b.pathID(u"C:\\src\\x"), info));
    EXPECT_NE(std::to_string(int(info.getType())), c.typeSeen);
    EXPECT_EQ(b.namesWith("-" + std::to_string(run2) + "-I-0-X").size(), std::string(c.typeSeen) == "2" ? 1u : 0u);
  }
}

// Older stored states: version 8 reads like 9 where no batch is emptied,
// version 7 like 8 where the item at hand has
// not begun (so shares no other path's backup), versions 4, 5 and 6 where
// no stream manager is stored and the item at hand has no change time yet
// (version 6 ends before it), version 3 lacks the retention and the
// maintenance list, and version 2 the statistics too. Broken versions and
// states are refused.
TEST(FolderBackupManagerState, OlderVersionsAndRefusedStates) {
  fbmtest::CShmDir src;
  makeFaultTree(src);
  Backup b(src.str());
  basq::TBuffer<unsigned char> state;
  P<CBackupRunManager> runManager;
  Backup::RunOptions options;
  options.afterStep = [&](CFolderBackupManager& m) {
    if (state.isEmpty() && m.getState() == CFolderBackupManager::HandlingChange) {
      state = Backup::stateOf(m);
      runManager = m.getRunManager();
    }
  };
  b.run(kT1, options);
  ASSERT_FALSE(state.isEmpty());
  auto load = [&](std::vector<unsigned char> bytes) {
    basq::TBuffer<unsigned char> buffer;
    buffer.setUsed(bytes.size());
    std::copy(bytes.begin(), bytes.end(), buffer.getData());
    return b.fromState(buffer, runManager);
  };
  auto bytesOf = [](const basq::TBuffer<unsigned char>& buffer) {
    return std::vector<unsigned char>(buffer.begin(), buffer.end());
  };
  const std::vector<unsigned char> v9(state.begin(), state.end());
  ASSERT_GT(v9.size(), 17u);
  // No batch is emptied in a first run: two empty lists.
  ASSERT_EQ(std::vector<unsigned char>(v9.end() - 8, v9.end()), std::vector<unsigned char>(8, 0));
  std::vector<unsigned char> v8(v9.begin(), v9.end() - 8);
  v8[0] = 8;
  EXPECT_EQ(bytesOf(Backup::stateOf(*load(v8))), v9);
  // A change just begun shares no other path's backup yet.
  ASSERT_EQ(v8.back(), 0);
  std::vector<unsigned char> v7(v8.begin(), v8.end() - 1);
  v7[0] = 7;
  EXPECT_EQ(bytesOf(Backup::stateOf(*load(v7))), v9);
  // A change just begun has no change time: the invalid time's 8 bytes.
  ASSERT_EQ(std::vector<unsigned char>(v7.end() - 8, v7.end()),
            std::vector<unsigned char>({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}));
  std::vector<unsigned char> v6(v7.begin(), v7.end() - 8);
  v6[0] = 6;
  for (unsigned char version : {4, 5, 6}) {
    std::vector<unsigned char> old = v6;
    old[0] = version;
    EXPECT_EQ(bytesOf(Backup::stateOf(*load(old))), v9) << int(version);
  }
  // The tail after the statistics' start: retention (8), no maintenance
  // records (4), index -1 (4), no legacy block (1).
  basq::TBuffer<unsigned char> stats;
  {
    P<basq::CBufferStream> s(new basq::CBufferStream(&stats));
    basq::CDataOutStream out(s.get());
    load(v6)->getStats().store(out);
  }
  const size_t statsAt = v6.size() - stats.getUsed();
  std::vector<unsigned char> v3(v6.begin(), v6.begin() + long(statsAt - 17));
  v3.insert(v3.end(), v6.begin() + long(statsAt), v6.end());
  v3[0] = 3;
  EXPECT_EQ(bytesOf(Backup::stateOf(*load(v3))), v9);
  std::vector<unsigned char> v2(v6.begin(), v6.begin() + long(statsAt - 17));
  v2[0] = 2;
  EXPECT_TRUE(load(v2)->getStats() == CBackupStatistics());

  struct Bad {
    size_t at;
    unsigned char value;
    const char* message;
  } bad[] = {{0, 1, "Invalid folder backup manager state data version 1"},
             {0, 10, "Invalid folder backup manager state data version 10"}};
  for (const Bad& c : bad) {
    std::vector<unsigned char> broken = v9;
    broken[c.at] = c.value;
    try {
      load(broken);
      ADD_FAILURE() << c.message;
    } catch (const CStreamFormatError& e) {
      EXPECT_EQ(e.getMessage(), String(c.message));
    }
  }
}

// Item errors: an encrypted file that cannot be read is reported as such;
// an ordinary injected error makes every change fail and be kept as it
// was; errors that mean the run cannot go on are let through.
// The same with readers: a read ahead that fails is left to the driving
// thread, which fails the item once.
TEST(FolderBackupManagerErrors, WhatIsReportedAndWhatStopsTheRun) {
  for (int readers : {0, 2}) {
    SCOPED_TRACE(readers);
    fbmtest::CShmDir src;
    makeFaultTree(src);
    Backup b(src.str());
    Backup::RunOptions withReaders;
    if (readers) withReaders.readers = new strx::CSourceReaders(readers);
    b.run(kT1, withReaders);
    changeFaultTree(src);
    b.source->deniedStreams.insert(u"C:\\src\\a");
    b.source->encrypted.insert(u"C:\\src\\a");
    b.run(kT2, withReaders);
    EXPECT_EQ(b.stats.getErrorCount(), 1);
    EXPECT_EQ(b.report.count("E,K,FI,\"a\",4,2026-01-11T11:59:00,basqbck,16,{\"-cause-\":\"sys,13,"), 1)
        << b.report.text();
    EXPECT_EQ(b.report.count("\"-msg-\":\"Encrypted files are not supported\",\"itempath\":\"C:\\\\src\\\\a\""), 2);
    b.source->deniedStreams.clear();
    b.source->encrypted.clear();

    Backup::RunOptions ordinary = withReaders;
    ordinary.forceFull = true;
    ordinary.fakeError = new basq::CError(u"injected");
    const int64_t errorsBefore = b.stats.getErrorCount();
    const int64_t run3 = b.run(kT2 + 3600, ordinary);
    // Every change failed; the full index still lists what the database knew.
    EXPECT_EQ(b.stats.getErrorCount() - errorsBefore, 5);
    EXPECT_EQ(b.entryNames("C:\\src", run3), (std::vector<std::string>{"P", "Q", "a", "big.bin", "keep.txt"}));

    P<basq::CError> permanent(new basq::CError(u"injected, permanent"));
    permanent->setProp(u"permanentState", u"1");
    P<basq::CError> stops[] = {permanent, new CRetryBackupLaterError(u"later", basq::CTimeSpan::fromMicros(1000000))};
    for (const P<basq::CError>& e : stops) {
      Backup::RunOptions o = withReaders;
      o.fakeError = e;
      EXPECT_THROW(b.run(kT2 + 7200, o), basq::CError) << e->getMessage().toUTF8();
    }
  }
}

// A folder with a full index and nothing changed is done at once when
// unchanged folders are skipped: nothing is written, every item is
// reported unchanged.
TEST(FolderBackupManager, AnUnchangedFolderIsSkippedWhenAsked) {
  fbmtest::CShmDir src;
  makeFaultTree(src);
  Backup b(src.str());
  b.run(kT1);
  const size_t files = b.storageNames().size();
  const std::string times = b.sql("select * from folderIndexTimes");
  const int unchangedBefore = b.report.count(",T,U,");
  int steps = 0;
  Backup::RunOptions skip;
  skip.skipUnchanged = true;
  skip.forceFull = true;
  skip.afterStep = [&](CFolderBackupManager&) { ++steps; };
  b.run(kT2, skip);
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(b.storageNames().size(), files);
  EXPECT_EQ(b.sql("select * from folderIndexTimes"), times);
  EXPECT_EQ(b.report.count(",T,U,") - unchangedBefore, 6) << b.report.text();
}

// Every later name of a node links to its first name in the walk's order,
// whatever the workers and readers. The first name in d1 is large, and the
// workers hold every piece until the walk is in d2, so that its pieces and
// records are still in flight when its later names come.
TEST(FolderBackupManager, LaterNamesOfANodeLinkToItsFirstWhateverTheWorkersAndReaders) {
  fbmtest::CShmDir src;
  sh("cd " + strxtest::shellQuote(src.str()) +
     " && mkdir d1 d2 d3 && head -c 200000 /dev/urandom > d1/A && ln d1/A d2/C && ln d1/A d3/D && ln d1/A d3/E && "
     "head -c 150000 /dev/urandom > d2/P && ln d2/P d2/Q && ln d2/P d2/R && ln d2/P d3/S && "
     "printf small > d1/s && ln d1/s d2/t && ln d1/s d3/u && touch " +
     at(kT1 - 3600) + " d1/* d2/* d3/* d1 d2 d3");
  P<CBackupParams> params = fbmtest::plainParams();
  struct Case {
    int workers, readers;
  };
  const std::map<std::string, std::string> firstNames = {
      {"d2/C", "C:\\src\\d1\\A"}, {"d3/D", "C:\\src\\d1\\A"}, {"d3/E", "C:\\src\\d1\\A"},
      {"d2/Q", "C:\\src\\d2\\P"}, {"d2/R", "C:\\src\\d2\\P"}, {"d3/S", "C:\\src\\d2\\P"},
      {"d2/t", "C:\\src\\d1\\s"}, {"d3/u", "C:\\src\\d1\\s"}};
  std::string oneThread;
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 0}, Case{2, 1}, Case{4, 0}, Case{4, 3}}) {
    SCOPED_TRACE(std::to_string(c.workers) + " workers, " + std::to_string(c.readers) + " readers");
    Backup b(src.str(), params);
    Backup::RunOptions options;
    if (c.readers) options.readers = new strx::CSourceReaders(c.readers);
    std::mutex mutex;
    std::condition_variable reached;
    bool inD2 = false, heldTooLong = false;
    if (c.workers) {
      options.workers = new CPieceWorkers(c.workers);
      options.workers->setWorkerFault([&] {
        std::unique_lock lock(mutex);
        if (!reached.wait_for(lock, std::chrono::seconds(60), [&] { return inD2; })) heldTooLong = true;
      });
      options.afterStep = [&](CFolderBackupManager& m) {
        if (m.getFolderPath().getPath() != u"C:\\src\\d2") return;
        std::lock_guard lock(mutex);
        inD2 = true;
        reached.notify_all();
      };
    }
    const int64_t run = b.run(kT1, options);
    EXPECT_FALSE(heldTooLong) << "the walk never reached d2 while the pieces were held";
    std::map<std::string, std::string> links;
    for (const char* folder : {"d1", "d2", "d3"})
      for (auto& e : b.indexEntries(std::string("C:\\src\\") + folder, run))
        if (e["type"] == "2") links[std::string(folder) + "/" + e["name"]] = e["hardLinkedPath"];
    EXPECT_EQ(links, firstNames);
    if (oneThread.empty())
      oneThread = everything(b);
    else
      EXPECT_EQ(everything(b), oneThread);
  }
}

// A file of two names that changed after the walk listed the later name's
// folder and before it read the first name: the first name is stored anew,
// and the later folder, listed with its name unchanged, names the new
// records in a full index, whether it is otherwise unchanged (passed over,
// it kept the older records under the same node: two sizes for one file,
// which verify calls damage) or has a diff index (which names no unchanged
// item). The first name is in the window of its last backup's start, so its
// folder lists it as changed while the later one lists the same file
// unchanged.
TEST(FolderBackupManager, ALinkedFileStoredAnewAfterItsOtherNamesFolderWasListedIsNamedThereWithItsNewRecords) {
  const struct {
    const char* name;
    bool skipUnchanged;
    const char* before;  // run in the source before the second run
  } cases[] = {
      {"unchanged folders passed over", true, "true"},
      {"unchanged folders indexed", false, "true"},
      {"another item changed", true, "printf new > b/c"},
  };
  fbmtest::CShmDir src;
  const std::string d = strxtest::shellQuote(src.str());
  for (const auto& c : cases) {
    for (const int workers : {0, 2}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(workers) + " workers");
      sh("cd " + d + " && rm -rf a b && mkdir a b && head -c 5000 /dev/zero | tr '\\0' o > a/A && ln a/A b/B && " +
         "printf old > b/c && touch " + at(kT1 - 1) + " a/A && touch " + at(kT1 - 3600) + " a b b/c");
      Backup b(src.str());
      Backup::RunOptions first;
      // The later folder's items start 10 s on: out of their window.
      first.beforeFolder = [](const String& folder, IFolderContentsPacker&) {
        if (folder != u"C:\\src\\b") return;
        const basq::CTime later = basq::CTime::fromCTime(kT1 + 10);
        basq::CTime::setClock([later] { return later; });
      };
      b.run(kT1, first);
      sh("cd " + d + " && " + c.before);
      Backup::RunOptions second;
      second.skipUnchanged = c.skipUnchanged;
      if (workers) second.workers = new CPieceWorkers(workers);
      bool listedFirst = false;
      second.beforeFolder = [&](const String& folder, IFolderContentsPacker& packer) {
        if (folder != u"C:\\src\\a") return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!listedFirst && std::chrono::steady_clock::now() < deadline) {
          for (const P<IFolderContentsPacker::CPack>& p : packer.peekReadyPacks())
            if (p->getPath() == u"C:\\src\\b") listedFirst = true;
          if (!listedFirst) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        sh("cd " + d + " && printf more >> a/A");
      };
      const int64_t run = b.run(kT2, second);
      ASSERT_TRUE(listedFirst) << "the walk never listed b before the run came to a";
      std::map<std::string, std::string> entries;
      for (const char* folder : {"a", "b"})
        for (auto& e : b.indexEntries(std::string("C:\\src\\") + folder, run))
          entries[std::string(folder) + "/" + e["name"]] =
              e["meta.size"] + (e["type"] == "2" ? " -> " + e["hardLinkedPath"] : "");
      EXPECT_EQ(entries,
                (std::map<std::string, std::string>{{"a/A", "5004"}, {"b/B", "5004 -> C:\\src\\a\\A"}, {"b/c", "3"}}));
    }
  }
}

// A folder that another type of item took the place of is gone as a folder
// in that run: it and the folders below it get a deleted index and lose
// their item infos, while the item that replaced it keeps its own. Its
// last full revision stood beside the parent's new entry, and the restore
// wrote the old folder and refused the file. A replacement that fails
// keeps the folder, as the index keeps its entry; the next run deletes it.
// The other way, a folder in place of a file, deletes nothing. Rebuilt
// from its state after every step, the manager writes the same.
TEST(FolderBackupManager, AFolderThatAnotherItemReplacedGetsTheDeletedIndex) {
  struct Case {
    const char* name;
    const char* replace;  // the shell command run in the source before run 2
    bool denied;          // run 2 cannot read what replaced the folder
    size_t deletedIndexes;
    const char* typeAfter;  // the type of x's item info after run 2
  };
  const Case cases[] = {
      {"folder to file", "rm -r x && printf file > x", false, 2, "1"},
      {"folder to link", "rm -r x && ln -s keep.txt x", false, 2, "3"},
      {"folder to a file that cannot be read", "rm -r x && printf file > x", true, 0, "2"},
      {"file to folder", "rm -r x && printf keep > x && mv x y && mkdir x && mv y x/in.txt", false, 0, "2"},
  };
  for (const Case& c : cases) {
    for (const bool every : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (every ? ", rebuilt after every step" : ""));
      fbmtest::CShmDir src;
      const std::string d = strxtest::shellQuote(src.str());
      sh("cd " + d + " && printf keep > keep.txt && mkdir -p x/sub && printf in > x/in.txt && printf deep > " +
         "x/sub/deep.txt && touch " + at(kT1 - 3600) + " keep.txt x/in.txt x/sub/deep.txt x/sub x");
      if (std::string(c.name) == "file to folder")
        sh("cd " + d + " && rm -r x && printf was > x && touch " + at(kT1 - 3600) + " x");
      Backup b(src.str());
      Backup::RunOptions options;
      options.storeEveryStep = every;
      b.run(kT1, options);
      sh("cd " + d + " && " + c.replace + " && touch -h " + at(kT2 - 60) + " x");
      if (c.denied) b.source->deniedStreams.insert(u"C:\\src\\x");
      const int64_t run2 = b.run(kT2, options);
      const std::string x = std::to_string(b.pathID(u"C:\\src\\x"));
      EXPECT_EQ(b.namesWith("-" + std::to_string(run2) + "-I-0-X").size(), c.deletedIndexes);
      EXPECT_EQ(b.stats.getDeletedCountValues().getFolderValue(), c.deletedIndexes ? 1 : 0);
      EXPECT_EQ(b.stats.getErrorCount(), c.denied ? 1 : 0);
      EXPECT_EQ(b.sql("select count(*) from itemInfo where pathID=" + x), "1\n");
      CFolderIndexMetaInfo info;
      ASSERT_TRUE(b.db->loadItemInfo(b.pathID(u"C:\\src\\x"), info));
      EXPECT_EQ(std::to_string(int(info.getType())), c.typeAfter);
      // Below a deleted folder nothing keeps an item info.
      const std::string below = b.sql("select count(*) from itemInfo where pathID in (" +
                                      std::to_string(b.pathID(u"C:\\src\\x\\in.txt")) + "," +
                                      std::to_string(b.pathID(u"C:\\src\\x\\sub")) + "," +
                                      std::to_string(b.pathID(u"C:\\src\\x\\sub\\deep.txt")) + ")");
      EXPECT_EQ(below, c.deletedIndexes ? "0\n" : std::string(c.name) == "file to folder" ? "1\n" : "3\n");
      if (!c.denied) continue;
      b.source->deniedStreams.clear();
      const int64_t run3 = b.run(kT2 + 3600, options);
      EXPECT_EQ(b.namesWith("-" + std::to_string(run3) + "-I-0-X").size(), 2u);
      ASSERT_TRUE(b.db->loadItemInfo(b.pathID(u"C:\\src\\x"), info));
      EXPECT_EQ(info.getType(), basq::IFileInfoBase::typeFile);
    }
  }
}
