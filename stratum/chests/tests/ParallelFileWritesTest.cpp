#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "basq/Error.h"
#include "strx/ParallelFileWrites.h"
#include "strx/PieceWorkers.h"
#include "strxtest/FailingDoubles.h"
#include "strxtest/ForwardingFileSystem.h"
#include "strxtest/MemoryFileSystem.h"

using basq::CURI;
using basq::P;
using strx::CParallelFileWrites;

namespace {

const CURI kFolder("https://host/cache");

CURI fileURI(int n) { return kFolder << basq::toString(n); }

std::string contentOf(int n, size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (n * 7 + i) % 26);
  return s;
}

P<basq::TBuffer<unsigned char>> bytesOf(const std::string& s) {
  return new basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// The file's bytes, or "(none)".
std::string read(basq::IFileSystem* fs, const CURI& uri) {
  if (!fs->fileExists(uri)) return "(none)";
  P<basq::IIOStream> in = fs->createStream(uri, basq::IIOStream::accessRead, {});
  std::string s(static_cast<size_t>(in->getLength()), '\0');
  in->read(s.data(), static_cast<int64_t>(s.size()));
  return s;
}

P<strxtest::CMemoryFileSystem> serverFiles() {
  P<strxtest::CMemoryFileSystem> memory = new strxtest::CMemoryFileSystem();
  memory->createFolder(kFolder, 0777);
  return memory;
}

// Streams whose writes count how many are under way at once; each write
// waits until `meet` are, so a test sees them overlap by that event. Once
// met, or once a wait gave up, nothing waits any more.
class CMeetingFileSystem : public strxtest::CForwardingFileSystem {
 public:
  CMeetingFileSystem(basq::IFileSystem* target, int meet) : CForwardingFileSystem(target), m_meet(meet) {}

  basq::P<basq::IIOStream> createStream(const CURI& uri, basq::IIOStream::Access access,
                                        basq::TFlags<basq::IIOStream::Flags> flags) override {
    return new CStream(this, CForwardingFileSystem::createStream(uri, access, flags).get());
  }
  int mostAtOnce() {
    std::lock_guard lock(m_mutex);
    return m_most;
  }
  bool met() {
    std::lock_guard lock(m_mutex);
    return m_met;
  }

 private:
  class CStream : public strxtest::CForwardingStream {
   public:
    CStream(CMeetingFileSystem* fs, basq::IIOStream* target) : CForwardingStream(target), m_fs(fs) {}
    void write(const void* data, int64_t count, basq::IWriteBarrier* barrier) override {
      m_fs->enter();
      CForwardingStream::write(data, count, barrier);
      m_fs->leave();
    }

   private:
    CMeetingFileSystem* m_fs;
  };

  void enter() {
    std::unique_lock lock(m_mutex);
    m_most = std::max(m_most, ++m_inside);
    if (m_inside >= m_meet) m_met = true;
    m_changed.notify_all();
    // Only a safety net against a hang: the test decides on m_met.
    if (!m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_met || m_gaveUp; })) m_gaveUp = true;
  }
  void leave() {
    std::lock_guard lock(m_mutex);
    --m_inside;
  }

  const int m_meet;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_inside = 0;
  int m_most = 0;
  bool m_met = false;
  bool m_gaveUp = false;
};

}  // namespace

// As many writes as the threads and the held bytes allow are on their way
// at once, never more, and every file ends whole. Sharing a run's bound of
// bytes in flight, the held bytes count there until written, and take at
// most half of it.
TEST(ParallelFileWrites, WritesOverlapWithinTheThreadsAndTheBytes) {
  constexpr size_t kSize = 1000;
  struct Case {
    const char* label;
    int threads;
    int64_t maxBytes;
    int atOnce;
    int64_t sharedBound = 0;
  } cases[] = {
      {"sharing a bound of four files: room for two", 4, 8 * kSize, 2, 4 * kSize},
      {"sharing a large bound: room for three as its own", 4, 3 * kSize, 3, 100 * kSize},
      {"four threads, room for four", 4, 4 * kSize, 4},
      {"four threads, room for two", 4, 2 * kSize + 10, 2},
      {"two threads, room for eight", 2, 8 * kSize, 2},
      // A file larger than the bound still goes, alone.
      {"room for less than one", 4, kSize / 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    P<strxtest::CMemoryFileSystem> memory = serverFiles();
    P<CMeetingFileSystem> fs = new CMeetingFileSystem(memory.get(), c.atOnce);
    P<strx::CPieceWorkers> workers = c.sharedBound ? new strx::CPieceWorkers(2, c.sharedBound) : nullptr;
    int64_t peakHeld = 0;
    {
      P<CParallelFileWrites> writes = new CParallelFileWrites(fs.get(), c.threads, c.maxBytes);
      if (workers) writes->shareBoundOf(workers.get());
      for (int n = 1; n <= 8; ++n) writes->write(fileURI(n), bytesOf(contentOf(n, kSize)));
      writes->waitAll();
      for (int n = 1; n <= 8; ++n) EXPECT_EQ(read(memory.get(), fileURI(n)), contentOf(n, kSize)) << n;
      peakHeld = writes->getPeakHeldBytes();
    }
    const int64_t room = c.sharedBound ? std::min(c.maxBytes, c.sharedBound / 2) : c.maxBytes;
    EXPECT_LE(peakHeld, std::max(room, static_cast<int64_t>(kSize)));
    EXPECT_TRUE(fs->met());
    EXPECT_EQ(fs->mostAtOnce(), c.atOnce);
    if (workers) {
      // The files met on their way, all held at once.
      EXPECT_EQ(workers->getPeakBytesInFlight(), static_cast<int64_t>(c.atOnce * kSize));
      EXPECT_EQ(peakHeld, static_cast<int64_t>(c.atOnce * kSize));
      EXPECT_EQ(workers->getBytesInFlight(), 0);
    }
  }
}

// A write that fails on a thread is tried again on the caller's: one
// failure costs nothing, a lasting one fails every later call until the
// file is written, and no file goes missing.
TEST(ParallelFileWrites, AFailedWriteIsTriedAgainUntilWritten) {
  for (int nth = 1; nth <= 5; ++nth) {
    SCOPED_TRACE("write " + std::to_string(nth) + " fails once");
    P<strxtest::CMemoryFileSystem> memory = serverFiles();
    P<strxtest::CFailingFileSystem> fs = new strxtest::CFailingFileSystem(memory.get());
    fs->failNth(strxtest::StreamCall::write, nth);
    P<CParallelFileWrites> writes = new CParallelFileWrites(fs.get(), 3, 1 << 20);
    for (int n = 1; n <= 5; ++n) writes->write(fileURI(n), bytesOf(contentOf(n, 100)));
    writes->waitAll();
    for (int n = 1; n <= 5; ++n) EXPECT_EQ(read(memory.get(), fileURI(n)), contentOf(n, 100)) << n;
  }

  SCOPED_TRACE("every write fails until the server is back");
  P<strxtest::CMemoryFileSystem> memory = serverFiles();
  P<strxtest::CFailingFileSystem> fs = new strxtest::CFailingFileSystem(memory.get());
  fs->failAll(strxtest::throwProblem(basq::CFileSystemError::unspecified));
  P<strx::CPieceWorkers> workers = new strx::CPieceWorkers(2, 1 << 20);
  P<CParallelFileWrites> writes = new CParallelFileWrites(fs.get(), 3, 1 << 20);
  writes->shareBoundOf(workers.get());
  writes->write(fileURI(1), bytesOf("one"));
  EXPECT_THROW(writes->waitAll(), basq::CError);
  EXPECT_THROW(writes->waitAll(), basq::CError);
  // Still held, so still in flight for the run.
  EXPECT_EQ(workers->getBytesInFlight(), 3);
  EXPECT_THROW(writes->write(fileURI(2), bytesOf("two")), basq::CError);
  EXPECT_NE(read(memory.get(), fileURI(1)), "one");
  fs->failAll({});
  writes->waitAll();
  EXPECT_EQ(workers->getBytesInFlight(), 0);
  EXPECT_EQ(read(memory.get(), fileURI(1)), "one");
  // The write that failed took nothing over.
  EXPECT_EQ(read(memory.get(), fileURI(2)), "(none)");
  writes->write(fileURI(2), bytesOf("two"));
  writes->waitAll();
  EXPECT_EQ(read(memory.get(), fileURI(2)), "two");
}
