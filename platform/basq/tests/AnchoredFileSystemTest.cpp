/*
 * Checks that a file system anchored at a folder keeps its calls below that folder, even when
 * entries are swapped for links while it is in use. The tests change the tree directly through
 * host() paths, call the file system with win() paths, and then look at the real folders to see
 * where things landed. They also cover held folders, which work by entry name inside one folder,
 * and the ownership of what is made.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "FilesTestSupport.h"
#include "basq/AnchoredFileSystem.h"
#include "basq/Files.h"
#include "basq/LocalFileSystem.h"
#include "strxtest/FileSystemContract.h"
#include "strxtest/RunTool.h"

using namespace basq;
using namespace basq::test;

namespace {

class AnchoredFileSystem : public ::testing::Test, public CMachineFixture {};

// Only a CError counts as the expected refusal; any other exception gets through and fails the
// test.
bool fails(const std::function<void()>& f) {
  try {
    f();
  } catch (const CError&) {
    return true;
  }
  return false;
}

}  // namespace

TEST_F(AnchoredFileSystem, KeepsTheFileSystemContract) {
  ASSERT_TRUE(ensureFolderExists(win("anchor\\contract")));
  P<CAnchoredFileSystem> fs = new CAnchoredFileSystem(CURI(win("anchor"), false));
  // Outside the anchor is a refused place.
  strxtest::expectFileSystemContract(*fs, CURI(win("anchor\\contract"), false), CURI(win("elsewhere"), false));
}

// Whatever is swapped for a link below the anchor, a call below it fails and
// nothing lands outside; the link itself may be made, moved and removed.
TEST_F(AnchoredFileSystem, NoCallWritesOrReadsThroughALinkBelowTheAnchor) {
  namespace sfs = std::filesystem;
  ASSERT_TRUE(ensureFolderExists(win("anchor\\sub")));
  ASSERT_TRUE(ensureFolderExists(win("outside")));
  // The file outside is what calls through the link could reach; the checks after the loop compare
  // its name, content and mode with what was set up here.
  strxtest::writeFile(host("outside/secret"), "secret");
  strxtest::writeFile(host("anchor/sub/kept"), "kept");
  P<CAnchoredFileSystem> fs = new CAnchoredFileSystem(CURI(win("anchor"), false));
  const CURI sub(win("anchor\\sub"), false);
  // The folder's place taken by a link to the outside folder, as a swap does.
  sfs::rename(host("anchor/sub"), host("anchor/sub.away"));
  sfs::create_directory_symlink(host("outside"), host("anchor/sub"));
  // Each call aims at a place behind the link or outside the anchor. They run in a loop with their
  // names, so a failure tells which operation got through.
  const struct {
    const char* name;
    std::function<void()> call;
  } calls[] = {
      {"create a file", [&] { fs->createStream(sub << String("new"), IIOStream::accessWrite, TFlags<IIOStream::Flags>(IIOStream::flagMustNotExist)); }},
      {"read a file", [&] { fs->createStream(sub << String("secret"), IIOStream::accessRead, TFlags<IIOStream::Flags>()); }},
      {"make a folder", [&] { fs->ensureFolderExists(sub << String("deeper"), 0700); }},
      {"move into it", [&] { fs->moveFileOrFolder(CURI(win("anchor\\sub.away\\kept"), false), sub << String("kept"), true); }},
      {"move out of it", [&] { fs->moveFileOrFolder(sub << String("secret"), CURI(win("anchor\\taken"), false), true); }},
      {"set its times", [&] {
         P<IFileMetaModifier> m = fs->createMetaModifier(sub << String("secret"), false);
         // The mode is the visible mark: had the change gone through the link, the file outside
         // would show 0777, which the stat further down rules out. The refusal may come from any
         // of the three calls.
         m->setUnixMode(0777);
         m->applyCachedChanges();
       }},
      {"make a link in it", [&] { fs->createFileSymLink(CURI(String("x")), sub << String("link")); }},
      {"remove from it", [&] { fs->deleteFile(sub << String("secret"), false); }},
      {"list it", [&] { fs->getFolderContents(sub); }},
      {"write a named stream", [&] { fs->createSubDataStream(sub << String("secret"), "s", IIOStream::accessWrite, TFlags<IIOStream::Flags>())->close(); }},
      {"outside the anchor", [&] { fs->createStream(CURI(win("outside\\new"), false), IIOStream::accessWrite, TFlags<IIOStream::Flags>()); }},
  };
  for (const auto& c : calls) EXPECT_TRUE(fails(c.call)) << c.name;
  // An error alone does not prove that nothing happened before it was thrown, so the outside
  // folder must still hold exactly the one file, unchanged.
  std::vector<std::string> outside;
  for (const auto& e : sfs::directory_iterator(host("outside"))) outside.push_back(e.path().filename().string());
  EXPECT_EQ(outside, std::vector<std::string>{"secret"});
  EXPECT_EQ(strxtest::readFile(host("outside/secret")), "secret");
  struct stat st {};
  ASSERT_EQ(::stat(host("outside/secret").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0777, 0777u);
  // A link at an entry's own name is not followed either.
  sfs::create_symlink(host("outside/secret"), host("anchor/named"));
  EXPECT_TRUE(fails([&] { fs->createStream(CURI(win("anchor\\named"), false), IIOStream::accessWrite, TFlags<IIOStream::Flags>()); }));
  // The link itself is the anchor's entry: moved and removed as one.
  fs->moveFileOrFolder(sub, CURI(win("anchor\\moved"), false), false);
  // Had the move or the removal followed the link, the file outside would be gone or elsewhere;
  // the next line checks that it is still there.
  fs->deleteFile(CURI(win("anchor\\moved"), false), false);
  EXPECT_TRUE(sfs::exists(host("outside/secret")));
  // The anchor held: moved away, it is still the one written.
  sfs::rename(host("anchor"), host("anchor.moved"));
  sfs::create_directory_symlink(host("outside"), host("anchor"));
  // The path now leads through a link to the outside folder, so a file system that looked its
  // anchor up by path again would write there.
  fs->createStream(CURI(win("anchor\\late"), false), IIOStream::accessWrite, TFlags<IIOStream::Flags>())->close();
  EXPECT_TRUE(sfs::exists(host("anchor.moved/late")));
  EXPECT_FALSE(sfs::exists(host("outside/late")));
}

// A held folder makes its entries by plain name, never through a link at
// that name, and replaces only a file when it renames over a name taken.
TEST_F(AnchoredFileSystem, AHeldFolderMakesItsEntriesByNameAndReplacesOnlyAFile) {
  namespace sfs = std::filesystem;
  ASSERT_TRUE(ensureFolderExists(win("anchor\\a\\b")));
  ASSERT_TRUE(ensureFolderExists(win("outside")));
  P<CAnchoredFileSystem> fs = new CAnchoredFileSystem(CURI(win("anchor"), false));
  const CURI b(win("anchor\\a\\b"), false);
  // A missing folder gives null, while a link on the way to it is an error.
  EXPECT_FALSE(fs->holdFolder(CURI(win("anchor\\a\\none"), false)));
  sfs::create_directory_symlink(host("outside"), host("anchor/a/l"));
  EXPECT_TRUE(fails([&] { fs->holdFolder(CURI(win("anchor\\a\\l\\x"), false)); }));
  // Leaves the access time alone and sets the modification time to 1000000000 s and 250000000 ns,
  // which is 1000000000250000 in the microseconds expected below.
  const struct timespec then[2] = {{0, UTIME_OMIT}, {1000000000, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, host("anchor/a/b").c_str(), then, 0), 0);
  P<CHeldFolder> held = fs->holdFolder(b);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->isInPlace());
  EXPECT_EQ(fs->getHeldFolderCount(), 1);
  EXPECT_EQ(held->getHeldModifiedTime().toMicros(), int64_t(1000000000250000));
  // Writes a complete file under the given name through the held folder. The tests use "part" as
  // the temporary name that is then renamed into place.
  auto make = [&](const std::string& name, const std::string& text) {
    P<IIOStream> s = held->createFile(name, 0600, b << String::fromUTF8(name));
    s->write(text.data(), static_cast<int64_t>(text.size()));
    s->close();
  };
  make("part", "one");
  EXPECT_TRUE(fails([&] { make("part", "again"); }));  // it must not exist
  // The first rename finds the name free, the second finds a file there; both return true.
  EXPECT_TRUE(held->renameOverFile("part", "f", b << String("f")));
  make("part", "two");
  EXPECT_TRUE(held->renameOverFile("part", "f", b << String("f")));  // a file is replaced
  EXPECT_EQ(strxtest::readFile(host("anchor/a/b/f")), "two");
  // The time as held: what was made since changed the folder's own.
  struct stat now {};
  ASSERT_EQ(::stat(host("anchor/a/b").c_str(), &now), 0);
  EXPECT_NE(now.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(held->getHeldModifiedTime().toMicros(), int64_t(1000000000250000));
  // True means the folder was made now, false that it was there already. A file under that name is
  // an error instead.
  EXPECT_TRUE(held->ensureFolder("d", 0700, b << String("d")));
  EXPECT_FALSE(held->ensureFolder("d", 0700, b << String("d")));
  EXPECT_TRUE(fails([&] { held->ensureFolder("f", 0700, b << String("f")); }));
  sfs::create_symlink(host("outside"), host("anchor/a/b/l"));
  make("part", "three");
  // With a folder or a link at the target the rename returns false rather than throwing, and the
  // source must survive so that its content is not lost.
  for (const char* taken : {"d", "l"}) {
    EXPECT_FALSE(held->renameOverFile("part", taken, b << String(taken))) << taken;
    EXPECT_TRUE(sfs::exists(host("anchor/a/b/part"))) << taken;
  }
  EXPECT_EQ(held->getItemType("l"), IFileInfoBase::typeSymLink);
  // The link leads to a real folder, so this would succeed if links were followed.
  EXPECT_TRUE(fails([&] { held->holdFolder("l", b << String("l")); }));
  EXPECT_TRUE(fails([&] { held->createFile("l", 0600, b << String("l")); }));
  EXPECT_TRUE(held->holdFolder("d", b << String("d"))->isInPlace());
  EXPECT_FALSE(held->holdFolder("none", b << String("none")));
  // Only single plain names are accepted. The URI passed along is a valid one, so the name alone
  // causes the refusal.
  for (const char* bad : {"", ".", "..", "x/y", "../b"})
    EXPECT_TRUE(fails([&] { held->createFile(bad, 0600, b << String("x")); })) << bad;
  EXPECT_TRUE(sfs::is_empty(host("outside")));
  // Dropping the last reference ends the hold, and the count of held folders goes back to 0.
  held = nullptr;
  EXPECT_EQ(fs->getHeldFolderCount(), 0);
}

// However a held folder leaves its place, isInPlace tells, and from then on
// nothing more is made in it; the anchor itself stays in place wherever it goes.
TEST_F(AnchoredFileSystem, AHeldFolderMovedAwayOrReplacedIsNoLongerInPlaceAndNothingMoreIsMadeInIt) {
  namespace sfs = std::filesystem;
  // Each way takes the held folder from its place through the host, behind the file system's back.
  const struct {
    const char* name;
    std::function<void(const std::string& at)> leave;  // at: the anchor's host path
  } ways[] = {
      {"swapped for a link to outside", [&](const std::string& at) {
         sfs::rename(at + "/a/b", at + "/a/b.away");
         sfs::create_directory_symlink(host("outside"), at + "/a/b");
       }},
      {"moved outside the anchor", [&](const std::string& at) { sfs::rename(at + "/a/b", host("outside/b")); }},
      {"its parent swapped for a link", [&](const std::string& at) {
         sfs::rename(at + "/a", at + "/a.away");
         sfs::create_directory_symlink(host("outside"), at + "/a");
       }},
      {"replaced by another folder", [&](const std::string& at) {
         sfs::rename(at + "/a/b", at + "/a/b.away");
         sfs::create_directory(at + "/a/b");
       }},
  };
  int n = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    // Each way gets an anchor of its own, because it leaves the tree rearranged.
    const std::string anchor = "anchor" + std::to_string(++n);
    // The outside folder is emptied as well, since one of the ways moves the held folder into it.
    sfs::remove_all(host("outside"));
    ASSERT_TRUE(ensureFolderExists(win(anchor + "\\a\\b")));
    ASSERT_TRUE(ensureFolderExists(win("outside")));
    P<CAnchoredFileSystem> fs = new CAnchoredFileSystem(CURI(win(anchor), false));
    const CURI b(win(anchor + "\\a\\b"), false);
    P<CHeldFolder> held = fs->holdFolder(b);
    ASSERT_TRUE(held);
    // Made while the folder is in place, so the rename below has an existing source and can fail
    // only because of the place.
    held->createFile("before", 0600, b << String("before"))->close();
    way.leave(host(anchor));
    EXPECT_FALSE(held->isInPlace());
    EXPECT_TRUE(held->isGone());
    // All three ways of making an entry must refuse, not only creating a file.
    EXPECT_TRUE(fails([&] { held->createFile("after", 0600, b << String("after")); }));
    EXPECT_TRUE(fails([&] { held->ensureFolder("after", 0700, b << String("after")); }));
    EXPECT_TRUE(fails([&] { held->renameOverFile("before", "after", b << String("after")); }));
    // Two places are checked: a write following a link put in the folder's place would land in the
    // first, one into the folder moved outside in the second.
    EXPECT_FALSE(sfs::exists(host("outside/after")));
    EXPECT_FALSE(sfs::exists(host("outside/b/after")));
  }
  // The anchor held is in place wherever it is.
  ASSERT_TRUE(ensureFolderExists(win("top")));
  P<CAnchoredFileSystem> fs = new CAnchoredFileSystem(CURI(win("top"), false));
  P<CHeldFolder> top = fs->holdFolder(CURI(win("top"), false));
  sfs::rename(host("top"), host("top.moved"));
  EXPECT_TRUE(top->isInPlace());
  // The URI still has the old name, yet the file must appear in the renamed folder, because the
  // hold is on the folder and not on its path.
  top->createFile("late", 0600, CURI(win("top\\late"), false))->close();
  EXPECT_TRUE(sfs::exists(host("top.moved/late")));
}

// What it makes for an owner is the owner's; another user's file is not
// opened for writing on the owner's behalf.
TEST_F(AnchoredFileSystem, WhatItMakesBelongsToItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  ASSERT_TRUE(ensureFolderExists(win("anchor")));
  // Written by the test itself, which runs as root here, so it belongs to root and not to the
  // owner given below.
  strxtest::writeFile(host("anchor/roots"), "root's");
  P<CAnchoredFileSystem> fs = new CAnchoredFileSystem(CURI(win("anchor"), false), CEntryOwner{65534, 65534});
  // Makes two levels in one call; the loop below checks both, so an intermediate folder must not
  // be left to root.
  fs->ensureFolderExists(CURI(win("anchor\\a\\b"), false), 0755);
  fs->createStream(CURI(win("anchor\\a\\b\\f"), false), IIOStream::accessWrite,
                   TFlags<IIOStream::Flags>(IIOStream::flagMustNotExist))
      ->close();
  fs->createFileSymLink(CURI(String("f")), CURI(win("anchor\\a\\b\\l"), false));
  const CURI b(win("anchor\\a\\b"), false);
  P<CHeldFolder> held = fs->holdFolder(b);
  held->createFile("hf", 0600, b << String("hf"))->close();
  held->ensureFolder("hd", 0700, b << String("hd"));
  for (const char* made : {"anchor/a", "anchor/a/b", "anchor/a/b/f", "anchor/a/b/l", "anchor/a/b/hf", "anchor/a/b/hd"}) {
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report the owner of "f" instead.
    ASSERT_EQ(::lstat(host(made).c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_uid, 65534u) << made;
  }
  // The process is root and could open the file, so the refusal has to come from comparing owners.
  // The content is checked afterwards because truncating would already have done the damage.
  EXPECT_TRUE(fails([&] {
    fs->createStream(CURI(win("anchor\\roots"), false), IIOStream::accessWrite, TFlags<IIOStream::Flags>(IIOStream::flagTruncate));
  }));
  EXPECT_EQ(strxtest::readFile(host("anchor/roots")), "root's");
}
