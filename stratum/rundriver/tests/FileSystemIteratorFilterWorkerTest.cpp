/*
 * Drives a filtered folder walk over a small real tree mapped to C:\src and compares the text it
 * yields with expected listings. A walk alternates between two loops: nextFolder opens a folder,
 * then nextFolderItem must be called until it returns false before the walk can move on or be
 * stored. The helpers turn that protocol into strings, and a worker's state into bytes and back,
 * so that an interrupted walk can be compared with an unbroken one. The remaining tests cover a
 * folder replaced during the walk, refused file information, older or broken stored states, and
 * calls out of order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "basq/Stream.h"
#include "strx/BackupFileSystem.h"
#include "strx/EngineErrors.h"
#include "strx/FileSet.h"
#include "strx/FileSetIteration.h"
#include "strx/FileSetOperations.h"
#include "strx/FileSystemIteratorFilterWorker.h"
#include "strx/FileSystemProxyBase.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"
#include "RunDriverTestSupport.h"

using basq::P;
using basq::String;
using namespace strx;
using rundrivertest::CDenyingFileSystem;

namespace {

using Bytes = basq::TBuffer<unsigned char>;

// Throws what storeState throws: a worker with a folder open refuses to be stored, and the tests
// rely on that error passing through here.
Bytes store(const CFileSystemIteratorFilterWorker& w) {
  Bytes buffer;
  P<basq::CBufferStream> s(new basq::CBufferStream(&buffer));
  basq::CDataOutStream out(s.get());
  w.storeState(out);
  return buffer;
}

class FilterWorkerTest : public ::testing::Test {
 protected:
  FilterWorkerTest() {
    // Only skip holds no .txt file, so a *.txt walk still lists that folder but finds nothing to
    // include in it.
    for (const char* f : {"a.txt", "b.doc", "sub/c.txt", "sub/deep/d.txt", "sub/deep/e.doc", "skip/f.doc"}) {
      std::filesystem::create_directories(std::filesystem::path(m_dir / f).parent_path());
      strxtest::writeFile(m_dir / f, "x");
    }
    CPathToURIMapper mapper;
    mapper.addMapping(CBackupPath(u"C:\\src"),
                      basq::CURI(basq::TPathImpl<basq::CUnixPathTraits>(String(m_dir.str())), false));
    m_fs = new CDenyingFileSystem(P<IBackupFileSystem>(new CBackupFileSystem(nullptr, &mapper)));
  }
  P<CFileSystemIteratorFilterWorker> worker(std::vector<P<IFileSet>> v) {
    return P<CFileSystemIteratorFilterWorker>(
        new CFileSystemIteratorFilterWorker(m_fs, m_fs->createIterator(), rundrivertest::fileSets(std::move(v))));
  }
  // Takes no file sets, because a restored worker gets them from the stored bytes. The buffer is a
  // copy, since the stream needs a pointer to a mutable one while callers keep theirs for
  // comparison.
  P<CFileSystemIteratorFilterWorker> restore(Bytes bytes) {
    P<basq::CBufferStream> s(new basq::CBufferStream(&bytes));
    basq::CDataInStream in(s.get());
    return P<CFileSystemIteratorFilterWorker>(new CFileSystemIteratorFilterWorker(m_fs, m_fs->createIterator(), in));
  }

  // One line per folder ("path +" when included), then its items sorted
  // ("  name +"): a folder's items come in the listing's order.
  static std::string folderLines(CFileSystemIteratorFilterWorker& w) {
    // Expects nextFolder to have just returned true. The loop below reads the items to their end,
    // which is also what makes the worker storable again.
    std::string out = w.getFolderPath().getPath().toUTF8() + (w.isFolderIncluded() ? " +" : "") + "\n";
    std::vector<std::string> items;
    while (w.nextFolderItem())
      items.push_back("  " + w.getIterator()->getItemBackupName().toUTF8() + (w.isItemIncluded() ? " +" : ""));
    // Only items are sorted. The order of the folders is the worker's own, so expected texts such
    // as skip before sub do test it.
    std::sort(items.begin(), items.end());
    for (const std::string& i : items) out += i + "\n";
    return out;
  }
  static std::string walk(CFileSystemIteratorFilterWorker& w) {
    std::string out;
    while (w.nextFolder()) out += folderLines(w);
    return out;
  }

  // Declared before m_fs, so the folder exists when the constructor maps it and outlives the file
  // system object.
  strxtest::TempDir m_dir;
  P<CDenyingFileSystem> m_fs;
};

}  // namespace

TEST_F(FilterWorkerTest, WalksBreadthFirstIntoFoldersThatMayHoldIncludedItems) {
  struct Case {
    const char* name;
    std::vector<P<IFileSet>> sets;
    const char* walk;
  } cases[] = {
      {"no file sets", {}, ""},
      {"no base folders", {P<IFileSet>(new CFileSetUnion())}, ""},
      // Sub folders do not match *.txt, yet hold included items: listed,
      // reported not included.
      {"txt below src",
       {rundrivertest::fileSet(u"C:\\src", u"*.txt")},
       "C:\\src\n  a.txt +\n  b.doc\n  skip\n  sub\n"
       "C:\\src\\skip\n  f.doc\n"
       "C:\\src\\sub\n  c.txt +\n  deep\n"
       "C:\\src\\sub\\deep\n  d.txt +\n  e.doc\n"},
      {"flat", {rundrivertest::fileSet(u"C:\\src", u"*", false)}, "C:\\src\n  a.txt +\n  b.doc +\n  skip +\n  sub +\n"},
      // Nothing below a folder that the set leaves out whole is listed.
      {"nothing possible",
       {P<IFileSet>(new CFileSetDifference())},
       ""},
  };
  // The difference of a set and an equal one is empty, so nothing below C:\src can be included.
  // The base folder itself is still reported, without a plus sign and without items.
  P<CFileSetDifference> none(new CFileSetDifference());
  none->add(rundrivertest::fileSet(u"C:\\src", u"*"));
  none->add(rundrivertest::fileSet(u"C:\\src", u"*"));
  // Fills the last case by its index, so a case inserted before it must move this number too.
  cases[4].sets = {none};
  cases[4].walk = "C:\\src\n";
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    P<CFileSystemIteratorFilterWorker> w = worker(c.sets);
    EXPECT_EQ(walk(*w), c.walk);
    // Asking again after the end gives false once more, not an error.
    EXPECT_FALSE(w->nextFolder());
  }
}

// A folder its parent listed and that a link (or a file) took the place of
// before its turn is passed over as gone: listed, it would give the entries
// of the folder the link points to under its name. The rest of the walk
// goes on, a resumed one alike.
TEST_F(FilterWorkerTest, AFolderReplacedByALinkAfterItsParentWasListedIsGone) {
  const std::vector<P<IFileSet>> sets{rundrivertest::fileSet(u"C:\\src", u"*.txt")};
  for (const bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "resumed" : "unbroken");
    // The tree is rebuilt for both passes. This time deep is empty, which does not matter because
    // the walk fails at sub before it could queue deep.
    std::filesystem::remove_all(m_dir / "sub");
    std::filesystem::create_directories(m_dir / "sub/deep");
    strxtest::writeFile(m_dir / "sub/c.txt", "x");
    P<CFileSystemIteratorFilterWorker> w = worker(sets);
    ASSERT_TRUE(w->nextFolder());
    EXPECT_EQ(folderLines(*w), "C:\\src\n  a.txt +\n  b.doc\n  skip\n  sub\n");
    // Allowed here because folderLines has read C:\src to its end. By now skip and sub are queued,
    // so the restored worker must notice the replacement without having listed the parent itself.
    if (resumed) w = restore(store(*w));
    std::filesystem::remove_all(m_dir / "sub");
    // The relative target resolves beside the link, so following it would show f.doc under the
    // name sub.
    std::filesystem::create_directory_symlink("skip", m_dir / "sub");
    ASSERT_TRUE(w->nextFolder());
    EXPECT_EQ(folderLines(*w), "C:\\src\\skip\n  f.doc\n");
    try {
      w->nextFolder();
      ADD_FAILURE() << "the link was listed as the folder: " << folderLines(*w);
    } catch (const basq::CError& e) {
      EXPECT_TRUE(basq::isFileOrFolderNotFoundError(e)) << e.getMessage().toUTF8();
      EXPECT_NE(e.getMessage().find(u"C:\\src\\sub"), String::npos) << e.getMessage().toUTF8();
    }
    // The failed folder stays the current one, so a caller can name it in its report.
    EXPECT_EQ(w->getFolderPath().getPath(), String(u"C:\\src\\sub"));
    // The error has used up the folder's turn: the next call goes on instead of trying sub again,
    // and finds the queue empty.
    EXPECT_FALSE(w->nextFolder());
    std::filesystem::remove(m_dir / "sub");
  }
}

TEST_F(FilterWorkerTest, AResumedWalkFromEveryStorablePointMatchesAnUnbrokenOne) {
  const std::vector<P<IFileSet>> input{rundrivertest::fileSet(u"C:\\src\\sub", u"*.doc"), rundrivertest::fileSet(u"C:\\src", u"*.txt")};
  const std::string unbroken = walk(*worker(input));
  ASSERT_FALSE(unbroken.empty());
  // Has no upper bound: it ends with the first pass whose break point is never reached. A walk of
  // four folders has the points 0 to 4, one before every nextFolder call including the one that
  // returns false, so pass 5 runs unbroken and stops the loop.
  for (int breakAt = 0;; ++breakAt) {
    SCOPED_TRACE(breakAt);
    P<CFileSystemIteratorFilterWorker> w = worker(input);
    std::string out;
    int point = 0;
    bool broke = false;
    for (;;) {
      if (point++ == breakAt) {
        ASSERT_TRUE(w->canStore());
        const Bytes bytes = store(*w);
        w = restore(bytes);
        // Storing the restored worker at once must give identical bytes, so loading loses nothing
        // and adds nothing.
        EXPECT_EQ(store(*w), bytes);
        broke = true;
      }
      if (!w->nextFolder()) break;
      // Between nextFolder and the end of the items the worker is in no storable state, and
      // storing must throw, not write a partial state.
      EXPECT_FALSE(w->canStore());
      EXPECT_THROW(store(*w), basq::CError);
      out += folderLines(*w);
    }
    EXPECT_EQ(out, unbroken);
    if (!broke) break;
  }
}

TEST_F(FilterWorkerTest, AStateCapturedAtAFolderStoresAsItStoodWhileTheWalkGoesOn) {
  // 600 folders side by side: the queue of folders to walk spans chunks,
  // and fills and empties again.
  for (int i = 0; i < 600; ++i) {
    const std::string folder = m_dir / ("many/d" + std::to_string(i));
    std::filesystem::create_directories(folder);
    strxtest::writeFile(folder + "/x.txt", "x");
  }
  const std::vector<P<IFileSet>> input{rundrivertest::fileSet(u"C:\\src", u"*.txt")};
  P<CFileSystemIteratorFilterWorker> w = worker(input);
  std::vector<std::shared_ptr<const CFileSystemIteratorFilterWorker::CState>> captured;
  std::vector<Bytes> stored;
  std::vector<std::string> rest;  // the walk from each capture on
  // Keeps three parallel lists: the captured state, the bytes the worker stores at the same
  // moment, and an empty text that collects the walk from here on.
  auto capture = [&] {
    captured.push_back(w->captureState());
    stored.push_back(store(*w));
    rest.emplace_back();
  };
  capture();
  while (w->nextFolder()) {
    const std::string lines = folderLines(*w);
    // Every earlier capture gets these lines, so rest[0] ends as the whole walk and the last entry
    // stays empty.
    for (std::string& r : rest) r += lines;
    capture();
  }
  // The walk has 605 folders: C:\src, many, skip, sub, deep and the 600 made above. With the
  // capture before the first one that makes 606.
  ASSERT_GT(captured.size(), 600u);
  // Steps of 37 take 17 samples, from 0 to 592, which keeps the number of restored walks small.
  for (size_t i = 0; i < captured.size(); i += 37) {
    SCOPED_TRACE(i);
    Bytes bytes;
    P<basq::CBufferStream> s(new basq::CBufferStream(&bytes));
    basq::CDataOutStream out(s.get());
    // Stored only after the walk has ended, so a capture that shared changing data with the worker
    // would differ from the bytes taken at its time.
    captured[i]->store(out);
    EXPECT_EQ(bytes, stored[i]);
    EXPECT_EQ(walk(*restore(bytes)), rest[i]);
  }
}

TEST_F(FilterWorkerTest, ABaseFolderWhoseInformationFailsIsTestedAsAFolder) {
  m_fs->denied = u"C:\\src\\sub";
  // The set may take items below it: the error reaches the driver, which
  // may try again or give the folder up.
  P<CFileSystemIteratorFilterWorker> w = worker({rundrivertest::fileSet(u"C:\\src\\sub", u"*.txt")});
  EXPECT_THROW(w->nextFolder(), basq::CError);
  // The error leaves the worker at the test of the same folder. That state can be stored, and the
  // next nextFolder repeats the test, which is why it throws again below.
  EXPECT_EQ(w->getState(), CFileSystemIteratorFilterWorker::StateTestIfFolderIsIncluded);
  EXPECT_TRUE(w->canStore());
  EXPECT_THROW(w->nextFolder(), basq::CError);
  // Gives the folder up. It was the only base folder, so the walk is then over.
  w->skipErrorFolder();
  EXPECT_FALSE(w->nextFolder());
  m_fs->denied = String();
  w = worker({rundrivertest::fileSet(u"C:\\src\\sub", u"*.txt")});
  m_fs->denied = u"C:\\src\\sub";
  EXPECT_THROW(w->nextFolder(), basq::CError);
  // With the refusal lifted, the same worker repeats the test and lists the folder from its start,
  // as if nothing had failed.
  m_fs->denied = String();
  EXPECT_EQ(walk(*w), "C:\\src\\sub\n  c.txt +\n  deep\nC:\\src\\sub\\deep\n  d.txt +\n  e.doc\n");

  // A set that can take nothing below the folder: the error is dropped and
  // the folder reported without listing.
  m_fs->denied = u"C:\\src";
  P<CFileSetDifference> none(new CFileSetDifference());
  none->add(rundrivertest::fileSet(u"C:\\src", u"*"));
  none->add(rundrivertest::fileSet(u"C:\\src", u"*"));
  w = worker({none});
  ASSERT_TRUE(w->nextFolder());
  EXPECT_EQ(w->getFolderPath().getPath(), String(u"C:\\src"));
  EXPECT_FALSE(w->isFolderIncluded());
  EXPECT_FALSE(w->nextFolderItem());
  EXPECT_FALSE(w->nextFolder());
}

TEST_F(FilterWorkerTest, StoredStatesOfVersionFourAndBadStatesAndTheDummyInformation) {
  P<basq::ITEnum<P<IFileSet>>> optimized = optimizeFileSetsForIterationAndFixBaseFolders(rundrivertest::fileSets({rundrivertest::fileSet(u"C:\\src", u"*.txt")}));
  CFileSystemFilterDescription description(optimized.get());
  // Writes a state field by field, in the order the loader reads it. Version 5 has three flags
  // more than version 4, two after the current folder and one after the queued folder, so
  // withFlags must fit the version.
  auto state = [&](uint8_t version, int32_t st, int32_t index, bool withFlags) {
    Bytes buffer;
    P<basq::CBufferStream> s(new basq::CBufferStream(&buffer));
    basq::CDataOutStream out(s.get());
    out.writeUInt8(version);
    description.store(out);
    out.writeInt32(st);
    out.writeInt32(index);
    out.writeInt32(1);
    out.writeString(u"C:\\src");
    out.writeInt32(0);
    out.writeString(u"C:\\src");
    if (withFlags) out.writeBool(true).writeBool(true);
    out.writeUInt64(1);
    out.writeString(u"C:\\src\\sub");
    out.writeBool(false);
    // This false is what the version 5 case below reads back for the queued folder. Version 4 has
    // no such field, and its loader takes the folder as one to list.
    if (withFlags) out.writeBool(false);
    return buffer;
  };
  // Version 4: the queued folder may hold included items.
  P<CFileSystemIteratorFilterWorker> w = restore(state(4, 1, 0, false));
  ASSERT_TRUE(w->nextFolder());
  EXPECT_EQ(w->getFolderPath().getPath(), String(u"C:\\src\\sub"));
  EXPECT_TRUE(w->nextFolderItem());
  // Version 5 keeps the stored flag: the folder is not listed.
  w = restore(state(5, 1, 0, true));
  ASSERT_TRUE(w->nextFolder());
  EXPECT_FALSE(w->nextFolderItem());

  struct Bad {
    Bytes bytes;
    // Code 1 is expected for the refused versions 3 and 6. Code 0 is expected where version 5 is
    // accepted but the state or index after it is not, such as index 5 or -1.
    int code;
  } bad[] = {{state(3, 1, 0, false), 1}, {state(6, 1, 0, true), 1}, {state(5, 2, 0, true), 0},
             {state(5, 1, 5, true), 0},  {state(5, 3, -1, true), 0}};
  for (Bad& b : bad) {
    try {
      restore(b.bytes);
      ADD_FAILURE() << "loaded";
    } catch (const CStreamFormatError& e) {
      EXPECT_EQ(e.getCode(), b.code);
    }
  }

  // Stands in with no more than a path and a type: the name is the path's last part and the size
  // 0, while a creation time is refused with an error that names the method.
  CDummyBackupFileInfo dummy(CBackupPath(u"C:\\src\\sub"), basq::IFileInfoBase::typeFolder);
  EXPECT_EQ(dummy.getBackupName(), String(u"sub"));
  EXPECT_EQ(dummy.getSize(), 0);
  try {
    dummy.getCreatedTime();
    FAIL() << "answered";
  } catch (const basq::CNotImplementedError& e) {
    EXPECT_TRUE(e.getMessage().contains(u"CFileSystemIteratorFilterWorker::CDummyFolderInfo::getCreatedTime"));
  }
}

TEST_F(FilterWorkerTest, CallsOutOfOrderAreRefused) {
  P<CFileSystemIteratorFilterWorker> w = worker({rundrivertest::fileSet(u"C:\\src", u"*.txt")});
  EXPECT_THROW(w->nextFolderItem(), basq::CError);
  EXPECT_THROW(w->skipErrorFolder(), basq::CError);
  ASSERT_TRUE(w->nextFolder());
  // The items of C:\src have not been read to their end, so moving on is refused.
  EXPECT_THROW(w->nextFolder(), basq::CError);
  EXPECT_TRUE(w->isFolderOriginallyIncludingBaseFolder());
  EXPECT_FALSE(w->isOriginallyIncludingBaseFolder(CBackupPath(u"C:\\src\\sub")));
  // Also abandons an open folder whose items were not read, and leaves the worker storable.
  w->skipErrorFolder();
  EXPECT_TRUE(w->canStore());
}
