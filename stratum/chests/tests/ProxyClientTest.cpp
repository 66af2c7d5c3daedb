/*
 * Drives a CBackupStorageProxyClient against a fake channel and checks the messages it sends, the
 * exceptions it raises and the operations it returns. Requests that need an answer go through
 * send(), which takes the next scripted answer from a queue; uploads, links and maintenance go
 * through sendDecoupled() and are just recorded. With CFakeChannel the answer is picked at the
 * moment of sending, so a test must queue it before the client makes the request. The fixture and
 * the client share one channel object, which is how a test can script it and read the traffic
 * back.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <limits>

#include "basq/Log.h"
#include "basq/SimpleType.h"
#include "strx/BackupStorageProxyClient.h"
#include "strx/DataItemID.h"
#include "strx/FolderIndexFileID.h"
#include "strx/StorageMessages.h"

using basq::P;
using basq::String;
using namespace strx;

namespace {

// An operation that is complete from the start: waiting succeeds at once whatever the timeout, and
// the result is the message given at construction. That message is null when the script had no
// answer left.
class CAnswerOp : public basq::CBase, public virtual IOperation {
 public:
  explicit CAnswerOp(CBackupMessage* answer) : m_answer(answer) {}
  bool waitFinished(int) override { return true; }
  P<basq::IBase> getResult() override { return m_answer; }

 private:
  P<CBackupMessage> m_answer;
};

// Records what the client sends and answers from a script.
class CFakeChannel : public basq::CBase, public virtual IBackupStorageProxyClientChannel {
 public:
  // Holding the messages in P keeps them available for inspection after the client call that made
  // them has returned.
  std::vector<P<const CBackupMessage>> sent, decoupled;
  // Taken from the front, one per send(). An empty queue does not make send() fail; the returned
  // operation then has a null result.
  std::deque<P<CBackupMessage>> answers;
  // Hooks that let a test throw from inside the channel. Their position matters: onSendDecoupled
  // runs before the message is recorded, onSend after it, so a throwing send() still leaves its
  // message in sent.
  std::function<void()> onWork, onSendDecoupled, onSend;

  bool needsToWork() override { return false; }
  void work() override {
    if (onWork) onWork();
  }
  int64_t sendDecoupled(const CBackupMessage* m) override {
    if (onSendDecoupled) onSendDecoupled();
    decoupled.emplace_back(m);
    // The client receives this -1 as the upload ID, and the logging test expects to find it in the
    // log line.
    return -1;
  }
  bool waitDecoupledDone(int) override {
    // Shares the hook with work(), so one throwing function covers both ways in which the client
    // waits on the channel.
    if (onWork) onWork();
    return true;
  }
  void setDecoupledSyncPoint(const String&) override {}
  bool isDecoupledSyncPointScheduled(const String&) override { return false; }
  P<IOperation> send(const CBackupMessage* m) override {
    sent.emplace_back(m);
    // Runs before an answer is taken, so a throw here leaves the queue as it was for the next
    // attempt.
    if (onSend) onSend();
    P<CBackupMessage> answer;
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    return new CAnswerOp(answer);
  }
  template <class T>
  P<const T> lastDecoupled() {
    // Needs at least one decoupled message, since back() on an empty vector is undefined.
    return basq::castTo<const T>(decoupled.back());
  }
};

struct ProxyClient : ::testing::Test {
  P<CFakeChannel> channel = new CFakeChannel();
  basq::CURI uri{"file:///storage"};
  // Members are initialised in declaration order, so channel and uri must stay above this one. The
  // 2000 ms come back as the maximum store time deviation in the traits, and the final false keeps
  // upload lines out of the log.
  P<CBackupStorageProxyClient> client = new CBackupStorageProxyClient(channel, uri, basq::CTimeSpan::fromMillis(2000), false);
};

// The refusal has to come from the call itself: the returned operations are never waited on, so an
// error delivered later would not be seen here.
TEST_F(ProxyClient, RefusedOperationsSendNothing) {
  basq::TBuffer<unsigned char> none;
  // The state stream is empty, so getting "Not permitted" from the second call shows that the
  // refusal does not depend on readable state.
  basq::P<basq::TBuffer<unsigned char>> state(new basq::TBuffer<unsigned char>());
  basq::CBufferStream stream(state);
  basq::CDataInStream in(stream);
  const std::function<void()> refused[] = {
      [&] { client->createDataBasedFileEnum(); },
      [&] { client->createDataBasedFileEnum(in); },
      [&] { client->deleteFolderIndexToDataItemLink("a", "b"); },
      [&] { client->deleteFolderIndexToDataBatchLink("a", "b"); },
      [&] { client->deleteDataItemToDataItemLink("a", "b"); },
      [&] { client->deleteFolderIndexPart("a"); },
      [&] { client->deleteDataBatch("a"); },
      [&] { client->deleteOrphanedDataItemSafely(CDataItemID("x"), nullptr); },
  };
  for (const auto& call : refused) {
    try {
      call();
      // Records the missing exception without leaving the loop, so the remaining calls are still
      // tried.
      ADD_FAILURE();
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getMessage(), String("Not permitted"));
      EXPECT_EQ(e.getCode(), -1);
      EXPECT_TRUE(e.getDomain().isEmpty());
    }
  }
  EXPECT_TRUE(channel->sent.empty());
  EXPECT_TRUE(channel->decoupled.empty());
  auto traits = client->getTraits();
  EXPECT_FALSE(traits->isDeleteAllowed());
  EXPECT_EQ(traits->getMaxStoreTimeDeviation().toMillis(), 2000);
}

TEST_F(ProxyClient, RequestsCarryTheirArguments) {
  // A head has no message of its own. It travels as part 0 with unique number 0, and the length -1
  // is passed through unchanged.
  client->downloadDataItemHead("item", 0, -1);
  auto head = basq::castTo<const CBackupMessage_DownloadDataItemPart>(channel->sent.back());
  EXPECT_EQ(head->getUniqueNum(), 0);
  EXPECT_EQ(head->getPartNum(), 0);
  EXPECT_EQ(head->getLength(), -1);

  // Parts and heads share one upload message. For a later part the three IDs that belong to the
  // head stay empty.
  client->uploadDataItemPart(5, "exp", 2, 100, "abc", 3);
  auto part = channel->lastDecoupled<CBackupMessage_UploadDataItemPart>();
  EXPECT_TRUE(part->getActualDataItemID().isEmpty());
  EXPECT_TRUE(part->getFolderRevisionID().isEmpty());
  EXPECT_TRUE(part->getBaseDataItemID().isEmpty());
  EXPECT_EQ(part->getPartNum(), 2);
  EXPECT_EQ(part->getStartOffset(), 100);

  // The head is the same message with part number 0 and offset 0, this time with the actual,
  // revision and base IDs filled in.
  client->uploadDataItemHead(5, "exp", "act", "rev", "base", "abc", 3);
  auto headUpload = channel->lastDecoupled<CBackupMessage_UploadDataItemPart>();
  EXPECT_EQ(headUpload->getPartNum(), 0);
  EXPECT_EQ(headUpload->getStartOffset(), 0);
  EXPECT_EQ(headUpload->getActualDataItemID(), String("act"));

  client->uploadDataItemToDataItemLink("a", "b");
  client->uploadFolderRevisionToDataItemLink("a", "b");
  client->uploadFolderRevisionToDataBatchLink("a", "b");
  // The two uploads above occupy indexes 0 and 1, so the links start at 2: i = 0 reads index 2 and
  // expects type 1, i = 2 reads index 4 and expects type 3. Another decoupled send placed before
  // them would shift these indexes.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(basq::castTo<const CBackupMessage_UploadLink>(channel->decoupled[2 + i])->getLinkType(), i + 1);

  // Clamped to the 32-bit range rather than cut to its low bits.
  client->listLastRuns(int64_t(1) << 32, true, basq::CTime());
  // 1 << 32 is 4294967296, whose low 32 bits are all zero; a plain cut would ask for 0 entries
  // instead of 2147483647.
  EXPECT_EQ(basq::castTo<const CBackupMessage_ListLastRuns>(channel->sent.back())->getMaxEntryCount(),
            std::numeric_limits<int32_t>::max());
  // Negative counts inside the 32-bit range are not clamped to zero; -1 arrives as -1.
  client->listLastRuns(-1, false, basq::CTime());
  EXPECT_EQ(basq::castTo<const CBackupMessage_ListLastRuns>(channel->sent.back())->getMaxEntryCount(), -1);

  // An invalid time must give an invalid period, not a difference computed from it.
  client->schedulePostFolderRevisionMaintenance(basq::CTime::invalid(), "rev", folderIndexFileTypeFull, nullptr);
  EXPECT_FALSE(channel->lastDecoupled<CBackupMessage_PostFolderRevisionMaintenance>()->getDataRetentionPeriod().isValid());
  // The message carries a period, not a point in time: now minus the given time, here 10,000,000 -
  // 4,000,000 = 6,000,000 microseconds. The clock is fixed because a running one would make the
  // result inexact.
  basq::CTime::setClock([] { return basq::CTime::fromMicros(10'000'000); });
  client->schedulePostFolderRevisionMaintenance(basq::CTime::fromMicros(4'000'000), "rev", folderIndexFileTypeFull,
                                                nullptr);
  // setClock is static, so the fixed clock would otherwise carry over into later tests. The period
  // is already in the sent message and is not affected.
  basq::CTime::setClock(nullptr);
  EXPECT_EQ(channel->lastDecoupled<CBackupMessage_PostFolderRevisionMaintenance>()->getDataRetentionPeriod().toMicros(),
            6'000'000);
}

TEST_F(ProxyClient, UploadLinesAreLoggedOnlyWhenAsked) {
  basq::CLogCapture log;
  client->uploadDataBatch("rev-1", 7, "x", 1);
  EXPECT_TRUE(log.records().empty());
  // Uses the same channel and differs from the fixture's client in the last flag, which turns the
  // log line on.
  P<CBackupStorageProxyClient> logging = new CBackupStorageProxyClient(channel, uri, basq::CTimeSpan(), true);
  logging->uploadDataBatch("rev-1", 7, "x", 1);
  // The line contains the ID returned by the channel, so it can be written only after the send.
  EXPECT_TRUE(log.contains("Upload begun with ID -1: data batch (folder rev: rev-1, num: 7)"));
}

TEST_F(ProxyClient, OperationsCountUntilTheyHaveTheirAnswer) {
  EXPECT_FALSE(client->hasNonResumableOperationsInProgress());
  channel->answers.push_back(new CBackupMessage_BeginRunResponse(12));
  // The operation counts as in progress from the moment it is requested, not from the first wait.
  P<IOperation> op = client->beginRun(runTypeFull, nullptr, 0, nullptr, 0);
  EXPECT_TRUE(client->hasNonResumableOperationsInProgress());
  ASSERT_TRUE(op->waitFinished(-1));
  // The caller does not see the response message. The wait converts it to a plain 64-bit run ID,
  // which getResult() then returns.
  EXPECT_EQ(basq::castTo<basq::TSimpleType<int64_t>>(op->getResult())->getValue(), 12);
  EXPECT_FALSE(client->hasNonResumableOperationsInProgress());
  EXPECT_TRUE(op->waitFinished(-1));  // no second decrease
  EXPECT_FALSE(client->hasNonResumableOperationsInProgress());

  channel->answers.push_back(new CBackupMessage_OKResponse());
  P<IOperation> wrong = client->beginRun(runTypeFull, nullptr, 0, nullptr, 0);
  // An answer of the wrong type is noticed while waiting, not in beginRun(). The conversion did
  // not finish, so the operation goes on counting.
  EXPECT_THROW(wrong->waitFinished(-1), basq::CCastError);
  EXPECT_TRUE(client->hasNonResumableOperationsInProgress());
  // Dropping the last reference takes an unfinished operation out of the count; without that, an
  // abandoned one would keep the client busy for good.
  wrong = nullptr;
  EXPECT_FALSE(client->hasNonResumableOperationsInProgress());

  // Only OK ends a run; flushing accepts any answer.
  channel->answers.push_back(new CBackupMessage_BeginRunResponse(1));
  EXPECT_THROW(client->endRun(1, nullptr, 0, nullptr, 0)->waitFinished(-1), basq::CCastError);
  channel->answers.push_back(new CBackupMessage_BeginRunResponse(1));
  EXPECT_TRUE(client->flushStagingCaches()->waitFinished(-1));
  // Each request uses up one answer, so the queue is empty again when loadLatestRunID() is called
  // below and its operation gets a null result.
  channel->answers.push_back(new CBackupMessage_BeginRunResponse(1));
  EXPECT_TRUE(client->makeChangesCrashSafe()->waitFinished(-1));
  // A channel that finishes without any answer is an internal error.
  EXPECT_THROW(client->loadLatestRunID()->waitFinished(-1), basq::CError);
}

TEST_F(ProxyClient, ANetworkThatIsDownBecomesALostStorageWhereTheRunWaits) {
  // Both calls in the loop reach this hook, one through work() and the other through
  // waitDecoupledDone(), and both must translate the error into one that names the storage.
  channel->onWork = [] { throw CNetworkOrServiceDownError(); };
  for (const std::function<void()>& call : std::vector<std::function<void()>>{
           [&] { client->work(); }, [&] { client->waitAllUploadsDone(-1); }}) {
    try {
      call();
      ADD_FAILURE();
    } catch (const CStorageLostError& e) {
      EXPECT_EQ(e.getCode(), CStorageLostError::storageUnavailable);
      EXPECT_EQ(e.getProp("uri"), uri.toString(true));
    }
  }
  // Starting an upload does not translate: the network error reaches the caller with its own type.
  channel->onSendDecoupled = [] { throw CNetworkOrServiceDownError(); };
  EXPECT_THROW(client->uploadBackupPlanFile("p", 1), CNetworkOrServiceDownError);
}

// Here the send succeeds and the failure appears only in waitFinished(), so the translation has to
// happen in the operation the client wraps around the channel's own.
TEST_F(ProxyClient, AnOperationWhoseWaitFindsTheNetworkDownNamesTheStorage) {
  class CDownOp : public basq::CBase, public virtual IOperation {
   public:
    bool waitFinished(int) override { throw CNetworkOrServiceDownError(); }
    P<basq::IBase> getResult() override { return nullptr; }
  };
  class CDownChannel : public CFakeChannel {
   public:
    P<IOperation> send(const CBackupMessage* m) override {
      sent.emplace_back(m);
      return new CDownOp();
    }
  };
  P<CDownChannel> down = new CDownChannel();
  P<CBackupStorageProxyClient> c = new CBackupStorageProxyClient(down, uri, basq::CTimeSpan(), false);
  P<IOperation> op = c->loadLatestRunID();
  try {
    op->waitFinished(-1);
    FAIL();
  } catch (const CStorageLostError& e) {
    EXPECT_EQ(e.getProp("uri"), uri.toString(true));
  }
  EXPECT_TRUE(c->hasNonResumableOperationsInProgress());  // still unfinished; it may be asked again
}

TEST_F(ProxyClient, FolderListingsPageThroughTheChannel) {
  // Builds one scripted page. The single resume byte is enough to tell which page a later request
  // continues from.
  auto page = [](std::vector<const char*> ids, bool more, unsigned char resume) {
    P<CBackupMessage_ListFolderBasedFilesResponse> r(new CBackupMessage_ListFolderBasedFilesResponse());
    for (const char* id : ids) r->getDescs()->add(new CFolderBasedFileDesc(CFolderBasedFileID(id), basq::CTime::fromMicros(9)));
    r->setHasMoreData(more);
    r->getResumeData() = basq::TBuffer<unsigned char>(&resume, 1);
    return r;
  };
  channel->answers.push_back(page({"F-p-1-B-0", "F-p-1-B-1"}, true, 0xA1));
  channel->answers.push_back(page({"F-p-1-B-2"}, false, 0xA2));
  P<IFolderBasedFileEnum> e = client->createFolderBasedFileEnum("p");
  EXPECT_TRUE(channel->sent.empty());  // nothing before the first next
  ASSERT_TRUE(e->next());
  EXPECT_EQ(basq::castTo<const CBackupMessage_ListFolderBasedFiles>(channel->sent[0])->getResumeData().getUsed(), 0u);

  // Stored after the first file, a rebuilt listing goes on from the page.
  P<basq::TBuffer<unsigned char>> state(new basq::TBuffer<unsigned char>());
  {
    basq::CBufferStream stream(state);
    basq::CDataOutStream out(stream);
    // The state is taken in the middle of a page, so it has to hold the rest of that page as well
    // as the resume data.
    e->storeState(out);
  }
  basq::CBufferStream stream(state);
  basq::CDataInStream in(stream);
  P<IFolderBasedFileEnum> resumed = client->createFolderBasedFileEnum(in);
  ASSERT_TRUE(resumed->next());
  EXPECT_EQ(resumed->getCurrFileID().toString(), String("F-p-1-B-1"));
  // The second file came out of the stored state; no new request was needed for it.
  EXPECT_EQ(channel->sent.size(), 1u);
  ASSERT_TRUE(resumed->next());  // the second page, asked with the first's resume data
  ASSERT_EQ(channel->sent.size(), 2u);
  auto second = basq::castTo<const CBackupMessage_ListFolderBasedFiles>(channel->sent[1]);
  EXPECT_EQ(second->getResumeData()[0], 0xA1);
  // The path was never given to the rebuilt listing, so it must have come from the state.
  EXPECT_EQ(second->getEncryptedFolderPath(), String("p"));
  EXPECT_EQ(resumed->getCurrFileID().toString(), String("F-p-1-B-2"));
  EXPECT_FALSE(resumed->next());
  // Once the last page is used up, further calls keep returning false and send nothing.
  EXPECT_FALSE(resumed->next());
  EXPECT_EQ(channel->sent.size(), 2u);

  // An empty first page ends at once, whatever it says of more data.
  channel->answers.push_back(page({}, true, 1));
  EXPECT_FALSE(client->createFolderBasedFileEnum("q")->next());
}

TEST_F(ProxyClient, FolderListingStatesOfOtherVersionsAndFailures) {
  // Writes a state by hand and builds a listing from it. Writing and reading share one stream, so
  // it must be rewound before the read.
  auto load = [&](const std::function<void(basq::CDataOutStream&)>& write) {
    P<basq::TBuffer<unsigned char>> b(new basq::TBuffer<unsigned char>());
    basq::CBufferStream stream(b);
    basq::CDataOutStream out(stream);
    write(out);
    stream.seek(0);
    basq::CDataInStream in(stream);
    return client->createFolderBasedFileEnum(in);
  };
  // Version 1: no path at the end.
  P<IFolderBasedFileEnum> e = load([](basq::CDataOutStream& out) {
    out.writeUInt8(1).writeString("").writeInt64(0).writeBool(false).writeInt32(-1).writeBool(false);
    out.writeBool(true).writeInt32(0);
  });
  channel->answers.push_back(new CBackupMessage_ListFolderBasedFilesResponse());
  EXPECT_FALSE(e->next());
  // The path missing from a version 1 state becomes an empty path in the request.
  EXPECT_TRUE(basq::castTo<const CBackupMessage_ListFolderBasedFiles>(channel->sent.back())->getEncryptedFolderPath().isEmpty());

  try {
    // The version byte is all there is, so it must be judged before anything else is read.
    load([](basq::CDataOutStream& out) { out.writeUInt8(3); });
    FAIL();
  } catch (const CStreamFormatError& err) {
    EXPECT_EQ(err.getMessage(), String("Unknown version for folder based enum state data."));
  }
  try {
    load([](basq::CDataOutStream& out) {
      // The state itself is a valid version 2 with a page of one entry; the last byte is the
      // entry's own version, which is checked separately and has its own error text.
      out.writeUInt8(2).writeString("").writeInt64(0).writeBool(true).writeInt32(1).writeUInt8(2);
      out.writeString("F-p-1-B-0").writeInt64(0);
    });
    FAIL();
  } catch (const CStreamFormatError& err) {
    EXPECT_EQ(err.getMessage(), String("Invalid version number for CFolderBasedFileDesc data."));
  }
  // A page count the stored bytes cannot hold is refused before any sizing.
  EXPECT_THROW(load([](basq::CDataOutStream& out) {
                 // Claims 2147483647 entries with no bytes behind them. The expected error is one
                 // of format, not a failed allocation.
                 out.writeUInt8(2).writeString("").writeInt64(0).writeBool(true).writeInt32(0x7FFFFFFF);
               }),
               CStreamFormatError);

  // A network failure during a fetch: a lost storage, and the same request again next time.
  int failures = 1;
  channel->onSend = [&] {
    // The first send sees 1 and throws; the next sees 0 and passes, as do later ones while the
    // counter goes on falling.
    if (failures-- > 0) throw CNetworkOrServiceDownError();
  };
  P<IFolderBasedFileEnum> f = client->createFolderBasedFileEnum("r");
  EXPECT_THROW(f->next(), CStorageLostError);
  channel->answers.clear();
  channel->answers.push_back(new CBackupMessage_ListFolderBasedFilesResponse());
  // The failed fetch left the listing usable: this call sends again and gets the empty page, which
  // ends it.
  EXPECT_FALSE(f->next());
}

}  // namespace
