#include <gtest/gtest.h>

#include "basq/Log.h"
#include "basq/Thread.h"
#include "strx/ShadowFileSystem.h"
#include "strx/VolumeShadowCopy.h"
#include "strxtest/ScriptedSnapshotFactory.h"
#include "strxtest/TestMachine.h"

using basq::P;
using basq::String;
using namespace strx;
using strxtest::CScriptedSnapshotFactory;

namespace {

// A machine with C: on a temporary folder and D: on a disk image, which
// cannot be snapshotted.
struct Machine {
  Machine() {
    machine.write("devices.ini",
                  "[disk.0]\npath=" + (machine.root() / "disk.img").string() +
                      "\n[volume.d]\nid=\\\\?\\Volume{0d0d0d0d-0000-0000-0000-000000000001}\\\ndisk=0\nmount=D:\\\n");
    strxtest::writeFile(machine.hostFolder("data") + "/file.txt", "live bytes");
  }
  strxtest::CTestMachine machine;
};

basq::TArray<String> roots(std::initializer_list<const char16_t*> texts) {
  basq::TArray<String> out;
  for (const char16_t* t : texts) out.add(t);
  return out;
}

P<CVolumeShadowCopy> makeCopy(const basq::TArray<String>& volumeRoots, IVolumeSnapshotFactory* factory,
                              bool skip = true, int64_t limit = 420000, int64_t stopLimit = 30000,
                              int64_t slotLimit = 480000, CVolumeShadowCopySlotManager* slots = nullptr,
                              bool detached = true) {
  P<CVolumeShadowCopySlotManager> own = slots ? P<CVolumeShadowCopySlotManager>(slots)
                                               : P<CVolumeShadowCopySlotManager>(new CVolumeShadowCopySlotManager());
  return P<CVolumeShadowCopy>(new CVolumeShadowCopy(volumeRoots, false, {}, skip, limit, stopLimit, slotLimit,
                                                    detached, factory, own));
}

void waitForShadowCopyThreads() {
  for (;;) {
    bool any = false;
    for (const P<basq::CThread>& t : basq::CThreadList::get().getThreads())
      if (t->getThreadName() == u"strx.volumeShadowCopy") any = true;
    if (!any) return;
    basq::CThread::sleep(10);
  }
}

String readAll(basq::IInStream& in) {
  char buffer[64] = {};
  int64_t n = in.readLax(buffer, sizeof buffer);
  return String(std::string(buffer, size_t(n)));
}

}  // namespace

TEST(VolumeShadowCopySlots, ASlotIsHeldWhileItsObjectLivesAndAWaitEndsOnTimeOutOrAbort) {
  P<CVolumeShadowCopySlotManager> slots(new CVolumeShadowCopySlotManager(1));
  P<IVolumeShadowCopySlot> first = slots->tryGetSlot(0, nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(slots->getFreeSlotCount(), 0);
  EXPECT_FALSE(slots->tryGetSlot(20, nullptr));
  EXPECT_FALSE(slots->tryGetSlot(-1, [] { return true; }));
  first = nullptr;
  EXPECT_EQ(slots->getFreeSlotCount(), 1);
  EXPECT_TRUE(slots->tryGetSlot(0, nullptr));
  EXPECT_EQ(CVolumeShadowCopySlotManager::get(), CVolumeShadowCopySlotManager::get());
}

TEST(VolumeShadowCopy, SnapshotOfADirectoryBackedVolumeReadsTheLiveTree) {
  Machine m;
  P<CScriptedSnapshotFactory> factory(new CScriptedSnapshotFactory());
  P<CVolumeShadowCopy> copy = makeCopy(roots({u"C:\\"}), factory);
  ASSERT_TRUE(copy->waitCreateFinished(-1));
  EXPECT_TRUE(copy->wasCreateSuccessful());
  EXPECT_FALSE(copy->getCreateError());
  P<IVolumeSnapshot> snapshot = copy->getSnapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->tryGetShadowVolumeRootFromVolumeRoot(CWindowsPath(u"c:\\")).toString(), String(u"C:\\"));
  EXPECT_TRUE(snapshot->tryGetShadowVolumeRootFromVolumeRoot(CWindowsPath(u"D:\\")).isEmpty());

  CShadowFileSystem fs(copy, nullptr, nullptr);
  EXPECT_TRUE(fs.waitInitialized(0));
  P<IFileStreamManager> streams = fs.createStreamManager(CBackupPath(u"C:\\data\\file.txt"), false);
  EXPECT_EQ(readAll(*streams->openStream(String())), String(u"live bytes"));
  EXPECT_EQ(fs.getFileInfo(CBackupPath(u"C:\\data\\file.txt"), false)->getSize(), 10);

  // Told to stop, the thread removes the set and ends.
  copy->signalStop();
  EXPECT_TRUE(copy->waitStopped(-1));
  EXPECT_FALSE(copy->getSnapshot());
}

TEST(VolumeShadowCopy, VolumesThatCannotBeSnapshottedAreSkippedOrFailTheSet) {
  Machine m;
  {
    basq::CLogCapture log;
    P<CVolumeShadowCopy> copy = makeCopy(roots({u"C:\\", u"D:\\"}), P<CScriptedSnapshotFactory>(new CScriptedSnapshotFactory()));
    ASSERT_TRUE(copy->waitCreateFinished(-1));
    EXPECT_TRUE(copy->wasCreateSuccessful());
    EXPECT_TRUE(log.contains(u"Volume Shadow Copy: Ignoring volume 'D:\\' to shadow copy. It is not snapshottable."));
  }
  P<CVolumeShadowCopy> copy =
      makeCopy(roots({u"C:\\", u"D:\\"}), P<CScriptedSnapshotFactory>(new CScriptedSnapshotFactory()), false);
  ASSERT_TRUE(copy->waitCreateFinished(-1));
  EXPECT_FALSE(copy->wasCreateSuccessful());
  CShadowFileSystem fs(copy, nullptr, nullptr);
  try {
    fs.waitInitialized(-1);
    FAIL() << "no error";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String(u"Unable to add volume 'D:\\' to shadow copy. It is not snapshottable."));
  }
  // Every operation waits first, so it fails the same way.
  EXPECT_THROW(fs.getFileInfo(CBackupPath(u"C:\\data"), false), basq::CError);
}

TEST(VolumeShadowCopy, ScriptedSnapshotsDelayTimeOutOrFail) {
  Machine m;
  struct Case {
    const char* name;
    CScriptedSnapshotFactory::Mode mode;
    int64_t limit;
    bool success;
    const char16_t* message;
  } cases[] = {
      {"delayed", CScriptedSnapshotFactory::delay, 420000, true, nullptr},
      {"times out", CScriptedSnapshotFactory::timeOut, 150, false, u"time limit of 150 ms exceeded"},
      {"fails", CScriptedSnapshotFactory::fail, 420000, false, u"(fake error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P<CScriptedSnapshotFactory> factory(new CScriptedSnapshotFactory(c.mode, 200));
    P<CVolumeShadowCopy> copy = makeCopy(roots({u"C:\\"}), factory, true, c.limit);
    CShadowFileSystem fs(copy, nullptr, nullptr);
    if (c.mode != CScriptedSnapshotFactory::fail) {
      EXPECT_FALSE(fs.waitInitialized(0));
    }
    if (c.success) {
      EXPECT_TRUE(fs.waitInitialized(-1));
      continue;
    }
    try {
      fs.waitInitialized(-1);
      FAIL() << "no error";
    } catch (const basq::CError& e) {
      EXPECT_TRUE(e.getMessage().contains(c.message)) << e.getMessage().toUTF8();
    }
    EXPECT_EQ(factory->created, 1);
  }
}

TEST(VolumeShadowCopy, StopShortensTheCreationAndAbortEndsTheSlotWait) {
  Machine m;
  // A creation that would run for an hour ends by the shorter limit once
  // the copy is told to stop.
  P<CScriptedSnapshotFactory> factory(new CScriptedSnapshotFactory(CScriptedSnapshotFactory::timeOut));
  P<CVolumeShadowCopy> copy = makeCopy(roots({u"C:\\"}), factory, true, 3600000, 50);
  while (factory->created == 0) basq::CThread::sleep(5);
  copy->signalStop();
  ASSERT_TRUE(copy->waitCreateFinished(-1));
  EXPECT_FALSE(copy->wasCreateSuccessful());
  EXPECT_TRUE(copy->getCreateError()->getMessage().contains(u"time limit of 50 ms"));

  // With every slot taken, the wait ends at its limit or at an abort.
  P<CVolumeShadowCopySlotManager> slots(new CVolumeShadowCopySlotManager(1));
  P<IVolumeShadowCopySlot> held = slots->tryGetSlot(0, nullptr);
  {
    basq::CLogCapture log;
    P<CVolumeShadowCopy> waiting = makeCopy(roots({u"C:\\"}), factory, true, 420000, 30000, 50, slots);
    ASSERT_TRUE(waiting->waitCreateFinished(-1));
    EXPECT_FALSE(waiting->wasCreateSuccessful());
    EXPECT_TRUE(log.contains(u"Volume Shadow Copy: cannot get slot - timeout or aborted."));
  }
  P<CVolumeShadowCopy> aborted = makeCopy(roots({u"C:\\"}), factory, true, 420000, 30000, 3600000, slots);
  aborted->signalAbortCreate();
  ASSERT_TRUE(aborted->waitCreateFinished(-1));
  EXPECT_FALSE(aborted->wasCreateSuccessful());
  EXPECT_EQ(factory->created, 1);  // neither waiting copy got as far as the factory
}

TEST(VolumeShadowCopy, LastReferenceGoingWhileTheThreadRunsDetachesIt) {
  Machine m;
  P<CScriptedSnapshotFactory> factory(new CScriptedSnapshotFactory(CScriptedSnapshotFactory::timeOut));
  {
    basq::CLogCapture log;
    makeCopy(roots({u"C:\\"}), factory, true, 3600000, 100) = nullptr;
    EXPECT_TRUE(log.contains(u"Volume Shadow Copy: destroying detached"));
  }
  // The detached thread still ends by itself, within the limit after stop.
  waitForShadowCopyThreads();
  // Without detaching, the owner waits for the thread.
  {
    basq::CLogCapture log;
    makeCopy(roots({u"C:\\"}), factory, true, 3600000, 100, 480000, nullptr, false) = nullptr;
    EXPECT_FALSE(log.contains(u"destroying detached"));
  }
}
