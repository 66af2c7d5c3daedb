#include <gtest/gtest.h>

#include "RestoreTestSupport.h"
#include "strx/FolderBasedFileGrouper.h"
#include "strx/FolderRevisionView.h"

namespace {

using basq::CTime;
using basq::String;
using restoretest::Entry;
using strx::CBackupPath;
using strx::CFolderIndexView;

CTime at(int64_t seconds) { return CTime::fromCTime(1700000000 + seconds); }

class FolderRevisionView : public ::testing::Test, protected restoretest::BackupFixture {
 protected:
  const CBackupPath folder{u"C:\\data"};

  void SetUp() override {
    writeRevision(folder, 1, strx::folderIndexFileTypeFull,
                  {Entry::file(u"a", "1"), Entry::file(u"b", "1"), Entry::file(u"c", "1")}, at(100), 1);
    writeRevision(folder, 2, strx::folderIndexFileTypeDiff,
                  {Entry::file(u"b", "22"), Entry::gone(u"c"), Entry::file(u"d", "22")}, at(200), 2);
    // Its last part never arrived.
    writeRevision(folder, 3, strx::folderIndexFileTypeDiff, {Entry::file(u"a", "333"), Entry::file(u"e", "333")},
                  at(300), 1, false);
    writeRevision(folder, 4, strx::folderIndexFileTypeFull, {Entry::file(u"x", "4444")}, at(400));
    writeRevision(folder, 5, strx::folderIndexFileTypeDeleted, {}, at(500));
    writeRevision(folder, 6, strx::folderIndexFileTypeDiff, {Entry::file(u"y", "666666")}, at(600));
  }

  basq::TArray<strx::CFolderRevisionParts> revisionsAt(CTime time) {
    basq::P<strx::CFolderBasedFileGrouper> grouper =
        new strx::CFolderBasedFileGrouper(storage->createFolderBasedFileEnum(encryptedPath(folder)));
    EXPECT_TRUE(grouper->nextFolder());
    return strx::selectFolderRevisions(grouper->getCurrDescs(), time);
  }

  // name=size of every entry of the view.
  std::string viewAt(CTime time, CFolderIndexView::Use use = CFolderIndexView::restoreUse) {
    basq::P<CFolderIndexView> view = new CFolderIndexView(storage.get(), keys.get(), revisionsAt(time), 50, use);
    std::string out;
    for (;;) {
      bool has = false;
      while (!view->advance(has)) {
      }
      if (!has) return out;
      auto reader = view->getCurrReader();
      out += reader->getCurrName().toUTF8() + "=" + std::to_string(reader->getCurrMetaInfo().getSize()) + " ";
    }
  }
};

TEST_F(FolderRevisionView, TheNewestFullRevisionWithItsLaterCompleteDiffsAsOfEachTime) {
  EXPECT_EQ(viewAt(at(50)), "");
  EXPECT_EQ(viewAt(at(150)), "a=1 b=1 c=1 ");
  // Stored at the time itself does not count.
  EXPECT_EQ(viewAt(at(200)), "a=1 b=1 c=1 ");
  EXPECT_EQ(viewAt(at(250)), "a=1 b=2 d=2 ");
  // The diff without its last part is passed over.
  EXPECT_EQ(viewAt(at(350)), "a=1 b=2 d=2 ");
  EXPECT_EQ(viewAt(at(450)), "x=4 ");
  // Deleted: nothing, until a later diff brings entries again.
  EXPECT_TRUE(revisionsAt(at(550)).isEmpty());
  EXPECT_EQ(viewAt(at(550)), "");
  EXPECT_EQ(viewAt(CTime::invalid()), "y=6 ");
  auto revisions = revisionsAt(at(350));
  ASSERT_EQ(revisions.getCount(), 2u);
  EXPECT_EQ(revisions[0].parts.getCount(), 3u);
  EXPECT_EQ(revisions[1].runID, 2);
}

TEST_F(FolderRevisionView, APartThatVanishesIsPassedOverAndBrokenPartsFailOrAreSkipped) {
  auto revisions = revisionsAt(at(250));
  // Run 1's part 1 ("b") goes before its download.
  storage->deleteFolderIndexPart(revisions[0].parts[1].toString())->waitFinished(-1);
  auto vanished = [&](CFolderIndexView::Use use) {
    basq::P<CFolderIndexView> view = new CFolderIndexView(storage.get(), keys.get(), revisions, 50, use);
    std::string names;
    for (bool has = true; has;) {
      while (!view->advance(has)) {
      }
      if (has) names += view->getCurrReader()->getCurrName().toUTF8();
    }
    return names;
  };
  // The restore says so instead of leaving "b" out; the loader shows what is there.
  try {
    vanished(CFolderIndexView::restoreUse);
    ADD_FAILURE() << "a part that vanished was passed over";
  } catch (const basq::CError& e) {
    EXPECT_NE(e.getMessage().find(u"has been deleted during restore"), String::npos) << e.getMessage().toUTF8();
  }
  EXPECT_EQ(vanished(CFolderIndexView::itemLoaderUse), "abd");

  // A damaged part: the restore's view throws, the loader's passes it over.
  const auto beforeTheRemoval = revisions;
  writeRevision(folder, 7, strx::folderIndexFileTypeFull, {Entry::file(u"p", "7"), Entry::file(u"q", "7")}, at(700), 1);
  revisions = revisionsAt(at(800));
  basq::P<restoretest::CTamperingStorage> tampered = new restoretest::CTamperingStorage(storage.get());
  tampered->damagedParts[revisions[0].parts[0].toString()] = "not a folder index part";
  auto namesOf = [&](CFolderIndexView::Use use) {
    basq::P<CFolderIndexView> v = new CFolderIndexView(tampered.get(), keys.get(), revisions, 50, use);
    std::string out;
    for (bool has = true; has;) {
      while (!v->advance(has)) {
      }
      if (has) out += v->getCurrReader()->getCurrName().toUTF8();
    }
    return out;
  };
  EXPECT_THROW(namesOf(CFolderIndexView::restoreUse), basq::CError);
  EXPECT_EQ(namesOf(CFolderIndexView::itemLoaderUse), "q");

  // While downloads are held, advance answers "not ready" within its wait.
  tampered->held = true;
  basq::P<CFolderIndexView> v = new CFolderIndexView(tampered.get(), keys.get(), beforeTheRemoval, 0);
  bool has = true;
  EXPECT_FALSE(v->advance(has));
  EXPECT_FALSE(v->advance(has));
  tampered->held = false;
  EXPECT_TRUE(v->advance(has));
  EXPECT_TRUE(has);
  EXPECT_EQ(v->getCurrReader()->getCurrName(), String(u"a"));
}

// A part rewritten with its entries out of name order: each entry stands
// on its own. The restore's view gives every one and then names the damage;
// the loader lists every one too, not only those before the first out of
// order.
TEST_F(FolderRevisionView, EntriesOutOfOrderAreEachGivenByTheRestoreAndListedByTheLoader) {
  const auto revisions = revisionsAt(at(150));
  ASSERT_EQ(revisions.getCount(), 1u);
  ASSERT_EQ(revisions[0].parts.getCount(), 3u);
  // Part 0 ("a") rewritten as "a", "d": part 1's "b" then sorts before it.
  basq::P<strx::IOperation> download = storage->downloadFolderIndexPart(revisions[0].parts[0]);
  ASSERT_TRUE(download->waitFinished(-1));
  basq::P<basq::TBuffer<unsigned char>> bytes = basq::castTo<basq::TBuffer<unsigned char>>(download->getResult());
  ASSERT_TRUE(bytes);
  basq::CBufferStream in(bytes.get());
  basq::CDataInStream din(&in);
  strx::CFolderIndexReader reader;
  reader.load(din, keys.get());
  ASSERT_TRUE(reader.next());
  strx::CFolderIndexWriter writer(params.get());
  std::vector<strx::CFolderIndexData> refs;
  for (int32_t i = 0; i < reader.getCurrDataCount(); ++i) refs.push_back(reader.getCurrData(i));
  for (const char16_t* name : {u"a", u"d"})
    writer.addEntry(name, reader.getCurrChanged(), reader.getCurrNodeID(), reader.getCurrMetaInfo(), refs.data(),
                    static_cast<int32_t>(refs.size()));
  basq::CBufferStream out;
  basq::CDataOutStream dout(&out);
  writer.store(dout);
  basq::P<restoretest::CTamperingStorage> tampered = new restoretest::CTamperingStorage(storage.get());
  tampered->damagedParts[revisions[0].parts[0].toString()] =
      std::string(reinterpret_cast<const char*>(out.getBuffer().getData()), out.getBuffer().getUsed());
  for (CFolderIndexView::Use use : {CFolderIndexView::restoreUse, CFolderIndexView::itemLoaderUse}) {
    SCOPED_TRACE(use);
    basq::P<CFolderIndexView> view = new CFolderIndexView(tampered.get(), keys.get(), revisions, 50, use);
    std::string names, damage;
    try {
      for (bool has = true; has;) {
        while (!view->advance(has)) {
        }
        if (has) names += view->getCurrReader()->getCurrName().toUTF8();
      }
    } catch (const basq::CError& e) {
      damage = e.getMessage().toUTF8();
    }
    EXPECT_EQ(names, "adbc");
    if (use == CFolderIndexView::restoreUse) {
      EXPECT_NE(damage.find("holds an entry 'b' that does not sort after 'd'"), std::string::npos) << damage;
    } else {
      EXPECT_EQ(damage, "");
    }
  }
}

}  // namespace

namespace {

TEST_F(FolderRevisionView, ARevisionWithAGapInItsPartsIsRefusedNotRestoredInPart) {
  basq::P<strx::CFolderBasedFileGrouper> grouper =
      new strx::CFolderBasedFileGrouper(storage->createFolderBasedFileEnum(encryptedPath(folder)));
  ASSERT_TRUE(grouper->nextFolder());
  // Run 1's part 1 of 3 left out, as a listing taken while it was removed shows it.
  basq::TDirtyArray<strx::CFolderBasedFileDesc> files;
  for (size_t i = 0; i < grouper->getCurrDescs().getCount(); ++i) {
    const strx::CFolderBasedFileDesc& d = grouper->getCurrDescs()[i];
    if (d.getID().getRunID() == 1 && d.getID().getPartNum() == 1) continue;
    files.add(d);
  }
  try {
    strx::selectFolderRevisions(files, at(150));
    ADD_FAILURE() << "a revision with a gap was used";
  } catch (const basq::CError& e) {
    EXPECT_NE(e.getMessage().find(u"of run 1 lacks its part 1"), String::npos) << e.getMessage().toUTF8();
  }
}

// A killed session's parts of a run and those of the session that ran on
// after it, as a version before this one left them: the ones stored last are read,
// whatever the listing's order, and the killed one's parts beyond their
// last are not.
TEST_F(FolderRevisionView, OfTwoPartsOfOneNumberTheOneStoredLastIsRead) {
  auto problems = [&] {
    basq::P<strx::CFolderBasedFileGrouper> grouper =
        new strx::CFolderBasedFileGrouper(storage->createFolderBasedFileEnum(encryptedPath(folder)));
    EXPECT_TRUE(grouper->nextFolder());
    std::vector<String> said;
    strx::selectFolderRevisions(grouper->getCurrDescs(), CTime::invalid(), {}, &said);
    std::string out;
    for (const String& s : said) out += s.toUTF8() + "\n";
    return out;
  };
  reopenAsAnEarlierVersion();
  // Three parts, then one: "...-I-0-F" is listed before "...-I-0-FL-1".
  writeRevision(folder, 7, strx::folderIndexFileTypeFull,
                {Entry::file(u"a", "55555"), Entry::file(u"b", "55555"), Entry::file(u"c", "55555")}, at(700), 1);
  writeRevision(folder, 7, strx::folderIndexFileTypeFull, {Entry::file(u"z", "1")}, at(710));
  EXPECT_EQ(viewAt(CTime::invalid()), "z=1 ");
  EXPECT_NE(problems().find("(run 7) holds two parts numbered 0"), std::string::npos) << problems();
  // One part each, the older listed second ("...-I-0-FL-1" before "...-I-0-FL-5").
  writeRevision(folder, 8, strx::folderIndexFileTypeFull, {Entry::file(u"a", "55555")}, at(800));
  writeRevision(folder, 8, strx::folderIndexFileTypeFull, {Entry::file(u"z", "1")}, at(810));
  EXPECT_EQ(viewAt(CTime::invalid()), "z=1 ");
  EXPECT_NE(problems().find("only the one stored last ('" + encryptedPath(folder).toUTF8() + "-8-I-0-FL-1') is read"),
            std::string::npos)
      << problems();
}

}  // namespace
