/*
 * Restores single entries of backups that the tests write into a temporary storage, then inspects
 * the result on disk. A test describes entries, stores them with writeRevision, asks restorer()
 * for one of them by name and drives it with finish(), which calls work() until the item is done
 * or throws. The base fixture covers the generic way of restoring; the derived one covers entries
 * with a winmeta stream, whose records are replayed through the BackupWrite calls while Recorder
 * listens. A restorer reads the storage only when asked for, so a revision must be written before
 * the restorer() call that needs it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "RestoreTestSupport.h"
#include "basq/Log.h"
#include "strx/FolderBasedFileGrouper.h"
#include "strx/FolderItemRestorer.h"
#include "strx/FolderRevisionView.h"
#include "strx/RestoreNames.h"
#include "strx/WindowsFolderItemRestorer.h"
#include "strxtest/ChildProgram.h"
#include "win/FileApi.h"

namespace {

using basq::CTime;
using basq::String;
using restoretest::Entry;
using strx::CBackupPath;
using strxtest::mustRunTool;
using strxtest::shellQuote;

// Handed to writeRevision as the time of the revision. It differs from the 1500000000 that some
// entries get as modified time, so a restorer that mixed up the two would fail the stat
// comparisons.
const CTime kStored = CTime::fromCTime(1700000000);

// Records of the Windows backup stream format from the python maker.
std::string records(const strxtest::TempDir& dir, const std::string& json, bool winmeta) {
  strxtest::writeFile(dir / "streams.json", json);
  // The script path is relative, so the tests depend on the working directory they are started in.
  // Each call overwrites the same two files in dir, which is harmless because the records are
  // returned as a string before the next call.
  mustRunTool("python3 ../platform/win/tests/winstreams.py " + shellQuote(dir / "streams.json") + " " +
              shellQuote(dir / "records.bin") + (winmeta ? " --winmeta" : ""));
  return strxtest::readFile(dir / "records.bin");
}

// The iterator holds a descriptor of its own on the listed folder, and that one is counted too.
// The number therefore only means something when compared with that of another call.
size_t openFDs() {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

// Gives getfattr's dump, one name="value" line per attribute, with values that are not plain text
// written in base64 after 0s. The pattern takes in both user.winstrm.* and user.winmeta.*. A file
// with neither gives an empty string.
std::string attrs(const std::string& path) {
  return mustRunTool("getfattr -d -m '^user\\.win' --absolute-names " + shellQuote(path) + " 2>/dev/null");
}

// Collects what BackupWrite is fed; can fail the call after a number of pieces.
struct Recorder {
  std::string fed;
  // Negative means no failure. With 1, the first piece is recorded and lowers the count to 0; the
  // second and all later ones return error and are not added to fed, since the count stays at 0.
  int failAfter = -1;
  // Must be set together with failAfter: the 0 it starts with is the code for success.
  win::DWORD error = 0;
  static win::DWORD hook(const uint8_t* bytes, win::DWORD count, void* cookie) {
    auto* r = static_cast<Recorder*>(cookie);
    if (r->failAfter == 0) return r->error;
    if (r->failAfter > 0) --r->failAfter;
    r->fed.append(reinterpret_cast<const char*>(bytes), count);
    return win::ERROR_SUCCESS;
  }
  // The hook gets the address of this object as its cookie, so a Recorder has to stay where it was
  // built and must not be copied. The destructor installs null and not an earlier hook, so two of
  // them cannot be nested.
  Recorder() { win::setBackupWriteHook(&hook, this); }
  ~Recorder() { win::setBackupWriteHook(nullptr, nullptr); }
};

// The protected base supplies storage, keys, fs and dir. Bases are constructed before members,
// which is why dest can be built from dir in its initializer, and they are destroyed after the
// members that were given the storage.
class ItemRestorers : public ::testing::Test, protected restoretest::BackupFixture {
 protected:
  const CBackupPath folder{u"C:\\data"};
  std::string dest = dir / "dest";
  basq::P<strx::CDataBatchDataExtracter> extracter;
  basq::P<strx::CDataItemDownloader> downloader;
  // Stays a member after entry() returns because the reader handed out comes from it. Each entry()
  // call replaces it.
  basq::P<strx::CFolderIndexView> view;

  void SetUp() override {
    std::filesystem::create_directory(dest);
    extracter = new strx::CDataBatchDataExtracter(storage.get(), keys.get(), 4);
    downloader = new strx::CDataItemDownloader(storage.get());
  }

  // The reader standing on the entry of that name.
  basq::P<strx::CFolderIndexReader> entry(const char16_t* name) {
    // Grouper and view are built anew on each call, so a revision written after an earlier restore
    // is seen. Tests rely on this when they add revision 2 halfway through.
    basq::P<strx::CFolderBasedFileGrouper> grouper =
        new strx::CFolderBasedFileGrouper(storage->createFolderBasedFileEnum(encryptedPath(folder)));
    // EXPECT and ADD_FAILURE are used in here because the ASSERT and FAIL forms return without a
    // value, which a function with a result does not allow.
    EXPECT_TRUE(grouper->nextFolder());
    view = new strx::CFolderIndexView(storage.get(), keys.get(),
                                      strx::selectFolderRevisions(grouper->getCurrDescs(), CTime()), 50);
    for (bool has = true; has;) {
      // One call may not be enough to reach the next entry: advance() is repeated until it returns
      // true, and only then does has tell whether there is a current reader. When has comes back
      // false the view is at its end and the name was not found.
      while (!view->advance(has)) {
      }
      if (has && view->getCurrReader()->getCurrName() == String(name)) return view->getCurrReader();
    }
    ADD_FAILURE() << "no entry";
    return nullptr;
  }

  // Gives a new restorer per call, all sharing the fixture's extracter and downloader. With
  // permissions set, the owner and group of a security record end up on the file; without it they
  // do not.
  basq::P<strx::CFolderItemRestorer> restorer(const char16_t* name, bool permissions = false) {
    return new strx::CFolderItemRestorer(storage.get(), extracter.get(), downloader.get(), keys.get(), fs.get(),
                                         restoretest::uriOf(dest), nullptr, entry(name).get(), permissions);
  }

  // A restorer of the entry over a storage whose data batches cannot be read.
  basq::P<strx::CFolderItemRestorer> restorerOfDamagedData(const char16_t* name) {
    basq::P<restoretest::CTamperingStorage> damaged = new restoretest::CTamperingStorage(storage.get());
    damaged->damagedBatches = true;
    // Only the restorer and this extracter get the damaged storage. entry() still reads the index
    // from the good one, so the item is found and begins normally before its data fails. The
    // downloader stays on the good storage as well, so the entry should not set asDataItem.
    basq::P<strx::CDataBatchDataExtracter> badData = new strx::CDataBatchDataExtracter(damaged.get(), keys.get(), 4);
    return new strx::CFolderItemRestorer(damaged.get(), badData.get(), downloader.get(), keys.get(), fs.get(),
                                         restoretest::uriOf(dest), nullptr, entry(name).get(), false);
  }

  static void finish(strx::IFolderItemRestorer& r) {
    // The limit turns a restorer that never finishes into a failed test where it would otherwise
    // hang. Whatever work() throws passes through, which is what the EXPECT_THROW(finish(...))
    // checks build on. The ASSERT leaves only this function; the test itself goes on.
    for (int i = 0; i < 100000 && !r.isFinished(); ++i) r.work();
    ASSERT_TRUE(r.isFinished());
  }
};

TEST_F(ItemRestorers, GenericRestorerWritesStreamsFoldersAndLinksAndFailsUnknownTypes) {
  Entry file = Entry::file(u"f.txt", "main content");
  // Covers three cases: a winstrm: stream becomes the attribute user.winstrm.<name>, an empty one
  // still leaves an attribute without a value, and a stream without the prefix leaves no trace and
  // does not fail the item.
  file.streams = {{u"winstrm:one", "first"}, {u"winstrm:empty", ""}, {u"other", "passed over"}};
  file.modified = CTime::fromCTime(1500000000);
  Entry big = Entry::file(u"big", std::string(300000, 'b'));
  big.asDataItem = true;
  Entry folderEntry = Entry::folder(u"sub");
  folderEntry.streams = {{u"", "not for a folder"}, {u"winstrm:tag", "on the folder"}};
  Entry tooLarge = Entry::file(u"large-stream", "x");
  // 70000 bytes are more than the 65536 that Linux allows for one extended attribute value. The
  // stream is lost, but the item still finishes and the small stream behind it is kept.
  tooLarge.streams = {{u"winstrm:huge", std::string(70000, 'h')}, {u"winstrm:small", "kept"}};
  Entry odd = Entry::file(u"odd", "");
  odd.type = basq::IFileInfoBase::typeOther;
  writeRevision(folder, 1, strx::folderIndexFileTypeFull,
                {file, big, folderEntry, tooLarge, odd,
                 Entry::link(u"ln", u"C:\\etc\\hostname", basq::IFileInfoBase::symLinkFile),
                 Entry::link(u"rel", u"..\\x\\y", basq::IFileInfoBase::symLinkFile),
                 Entry::link(u"here", u"f.txt", basq::IFileInfoBase::symLinkFile)},
                kStored);

  auto r = restorer(u"f.txt");
  EXPECT_FALSE(r->usesWindowsRestorer());
  finish(*r);
  EXPECT_EQ(strxtest::readFile(dest + "/f.txt"), "main content");
  std::string a = attrs(dest + "/f.txt");
  EXPECT_NE(a.find("user.winstrm.one=\"first\""), std::string::npos) << a;
  EXPECT_NE(a.find("user.winstrm.empty"), std::string::npos) << a;
  EXPECT_EQ(a.find("other"), std::string::npos);
  EXPECT_EQ(mustRunTool("stat -c %Y " + shellQuote(dest + "/f.txt")), "1500000000\n");
  // 12 bytes of "main content" and 5 of "first". The empty stream adds nothing, and the 11 bytes
  // of the passed-over stream must not be counted.
  EXPECT_EQ(r->getOverallRestoredBytes(), 12 + 5);

  auto b = restorer(u"big");
  finish(*b);
  EXPECT_EQ(strxtest::readFile(dest + "/big"), std::string(300000, 'b'));

  finish(*restorer(u"sub"));
  EXPECT_TRUE(std::filesystem::is_directory(dest + "/sub"));
  EXPECT_NE(attrs(dest + "/sub").find("user.winstrm.tag=\"on the folder\""), std::string::npos);

  {
    basq::CLogCapture log;
    finish(*restorer(u"large-stream"));
    std::string s = attrs(dest + "/large-stream");
    EXPECT_NE(s.find("user.winstrm.small=\"kept\""), std::string::npos) << s;
    EXPECT_EQ(s.find("huge"), std::string::npos);
  }

  finish(*restorer(u"ln"));
  // The drive is dropped and the backslashes are turned, so C:\etc\hostname gives /etc/hostname.
  // read_symlink returns the text of the link without following it, so the target need not exist,
  // as with ../x/y below.
  EXPECT_EQ(std::filesystem::read_symlink(dest + "/ln").string(), "/etc/hostname");
  finish(*restorer(u"rel"));
  EXPECT_EQ(std::filesystem::read_symlink(dest + "/rel").string(), "../x/y");
  finish(*restorer(u"here"));
  EXPECT_EQ(std::filesystem::read_symlink(dest + "/here").string(), "f.txt");

  auto o = restorer(u"odd");
  // The restorer is created outside the EXPECT_THROW: an unknown type may not fail the
  // constructor, only the work.
  EXPECT_THROW(finish(*o), basq::CError);
}

TEST_F(ItemRestorers, NothingIsWrittenThroughALink) {
  std::string outside = dir / "outside";
  std::filesystem::create_directory(outside);
  strxtest::writeFile(outside + "/victim", "keep");
  // A link in the place of a file and one in the place of a folder. Both lead out of dest, and
  // both items must fail: the link is neither followed nor replaced.
  std::filesystem::create_symlink(outside + "/victim", dest + "/victim");
  std::filesystem::create_symlink(outside, dest + "/dir");
  Entry winFile = Entry::file(u"victim", "overwritten?");
  writeRevision(folder, 1, strx::folderIndexFileTypeFull, {winFile, Entry::folder(u"dir")}, kStored);
  EXPECT_THROW(finish(*restorer(u"victim")), basq::CError);
  EXPECT_THROW(finish(*restorer(u"dir")), basq::CError);
  EXPECT_EQ(strxtest::readFile(outside + "/victim"), "keep");
  EXPECT_EQ(attrs(outside), "");
}

TEST_F(ItemRestorers, TheCheckBelowTheDestinationStopsAtTheFirstMissingFolderAndStartsWhereItIsTold) {
  std::filesystem::create_directories(dest + "/a/b");
  std::filesystem::create_directory(dir / "outside");
  std::filesystem::create_symlink(dir / "outside", dest + "/a/link");
  strxtest::writeFile(dest + "/file", "f");
  using restoretest::uriOf;
  // The result is the first missing path on the way down: for a/b/c/d, a and b exist, so a/b/c
  // comes back and d is not looked at. The starting path is itself checked, which is why a/link is
  // refused when the check starts right there. A plain file in the middle of the path is refused
  // as a link is.
  const struct {
    const char* path;
    const char* from;  // empty: from the top
    const char* missing;  // "!": refused
  } cases[] = {
      {"a/b", "", ""},
      {"a/b/c/d", "", "a/b/c"},
      {"a/b/c/d", "a/b/c", "a/b/c"},
      {"a/link/x", "", "!"},
      {"a/link", "a/link", "!"},
      {"file/x", "", "!"},
      {"a/b/x", "a/b", "a/b/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const basq::CURI uri = uriOf(dest + "/" + c.path);
    // An empty URI stands for the top on the way in and for "nothing is missing" on the way out.
    const basq::CURI from = *c.from ? uriOf(dest + "/" + c.from) : basq::CURI();
    if (std::string(c.missing) == "!") {
      EXPECT_THROW(strx::checkNoLinkBelow(fs.get(), uriOf(dest), uri, from), basq::CFileSystemError);
      continue;
    }
    const basq::CURI missing = strx::checkNoLinkBelow(fs.get(), uriOf(dest), uri, from);
    EXPECT_EQ(missing.toString(false), *c.missing ? uriOf(dest + "/" + c.missing).toString(false) : basq::String());
  }
}

// Looks only directly in the folder. A part lies beside the file it will become, as a rename works
// only within one file system.
std::vector<std::string> partFiles(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (strx::isRestorePartName(String::fromUTF8(e.path().filename().string())))
      out.push_back(e.path().filename().string());
  return out;
}

TEST_F(ItemRestorers, AFileAppearsUnderItsNameOnlyWhenCompleteAndAFailedOneLeavesNothing) {
  // More than a few steps of the restore, each of which writes up to 1 MiB.
  const int64_t kSize = int64_t(5) << 20;
  Entry big = Entry::file(u"big", std::string(size_t(kSize), 'b'));
  // The value carries the file type bits as well; stat's %a shows only the 640.
  big.unixMode = 0100640;
  big.modified = CTime::fromCTime(1500000000);
  writeRevision(folder, 1, strx::folderIndexFileTypeFull, {big}, kStored);
  strxtest::writeFile(dest + "/big", "before");

  // Abandoned halfway: the old file as it was, no part left.
  auto r = restorer(u"big");
  // Four steps can write at most 4 of the 5 MiB, so the item is certainly unfinished here. The two
  // asserts notice if the step size changes so that the test would no longer stop halfway.
  for (int i = 0; i < 4; ++i) r->work();
  ASSERT_GT(r->getOverallRestoredBytes(), 0);
  ASSERT_LT(r->getOverallRestoredBytes(), kSize);
  EXPECT_EQ(strxtest::readFile(dest + "/big"), "before");
  std::vector<std::string> parts = partFiles(dest);
  ASSERT_EQ(parts.size(), 1u);
  // While incomplete, the part is readable by its owner only, although the entry asks for 640.
  EXPECT_EQ(mustRunTool("stat -c %a " + shellQuote(dest + "/" + parts[0])), "600\n");
  // Drops the test's reference; the part goes with the restorer, without any call to cancel it.
  r = nullptr;
  EXPECT_EQ(strxtest::readFile(dest + "/big"), "before");
  EXPECT_EQ(partFiles(dest), std::vector<std::string>{});

  // Data that fails: the same.
  basq::P<strx::CFolderItemRestorer> failing = restorerOfDamagedData(u"big");
  EXPECT_THROW(finish(*failing), basq::CError);
  failing = nullptr;
  EXPECT_EQ(strxtest::readFile(dest + "/big"), "before");
  EXPECT_EQ(partFiles(dest), std::vector<std::string>{});

  // Complete: renamed into place with its mode and time.
  finish(*restorer(u"big"));
  EXPECT_EQ(strxtest::readFile(dest + "/big"), std::string(size_t(kSize), 'b'));
  // The mode comes from the entry even though this restorer was made without permissions.
  EXPECT_EQ(mustRunTool("stat -c '%a %Y' " + shellQuote(dest + "/big")), "640 1500000000\n");
  EXPECT_EQ(partFiles(dest), std::vector<std::string>{});
}

TEST_F(ItemRestorers, ZeroBlocksComeBackAsHoles) {
  // Data, a long zero run, data that ends inside a block, zeros to the end.
  std::string data(4096, 'a');
  // The zeros start and end on block borders (4096 and 2101248), so this run can become a hole
  // entirely. The 5000 bytes after it fill one block and 904 bytes of the next, which must be
  // written although most of it is zero.
  data += std::string(2 << 20, '\0');
  data += std::string(5000, 'b');
  data += std::string(1 << 20, '\0');
  struct Case {
    const char16_t* name;
    std::string bytes;
    bool asItem;
  };
  // The first case ends in a single byte after a long zero run, the third has no data at all. With
  // zeros at the end, seeking alone would leave the file too short, so its length has to be set as
  // well.
  const Case cases[] = {{u"batch", data.substr(0, 300000) + std::string(400000, '\0') + "z", false},
                        {u"item", data, true},
                        {u"zeros", std::string(1 << 20, '\0'), true},
                        {u"short", std::string(100, '\0'), false}};
  std::vector<Entry> entries;
  for (const Case& c : cases) {
    Entry e = Entry::file(c.name, c.bytes);
    e.asDataItem = c.asItem;
    entries.push_back(e);
  }
  writeRevision(folder, 1, strx::folderIndexFileTypeFull, entries, kStored);
  for (const Case& c : cases) {
    std::string path = dest + "/" + String(c.name).toUTF8();
    SCOPED_TRACE(path);
    finish(*restorer(c.name));
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of content.
    EXPECT_TRUE(strxtest::readFile(path) == c.bytes);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // For "item" this gives 4: the block of a's, two blocks with b's, and the last 904 bytes,
    // which count because they do not fill a block. The limit is then (4 + 3) * 4096 = 28672 bytes
    // for a file of 3154824. st_blocks is in units of 512 bytes, whatever the block size of the
    // file system.
    size_t nonZeroBlocks = 0;
    for (size_t at = 0; at < c.bytes.size(); at += 4096) {
      std::string block = c.bytes.substr(at, 4096);
      if (block.size() < 4096 || block.find_first_not_of('\0') != std::string::npos) ++nonZeroBlocks;
    }
    // Within a block per hole of what the data needs.
    EXPECT_LE(static_cast<size_t>(st.st_blocks) * 512, (nonZeroBlocks + 3) * 4096) << st.st_blocks;
  }
}

// A winmeta stream in the entry is what leads to the Windows restorer; the helpers of the base
// fixture are used unchanged.
class WindowsItemRestorer : public ItemRestorers {
 protected:
  // A file with security, two alternate streams (one empty) and an object
  // ID, as BackupRead gives them, and the records in full for comparing.
  const std::string streams = R"([
    {"id": 3, "sd": {"owner": "S-1-22-1-1234", "group": "S-1-22-2-4321",
                     "dacl": [["S-1-22-1-1234", 2032127], ["S-1-22-2-4321", 1179817]]}},
    {"id": 1, "data": "the main data"},
    {"id": 4, "name": "s1", "data": "stream one"},
    {"id": 4, "name": "e", "data": ""},
    {"id": 7, "hex": "000102030405060708090a0b0c0d0e0f"}
  ])";

  Entry winEntry(const char16_t* name, const std::string& winmeta) {
    Entry e = Entry::file(name, "the main data");
    // The winmeta records carry no stream contents. These are stored as streams of their own and
    // found by the name in the record: s1 there belongs to winstrm:s1 here.
    e.streams = {{u"winmeta", winmeta}, {u"winstrm:s1", "stream one"}, {u"winstrm:e", ""}};
    return e;
  }
};

TEST_F(WindowsItemRestorer, ReplaysTheRecordsWithTheStreamsDataInsertedAndPatchedSizes) {
  // Sizes in the stored headers say nothing: the folder index's count.
  std::string winmeta = records(dir, streams, true);
  std::string full = records(dir, streams, false);
  std::string stale = winmeta;
  writeRevision(folder, 1, strx::folderIndexFileTypeFull, {winEntry(u"w.bin", stale)}, kStored);
  // Has to exist before the first work(), since pieces written without the hook are not recorded.
  Recorder recorder;
  auto r = restorer(u"w.bin", true);
  EXPECT_TRUE(r->usesWindowsRestorer());
  finish(*r);
  EXPECT_EQ(recorder.fed, full);
  EXPECT_EQ(win::getOpenBackupContextCount(), 0);
  EXPECT_EQ(strxtest::readFile(dest + "/w.bin"), "the main data");
  std::string a = attrs(dest + "/w.bin");
  EXPECT_NE(a.find("user.winstrm.s1=\"stream one\""), std::string::npos) << a;
  EXPECT_NE(a.find("user.winstrm.e"), std::string::npos) << a;
  // The object ID has no place in a Linux file and is kept as an attribute under its record number
  // 7, in base64 because its bytes are not text.
  EXPECT_NE(a.find("user.winmeta.7=0s"), std::string::npos) << a;
  std::string st = mustRunTool("stat -c '%a %u %g' " + shellQuote(dest + "/w.bin"));
  // Only root may give a file to another user, so owner and mode are compared only then.
  if (::geteuid() == 0) {
    EXPECT_EQ(st, "750 1234 4321\n");
  }

  // Without permissions the security record is fed and skipped.
  writeRevision(folder, 2, strx::folderIndexFileTypeDiff, {winEntry(u"plain.bin", winmeta)}, kStored);
  recorder.fed.clear();
  finish(*restorer(u"plain.bin", false));
  EXPECT_EQ(recorder.fed, full);
  EXPECT_NE(mustRunTool("stat -c '%u' " + shellQuote(dest + "/plain.bin")), "1234\n");
}

TEST_F(WindowsItemRestorer, MissingStreamsTruncationRefusalsAndFallback) {
  // The records name a stream "gone" that the entry does not have. It is passed over, and s1
  // behind it must still arrive.
  std::string withGone = records(dir, R"([{"id": 1, "data": "m"}, {"id": 4, "name": "gone", "data": "x"},
                                          {"id": 4, "name": "s1", "data": "stream one"}])",
                                 true);
  std::string whole = records(dir, streams, true);
  // Five bytes less leave the last record incomplete, so the error comes only after the earlier
  // records were processed.
  std::string cut = whole.substr(0, whole.size() - 5);
  std::string bigStream = records(dir, R"([{"id": 1, "data": "m"}, {"id": 4, "name": "big", "data": "x"},
                                           {"id": 4, "name": "s1", "data": "stream one"}])",
                                  true);
  Entry gone = winEntry(u"gone.bin", withGone);
  Entry truncated = winEntry(u"cut.bin", cut);
  Entry big = winEntry(u"big.bin", bigStream);
  // The record was made for the single byte "x", while the stored stream has 70000, too many for
  // one attribute value.
  big.streams.push_back({u"winstrm:big", std::string(70000, 'B')});
  Entry denied = winEntry(u"denied.bin", whole);
  writeRevision(folder, 1, strx::folderIndexFileTypeFull, {gone, truncated, big, denied}, kStored);

  {
    basq::CLogCapture log;
    finish(*restorer(u"gone.bin"));
    EXPECT_NE(attrs(dest + "/gone.bin").find("user.winstrm.s1"), std::string::npos);
  }
  auto cutRestorer = restorer(u"cut.bin");
  // Counted after the restorer was created, so that what it holds from the start is not taken for
  // a leak. cutRestorer is still alive at the second count: context and handle must be released by
  // the failure itself and not first by the destructor.
  size_t fdsBefore = openFDs();
  try {
    finish(*cutRestorer);
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String(u"Internal error: truncated winmeta stream"));
  }
  // The failed item let go of its context and its handle.
  EXPECT_EQ(win::getOpenBackupContextCount(), 0);
  EXPECT_EQ(openFDs(), fdsBefore);

  // 282 for a stream the file system cannot keep: that stream only.
  finish(*restorer(u"big.bin"));
  std::string a = attrs(dest + "/big.bin");
  EXPECT_NE(a.find("user.winstrm.s1"), std::string::npos) << a;
  EXPECT_EQ(a.find("user.winstrm.big"), std::string::npos) << a;

  // Access denied from the backup calls: the generic restorer does the item again.
  Recorder recorder;
  // Lets one piece through and refuses the second, so the switch to the generic restorer happens
  // with a context already open and a file begun.
  recorder.failAfter = 1;
  recorder.error = win::ERROR_ACCESS_DENIED;
  auto r = restorer(u"denied.bin", true);
  finish(*r);
  EXPECT_FALSE(r->usesWindowsRestorer());
  EXPECT_EQ(win::getOpenBackupContextCount(), 0);
  EXPECT_EQ(strxtest::readFile(dest + "/denied.bin"), "the main data");
  EXPECT_NE(attrs(dest + "/denied.bin").find("user.winstrm.s1=\"stream one\""), std::string::npos);
}

// As with the generic restorer: the Windows one writes a part, renames it
// over the name when complete, and removes it when the item fails or is
// dropped; an existing file stays as it was until then.
TEST_F(WindowsItemRestorer, AFileAppearsUnderItsNameOnlyWhenCompleteAndAFailedOneLeavesNothing) {
  Entry e = winEntry(u"w.bin", records(dir, streams, true));
  e.unixMode = 0100640;
  e.modified = CTime::fromCTime(1500000000);
  writeRevision(folder, 1, strx::folderIndexFileTypeFull, {e}, kStored);
  strxtest::writeFile(dest + "/w.bin", "before");

  auto r = restorer(u"w.bin");
  // One step must leave even this small file unfinished under its part name, or the asserts below
  // stop the test.
  r->work();
  ASSERT_TRUE(r->usesWindowsRestorer());
  ASSERT_FALSE(r->isFinished());
  EXPECT_EQ(strxtest::readFile(dest + "/w.bin"), "before");
  EXPECT_EQ(partFiles(dest).size(), 1u);
  r = nullptr;
  EXPECT_EQ(strxtest::readFile(dest + "/w.bin"), "before");
  EXPECT_EQ(partFiles(dest), std::vector<std::string>{});

  basq::P<strx::CFolderItemRestorer> failing = restorerOfDamagedData(u"w.bin");
  try {
    finish(*failing);
    ADD_FAILURE();
  } catch (const basq::CError& error) {
    EXPECT_NE(error.getMessage().find(u"The storage is damaged"), String::npos) << error.getMessage().toUTF8();
  }
  // Damaged data is no reason to change over to the generic restorer, unlike the access denied
  // case: the error goes to the caller.
  EXPECT_TRUE(failing->usesWindowsRestorer());
  failing = nullptr;
  EXPECT_EQ(strxtest::readFile(dest + "/w.bin"), "before");
  EXPECT_EQ(partFiles(dest), std::vector<std::string>{});

  // A folder where the file goes fails the item and stays.
  std::filesystem::create_directory(dest + "/taken");
  writeRevision(folder, 2, strx::folderIndexFileTypeDiff, {e, winEntry(u"taken", records(dir, streams, true))}, kStored);
  // A file cannot be renamed over a folder, so the item fails at the end and has to remove its
  // part.
  EXPECT_THROW(finish(*restorer(u"taken")), basq::CError);
  EXPECT_TRUE(std::filesystem::is_directory(dest + "/taken"));
  EXPECT_EQ(partFiles(dest), std::vector<std::string>{});

  finish(*restorer(u"w.bin"));
  EXPECT_EQ(strxtest::readFile(dest + "/w.bin"), "the main data");
  EXPECT_EQ(mustRunTool("stat -c '%a %Y' " + shellQuote(dest + "/w.bin")), "640 1500000000\n");
  EXPECT_NE(attrs(dest + "/w.bin").find("user.winstrm.s1=\"stream one\""), std::string::npos);
  EXPECT_EQ(partFiles(dest), std::vector<std::string>{});
}

// Parts that killed restores left: those of processes that no longer run go,
// those of running ones (this one's too) and other names stay.
TEST_F(ItemRestorers, PartsOfKilledRestoresAreRemovedOthersStay) {
  const pid_t child = strxtest::endedProcessID();
  const std::string dead = ".strx-part-" + std::to_string(child) + "-3";
  const std::string mine = strx::newRestorePartName().toUTF8();
  // Part names hold a process ID and a number. The first name has the ID of this process, the
  // second that of process 1, which runs as long as the system does; the third has no number where
  // the ID belongs, and the last is no part name.
  const std::vector<std::string> kept = {mine, ".strx-part-1-7", ".strx-part-x-1", "file"};
  for (const std::string& name : kept) strxtest::writeFile(dest + "/" + name, "x");
  strxtest::writeFile(dest + "/" + dead, "x");
  strx::removeDeadRestoreParts(fs.get(), restoretest::uriOf(dest));
  std::vector<std::string> left;
  for (const auto& f : std::filesystem::directory_iterator(dest)) left.push_back(f.path().filename().string());
  // A directory iterator gives no particular order, so both lists are sorted before comparing.
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = kept;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
}

// Replaced by the rename of the complete file, read-only or not.
TEST_F(WindowsItemRestorer, AReadOnlyFileIsReplaced) {
  std::string winmeta = records(dir, streams, true);
  writeRevision(folder, 1, strx::folderIndexFileTypeFull, {winEntry(u"ro.bin", winmeta)}, kStored);
  strxtest::writeFile(dest + "/ro.bin", "old");
  // Marks the file through an extended attribute; its mode bits stay as they were.
  mustRunTool("setfattr -n user.basq.winattr -v 1 " + shellQuote(dest + "/ro.bin"));
  basq::CLogCapture log;
  auto r = restorer(u"ro.bin");
  finish(*r);
  EXPECT_TRUE(r->usesWindowsRestorer());
  EXPECT_EQ(strxtest::readFile(dest + "/ro.bin"), "the main data");
}

}  // namespace
