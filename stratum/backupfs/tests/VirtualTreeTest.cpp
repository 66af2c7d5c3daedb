/*
 * Builds small virtual trees whose nodes lead to real files in a temp folder, and checks that
 * walking, reading, file IDs and the mapping from real paths back to virtual ones agree on one
 * tree. The fixture makes the files and the real file system; a test mounts parts of them under a
 * CVirtualFolder and reads through a CTreeFileSystem around that root. Other tests rebuild trees
 * from factories, route paths through an aggregate of several file systems and try the wildcard
 * matcher. The ID counters are shared by the whole process, so their exact start is checked in a
 * child process and elsewhere only relative values or bounds are compared.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "basq/Error.h"
#include "strx/AggregateFileSystem.h"
#include "strx/BackupFileSystem.h"
#include "strx/VirtualFileObjectFactories.h"
#include "strx/VirtualFileSystem.h"
#include "strxtest/FakeBackupFileSystem.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

using basq::P;
using basq::String;
using namespace strx;

namespace {

// A machine root of its own and two real folders under one temp folder.
class VirtualTreeTest : public ::testing::Test {
 protected:
  // The environment variable is set before the file system is made, and overwritten for each test,
  // so that no test keeps the root of an earlier one.
  void SetUp() override {
    std::filesystem::create_directories(m_dir.path() / "root");
    ::setenv("WINSIM_ROOT", (m_dir.path() / "root").c_str(), 1);
    // Some tests rely on the lengths: "alpha" and "bravo" are 5 bytes each. skip.tmp and two/cache
    // are there to be filtered out by some mounts and shown by others.
    make("one/a.txt", "alpha");
    make("one/sub/b.txt", "bravo");
    make("one/skip.tmp", "x");
    make("two/c.txt", "charlie");
    make("two/cache/d.txt", "delta");
    m_real = new CBackupFileSystem(nullptr, nullptr);
  }
  void make(const std::string& rel, const std::string& content) {
    auto p = m_dir.path() / rel;
    std::filesystem::create_directories(p.parent_path());
    strxtest::writeFile(p.string(), content);
  }
  // Only converts the path; the file need not exist, as with "elsewhere" below.
  CBackupPath real(const std::string& rel) {
    return CBackupPath(basq::fromHostPath((m_dir.path() / rel).string()).toString());
  }
  // Makes a single read of at most 64 bytes and cuts the buffer to the count returned, so it suits
  // only the short contents made in SetUp.
  std::string read(IBackupFileSystem& fs, const CBackupPath& path) {
    P<basq::IInStream> in = fs.createStreamManager(path, false, basq::IFileInfoBase::typeUnknown)->openStream(String());
    std::string out(64, '\0');
    out.resize(static_cast<size_t>(in->readLax(out.data(), 64)));
    return out;
  }
  // Every path below start, walked through the iterator, with its type.
  std::map<std::string, int> walk(IBackupFileSystem& fs, const CBackupPath& start) {
    // Keyed by path, so the order of the walk does not matter; a path met twice would show up as
    // one entry.
    std::map<std::string, int> seen;
    P<IBackupFileSystemIterator> it = fs.createIterator();
    // The start folder is not an item of the walk, so it is missing from the result.
    it->enqueueFolder(start);
    while (it->next()) {
      seen[it->getItemBackupPath().getPath().toUTF8()] = it->getItemType(false);
      EXPECT_EQ(it->getItemBackupName(), it->getItemBackupPath().getName());
      // The iterator goes into a folder only when told to; without this the walk would end after
      // the first level.
      if (it->getItemType(false) == basq::IFileInfoBase::typeFolder) it->enqueueCurrentFolder();
    }
    return seen;
  }

  // Declared before m_real and so destroyed after it: the file system is released before the temp
  // folder goes.
  strxtest::TempDir m_dir;
  P<CBackupFileSystem> m_real;
};

// The least a CVirtualFileSystem needs to work: a root handed in from outside, which it keeps
// alive and returns at each call.
class CTreeFileSystem : public CVirtualFileSystem {
 public:
  CTreeFileSystem(IBackupFileSystem* real, IVirtualFolder* root) : CVirtualFileSystem(real), m_root(root) {}
  P<IVirtualFolder> getRoot() override { return m_root; }

 private:
  P<IVirtualFolder> m_root;
};

}  // namespace

TEST_F(VirtualTreeTest, TwoMountedFoldersReadAsOneTree) {
  // Shared with the mount points, so counted.
  P<basq::TSet<String>> patterns(new basq::TSet<String>{u"*.tmp"});
  // Exclusions are full paths in the real file system, whereas the patterns above are matched
  // against names.
  P<basq::TSet<String>> excluded(new basq::TSet<String>{real("two/cache").getPath()});
  P<CVirtualFolder> root(new CVirtualFolder(CBackupPath(u"|$|/Apps")));
  // The last two arguments are the excluded paths and the name patterns, in that order; null means
  // no such filter.
  root->newMountPoint(u"One", m_real, real("one"), nullptr, patterns);
  root->newMountPoint(u"Two", m_real, real("two"), excluded, nullptr);
  root->newFolder(u"Empty");
  // The same real file also shows as Two/c.txt, which matters for the mapping back further down.
  root->newFile(u"Single.txt", m_real, real("two/c.txt"));
  P<CTreeFileSystem> vfs(new CTreeFileSystem(m_real, root));

  const int F = basq::IFileInfoBase::typeFile, D = basq::IFileInfoBase::typeFolder;
  // Left out are One/skip.tmp, by its pattern, and Two/cache with all below it, by its path. Empty
  // is listed although no real folder stands behind it.
  std::map<std::string, int> want{
      {"|$|/Apps/Empty", D},      {"|$|/Apps/One", D},         {"|$|/Apps/One/a.txt", F},
      {"|$|/Apps/One/sub", D},    {"|$|/Apps/One/sub/b.txt", F}, {"|$|/Apps/Single.txt", F},
      {"|$|/Apps/Two", D},        {"|$|/Apps/Two/c.txt", F},
  };
  EXPECT_EQ(walk(*vfs, CBackupPath(u"|$|/Apps")), want);

  EXPECT_EQ(read(*vfs, CBackupPath(u"|$|/Apps/One/sub/b.txt")), "bravo");
  EXPECT_EQ(read(*vfs, CBackupPath(u"|$|/Apps/Single.txt")), "charlie");
  EXPECT_EQ(vfs->getFileInfo(CBackupPath(u"|$|/Apps/One/a.txt"), false)->getSize(), 5);
  // A filtered entry asked for directly looks just like a path that exists nowhere: an info object
  // of type 0 and no exception. Opening a stream on a missing path does throw.
  EXPECT_EQ(vfs->getFileInfo(CBackupPath(u"|$|/Apps/One/skip.tmp"), false)->getType(), 0);
  EXPECT_EQ(vfs->getFileInfo(CBackupPath(u"|$|/Apps/Two/cache"), false)->getType(), 0);
  EXPECT_EQ(vfs->getFileInfo(CBackupPath(u"|$|/Elsewhere"), false)->getType(), 0);
  EXPECT_THROW(vfs->createStreamManager(CBackupPath(u"|$|/Apps/none"), false, basq::IFileInfoBase::typeUnknown),
               basq::CFileSystemError);

  // All nodes of the tree share the root's temporary volume ID.
  int64_t vol = vfs->tryGetTemporaryVolumeID(CBackupPath(u"|$|/Apps"), false);
  // A bound and not an exact value, since other tests in this process may have drawn IDs before.
  EXPECT_LE(vol, -1000);
  EXPECT_EQ(vfs->tryGetTemporaryVolumeID(CBackupPath(u"|$|/Apps/One/sub/b.txt"), false), vol);
  int64_t v1 = 0, id1 = 0, v2 = 0, id2 = 0;
  vfs->tryGetFileIDs(CBackupPath(u"|$|/Apps/One"), false, v1, id1);
  vfs->tryGetFileIDs(CBackupPath(u"|$|/Apps/Two"), false, v2, id2);
  EXPECT_EQ(v1, vol);
  // The volume ID is the same for both mounts, so the file ID alone has to tell them apart.
  EXPECT_NE(id1, id2);

  // Real paths map back to where they show.
  basq::IFileInfoBase::Type type = basq::IFileInfoBase::typeUnknown;
  // The mount's real folder is replaced by its place in the tree: one/sub/b.txt becomes
  // One/sub/b.txt under the root. The item's type comes back through the pointer.
  EXPECT_EQ(root->findVirtualBackupPath(CUniversalPath(real("one/sub/b.txt").getPath()), &type).getPath(),
            String(u"|$|/Apps/One/sub/b.txt"));
  EXPECT_EQ(type, basq::IFileInfoBase::typeFile);
  // Of the two places where this file shows, the file node of its own is returned, not the path
  // through the mount point Two.
  EXPECT_EQ(root->findVirtualBackupPath(CUniversalPath(real("two/c.txt").getPath()), &type).getPath(),
            String(u"|$|/Apps/Single.txt"));
  // What the tree does not show has no virtual path: the first lies below the excluded folder, the
  // second below no mount at all.
  EXPECT_TRUE(root->findVirtualBackupPath(CUniversalPath(real("two/cache/d.txt").getPath()), &type).isEmpty());
  EXPECT_TRUE(root->findVirtualBackupPath(CUniversalPath(real("elsewhere").getPath()), &type).isEmpty());
}

TEST_F(VirtualTreeTest, LookupsNeverClimbOutOfAMountPoint) {
  P<CVirtualFolder> root(new CVirtualFolder(CBackupPath(u"|$|/R")));
  root->newMountPoint(u"One", m_real, real("one"), nullptr, nullptr);
  // Paths given to find start at the folder itself, so the root's own "/R" is not part of them.
  EXPECT_TRUE(root->find(CUniversalPath(u"|$|One/sub/b.txt")));
  // A step upwards is an error and not merely a failed search, which would return null.
  EXPECT_THROW(root->find(CUniversalPath(u"|$|One/..")), basq::CBadPathError);
  EXPECT_FALSE(root->find(CUniversalPath(u"|$|One/%2E%2E")));  // a plain name, and no such entry
  // With %2F read as a slash the name is sub/../../two, which from the folder one would end in its
  // neighbour two.
  EXPECT_THROW(root->find(CUniversalPath(u"|$|One/sub%2F..%2F..%2Ftwo")), basq::CBadPathError);
  // A name that is simply absent gives null.
  EXPECT_FALSE(root->find(CUniversalPath(u"|$|Two")));
}

// Factories describe a tree by names and real paths; the file system to read from is supplied only
// when the root folder is created.
TEST_F(VirtualTreeTest, FactoriesRebuildTheTree) {
  P<CVirtualRootFolderFactory> rootFactory(new CVirtualRootFolderFactory(CBackupPath(u"|$|/Mail")));
  P<CVirtualFolderFactory> inbox(new CVirtualFolderFactory(u"Inbox"));
  inbox->addChildFactory(P<IVirtualFileObjectFactory>(new CVirtualFileFactory(u"a.txt", real("one/a.txt"))));
  rootFactory->addChildFactory(inbox);
  rootFactory->addChildFactory(P<IVirtualFileObjectFactory>(
      new CVirtualMountPointFactory(u"Store", real("two"), nullptr, nullptr)));

  // The tree is built from the clone and not from rootFactory, so a child lost in cloning would
  // make the reads below fail.
  P<IVirtualFileObjectFactory> clone = rootFactory->deepClone();
  P<IVirtualRootFactory> asRoot = basq::dynamicCast<IVirtualRootFactory>(clone);
  ASSERT_TRUE(asRoot);
  EXPECT_EQ(asRoot->getRootBackupPath().getPath(), String(u"|$|/Mail"));
  P<IVirtualFolder> tree = asRoot->createRootFolder(m_real);
  P<CTreeFileSystem> vfs(new CTreeFileSystem(m_real, tree));
  EXPECT_EQ(read(*vfs, CBackupPath(u"|$|/Mail/Inbox/a.txt")), "alpha");
  // This mount has no exclusions, so cache is readable here.
  EXPECT_EQ(read(*vfs, CBackupPath(u"|$|/Mail/Store/cache/d.txt")), "delta");

  auto bases = basq::enumToVector(*asRoot->getBaseFoldersOfContainedRealObjects());
  // A file counts with its parent folder, a mount point with the folder it mounts: one/a.txt gives
  // one, and Store gives two.
  EXPECT_EQ(bases, (std::vector<String>{real("one").getPath(), real("two").getPath()}));

  // The tree gives back a factory of the same shape.
  P<IVirtualFileObjectFactory> again = tree->createFactory();
  P<CVirtualRootFolderFactory> againRoot = basq::dynamicCast<CVirtualRootFolderFactory>(again);
  ASSERT_TRUE(againRoot);
  // Direct children only, Inbox and Store; a.txt belongs to Inbox.
  EXPECT_EQ(againRoot->getChildrenIEnum()->getCount(), 2);

  // Here the root is itself a mount point. The factory is a temporary that is gone after this
  // statement, so the folder has to work without it.
  P<IVirtualFolder> mountRoot =
      CVirtualRootMountPointFactory(CBackupPath(u"|$|/M"), real("one"), nullptr, nullptr).createRootFolder(m_real);
  EXPECT_TRUE(basq::dynamicCast<CVirtualRootMountPointFactory>(mountRoot->createFactory()));
  EXPECT_EQ(CTreeFileSystem(m_real, mountRoot).getFileInfo(CBackupPath(u"|$|/M/sub/b.txt"), false)->getSize(), 5);
}

TEST(VirtualFolder, CopiesShareChildrenAndRootsGetNewIDs) {
  P<CVirtualFolder> a(new CVirtualFolder(CBackupPath(u"|$|/A")));
  P<CVirtualFolder> copy(new CVirtualFolder(*a));
  // Added through the copy and found through the original: copying a folder does not copy its list
  // of children.
  copy->newFolder(u"x");
  EXPECT_TRUE(a->findChild(u"x"));
  // -1 would mean that there is no ID.
  EXPECT_NE(a->tryGetID(), -1);
  EXPECT_NE(a->tryGetVolumeID(), -1);
  P<CVirtualFolder> b(new CVirtualFolder(CBackupPath(u"|$|/B")));
  EXPECT_NE(a->tryGetID(), b->tryGetID());
  // Volume IDs count down, so the root made later has the lower one.
  EXPECT_LT(b->tryGetVolumeID(), a->tryGetVolumeID());
  EXPECT_EQ(a->getType(), basq::IFileInfoBase::typeFolder);
  EXPECT_EQ(a->findChild(u"x")->getBackupPath().getPath(), String(u"|$|/A/x"));
  EXPECT_THROW(a->newFolder(u".."), basq::CBadPathError);
}

TEST(VirtualFolderIDs, TemporaryVolumeIDsCountDownAndNeverRepeat) {
  int64_t first = IVirtualFolder::newTemporaryVolumeID();
  EXPECT_LE(first, -1000);
  // Exactly one less holds only because no other thread draws IDs at this point.
  EXPECT_EQ(IVirtualFolder::newTemporaryVolumeID(), first - 1);
  std::vector<std::thread> threads;
  // One list per thread, all made before the threads start, so each thread writes to its own list
  // and no lock is needed.
  std::vector<std::vector<int64_t>> got(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&got, t] {
      for (int i = 0; i < 500; ++i) got[t].push_back(IVirtualFolder::newTemporaryVolumeID());
    });
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  // 4 threads with 500 IDs each; a repeated ID would be dropped by the set and leave fewer than
  // 2000.
  EXPECT_EQ(all.size(), 2000u);
  int64_t id1 = IVirtualFolder::newFileObjectID(), id2 = IVirtualFolder::newFileObjectID();
  // File object IDs count up, unlike volume IDs.
  EXPECT_EQ(id2 - id1, 1);
}

TEST(VirtualFolderIDs, FreshProcessStartsAtMinusThousandWithLowBitsClear) {
  ::setenv("STRX_ID_PROBE", "1", 1);
  // Starts this same test program again, narrowed to the probe, because the counters' first values
  // can be seen only in a new process. The child inherits the variable that lets the probe run.
  auto r = strxtest::runTool(std::string("\"") + ::testing::internal::GetArgvs()[0] +
                             "\" --gtest_filter=VirtualFolderIDs.ChildProbe 2>&1");
  // Searched for as a part of the output, since the test framework prints its own lines around it.
  EXPECT_NE(r.out.find("probe -1000 -1001 -1002 0"), std::string::npos) << r.out;
}

// Checks nothing itself; it prints the values for the parent test to compare.
TEST(VirtualFolderIDs, ChildProbe) {
  if (!::getenv("STRX_ID_PROBE")) GTEST_SKIP() << "run only as the child of the fresh-process test";
  // Drawn in separate declarators, which are evaluated from left to right. As arguments of printf
  // the order of the three calls would not be fixed.
  int64_t a = IVirtualFolder::newTemporaryVolumeID(), b = IVirtualFolder::newTemporaryVolumeID(),
          c = IVirtualFolder::newTemporaryVolumeID();
  int64_t id = IVirtualFolder::newFileObjectID();
  // The mask keeps the low 16 bits, which are expected to be 0 in the first ID; the bits above are
  // not looked at.
  printf("probe %lld %lld %lld %lld\n", (long long)a, (long long)b, (long long)c, (long long)(id & 0xFFFF));
}

TEST_F(VirtualTreeTest, AggregateRoutesEachPathToItsMember) {
  P<CVirtualFolder> root(new CVirtualFolder(CBackupPath(u"|$|/Apps")));
  root->newMountPoint(u"One", m_real, real("one"), nullptr, nullptr);
  P<CTreeFileSystem> vfs(new CTreeFileSystem(m_real, root));
  P<strxtest::CFakeBackupFileSystem> data(new strxtest::CFakeBackupFileSystem());

  P<CAggregateFileSystemDescription> d(new CAggregateFileSystemDescription());
  // The empty root name takes every path that no other entry matches. It is added first on purpose
  // for this test: the description has to keep it at the end.
  d->add(u"", m_real);
  d->add(u"|$|/Apps", vfs);
  d->add(u"D:\\data", data);
  ASSERT_EQ(d->getEntries().size(), 3u);
  EXPECT_TRUE(d->getEntries()[2].rootName.isEmpty());  // the catch-all stays behind
  P<CAggregateFileSystem> agg(new CAggregateFileSystem(d));
  EXPECT_EQ(agg->getDescription().get(), d.get());

  // Roots match by whole path components: D:\data\x belongs to D:\data, but D:\database does not,
  // nor does AppsX belong to Apps. Those two fall to the catch-all.
  struct Case {
    const char16_t* path;
    IBackupFileSystem* member;
  } cases[] = {
      {u"|$|/Apps", vfs},          {u"|$|/Apps/One/a.txt", vfs}, {u"D:\\data", data},
      {u"D:\\data\\x", data},      {u"D:\\database", m_real},    {u"C:\\x", m_real},
      {u"|$|/AppsX", m_real},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(String(c.path).toUTF8());
    EXPECT_EQ(d->find(CBackupPath(c.path)).get(), c.member);
  }
  // 42 is the fake's answer, which shows that the call reached that member.
  EXPECT_EQ(agg->tryGetTemporaryVolumeID(CBackupPath(u"D:\\data\\x"), false), 42);
  EXPECT_EQ(read(*agg, CBackupPath(u"|$|/Apps/One/a.txt")), "alpha");
  EXPECT_EQ(read(*agg, real("two/c.txt")), "charlie");
  // Mounted without patterns, so skip.tmp is listed this time.
  std::map<std::string, int> want{{"|$|/Apps/One/a.txt", 1}, {"|$|/Apps/One/sub", 2},
                                  {"|$|/Apps/One/sub/b.txt", 1}, {"|$|/Apps/One/skip.tmp", 1}};
  EXPECT_EQ(walk(*agg, CBackupPath(u"|$|/Apps/One")), want);

  // A stream manager's state names its member and comes back through it.
  basq::P<basq::CBufferStream> buf(new basq::CBufferStream());
  {
    // The block ends the writing stream before the buffer is rewound and read.
    basq::CDataOutStream out(buf.get());
    agg->createStreamManager(real("one/a.txt"), false, basq::IFileInfoBase::typeUnknown)->storeState(out);
  }
  buf->seek(0);
  basq::CDataInStream in(buf.get());
  // No path is given when reading back; both the member and the file must come from the stored
  // state. The lambda allows several statements inside the check.
  EXPECT_EQ(std::string("alpha"), [&] {
    P<basq::IInStream> s = agg->createStreamManagerWithState(in)->openStream(String());
    std::string out(16, '\0');
    out.resize(static_cast<size_t>(s->readLax(out.data(), 16)));
    return out;
  }());

  // Without an entry of empty name there is no catch-all, so a path outside Apps has to raise an
  // error.
  P<CAggregateFileSystemDescription> named(new CAggregateFileSystemDescription());
  named->add(u"|$|/Apps", vfs);
  try {
    named->find(CBackupPath(u"C:\\x"));
    // Reached only if find returns instead of throwing.
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String(u"No matching filesystem found"));
    EXPECT_EQ(e.getDomain(), String(u"agfs"));
    EXPECT_EQ(e.getCode(), 0);
    EXPECT_EQ(e.getProp(u"path"), String(u"C:\\x"));
  }
}

// The pattern has to cover the whole name, so "*.tmp" does not match "a.tmpx". "?" stands for
// exactly one character and "*" for any number, also none: in "xaxxb" the two stars of "*a*b" take
// "x" and "xx". An empty pattern does not match "a".
TEST(Wildcard, MatchesNames) {
  struct Case {
    const char16_t* pattern;
    const char16_t* name;
    bool match;
  } cases[] = {{u"*.tmp", u"a.tmp", true}, {u"*.tmp", u"a.tmpx", false}, {u"a?c", u"abc", true},
               {u"a?c", u"ac", false},      {u"*", u"", true},            {u"*a*b", u"xaxxb", true},
               {u"", u"a", false}};
  for (const auto& c : cases) EXPECT_EQ(matchesWildcard(c.pattern, c.name), c.match) << String(c.pattern).toUTF8();
}
