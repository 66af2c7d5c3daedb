// The file systems inside volume data, read over a stream: NTFS, FAT32 and
// exFAT volumes made by their own tools list and read back as the files put
// in, the file systems' own records and the hidden system folder stay out,
// and a failing stream is an error of the read, not a wrong result.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "VolumeTestSupport.h"
#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "hgwy/NativeInStream.h"
#include "lampwick/StreamFromNativeInStream.h"
#include "lampwick/VolumeBackupContents.h"
#include "strxtest/FailingDoubles.h"
#include "strxtest/TempDir.h"

namespace {

using lampwickLib::FileSystem::VolumeBackupContents;
using namespace volumetest;

// The tree and the three intact images are made once and shared by the tests, which therefore must
// not change them; a test that needs a damaged image makes it under a file name of its own in the
// same folder.
class BackedUpVolumes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // FAT stores local times without a zone, so the zone is fixed before the volumes are made; the
    // write times compared later depend on it.
    useUtc();
    tree = dir.file("tree");
    makeSourceTree(tree);
    ntfs = makeNtfsVolume(dir.file("ntfs.img"), tree, dir.file("mnt"));
    makeFatVolume(dir.file("fat.img"), tree);
    makeExfatVolume(dir.file("exfat.img"));
  }
  static basq::P<basq::IIOStream> fileStream(const std::string& image) {
    return basq::CFileSystem::getDefault()->createStream(basq::CURI(basq::fromHostPath(image), false),
                                                         basq::IIOStream::accessRead, {});
  }
  static std::unique_ptr<VolumeBackupContents> open(const std::string& name,
                                                    std::shared_ptr<CapturingLogger> logger = nullptr) {
    // The smart pointer from fileStream ends with this statement, so the native stream has to hold
    // its own reference for later reads.
    return std::make_unique<VolumeBackupContents>(std::make_shared<hgwy::NativeBasqInStream>(
                                                      fileStream(dir.file(name)).get()),
                                                  logger ? logger : std::make_shared<CapturingLogger>());
  }
  // Reads until a call gives 0. A short piece is not taken as the end, and just the bytes received
  // are appended.
  static std::string readAll(VolumeBackupContents::FileReader& reader, size_t piece = 100000) {
    std::string out;
    std::vector<std::byte> buffer(piece);
    for (size_t got; (got = reader.Read(buffer)) > 0;) out.append(reinterpret_cast<const char*>(buffer.data()), got);
    return out;
  }
  // A folder gets a trailing slash, so a file in its place would not compare equal. Being a set,
  // the result hides the order of the listing and a name listed twice.
  static std::set<std::string> names(const std::vector<VolumeBackupContents::FolderEntry>& entries) {
    std::set<std::string> out;
    for (const auto& e : entries) out.insert(e.Name + (e.IsDirectory ? "/" : ""));
    return out;
  }
  static inline strxtest::TempDir dir;
  static inline std::string tree;
  static inline bool ntfs = false;
};

TEST_F(BackedUpVolumes, NtfsAndFatListAndReadBackTheFilesPutIn) {
  std::vector<std::pair<std::string, std::string>> kinds{{"fat.img", "FAT"}};
  // Without a usable NTFS volume the test still covers FAT.
  if (ntfs) kinds.insert(kinds.begin(), {"ntfs.img", "NTFS"});
  for (const auto& [image, kind] : kinds) {
    SCOPED_TRACE(kind);
    auto contents = open(image);
    EXPECT_EQ(contents->FileSystemName(), kind);
    // Hidden-only files and the unmarked internal name are shown; the
    // hidden and system folder, "." and "..", "$MFT" and the reader's own
    // records are not.
    EXPECT_EQ(names(contents->ListFolder("/")),
              (std::set<std::string>{"docs/", "empty.bin", "big.bin", "hidden.txt", "bootTel.dat"}));
    EXPECT_EQ(names(contents->ListFolder("docs")),
              (std::set<std::string>{"report.txt", kUnicodeName, longName(), "nested/"}));
    const auto nested = contents->ListFolder("docs/nested");
    ASSERT_EQ(nested.size(), 1u);
    EXPECT_EQ(nested[0].Path, "docs/nested/deep.txt");
    EXPECT_EQ(nested[0].Name, "deep.txt");
    for (const auto& [name, bytes] : treeFiles()) {
      SCOPED_TRACE(name);
      struct stat st {};
      ASSERT_EQ(stat((tree + "/" + name).c_str(), &st), 0);
      const auto details = contents->GetFileDetails(name);
      EXPECT_EQ(details.Length, static_cast<int64_t>(bytes.size()));
      // FAT keeps write times in steps of two seconds, so on that image this holds only for source
      // files whose time is an even second.
      EXPECT_EQ(details.LastWriteUnixTime, st.st_mtime);
      auto reader = contents->OpenFile(VolumeBackupContents::ToReaderPath(name));
      EXPECT_EQ(readAll(*reader), bytes);
      // The listing's entry carries the same details and opens the same
      // file by its record.
      const auto slash = name.rfind('/');
      // A name without a slash lies in the root; docs/nested/deep.txt is looked up in the listing
      // of docs/nested.
      const auto listing = contents->ListFolder(slash == std::string::npos ? "/" : name.substr(0, slash));
      // name is a structured binding, which a lambda cannot capture by plain reference before
      // C++20, hence the capture with an initializer.
      const auto entry =
          std::find_if(listing.begin(), listing.end(), [&, &name = name](const auto& e) { return e.Path == name; });
      ASSERT_NE(entry, listing.end());
      ASSERT_TRUE(entry->Details.has_value());
      EXPECT_EQ(entry->Details->Length, details.Length);
      EXPECT_EQ(entry->Details->LastWriteUnixTime, details.LastWriteUnixTime);
      EXPECT_EQ(readAll(*contents->OpenFile(*entry)), bytes);
    }
    for (const auto& entry : contents->ListFolder("/"))
      EXPECT_EQ(entry.Details.has_value(), !entry.IsDirectory) << entry.Name;
    EXPECT_TRUE(contents->FolderExists("\\docs\\nested"));
    EXPECT_TRUE(contents->FolderExists("\\"));
    EXPECT_FALSE(contents->FolderExists("\\big.bin"));
    EXPECT_FALSE(contents->FolderExists("\\missing"));
    // A missing folder is an error, not an empty listing, and a folder cannot be opened as a file.
    EXPECT_THROW(contents->ListFolder("missing"), std::exception);
    EXPECT_THROW(contents->GetFileDetails("docs/missing.txt"), std::exception);
    EXPECT_THROW(contents->OpenFile("\\docs"), std::exception);
  }
}

// A damaged FAT12 volume whose a/b/c names a's cluster: every path through
// the loop is refused at the folder that repeats one above it, and a walk
// entering folder by folder ends there too, leaving its trail as it was.
TEST_F(BackedUpVolumes, AFolderThatHoldsItselfIsRefusedAsDamage) {
  makeFatLoopVolume(dir.file("loop.img"));
  auto contents = open("loop.img");
  EXPECT_EQ(contents->FileSystemName(), "FAT");
  EXPECT_EQ(names(contents->ListFolder("a/b")), (std::set<std::string>{"c/", "f.txt"}));
  // The two longer paths are stopped at the same first repeat, a/b/c. The upper-case one shows
  // that lookup ignores case while the message uses the names stored in the volume.
  for (const std::string path : {"a/b/c", "a/b/c/b", "A/B/C/B/c"}) {
    try {
      contents->ListFolder(path);
      ADD_FAILURE() << path;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "the folder a/b/c holds itself: the volume is damaged") << path;
    }
  }
  VolumeBackupContents::FolderTrail trail;
  // Listing by path fills the trail from the root down: the root and a make 2, and entering b
  // makes 3.
  auto entries = contents->ListFolder("a", trail);
  EXPECT_EQ(trail.Depth(), 2u);
  ASSERT_EQ(entries.size(), 1u);
  entries = contents->EnterFolder(entries[0], trail);
  EXPECT_EQ(trail.Depth(), 3u);
  // c is an iterator into entries and is used to the end of the FAT part, so entries must not be
  // assigned again before then.
  const auto c = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.Name == "c"; });
  ASSERT_NE(c, entries.end());
  // The refused folder is not added to the trail, so the LeaveFolder below takes b off and needs
  // no call to match this one.
  EXPECT_THROW(contents->EnterFolder(*c, trail), std::runtime_error);
  EXPECT_EQ(trail.Depth(), 3u);
  VolumeBackupContents::LeaveFolder(trail);
  EXPECT_EQ(trail.Depth(), 2u);
  // Out of the loop, c's contents are a's: entering from another trail is no repeat.
  VolumeBackupContents::FolderTrail fresh;
  contents->ListFolder("/", fresh);
  EXPECT_EQ(names(contents->EnterFolder(*c, fresh)), (std::set<std::string>{"b/"}));

  // Where this volume cannot be made the test ends here as passed, so the FAT checks have to come
  // first.
  if (!makeNtfsLoopVolume(dir.file("ntfs-loop.img"), dir.file("ntfs-loop-mnt"))) return;
  auto ntfsLoop = open("ntfs-loop.img");
  EXPECT_EQ(ntfsLoop->FileSystemName(), "NTFS");
  EXPECT_EQ(names(ntfsLoop->ListFolder("a/b")), (std::set<std::string>{"c/", "f.txt"}));
  try {
    ntfsLoop->ListFolder("a/b/c/b");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the folder a/b/c holds itself: the volume is damaged");
  }
}

// One folder by two names: a listing that names it twice is refused, and so
// is a walk that enters it a second time from elsewhere; each name alone
// lists as it should.
TEST_F(BackedUpVolumes, AFolderReachedTwiceIsRefusedAsDamage) {
  makeFatCrossLinkedVolume(dir.file("crossed-fat.img"), 3);
  auto fat = open("crossed-fat.img");
  try {
    // The message names f and g, two folders of the root, although the path asked for is g/f.
    fat->ListFolder("g/f");
    ADD_FAILURE();
  } catch (const lampwickLib::FileSystem::VolumeDamagedError& e) {
    EXPECT_STREQ(e.what(), "the folders f and g are one folder: the volume is damaged");
  }

  makeExfatCrossLinkedVolume(dir.file("crossed-exfat.img"));
  auto exfat = open("crossed-exfat.img");
  EXPECT_EQ(exfat->FileSystemName(), "exFAT");
  // A/C and B are the same folder, but no single listing here names it twice, so these listings by
  // path all succeed.
  EXPECT_EQ(names(exfat->ListFolder("/")), (std::set<std::string>{"A/", "B/"}));
  EXPECT_EQ(names(exfat->ListFolder("A")), (std::set<std::string>{"C/"}));
  EXPECT_EQ(names(exfat->ListFolder("A/C")), std::set<std::string>{});
  EXPECT_EQ(names(exfat->ListFolder("B")), std::set<std::string>{});
  VolumeBackupContents::FolderTrail trail;
  // top[0] is taken to be A and top[1] to be B, so the walk depends on the listing order; the size
  // check guards just the indexes.
  const auto top = exfat->ListFolder("/", trail);
  ASSERT_EQ(top.size(), 2u);
  const auto inA = exfat->EnterFolder(top[0], trail);
  ASSERT_EQ(inA.size(), 1u);
  exfat->EnterFolder(inA[0], trail);
  // Leaves C and then A, back to the root. The trail must still remember the folders it has left,
  // or entering B below would not be seen as a second visit to A/C.
  VolumeBackupContents::LeaveFolder(trail);
  VolumeBackupContents::LeaveFolder(trail);
  try {
    exfat->EnterFolder(top[1], trail);
    ADD_FAILURE();
  } catch (const lampwickLib::FileSystem::VolumeDamagedError& e) {
    EXPECT_STREQ(e.what(), "the folders A/C and B are one folder: the volume is damaged");
  }
  // Only the root remains: the refused entry into B added nothing.
  EXPECT_EQ(trail.Depth(), 1u);

  if (!makeNtfsCrossLinkedVolume(dir.file("crossed-ntfs.img"), dir.file("crossed-ntfs-mnt"))) return;
  auto ntfsCrossed = open("crossed-ntfs.img");
  // The root names top alone and lists normally; the damage shows one level down, where a and b
  // stand side by side.
  EXPECT_EQ(names(ntfsCrossed->ListFolder("/")), (std::set<std::string>{"top/"}));
  try {
    ntfsCrossed->ListFolder("top");
    ADD_FAILURE();
  } catch (const lampwickLib::FileSystem::VolumeDamagedError& e) {
    EXPECT_STREQ(e.what(), "the folders top/a and top/b are one folder: the volume is damaged");
  }
}

TEST_F(BackedUpVolumes, AnEmptyExfatVolumeListsNothingOfItsOwnRecords) {
  auto contents = open("exfat.img");
  EXPECT_EQ(contents->FileSystemName(), "exFAT");
  // An exFAT root holds entries for its allocation bitmap and up-case table even when no file was
  // stored, and the listing must leave them out.
  EXPECT_EQ(names(contents->ListFolder("/")), std::set<std::string>{});
}

TEST_F(BackedUpVolumes, DataWithoutAFileSystemIsRefusedAndLogged) {
  strxtest::writeFile(dir.file("junk.img"), randomBytes(4 * 1048576, 3));
  auto logger = std::make_shared<CapturingLogger>();
  try {
    // The constructor itself throws, so no object is left to ask; the logger is held outside to be
    // read afterwards.
    open("junk.img", logger);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "No supported filesystems found in volume data");
  }
  // Nothing follows the colon because no read failed; when the stream fails, its error text stands
  // there, as the next test checks.
  EXPECT_EQ(logger->Lines(), std::vector<std::string>{"No supported fileSystems found in volume: "});
}

TEST_F(BackedUpVolumes, AFailingStreamIsAnErrorOfTheReadAndOfTheOpening) {
  auto plan = basq::makeP<strxtest::CFailurePlan>();
  auto failing = basq::makeP<strxtest::CFailingStream>(fileStream(dir.file("fat.img")).get(), plan.get());
  VolumeBackupContents contents(std::make_shared<hgwy::NativeBasqInStream>(failing.get()),
                                std::make_shared<CapturingLogger>());
  auto reader = contents.OpenFile("\\big.bin");
  // Set after OpenFile, so mounting and lookup read good data and the failure meets the reading of
  // the content. The plan stays in force for the second opening below.
  plan->failAll(strxtest::throwProblem(basq::CFileSystemError::Problem(7)));
  try {
    readAll(*reader);
    FAIL();
  } catch (const lampwickLib::Util::StreamIOError& e) {
    // The error must tell both which file was being read and what the stream reported.
    EXPECT_NE(std::string(e.what()).find("big.bin"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("Injected failure"), std::string::npos) << e.what();
  }
  // Failing from the first read on: the stream's error, logged and raised.
  auto logger = std::make_shared<CapturingLogger>();
  try {
    VolumeBackupContents again(std::make_shared<hgwy::NativeBasqInStream>(failing.get()), logger);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Injected failure"), std::string::npos) << e.what();
  }
  ASSERT_FALSE(logger->Lines().empty());
  // rfind with position 0 tests for a prefix, so whatever follows the injected message in the log
  // line is left open.
  EXPECT_EQ(logger->Lines()[0].rfind("No supported fileSystems found in volume: Injected failure", 0), 0u)
      << logger->Lines()[0];
}

TEST_F(BackedUpVolumes, ConcurrentReadsAndListingsGetTheSameBytes) {
  auto contents = open("fat.img");
  // The indexes rely on the order of treeFiles: 5 must be big.bin and 3 docs/nested/deep.txt, the
  // files the threads open.
  const std::string big = treeFiles()[5].second, deep = treeFiles()[3].second;
  // Sized before the threads start and not resized, so each thread writes its own element without
  // a lock.
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        auto reader = contents->OpenFile(i % 2 ? "\\big.bin" : "\\docs\\nested\\deep.txt");
        // The pieces are 4097, 8193, 12289 and 16385 bytes: one over a multiple of 4096, so reads
        // drift across block borders, and different in each thread. Each round overwrites the
        // last, so the final comparison sees the third.
        got[i] = readAll(*reader, 4096 * (i + 1) + 1);
        contents->ListFolder("docs");
      }
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], i % 2 ? big : deep) << i;
}

TEST_F(BackedUpVolumes, ReleaseClosesTheStreamOnceTheLastOpenedFileIsClosed) {
  auto plan = basq::makeP<strxtest::CFailurePlan>();
  auto counted = basq::makeP<strxtest::CFailingStream>(fileStream(dir.file("fat.img")).get(), plan.get());
  VolumeBackupContents contents(std::make_shared<hgwy::NativeBasqInStream>(counted.get()),
                                std::make_shared<CapturingLogger>());
  auto reader = contents.OpenFile("\\docs\\report.txt");
  // Released while a reader is open: the contents refuse new calls at once, but the stream has to
  // stay open for that reader, which still reads its whole file.
  contents.Release();
  EXPECT_THROW(contents.ListFolder("/"), lampwickLib::Util::ObjectDisposedError);
  EXPECT_EQ(plan->getCount(strxtest::StreamCall::close), 0);
  EXPECT_EQ(readAll(*reader), "quarterly numbers\n");
  // Destroying the last reader is what closes the stream; the second Release must not close it
  // again.
  reader.reset();
  EXPECT_EQ(plan->getCount(strxtest::StreamCall::close), 1);
  contents.Release();
  EXPECT_EQ(plan->getCount(strxtest::StreamCall::close), 1);
}

TEST(VolumeBackupContentsPaths, InternalSystemEntriesAndNames) {
  EXPECT_TRUE(VolumeBackupContents::IsInternalSystemEntryPath("\\System Volume Information"));
  EXPECT_TRUE(VolumeBackupContents::IsInternalSystemEntryPath("\\bootTel.dat"));
  // The match covers the whole path, with its leading backslash and exact case, so the same name
  // in a subfolder or a path below bootTel.dat does not count.
  for (const char* other : {"\\system volume information", "\\a\\System Volume Information", "System Volume Information",
                            "\\bootTel.dat\\x"})
    EXPECT_FALSE(VolumeBackupContents::IsInternalSystemEntryPath(other)) << other;
  EXPECT_EQ(VolumeBackupContents::GetNameFromPosixPath("a/b"), "b");
  EXPECT_EQ(VolumeBackupContents::GetNameFromPosixPath("a"), "a");
  // The root becomes a single backslash; another path gets one in front and has its slashes
  // turned.
  EXPECT_EQ(VolumeBackupContents::ToReaderPath("/"), "\\");
  EXPECT_EQ(VolumeBackupContents::ToReaderPath("a/b"), "\\a\\b");
}

}  // namespace
