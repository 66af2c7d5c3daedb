#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "basq/Signal.h"
#include "basq/Thread.h"
#include "strx/DirectZaravoZedxyClientChannel.h"
#include "strx/EngineErrors.h"
#include "strx/FileSystemBackupChest.h"
#include "strx/PieceWorkers.h"
#include "strxtest/WaitFor.h"
#include "RecordingStorage.h"

using basq::P;
using basq::String;
using namespace strx;
using strxtest::CRecordingStorage;

namespace {

const String kChannelRev = "QUJD-1a";

P<const CBackupMessage> batch(int num) { return new CBackupMessage_UploadDataBatch(kChannelRev, num, "abc", 3); }

struct DirectChannel : ::testing::Test {
  P<CRecordingStorage> storage = new CRecordingStorage();
  P<CDirectZaravoZedxyClientChannel> channel;
  std::mutex mutex;
  std::vector<uint64_t> deliveringThreads;

  void make(int pendingLimit) {
    channel = new CDirectZaravoZedxyClientChannel(new CBackupStorageProxyServer(storage, 500), pendingLimit);
    channel->setRetryBackOffMillis(20);
  }
  void TearDown() override {
    if (channel) channel->stop(true);
  }
  // Uploads wait at the gate while it is closed.
  P<basq::CSignal> gate = new basq::CSignal(true);
  void gateUploads() {
    storage->failUpload = [this](const std::string&) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        deliveringThreads.push_back(basq::CThread::getCurrentID());
      }
      gate->wait(int64_t(-1));
    };
  }
};

TEST_F(DirectChannel, DecoupledRequestsArriveLaterInOrderOnTheWorker) {
  make(0);
  gateUploads();
  gate->reset();
  EXPECT_EQ(channel->sendDecoupled(batch(1)), -1);
  channel->setDecoupledSyncPoint("after1");
  channel->sendDecoupled(batch(2));
  EXPECT_TRUE(channel->isDecoupledSyncPointScheduled("after1"));
  EXPECT_FALSE(channel->isDecoupledSyncPointScheduled("other"));
  EXPECT_TRUE(channel->needsToWork());  // limit 0: one queued entry is enough
  EXPECT_FALSE(channel->waitDecoupledDone(0));
  gate->set();
  EXPECT_TRUE(channel->waitDecoupledDone(5000));
  EXPECT_FALSE(channel->isDecoupledSyncPointScheduled("after1"));
  EXPECT_EQ(storage->calls, (std::vector<std::string>{"uploadDataBatch " + kChannelRev.toUTF8() + " 1 3",
                                                      "uploadDataBatch " + kChannelRev.toUTF8() + " 2 3"}));
  for (uint64_t id : deliveringThreads) EXPECT_NE(id, basq::CThread::getCurrentID());
  EXPECT_TRUE(channel->waitDecoupledDone(0));
}

TEST_F(DirectChannel, ThePendingLimitGivesBackPressure) {
  make(10);
  gateUploads();
  gate->reset();
  for (int i = 0; i < 10; ++i) channel->sendDecoupled(batch(i));
  // The worker may hold the head entry; what counts is what is queued.
  EXPECT_FALSE(channel->needsToWork());
  channel->sendDecoupled(batch(10));
  EXPECT_TRUE(channel->needsToWork());
  channel->work();
  EXPECT_EQ(channel->getRoomWaits().atPendingLimit, 1);
  EXPECT_EQ(channel->getRoomWaits().atDataBound, 0);
  gate->set();
  EXPECT_TRUE(channel->waitDecoupledDone(5000));
  EXPECT_FALSE(channel->needsToWork());
}

// Below the pending limit the data the queue holds gives back pressure too:
// parts of 10 MiB, ten of them, would hold as much as the run's pieces. One
// message alone never waits, however large.
TEST_F(DirectChannel, TheQueuedDataGivesBackPressureBelowThePendingLimit) {
  // The limit a chest's storage queues with.
  const int limit = CFileSystemBackupChest::kBackgroundPendingLimit;
  make(limit);
  gateUploads();
  gate->reset();
  // Small uploads wait for no room up to the limit, whatever the worker does.
  for (int i = 0; i < limit; ++i) channel->sendDecoupled(batch(1000 + i));
  EXPECT_FALSE(channel->needsToWork());
  gate->set();
  ASSERT_TRUE(channel->waitDecoupledDone(60000));
  gate->reset();
  const std::string part(size_t(10) << 20, 'p');
  auto bigBatch = [&](int num) -> P<const CBackupMessage> {
    return new CBackupMessage_UploadDataBatch(kChannelRev, num, part.data(), static_cast<int>(part.size()));
  };
  const std::string huge(size_t(CDirectZaravoZedxyClientChannel::kMaxQueuedBytes) + 1, 'h');
  channel->sendDecoupled(
      new CBackupMessage_UploadDataBatch(kChannelRev, 0, huge.data(), static_cast<int>(huge.size())));
  EXPECT_FALSE(channel->needsToWork());
  gate->set();
  ASSERT_TRUE(channel->waitDecoupledDone(60000));
  gate->reset();
  const int fit = static_cast<int>(CDirectZaravoZedxyClientChannel::kMaxQueuedBytes / int64_t(part.size()));
  ASSERT_LT(fit, limit - 1);
  for (int i = 1; i <= fit; ++i) channel->sendDecoupled(bigBatch(i));
  EXPECT_FALSE(channel->needsToWork());
  channel->sendDecoupled(bigBatch(fit + 1));
  EXPECT_TRUE(channel->needsToWork());
  // The wait is counted at the bound of data, not at the limit.
  channel->work();
  const CDirectZaravoZedxyClientChannel::RoomWaits waits = channel->getRoomWaits();
  EXPECT_EQ(waits.atDataBound, 1);
  EXPECT_EQ(waits.atPendingLimit, 0);
  gate->set();
  ASSERT_TRUE(channel->waitDecoupledDone(60000));
  EXPECT_FALSE(channel->needsToWork());
  EXPECT_EQ(storage->calls.size(), size_t(limit) + size_t(fit) + 2);
}

TEST_F(DirectChannel, BlockingErrorsReachTheWaitsUntilADeliverySucceeds) {
  struct Case {
    const char* what;
    std::function<void()> fail;
    std::function<void(P<CDirectZaravoZedxyClientChannel>&)> expectThrow;
  };
  const Case cases[] = {
      {"interrupting", [] { throw CInterruptingError("paused", "", -1); },
       [](auto& c) { EXPECT_THROW(c->waitDecoupledDone(1000), CInterruptingError); }},
      {"network down (curl 7)", [] { throw basq::CError("no connect", "curl", 7); },
       [](auto& c) { EXPECT_THROW(c->waitDecoupledDone(1000), CNetworkOrServiceDownError); }},
      // A permanent failure must not hold the run for ever: after a few tries it blocks.
      {"plain error", [] { throw basq::CError("disk says no"); },
       [](auto& c) {
         try {
           c->waitDecoupledDone(-1);
           ADD_FAILURE();
         } catch (const basq::CError& e) {
           EXPECT_EQ(e.getMessage(), String("disk says no"));
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    storage = new CRecordingStorage();
    make(0);
    std::atomic<bool> failing{true};
    storage->failUpload = [&](const std::string&) {
      if (failing) c.fail();
    };
    channel->sendDecoupled(batch(1));
    c.expectThrow(channel);
    c.expectThrow(channel);  // a copy each time, until a delivery succeeds
    failing = false;
    EXPECT_TRUE(channel->waitDecoupledDone(5000));
    EXPECT_EQ(storage->calls.size(), 1u);
    EXPECT_TRUE(channel->waitDecoupledDone(0));
    channel->stop(true);
    channel = nullptr;
  }
}

TEST_F(DirectChannel, AnErrorOfNoBlockingKindIsRetriedBeforeItBlocks) {
  make(0);
  std::atomic<int> tries{0};
  storage->failUpload = [&](const std::string&) {
    if (++tries < 3) throw basq::CError("once");
  };
  channel->sendDecoupled(batch(1));
  // Two failures, then success: never blocking.
  EXPECT_TRUE(channel->waitDecoupledDone(5000));
  EXPECT_EQ(tries.load(), 3);
}

// Sharing a run's bound, the data queued counts with the pieces in flight
// until its delivery begins: with the worker held at its first delivery, the
// driving thread, whose commits queue a batch each, stops once the bound
// holds only queued data, and goes on when the worker does. A worker held by
// a failure that blocks lets the run go on, to meet that failure.
TEST_F(DirectChannel, QueuedDataSharesTheBoundOfTheRunsPiecesInFlight) {
  const int64_t bound = 1 << 20, pieceBytes = 1 << 18, batchBytes = 200000;
  const int pieces = 20;
  // With no piece left, the bound holds this many queued batches but not one more piece.
  const int64_t queuedAtTheStop = (bound - pieceBytes) / batchBytes * batchBytes + batchBytes;
  const std::string data(size_t(batchBytes), 'q');
  for (const bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "the worker is held by a failure that blocks" : "the worker is held by a gate");
    storage = new CRecordingStorage();
    make(CFileSystemBackupChest::kBackgroundPendingLimit);
    std::atomic<bool> failing{blocking};
    if (blocking)
      storage->failUpload = [&](const std::string&) {
        if (failing) throw basq::CError("disk says no");
      };
    else
      gateUploads();
    gate->reset();
    P<CPieceWorkers> workers(new CPieceWorkers(2, bound));
    channel->shareBoundOf(workers.get());
    std::atomic<bool> done{false};
    std::thread driving([&] {
      for (int i = 0; i < pieces; ++i)
        workers->submit(pieceBytes, [] {}, [&, i](std::exception_ptr) {
          channel->sendDecoupled(
              new CBackupMessage_UploadDataBatch(kChannelRev, i, data.data(), static_cast<int>(data.size())));
        });
      workers->commitAll();
      done = true;
    });
    if (blocking) {
      EXPECT_TRUE(strxtest::waitFor("the run to go past the held worker", [&] { return done.load(); }));
      EXPECT_GT(workers->getPeakBytesInFlight(), bound);
      failing = false;
    } else {
      EXPECT_TRUE(strxtest::waitFor(
          "the driving thread to stop with only queued data in the bound, or to end",
          [&] { return done || (!workers->hasPending() && workers->getBytesInFlight() == queuedAtTheStop); },
          [&] { return std::to_string(workers->getBytesInFlight()); }));
      EXPECT_FALSE(done) << "the run went on while the queue held its bound";
      EXPECT_TRUE(storage->calls.empty());
      gate->set();
      EXPECT_TRUE(strxtest::waitFor("the run to end once the worker delivers", [&] { return done.load(); }));
      EXPECT_LE(workers->getPeakBytesInFlight(), bound);
    }
    driving.join();
    // The blocking error holds until the next delivery succeeds.
    EXPECT_TRUE(strxtest::waitFor("every batch to be delivered", [&] {
      try {
        return channel->waitDecoupledDone(100);
      } catch (const basq::CError&) {
        return false;
      }
    }));
    ASSERT_EQ(storage->calls.size(), size_t(pieces));
    for (int i = 0; i < pieces; ++i)
      EXPECT_EQ(storage->calls[size_t(i)],
                "uploadDataBatch " + kChannelRev.toUTF8() + " " + std::to_string(i) + " " + std::to_string(batchBytes));
    EXPECT_EQ(workers->getBytesInFlight(), 0);
    channel->stop(true);
    channel = nullptr;
  }
}

TEST_F(DirectChannel, SendAnswersInTheCallersThreadAndThrowsErrors) {
  make(0);
  P<IOperation> op = channel->send(new CBackupMessage_LoadLatestRunID());
  EXPECT_TRUE(op->waitFinished(0));
  EXPECT_EQ(basq::castTo<CBackupMessage_LoadLatestRunIDResponse>(op->getResult())->getRunID(), 7);
  try {
    channel->send(new CBackupMessage_DownloadEndRunFile(0));
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String("Invalid run ID: '0'"));
  }
  EXPECT_THROW(channel->sendDecoupled(new CBackupMessage_GetChestEncryptPassword()), basq::CError);
}

TEST_F(DirectChannel, TheQueueIsStoredAndLoadedWithItsSyncPoints) {
  make(0);
  P<basq::TBuffer<unsigned char>> state(new basq::TBuffer<unsigned char>());
  {
    // While frozen the worker takes nothing from the queue. (Freezing waits
    // for a delivery under way, so it comes before the requests.)
    channel->freeze();
    channel->sendDecoupled(batch(1));
    channel->setDecoupledSyncPoint("s");
    channel->sendDecoupled(batch(2));
    basq::CBufferStream stream(state);
    basq::CDataOutStream out(stream);
    channel->storeState(out);
    channel->unfreeze();
  }
  ASSERT_TRUE(channel->waitDecoupledDone(5000));
  channel->stop(true);

  P<CRecordingStorage> second = new CRecordingStorage();
  P<CDirectZaravoZedxyClientChannel> restarted =
      new CDirectZaravoZedxyClientChannel(new CBackupStorageProxyServer(second, 500), 0);
  basq::CBufferStream stream(state);
  basq::CDataInStream in(stream);
  restarted->loadState(in);
  EXPECT_TRUE(restarted->waitDecoupledDone(5000));
  EXPECT_EQ(second->calls.size(), 2u);
  EXPECT_EQ(second->calls[0], "uploadDataBatch " + kChannelRev.toUTF8() + " 1 3");
  restarted->stop(true);

  (*state)[0] = 2;
  stream.seek(0);
  try {
    restarted->loadState(in);
    FAIL();
  } catch (const CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(), String("Invalid direct backup proxy client channel data version: 2"));
  }
}

}  // namespace
