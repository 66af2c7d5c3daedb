// Update finalizers over a real hash-file disk: hashes, dirty markers and
// the resume position become durable only for grains whose store
// succeeded, window after window.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "grist/GristDisk.h"
#include "strx/GristDiskUpdateFinalizer.h"
#include "strxtest/FailingDoubles.h"
#include "strxtest/ForwardingFileSystem.h"
#include "strxtest/HostPaths.h"
#include "strxtest/TempDir.h"
#include "strxtest/WaitFor.h"

using namespace strx;
using basq::CURI;
using basq::P;
using basq::String;
using Bytes = basq::TBuffer<unsigned char>;

using strxtest::fileURI;
using strxtest::localFS;
namespace {

constexpr int kGrain = 4096;

P<Bytes> hashOf(int64_t seed) {
  P<Bytes> h = new Bytes(16);
  for (int i = 0; i < 16; ++i) (*h)[size_t(i)] = static_cast<unsigned char>(seed * 7 + i + 1);
  return h;
}

// Fails the grain moves the test names, holds moves while gated, and fails
// hash file stores when asked.
class CWindowFileSystem : public strxtest::CForwardingFileSystem {
 public:
  using CForwardingFileSystem::CForwardingFileSystem;
  P<basq::IBackgroundOp> backgroundMoveFileOrFolder(const CURI& from, const CURI& to, bool overwrite,
                                                    basq::IDoneListener* listener) override {
    {
      std::unique_lock<std::mutex> lock(mutex);
      ++waiting;
      cond.notify_all();
      cond.wait(lock, [&] { return !gated; });
      --waiting;
    }
    int64_t index;
    uint64_t version;
    if (grist::detail::parseGrainObjectName(to.getName(), index, version) && failGrains.count(index))
      return new basq::CErrorBackgroundOp(basq::CFileSystemError(basq::CFileSystemError::accessDenied,
                                                                 "no room for grain " + basq::toString(index)),
                                          listener);
    return CForwardingFileSystem::backgroundMoveFileOrFolder(from, to, overwrite, listener);
  }
  P<basq::IBackgroundOp> backgroundStore(const CURI& uri, int64_t size, basq::IInStream* input, bool overwrite,
                                         basq::IDoneListener* listener) override {
    if (failHashFiles && uri.getName().endsWith(u".gristhash"))
      return new basq::CErrorBackgroundOp(basq::CFileSystemError(basq::CFileSystemError::accessDenied, "no hashes"),
                                          listener);
    return CForwardingFileSystem::backgroundStore(uri, size, input, overwrite, listener);
  }
  void setGated(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    gated = on;
    cond.notify_all();
  }
  bool waitForWaiting(int n) {
    return strxtest::waitFor(
        std::to_string(n) + " moves held at the gate (held)",
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return waiting;
        },
        [n](int held) { return held >= n; });
  }
  std::set<int64_t> failGrains;
  bool failHashFiles = false;
  std::mutex mutex;
  std::condition_variable cond;
  bool gated = false;
  int waiting = 0;
};

struct Finalizers : ::testing::Test {
  strxtest::TempDir root;
  CURI folder() { return fileURI(root.file("base/vol")); }
  P<CWindowFileSystem> fs = new CWindowFileSystem(localFS());
  P<grist::CGristDisk> disk;
  P<CVolumeBackupState> state;
  P<CGristHashAccessor> accessor;
  CGristDiskHashHeader header;

  void SetUp() override {
    header.m_hashesPerFile = 8;
    grist::CGristDisk::create(localFS(), folder(), kGrain * 64, 512, "", "lz4", kGrain);
    header.store(localFS(), folder());
    disk = new grist::CGristDisk(fs.get(), folder(), "", basq::IIOStream::accessReadWrite, 4);
    state = new CVolumeBackupState(localFS(), folder());
    accessor = new CGristHashAccessor(fs.get(), folder(), header, state.get());
  }
  // Stores the grains (zero grains) with the finalizer as their listener.
  P<CGristDiskUpdateFinalizer> window(const std::vector<int64_t>& grains, CGristDiskUpdateFinalizer* previous,
                                      bool close = true) {
    P<CGristDiskUpdateFinalizer> f = new CGristDiskUpdateFinalizer(accessor.get(), state.get(), kGrain);
    if (previous) f->addFinalizerToWaitFor(previous);
    for (int64_t g : grains) {
      disk->seek(g * kGrain);
      P<grist::CGristStorer> s = disk->writePreparedGristData(nullptr, f.get());
      f->addWriteOpForWhichWeAreDoneListener(g, s.get(), hashOf(g).get());
    }
    if (close) f->allWriteOpsAdded();
    return f;
  }
  bool hasHash(int64_t g) {
    Bytes out;
    P<CGristHashAccessor> fresh = new CGristHashAccessor(localFS(), folder(), header, state.get());
    fresh->getGristHash(g, out);
    return !out.isEmpty() && out == *hashOf(g);
  }
};

}  // namespace

TEST_F(Finalizers, WindowsMakeHashesAndTheResumePositionDurableInOrder) {
  state->markGrainRangeDirty(0, 16);
  state->store();
  P<CGristDiskUpdateFinalizer> first = window({0, 1, 2, 5}, nullptr);
  P<CGristDiskUpdateFinalizer> second = window({8, 9, 12}, first.get());
  ASSERT_TRUE(second->waitDone(-1));
  ASSERT_TRUE(first->waitDone(0));
  EXPECT_NO_THROW(first->throwErrorIfFailed());
  EXPECT_NO_THROW(second->throwErrorIfFailed());
  EXPECT_EQ(3, second->getState());
  P<CVolumeBackupState> stored = new CVolumeBackupState(localFS(), folder());
  EXPECT_EQ(13 * kGrain, stored->getResumePosition());
  for (int64_t g : {0, 1, 2, 5, 8, 9, 12}) {
    EXPECT_TRUE(hasHash(g)) << g;
    EXPECT_FALSE(stored->isGrainDirty(g)) << g;
  }
  for (int64_t g : {3, 4, 6, 7, 10, 11, 13}) EXPECT_TRUE(stored->isGrainDirty(g)) << g;
  EXPECT_THROW(first->start(), basq::CError);
}

TEST_F(Finalizers, AFailedStoreFailsItsWindowAndEveryLaterOneAndKeepsTheResumePosition) {
  state->setResumePosition(kGrain);
  state->markGrainRangeDirty(0, 16);
  state->store();
  fs->failGrains = {5};
  P<CGristDiskUpdateFinalizer> first = window({1, 2, 5, 6}, nullptr);
  P<CGristDiskUpdateFinalizer> second = window({8, 9}, first.get());
  ASSERT_TRUE(second->waitDone(-1));
  try {
    first->throwErrorIfFailed();
    ADD_FAILURE() << "no error";
  } catch (const basq::CError& e) {
    EXPECT_EQ("1 grist storage operations failed.", e.getMessage().toUTF8());
    EXPECT_EQ("no room for grain 5", e.getProp("subErrorMessage_grist5").toUTF8());
    EXPECT_EQ(folder().toString(true), e.getProp("diskFolder"));
  }
  EXPECT_EQ(4, first->getState());
  EXPECT_EQ(4, second->getState());
  EXPECT_THROW(second->throwErrorIfFailed(), basq::CError);
  P<CVolumeBackupState> stored = new CVolumeBackupState(localFS(), folder());
  EXPECT_EQ(kGrain, stored->getResumePosition());
  // The window's other grains got their hashes; the failed one stays dirty.
  for (int64_t g : {1, 2, 6, 8, 9}) EXPECT_TRUE(hasHash(g)) << g;
  EXPECT_TRUE(stored->isGrainDirty(5));
  EXPECT_FALSE(stored->isGrainDirty(6));
}

TEST_F(Finalizers, MoreThanTenFailedStoresAreSnipped) {
  for (int64_t g = 0; g < 12; ++g) fs->failGrains.insert(g);
  P<CGristDiskUpdateFinalizer> f = window({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, nullptr);
  ASSERT_TRUE(f->waitDone(-1));
  try {
    f->throwErrorIfFailed();
    ADD_FAILURE() << "no error";
  } catch (const basq::CError& e) {
    EXPECT_EQ("12 grist storage operations failed.", e.getMessage().toUTF8());
    EXPECT_EQ("2", e.getProp("snippedErrors").toUTF8());
    EXPECT_TRUE(e.hasProp("subErrorMessage_grist9"));
    EXPECT_FALSE(e.hasProp("subErrorMessage_grist10"));
  }
}

TEST_F(Finalizers, HashFilesThatCannotBeStoredLeaveDirtyMarkersAndTheResumePosition) {
  state->markGrainRangeDirty(0, 8);
  state->store();
  fs->failHashFiles = true;
  P<CGristDiskUpdateFinalizer> f = window({0, 1}, nullptr);
  ASSERT_TRUE(f->waitDone(-1));
  EXPECT_THROW(f->throwErrorIfFailed(), basq::CError);
  P<CVolumeBackupState> stored = new CVolumeBackupState(localFS(), folder());
  EXPECT_EQ(0, stored->getResumePosition());
  EXPECT_TRUE(stored->isGrainDirty(0));
  EXPECT_TRUE(stored->isGrainDirty(1));
}

TEST_F(Finalizers, PendingBytesCountHalfDoneStoresOfTheOpenWindowAndItsPredecessors) {
  fs->setGated(true);
  P<CGristDiskUpdateFinalizer> first = window({0}, nullptr);
  P<CGristDiskUpdateFinalizer> open = window({8, 9}, first.get(), false);
  ASSERT_TRUE(fs->waitForWaiting(3));  // every store is done, each move is held: half way
  EXPECT_EQ(3 * kGrain / 2, open->getApproximatePendingWriteBytes());
  EXPECT_EQ(kGrain / 2, first->getApproximatePendingWriteBytes());
  fs->setGated(false);
  ASSERT_TRUE(first->waitDone(-1));
  EXPECT_EQ(0, first->getApproximatePendingWriteBytes());
  open->allWriteOpsAdded();
  ASSERT_TRUE(open->waitDone(-1));
  EXPECT_EQ(0, open->getApproximatePendingWriteBytes());
  EXPECT_THROW(open->addWriteOpForWhichWeAreDoneListener(3, nullptr, nullptr), basq::CError);
}
