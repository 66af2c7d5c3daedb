/*
 * Checks a bounded byte buffer that one side writes and the other reads as the body of a request.
 * Writers hand in an object that is asked whether the request is already over, which is what frees
 * them from a full buffer; readers are freed by data, by the end signal or by their timeout. Most
 * tests drive both sides from a single thread, so the expected counts are exact, and the last one
 * runs a real writer thread against the reader.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "skyvault/DynamicDataSource.h"

using basq::P;
using skyvault::CDynamicDataSource;

namespace {

class DoneAfter : public basq::CBase, public skyvault::IIsAsyncDone {
 public:
  explicit DoneAfter(int falseAnswers) : m_left(falseAnswers) {}
  // Answers false as often as the constructor was told and true from then on: with 1, the first
  // call sees 1 and says false, the second sees 0 and says true. The counters are atomic because a
  // writer thread may be the one asking.
  bool isAsyncDone() override {
    ++asked;
    return m_left-- <= 0;
  }
  std::atomic<int> asked{0};

 private:
  std::atomic<int> m_left;
};

const basq::TMap<basq::String, basq::String> kNoHeaders;

}  // namespace

TEST(DynamicDataSource, AFullBufferMakesTheWriterAskTheRequestEachRound) {
  P<CDynamicDataSource> source = new CDynamicDataSource();
  std::vector<char> data(200000, 'x');
  EXPECT_EQ(source->writeNonBlocking(data.data(), 200000), 131072);
  P<CDynamicDataSource> blocking = new CDynamicDataSource(-1);
  P<DoneAfter> done = new DoneAfter(1);
  EXPECT_EQ(blocking->write(data.data(), 200000, done), 131072);
  // One false answer keeps the writer waiting for room, the second answer ends the wait, so two
  // questions mean two rounds. The 131072 bytes that fitted are still reported as taken.
  EXPECT_EQ(done->asked, 2);
  EXPECT_EQ(blocking->getState(), CDynamicDataSource::WriterGaveUp);
  EXPECT_EQ(blocking->write(data.data(), 10, done), 0);
  // What was buffered still goes out.
  char out[65536];
  EXPECT_EQ(blocking->read(out, sizeof out, kNoHeaders), 65536);
}

TEST(DynamicDataSource, ReadsTakeWhatIsThereAndEndAfterTheData) {
  P<CDynamicDataSource> source = new CDynamicDataSource();
  char out[65536];
  EXPECT_EQ(source->writeNonBlocking("0123456789", 10), 10);
  EXPECT_EQ(source->read(out, sizeof out, kNoHeaders), 10);
  std::string hundred(100, 'h');
  source->writeNonBlocking(hundred.data(), 100);
  source->signalEndOfData();
  EXPECT_EQ(source->writeNonBlocking("late", 4), 0);
  EXPECT_EQ(source->read(out, 60, kNoHeaders), 60);
  EXPECT_EQ(source->read(out, 60, kNoHeaders), 40);
  EXPECT_EQ(source->read(out, 60, kNoHeaders), 0);
  // The position counts bytes handed to the reader over the source's whole life: 10 + 60 + 40 =
  // 110.
  EXPECT_EQ(source->getPosition(), 110);
  EXPECT_EQ(source->getLength(), -1);
  source->reset();
  EXPECT_EQ(source->getPosition(), 0);
  EXPECT_EQ(source->getBufferedBytes(), 0);
  EXPECT_EQ(source->getState(), CDynamicDataSource::Open);
}

TEST(DynamicDataSource, SeeksOnlyToWhereItStands) {
  P<CDynamicDataSource> source = new CDynamicDataSource();
  EXPECT_NO_THROW(source->seek(0));
  try {
    source->seek(5);
    FAIL() << "seek(5) was taken";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), "CDynamicDataSource cannot seek.");
    EXPECT_EQ(e.getProps(), (basq::CProps{{"seekPos", "5"}, {"sourcePos", "0"}}));
  }
}

// Waits the reader's full ten seconds.
TEST(DynamicDataSource, AReaderGivesUpAfterTenSecondsWithoutData) {
  P<CDynamicDataSource> source = new CDynamicDataSource();
  char out[16];
  EXPECT_EQ(source->read(out, sizeof out, kNoHeaders), 0);
  EXPECT_EQ(source->getState(), CDynamicDataSource::ReadTimedOut);
  EXPECT_EQ(source->writeNonBlocking("x", 1), 0);
  // This object practically never says the request is over, so the write below would hang if a
  // timed-out source still waited for room.
  P<DoneAfter> never = new DoneAfter(1 << 30);
  EXPECT_EQ(source->write("x", 1, never), 0);
}

TEST(DynamicDataSource, ASourceWithoutRoomTakesNothing) {
  P<CDynamicDataSource> source = new CDynamicDataSource(0);
  EXPECT_EQ(source->writeNonBlocking("abc", 3), 0);
  P<DoneAfter> done = new DoneAfter(2);
  EXPECT_EQ(source->write("abc", 3, done), 0);
  EXPECT_EQ(done->asked, 3);
}

TEST(DynamicDataSource, TwoThreadsPassEveryByteInOrder) {
  // Pieces run up to 70000 bytes, so with room for 1000 or 7 bytes a single write has to wait for
  // the reader many times and still return its full count.
  for (int32_t size : {-1, 1000, 7}) {
    P<CDynamicDataSource> source = new CDynamicDataSource(size);
    std::mt19937 random(static_cast<unsigned>(size + 100));
    std::string written;
    for (int i = 0; i < 600000; ++i) written += static_cast<char>(random());
    P<DoneAfter> never = new DoneAfter(1 << 30);
    std::thread writer([&] {
      std::mt19937 pieces(1);
      size_t at = 0;
      while (at < written.size()) {
        const size_t n = std::min<size_t>(pieces() % 70000 + 1, written.size() - at);
        const int32_t took = source->write(written.data() + at, static_cast<int32_t>(n), never);
        ASSERT_EQ(took, static_cast<int32_t>(n));
        at += n;
      }
      source->signalEndOfData();
    });
    std::string read;
    std::mt19937 pieces(2);
    std::vector<char> out(70000);
    while (true) {
      const int32_t n = source->read(out.data(), static_cast<int32_t>(pieces() % 70000 + 1), kNoHeaders);
      if (n == 0) break;
      read.append(out.data(), static_cast<size_t>(n));
    }
    writer.join();
    EXPECT_EQ(read.size(), written.size()) << size;
    // Comparing sizes, hashes and a plain bool keeps 600000 random bytes out of the failure
    // message.
    EXPECT_EQ(std::hash<std::string>()(read), std::hash<std::string>()(written)) << size;
    EXPECT_TRUE(read == written) << size;
  }
}
