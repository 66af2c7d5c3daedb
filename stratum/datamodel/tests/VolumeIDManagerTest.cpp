/*
 * Exercises the persistent volume IDs of CVolumeIDManager against a fake file system whose mounts
 * and temporary IDs each test sets by hand, and runs CFlushVolumeOp against real temporary
 * folders. A lookup asks the fake for a path's temporary ID and passes both to the manager, which
 * answers with a number that must outlast remounts and reloads. Persistent IDs are handed out from
 * 1 in order of first lookup, so the order of the idOf calls decides the numbers expected later.
 * Reload tests change the mounts before loading, because loading already compares the stored
 * joints with the file system.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "basq/Path.h"
#include "strx/EngineErrors.h"
#include "strx/FlushVolumeOp.h"
#include "strx/VolumeIDManager.h"
#include "strxtest/FakeBackupFileSystem.h"
#include "strxtest/TempDir.h"

using strx::CBackupPath;
using strx::CVolumeIDManager;

namespace {

// Volumes attached at mount paths; a path lies on the volume of its
// deepest mount. Remounting gives a volume a new temporary ID.
class CMountTable : public strxtest::CFakeBackupFileSystem {
 public:
  // Mount path to temporary ID. Two paths with the same ID stand for one volume attached twice.
  std::map<std::u16string, int64_t> mounts;
  std::map<std::u16string, bool> broken;  // queries of these paths throw
  bool flapping = false;                  // every answer differs
  int64_t next = 1000;

  // A path under no mount yields -1. A broken path throws before anything else is considered, and
  // flapping overrides the mounts: the first answer is then 1001, the next 1002.
  int64_t tryGetTemporaryVolumeID(const CBackupPath& path, bool) override {
    if (broken.count(path.getPath().u16())) throw std::runtime_error("device gone");
    if (flapping) return ++next;
    int64_t id = -1;
    size_t best = 0;
    for (const auto& [mount, temp] : mounts) {
      CBackupPath m{basq::String(mount)};
      if (m.isAncestorOf(path) && mount.size() >= best) {
        best = mount.size();
        id = temp;
      }
    }
    return id;
  }
  int64_t temp(const char16_t* p) { return tryGetTemporaryVolumeID(CBackupPath(basq::String(p)), false); }
};

CBackupPath bp(const char16_t* p) { return CBackupPath(basq::String(p)); }

// Takes the temporary ID afresh for each call, so a changed mount table takes effect at the next
// lookup.
int64_t idOf(CVolumeIDManager& m, CMountTable& fs, const char16_t* p) {
  return m.getPersistentVolumeID(fs.temp(p), bp(p), false);
}

basq::P<basq::CBufferStream> stored(const CVolumeIDManager& m) {
  basq::P<basq::CBufferStream> buf(new basq::CBufferStream());
  basq::CDataOutStream out(buf.get());
  m.storeState(out);
  // Writing leaves the position at the end; without the seek a reader would start behind the
  // record.
  buf->seek(0);
  return buf;
}

}  // namespace

TEST(VolumeIDManager, PathPrefix) {
  struct Case {
    const char16_t *prefix, *path;
    bool expected;
  } cases[] = {
      {u"C:\\Data", u"C:\\Data\\x", true}, {u"C:\\Data", u"C:\\Data", true},
      {u"C:\\Data", u"C:\\Database", false}, {u"C:\\", u"C:\\Data\\x", true},
      {u"C:\\Data\\x", u"C:\\Data", false},  {u"D:\\", u"C:\\Data", false},
  };
  // C:\Data against C:\Database is the telling case: the characters match, but the prefix ends
  // inside a path component.
  for (const Case& c : cases)
    EXPECT_EQ(CVolumeIDManager::isPathPrefix(bp(c.prefix), bp(c.path)), c.expected)
        << basq::String(c.prefix).toUTF8() << " / " << basq::String(c.path).toUTF8();
}

TEST(VolumeIDManager, NewVolumesJointsAndRemounts) {
  basq::P<CMountTable> fs(new CMountTable());
  fs->mounts = {{u"C:\\", 10}, {u"D:\\", 20}, {u"C:\\mnt", 30}};
  basq::P<CVolumeIDManager> m(new CVolumeIDManager(fs.get()));

  // Asking for a joint registers nothing: the next lookup, on C:\, still gets ID 1.
  EXPECT_EQ(m->getVolumeJointPath(bp(u"C:\\mnt\\a\\b"), false).getPath(), u"C:\\mnt");
  EXPECT_EQ(idOf(*m, *fs, u"C:\\a\\b"), 1);
  EXPECT_EQ(idOf(*m, *fs, u"D:\\x"), 2);
  EXPECT_EQ(idOf(*m, *fs, u"C:\\mnt\\f"), 3);
  EXPECT_EQ(idOf(*m, *fs, u"C:\\other"), 1);
  // The mounted volume also appears as E:\ : a second joint, the same ID.
  fs->mounts[u"E:\\"] = 30;
  // Temporary ID 30 already belongs to volume 3 through C:\mnt, so the new path adds no volume and
  // the count stays at 3.
  EXPECT_EQ(idOf(*m, *fs, u"E:\\y"), 3);
  EXPECT_EQ(m->getKnownVolumeCount(), 3);

  // A remount changes the temporary IDs; the joints recognise the volumes.
  fs->mounts = {{u"C:\\", 11}, {u"D:\\", 21}, {u"C:\\mnt", 31}, {u"E:\\", 31}};
  EXPECT_EQ(idOf(*m, *fs, u"C:\\a"), 1);
  EXPECT_EQ(idOf(*m, *fs, u"D:\\x"), 2);
  EXPECT_EQ(idOf(*m, *fs, u"E:\\y"), 3);
  EXPECT_FALSE(m->hadInconsistency());
}

TEST(VolumeIDManager, Failures) {
  basq::P<CMountTable> fs(new CMountTable());
  fs->mounts = {{u"C:\\", 10}};
  basq::P<CVolumeIDManager> m(new CVolumeIDManager(fs.get()));
  try {
    // A temporary ID of -1 is refused, and the error carries the path as a property.
    m->getPersistentVolumeID(-1, bp(u"C:\\x"), false);
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getProps().get(u"pathOnVolume"), u"C:\\x");
  }
  try {
    // Here the ID passed in is valid, but the file system answers -1 for the path itself, so no
    // joint can be found.
    m->getPersistentVolumeID(10, bp(u"Q:\\nowhere"), false);
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), u"Cannot determine volume joint. The specified path is on a volume without an ID.");
  }

  // A file system whose answers never agree: one recheck, then a clear error.
  basq::P<CMountTable> flaky(new CMountTable());
  flaky->flapping = true;
  basq::P<CVolumeIDManager> f(new CVolumeIDManager(flaky.get()));
  // The first lookup still registers volume 1, although the ID passed in is 1001 and any later
  // query gives a higher one. The second lookup meets a known volume and fails.
  EXPECT_EQ(idOf(*f, *flaky, u"C:\\x"), 1);
  EXPECT_THROW(idOf(*f, *flaky, u"C:\\x"), basq::CError);
}

TEST(VolumeIDManager, StateSurvivesStoreAndReload) {
  basq::P<CMountTable> fs(new CMountTable());
  fs->mounts = {{u"C:\\", 10}, {u"D:\\", 20}, {u"C:\\mnt", 30}, {u"E:\\", 30}};
  basq::P<CVolumeIDManager> m(new CVolumeIDManager(fs.get()));
  idOf(*m, *fs, u"C:\\a");
  idOf(*m, *fs, u"D:\\b");
  idOf(*m, *fs, u"C:\\mnt\\c");
  idOf(*m, *fs, u"E:\\d");

  strxtest::TempDir dir;
  const auto file = basq::fromHostPath(dir.file("volumeIDs"));
  m->storeStateFile(file);

  // Another session: the machine restarted, every temporary ID is new.
  fs->mounts = {{u"C:\\", 110}, {u"D:\\", 120}, {u"C:\\mnt", 130}, {u"E:\\", 130}};
  // The new manager shares only the file system with the first, so whatever it knows of the
  // volumes comes from the file.
  basq::P<CVolumeIDManager> again(new CVolumeIDManager(fs.get()));
  again->loadStateFile(file);
  EXPECT_EQ(again->getKnownVolumeCount(), 3);
  EXPECT_EQ(idOf(*again, *fs, u"D:\\b"), 2);
  EXPECT_EQ(idOf(*again, *fs, u"E:\\z"), 3);
  EXPECT_EQ(idOf(*again, *fs, u"C:\\a"), 1);
  fs->mounts[u"G:\\"] = 140;
  // The next ID is part of the stored state, so a new volume continues at 4 after the reloaded 1
  // to 3.
  EXPECT_EQ(idOf(*again, *fs, u"G:\\"), 4) << "IDs are never handed out twice";
  EXPECT_FALSE(again->hadInconsistency());

  // The same through a stream, and a version the manager does not know.
  basq::P<basq::CBufferStream> buf = stored(*again);
  // The record begins with its version, so changing the first byte is enough to have it refused.
  buf->getBuffer()[0] = 2;
  basq::CDataInStream in(buf.get());
  try {
    again->loadState(in);
    FAIL();
  } catch (const strx::CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(), u"Invalid volume ID manager state file version.");
    EXPECT_EQ(e.getCode(), 1);
  }
  // A refused load leaves the manager as it was, with the three reloaded volumes and G:\.
  EXPECT_EQ(again->getKnownVolumeCount(), 4);
}

// A stored next ID at the end of the range cannot hand out another: a clear
// error, while the volumes already known keep their IDs.
TEST(VolumeIDManager, StoredNextIDAtItsEndIsAnError) {
  basq::P<CMountTable> fs(new CMountTable());
  fs->mounts = {{u"C:\\", 10}, {u"D:\\", 20}};
  basq::P<CVolumeIDManager> m(new CVolumeIDManager(fs.get()));
  idOf(*m, *fs, u"C:\\a");
  basq::P<basq::CBufferStream> buf = stored(*m);
  const size_t end = buf->getBuffer().getUsed();
  // The next ID fills the record's last eight bytes, lowest byte first: seven 0xFF and then 0x7F
  // give the largest int64_t.
  for (int i = 0; i < 8; ++i) buf->getBuffer()[end - 8 + i] = i == 7 ? 0x7F : 0xFF;  // INT64_MAX
  basq::CDataInStream in(buf.get());
  m->loadState(in);
  EXPECT_EQ(idOf(*m, *fs, u"C:\\b"), 1);
  try {
    idOf(*m, *fs, u"D:\\x");
    FAIL() << "an ID past the end";
  } catch (const basq::CBadStateError& e) {
    EXPECT_NE(e.getMessage().toUTF8().find("The next persistent volume ID"), std::string::npos);
  }
}

TEST(VolumeIDManager, SplitVolumeIsDroppedAndItsJointsRegisteredAgain) {
  basq::P<CMountTable> fs(new CMountTable());
  fs->mounts = {{u"C:\\", 10}, {u"C:\\mnt", 30}, {u"E:\\", 30}, {u"F:\\", 40}};
  basq::P<CVolumeIDManager> m(new CVolumeIDManager(fs.get()));
  idOf(*m, *fs, u"C:\\a");
  idOf(*m, *fs, u"C:\\mnt\\c");
  idOf(*m, *fs, u"E:\\d");
  idOf(*m, *fs, u"F:\\e");
  basq::P<basq::CBufferStream> buf = stored(*m);

  // The two joints of volume 2 now answer differently; F:\ is gone.
  fs->mounts = {{u"C:\\", 10}, {u"C:\\mnt", 50}, {u"E:\\", 60}};
  fs->broken[u"F:\\"] = true;
  basq::P<CVolumeIDManager> again(new CVolumeIDManager(fs.get()));
  basq::CDataInStream in(buf.get());
  again->loadState(in);
  EXPECT_TRUE(again->hadInconsistency());
  // Volume 2 is gone; its joints are volumes 4 and 5; volume 3 (F:) keeps
  // its record without a mapping.
  EXPECT_EQ(again->getKnownVolumeCount(), 4);
  // The count above was taken before any lookup, so the load itself registered both joints again.
  // Volumes 1, 3, 4 and 5 make four; ID 2 is not reused.
  EXPECT_EQ(idOf(*again, *fs, u"C:\\mnt\\c"), 4);
  EXPECT_EQ(idOf(*again, *fs, u"E:\\d"), 5);
  EXPECT_EQ(idOf(*again, *fs, u"C:\\a"), 1);
  // The flag stays set through later successful lookups until it is cleared.
  again->clearInconsistency();
  EXPECT_FALSE(again->hadInconsistency());
}

TEST(FlushVolumeOp, FlushesAndReportsTheOutcome) {
  strxtest::TempDir dir;
  basq::P<strx::CFlushVolumeOp> op(new strx::CFlushVolumeOp(basq::fromHostPath(dir.path().string())));
  EXPECT_EQ(op->getThreadName(), u"strx.flushVolumeOp");
  op->start();
  // The operation works on its own thread, so its result is read only once the wait reports the
  // end.
  while (!op->waitFinished(100)) {
  }
  EXPECT_FALSE(op->getResult());

  // The folder was never created, which makes the operation fail.
  basq::P<strx::CFlushVolumeOp> missing(
      new strx::CFlushVolumeOp(basq::fromHostPath(dir.file("no-such-folder"))));
  missing->start();
  try {
    // The wait itself may throw the operation's error, which ends the loop; returning normally
    // would reach FAIL.
    while (!missing->waitFinished(100)) {
    }
    FAIL() << "a missing volume root is an error";
  } catch (const basq::CError&) {
  }
  // The error is kept after the wait has thrown it, so asking for the result throws too.
  EXPECT_THROW(missing->getResult(), basq::CError);
}
