// The hash-file writer over a real disk, grain by grain: windows of one
// hash file, free grains, dirty markers before stores, the end of stream.

#include <gtest/gtest.h>

#include <filesystem>

#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "grist/GristDisk.h"
#include "strx/VolumeBackupWriter_Grist.h"
#include "strxtest/HostPaths.h"
#include "strxtest/MemoryFileSystem.h"
#include "strxtest/TempDir.h"

using namespace strx;
using basq::CURI;
using basq::P;
using basq::String;
using Bytes = basq::TBuffer<unsigned char>;

using strxtest::fileURI;
using strxtest::localFS;
namespace {

constexpr int kG = 4096;

// Exposes the two packet handlers, so the tests can call them on their own thread, one packet at a
// time, without starting the writer thread or filling its queue.
class CTestWriter : public CVolumeBackupWriter_Grist {
 public:
  using CVolumeBackupWriter_Grist::CVolumeBackupWriter_Grist;
  using CVolumeBackupWriter_Grist::handleEndOfStream;
  using CVolumeBackupWriter_Grist::handleVolumeData;
};

// Raised by the run hook at the step named stores, which the writer reaches when it closes a
// window. Being global, it can be reached from a hook that captures nothing, and SetUp sets it
// back to 0.
int g_closed = 0;

// A disk of 40 grains with 8 hashes per file, so a window covers 8 grains: 0 to 7, 8 to 15, up to
// 32 to 39. State and accessor are shared with the writer, so a test sees its dirty markers and
// hashes directly.
struct GristWriter : ::testing::Test {
  strxtest::TempDir root;
  CURI folder() { return fileURI(root.file("base/vol")); }
  P<CVolumeDataPool> pool = new CVolumeDataPool(kG, 1, 1, 4);
  P<CVolumeBackupState> state;
  P<CGristHashAccessor> accessor;
  P<CTestWriter> writer;
  CGristDiskHashHeader header;

  // m_hashesPerFile is set before the header is stored and given to the accessor, so that both
  // agree on 8. The disk is created first, as the header goes into its folder.
  void SetUp() override {
    header.m_hashesPerFile = 8;
    grist::CGristDisk::create(localFS(), folder(), int64_t(kG) * 40, 512, "", "lz4", kG);
    header.store(localFS(), folder());
    state = new CVolumeBackupState(localFS(), folder());
    accessor = new CGristHashAccessor(localFS(), folder(), header, state);
    P<CVolumeBackupPacketQueue> queue = new CVolumeBackupPacketQueue(4);
    writer = new CTestWriter(queue, nullptr, new basq::CSignal(), localFS(), folder(), kG, "", state, accessor,
                             nullptr);
    g_closed = 0;
    P<strx::CRunHooks> hooks(new strx::CRunHooks());
    hooks->step = [](const char* step) { g_closed += std::string(step) == "stores"; };
    writer->setRunHooks(hooks);
  }
  // One grain of the byte value at grain g, with the flags given.
  void grain(int64_t g, int value, uint32_t flags = CVolumeGrain::flagData) {
    P<CVolumeData> d = pool->checkOutItem();
    d->reset();
    // Positions are in bytes. The pool's blocks hold one grain, so grain 0 of the block is grain g
    // of the disk.
    d->setPosition(g * kG);
    Bytes& b = *d->getGrainDataBuffer();
    b.setUsed(kG);
    std::memset(b.getData(), value, kG);
    CVolumeGrain& grain = *d->getGrain(0);
    grain.setFlags(flags);
    // The first hash byte becomes value + 1, so even a grain of value 0 carries a hash that is not
    // zero. That lets the free-grain test see that the writer stores the zero hash in its place.
    grain.getHashBuffer()->assign(Bytes(16).getData(), 16);
    (*grain.getHashBuffer())[0] = static_cast<unsigned char>(value + 1);
    writer->handleVolumeData(*d);
  }
  // Opens the disk anew for each read, so the answer comes from what has been stored and not from
  // the writer's own disk object.
  Bytes stored(int64_t g) {
    P<grist::CGristDisk> disk = new grist::CGristDisk(localFS(), folder(), "", basq::IIOStream::accessRead, 1);
    Bytes out;
    disk->readGrain(g, out);
    return out;
  }
};

}  // namespace

TEST_F(GristWriter, WindowsFollowTheHashFilesAndGoingBackOpensANewOne) {
  for (int64_t g = 0; g < 8; ++g) grain(g, 1);
  EXPECT_EQ(0, g_closed);  // grains 0 to 7: one window
  grain(8, 2);
  EXPECT_EQ(1, g_closed);
  // Grain 20 lies in the window 16 to 23. Grain 10 then belongs to 8 to 15, which is closed
  // already, so that range is opened a second time.
  grain(20, 3);
  EXPECT_EQ(2, g_closed);
  grain(10, 4);  // back below the window's start
  EXPECT_EQ(3, g_closed);
  // Each stored grain was dirty before its store, until its window's hashes were stored.
  writer->flush();
  for (int64_t g : {0, 7, 8, 10, 20}) EXPECT_FALSE(state->isGrainDirty(g)) << g;
  Bytes hash;
  accessor->getGristHash(20, hash);
  ASSERT_EQ(16u, hash.getUsed());
  EXPECT_EQ(4, hash[0]);
  EXPECT_EQ(3, stored(20)[0]);
  // A new state object reads the file. Grain 20 was written earlier, but the last window to close
  // held grain 10, so the position is 11 grains and not 21.
  P<CVolumeBackupState> onDisk = new CVolumeBackupState(localFS(), folder());
  EXPECT_EQ(11 * kG, onDisk->getResumePosition());  // the end of the last window's highest grain
}

TEST_F(GristWriter, FreeGrainsGetTheZeroHashAndAreZeroedOnlyWhereTheDiskHoldsData) {
  grain(3, 9);
  writer->flush();
  // Taken after a flush, so a window closed because of the free grain would show up as a
  // difference.
  const int closed = g_closed;
  grain(5, 0, CVolumeGrain::flagFree | CVolumeGrain::flagZero);  // nothing stored there: no store, no window
  EXPECT_EQ(closed, g_closed);
  EXPECT_FALSE(state->isGrainDirty(5));
  Bytes hash;
  accessor->getGristHash(5, hash);
  EXPECT_TRUE(hash == Bytes(16));
  grain(3, 0, CVolumeGrain::flagFree | CVolumeGrain::flagZero);  // over data: stored as zeros
  writer->flush();
  EXPECT_TRUE(stored(3) == Bytes(kG));
  accessor->getGristHash(3, hash);
  EXPECT_TRUE(hash == Bytes(16));
}

TEST_F(GristWriter, TheEndOfTheStreamFinishesTheStateAndGrainsPastTheDiskAreRefused) {
  grain(2, 5);
  CVolumeBackupEndOfStream end(1);
  writer->handleEndOfStream(end);
  P<CVolumeBackupState> onDisk = new CVolumeBackupState(localFS(), folder());
  EXPECT_EQ(CVolumeBackupState::kResumePositionFinished, onDisk->getResumePosition());
  // The disk has grains 0 to 39, so 40 is past its end; the skipped flag is what makes such a
  // grain acceptable.
  EXPECT_NO_THROW(grain(40, 1, CVolumeGrain::flagSkipped));
  EXPECT_THROW(grain(40, 1), basq::CError);
}

TEST_F(GristWriter, ADiskOfAnotherGrainSizeIsRefused) {
  // The disk was created with grains of kG and this writer is told 2 * kG. The writer from SetUp
  // is not affected and shows the number of parallel stores for a local disk, 10.
  P<CVolumeBackupPacketQueue> queue = new CVolumeBackupPacketQueue(4);
  try {
    P<CTestWriter> w = new CTestWriter(queue, nullptr, new basq::CSignal(), localFS(), folder(), 2 * kG, "", state,
                                       accessor, nullptr);
    ADD_FAILURE() << "accepted";
  } catch (const basq::CInvalidArgError& e) {
    EXPECT_NE(std::string::npos,
              e.getMessage().toUTF8().find("Grist disk grist size is different from the grist size passed to the "
                                           "constructor."));
  }
  EXPECT_EQ(10, writer->getParallelOperationCount());
}

TEST_F(GristWriter, ADropboxStorageGetsTwoStoresInFlightAndTheDiskWorksOnAnyFileSystem) {
  P<strxtest::CMemoryFileSystem> memory = new strxtest::CMemoryFileSystem();
  // The scheme of the address decides the number of parallel stores, 2 here; the bytes themselves
  // go to the in-memory file system.
  const CURI remote("dropbox://account/backup/base/vol");
  grist::CGristDisk::create(memory.get(), remote, int64_t(kG) * 16, 512, "pw", "lz4", kG);
  header.store(memory.get(), remote);
  P<CVolumeBackupState> remoteState = new CVolumeBackupState(memory.get(), remote);
  P<CGristHashAccessor> remoteHashes = new CGristHashAccessor(memory.get(), remote, header, remoteState);
  P<CVolumeBackupPacketQueue> queue = new CVolumeBackupPacketQueue(4);
  writer = new CTestWriter(queue, nullptr, new basq::CSignal(), memory.get(), remote, kG, "pw", remoteState,
                           remoteHashes, nullptr);
  EXPECT_EQ(2, writer->getParallelOperationCount());
  // Twelve grains reach into a second window, 8 to 15. Grain g holds the byte g + 1 and its hash
  // starts with g + 2, hence 13 for grain 11.
  for (int64_t g = 0; g < 12; ++g) grain(g, int(g + 1));
  CVolumeBackupEndOfStream end(12);
  writer->handleEndOfStream(end);
  P<grist::CGristDisk> disk = new grist::CGristDisk(memory.get(), remote, "pw", basq::IIOStream::accessRead, 10);
  Bytes out;
  for (int64_t g = 0; g < 12; ++g) {
    disk->readGrain(g, out);
    EXPECT_EQ(g + 1, out[100]) << g;
  }
  Bytes hash;
  remoteHashes->getGristHash(11, hash);
  ASSERT_EQ(16u, hash.getUsed());
  EXPECT_EQ(13, hash[0]);
}
