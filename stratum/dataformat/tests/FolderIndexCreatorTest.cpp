/*
 * Feeds entries to CFolderIndexCreator, which collects them into index parts and uploads those to
 * an in-memory storage. The tests look at the result from two sides: the storage's log gives the
 * names and order of uploads, and a separate decoder reads back what a stored part contains. A
 * part is closed when the next entry arrives after the size limit is reached, and finish() writes
 * the part marked as last. The same input has to give the same parts with or without worker
 * threads, and with or without storing and reloading the creator between entries.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FormatTestHelpers.h"
#include "basq/Error.h"
#include "strx/EngineErrors.h"
#include "strx/FolderIndexCreator.h"
#include "strxtest/MemoryStorage.h"

namespace strx {
namespace {

using basq::String;
using basq::TBuffer;
using strxtest::CMemoryBackupStorage;
using strxtest::InBytes;
using strxtest::storedBytes;

const String kRevision("YWJj-1a");

CFolderIndexMetaInfo meta(int64_t size) {
  CFolderIndexMetaInfo m;
  m.setType(basq::IFileInfoBase::typeFile);
  m.setSize(size);
  return m;
}

struct Fixture {
  basq::P<CMemoryBackupStorage> storage{new CMemoryBackupStorage()};
  basq::P<CBackupParams> params = strxtest::nullCipherParams();

  // Both arguments show up in the part names: F or D for a full or diff index, then L and the size
  // in hexadecimal on the last part alone. The default 0x3e8 therefore gives "FL-3e8" at the end
  // of the name.
  basq::P<CFolderIndexCreator> creator(FolderIndexFileType type = folderIndexFileTypeFull, int64_t size = 0x3e8) {
    return new CFolderIndexCreator(storage.get(), kRevision, params.get(), type, size);
  }
  // Keeps just the store and syncPoint lines, in log order, so other storage calls do not disturb
  // the comparisons.
  std::vector<std::string> uploads() const {
    std::vector<std::string> v;
    for (const std::string& line : storage->log)
      if (line.rfind("store ", 0) == 0 || line.rfind("syncPoint", 0) == 0) v.push_back(line);
    return v;
  }
  // The entry names of one stored part, as the python3 decoder reads them.
  std::vector<std::string> namesIn(const std::string& file) const {
    strxtest::Flat f = strxtest::pythonDecode("indexpart", strxtest::textBytes(storage->bytesOf(String(file))));
    std::vector<std::string> names;
    for (int i = 0; i < std::stoi(f["entries.count"]); ++i) names.push_back(f["entries." + std::to_string(i) + ".name"]);
    return names;
  }
};

TEST(FolderIndexCreator, EntriesBelowTheLimitGoIntoOneLastPart) {
  Fixture fx;
  auto c = fx.creator();
  c->addEntry(u"a", true, 1, meta(1), nullptr, 0);
  c->markAsDeleted(u"b");
  c->addEntry(u"c", false, 2, meta(2), nullptr, 0);
  EXPECT_TRUE(fx.uploads().empty());
  c->finish();
  c->finish();  // does nothing
  EXPECT_TRUE(c->isFinished());
  // An index of a single part is stored without a sync point before it.
  EXPECT_EQ(fx.uploads(), (std::vector<std::string>{"store F-YWJj-1a-I-0-FL-3e8"}));
  EXPECT_EQ(fx.namesIn("F-YWJj-1a-I-0-FL-3e8"), (std::vector<std::string>{"a", "b", "c"}));
  strxtest::Flat f =
      strxtest::pythonDecode("indexpart", strxtest::textBytes(fx.storage->bytesOf(String("F-YWJj-1a-I-0-FL-3e8"))));
  // The deletion of "b" counts as a change along with "a"; "c" was added with false and is the one
  // unchanged entry.
  EXPECT_EQ(f["changedCount"], "2");
  EXPECT_EQ(f["unchangedCount"], "1");
}

// With a limit of 1, one entry already fills a part. "a" stays in part 0 until "b" arrives, the
// second "b" pushes the first out as part 1, and finish() stores the second as part 2. The sync
// point stands between the earlier parts and the last one, so a part marked L is not stored ahead
// of it.
TEST(FolderIndexCreator, ATinyLimitClosesAPartPerEntryAndSyncsBeforeTheLast) {
  Fixture fx;
  fx.params->setPartFinishUncompressedDataSize(1);
  auto c = fx.creator(folderIndexFileTypeDiff, 0);
  c->addEntry(u"a", true, 1, meta(1), nullptr, 0);
  EXPECT_TRUE(fx.uploads().empty());  // a part goes when the next entry comes
  c->addEntry(u"b", true, 2, meta(1), nullptr, 0);
  c->addEntry(u"b", true, 3, meta(1), nullptr, 0);  // an equal name passes
  EXPECT_EQ(c->getCurrPartNum(), 2);
  c->finish();
  EXPECT_EQ(fx.uploads(), (std::vector<std::string>{"store F-YWJj-1a-I-0-D", "store F-YWJj-1a-I-1-D", "syncPoint ",
                                                    "store F-YWJj-1a-I-2-DL-0"}));
  EXPECT_EQ(fx.namesIn("F-YWJj-1a-I-1-D"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(fx.namesIn("F-YWJj-1a-I-2-DL-0"), (std::vector<std::string>{"b"}));
}

// Parts sealed on workers and uploaded at their turn are the parts made here.
TEST(FolderIndexCreator, WorkersStoreThePartsThatOneThreadStores) {
  std::vector<std::string> stores[2];
  std::vector<strxtest::Flat> decoded[2];
  for (int threads : {0, 4}) {
    SCOPED_TRACE(threads);
    Fixture fx;
    fx.params->setPartFinishUncompressedDataSize(300);
    // Zero threads means a null pointer, and the creator then stores its parts itself.
    basq::P<CPieceWorkers> workers(threads ? new CPieceWorkers(threads) : nullptr);
    basq::P<CFolderIndexCreator> c(new CFolderIndexCreator(fx.storage.get(), kRevision, fx.params.get(),
                                                           folderIndexFileTypeFull, 7, workers.get()));
    // Counting from 100 keeps the numbers at three digits. With plain 0 to 19, "entry10" would
    // come after "entry9" and be refused as out of order.
    for (int i = 0; i < 20; ++i)
      c->addEntry(String("entry") + basq::toString(100 + i), i % 3 == 0, i, meta(i), nullptr, 0);
    c->finish();
    // Has to run before the log is read, since parts handed to the workers may still be waiting
    // for their turn after finish().
    if (workers) workers->commitAll();
    const int at = threads > 0;
    for (const std::string& line : fx.uploads())
      if (line.rfind("store ", 0) == 0) stores[at].push_back(line);
    for (const std::string& line : stores[at]) {
      // Cuts off the six characters of "store " to leave the file name.
      decoded[at].push_back(
          strxtest::pythonDecode("indexpart", strxtest::textBytes(fx.storage->bytesOf(String(line.substr(6))))));
      decoded[at].back().erase("envelope.salt");  // each set of parameters has its own
    }
  }
  // With several parts the workers have an order to keep; a single part would prove nothing.
  EXPECT_GT(stores[0].size(), 3u);
  EXPECT_EQ(stores[1], stores[0]);
  EXPECT_TRUE(decoded[1] == decoded[0]) << "the parts decode differently";
}

// A full index without entries still stores one empty last part, whereas an empty diff index
// stores nothing and yet counts as finished.
TEST(FolderIndexCreator, EmptyIndexes) {
  Fixture full;
  full.creator()->finish();
  EXPECT_EQ(full.uploads(), (std::vector<std::string>{"store F-YWJj-1a-I-0-FL-3e8"}));
  strxtest::Flat f =
      strxtest::pythonDecode("indexpart", strxtest::textBytes(full.storage->bytesOf(String("F-YWJj-1a-I-0-FL-3e8"))));
  EXPECT_EQ(f["entries.count"], "0");
  EXPECT_EQ(f["changedCount"], "0");

  Fixture diff;
  auto c = diff.creator(folderIndexFileTypeDiff);
  c->finish();
  EXPECT_TRUE(c->isFinished());
  EXPECT_TRUE(diff.uploads().empty());
}

TEST(FolderIndexCreator, NamesComeInCodePointOrder) {
  // The first name starts with U+1F600 and the second with U+FF01, so by code point the second
  // sorts first. In UTF-16 the first begins with the surrogate D83D, which is below FF01, and
  // comparing units would reverse them.
  const std::string emoji = "\xf0\x9f\x98\x80x", fullWidth = "\xef\xbc\x81y";
  struct Case {
    std::vector<std::string> names;
    bool passes;
  } cases[] = {
      {{"a", "b"}, true},
      {{"b", "a"}, false},
      {{"a", "b", "a"}, false},
      {{"a", "a"}, true},
      // UTF-16 unit order puts these the other way round.
      {{fullWidth, emoji}, true},
      {{emoji, fullWidth}, false},
      {{"Z", "a", "\xc3\xa9"}, true},
  };
  for (const Case& c : cases) {
    Fixture fx;
    auto creator = fx.creator();
    try {
      // In each refused case the last name is the one that throws, so the handler can expect one
      // entry fewer than names given: "a", "b", "a" leaves two.
      for (const std::string& name : c.names) creator->addEntry(String::fromUTF8(name), true, 1, meta(1), nullptr, 0);
      EXPECT_TRUE(c.passes) << c.names.back();
    } catch (const basq::CError& e) {
      EXPECT_FALSE(c.passes) << c.names.back();
      EXPECT_EQ(e.getMessage(), String("Internal error: folder index entries must be written in alphabetical order."));
      // The refused entry left nothing behind: the index holds the others.
      creator->finish();
      EXPECT_EQ(fx.namesIn("F-YWJj-1a-I-0-FL-3e8").size(), c.names.size() - 1);
    }
  }
  Fixture fx;
  auto creator = fx.creator();
  try {
    // A node ID of -1 is refused for a known hard link, and the error carries the entry's name as
    // a property.
    creator->addEntryWithKnownHardLink(u"h", true, -1, meta(1), nullptr, 0, CBackupPath(u"C:\\x"));
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(),
              String("INTERNAL ERROR: CFolderIndexCreator::addEntryWithKnownHardLink called with nodeID==-1"));
    EXPECT_EQ(e.getProps().get("entryName"), String("h"));
  }
}

TEST(FolderIndexCreator, AFailedUploadCanBeTriedAgain) {
  Fixture fx;
  fx.params->setPartFinishUncompressedDataSize(1);
  auto c = fx.creator();
  c->addEntry(u"a", true, 1, meta(1), nullptr, 0);
  // The hook runs inside addEntry, because adding "b" first has to upload the full part with "a".
  fx.storage->beforeStore = [](const String&) { throw CInterruptingError("offline", String(), 1); };
  EXPECT_THROW(c->addEntry(u"b", true, 2, meta(1), nullptr, 0), CInterruptingError);
  // The part number moves on only after a successful upload, so the retry stores under the same
  // name. "b" must not have been added before the throw: equal names pass the order check, so the
  // retry would leave it in the index twice.
  EXPECT_EQ(c->getCurrPartNum(), 0);
  fx.storage->beforeStore = nullptr;
  c->addEntry(u"b", true, 2, meta(1), nullptr, 0);
  c->finish();
  EXPECT_EQ(fx.namesIn("F-YWJj-1a-I-0-F"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(fx.namesIn("F-YWJj-1a-I-1-FL-3e8"), (std::vector<std::string>{"b"}));
}

TEST(FolderIndexCreator, ResumedAfterEveryEntryUploadsTheSameParts) {
  std::vector<std::string> names;
  // The names run from "item10" to "item21", two digits throughout, so they are already in the
  // order the creator demands.
  for (int i = 0; i < 12; ++i) names.push_back("item" + std::to_string(10 + i));
  // One set of parameters: the envelopes then carry the same salt and key.
  basq::P<CBackupParams> params = strxtest::nullCipherParams();
  params->setPartFinishUncompressedDataSize(300);
  auto run = [&](bool resume) {
    Fixture fx;
    fx.params = params;
    basq::P<CFolderIndexCreator> c = fx.creator();
    for (const std::string& n : names) {
      if (n == "item13")
        c->markAsDeleted(String(n));
      else
        c->addEntry(String(n), n < "item15", 7, meta(static_cast<int64_t>(n.size())), nullptr, 0);
      // The part is usually still open here, so its collected entries have to survive in the state
      // too.
      if (resume) {
        TBuffer<unsigned char> state = storedBytes([&](auto& out) { c->storeState(out); });
        InBytes in(state);
        // Revision, index type and size are not passed again and must come from the state, or the
        // part names would differ from the straight run.
        c = new CFolderIndexCreator(fx.storage.get(), fx.params.get(), in.in);
        // Bytes left over would mean that storing and loading disagree about the layout.
        EXPECT_TRUE(in.in.isEndOfStream());
      }
    }
    c->finish();
    // Returned as a copy, since the storage goes away with the fixture.
    return fx.storage->files;
  };
  auto straight = run(false);
  auto resumed = run(true);
  ASSERT_GT(straight.size(), 2u);
  // The loop below advances both iterators but tests just one for its end, so the sizes must match
  // first.
  ASSERT_EQ(straight.size(), resumed.size());
  for (auto a = straight.begin(), b = resumed.begin(); a != straight.end(); ++a, ++b) {
    EXPECT_EQ(a->first, b->first);
    EXPECT_EQ(a->second.bytes, b->second.bytes) << a->first.toUTF8();
  }

  Fixture fx;
  // The state is a single version byte. The version must therefore be refused before anything
  // after it is read.
  TBuffer<unsigned char> v1 = storedBytes([](auto& o) { o.writeUInt8(1); });
  InBytes in(v1);
  try {
    CFolderIndexCreator c(fx.storage.get(), fx.params.get(), in.in);
    FAIL();
  } catch (const CStreamFormatError& e) {
    EXPECT_EQ(e.getCode(), 1);
    EXPECT_EQ(e.getMessage(), String("Invalid folder index creator state data version"));
  }
}

}  // namespace
}  // namespace strx
