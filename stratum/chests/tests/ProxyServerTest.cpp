/*
 * Hands request messages to a CBackupStorageProxyServer placed over a recording storage, then
 * checks both the answer and the calls that reached the storage. Bad requests and storage failures
 * come back as error answers, so the tests compare their texts through errorOf(). Pending work of
 * the storage runs before an accepted request is carried out. Folder listings are the part with
 * state: the server holds a listing open between pages and can rebuild it from the resume data of
 * an earlier answer.
 */
#include <gtest/gtest.h>

#include <functional>

#include "reliq/Digests.h"
#include "strx/BackupStorageProxyServer.h"
#include "strx/DataItemID.h"
#include "strx/EngineErrors.h"
#include "RecordingStorage.h"

using basq::P;
using basq::String;
using namespace strx;
using strxtest::CRecordingStorage;

namespace {

// Makes an ID that passes the server's checks, so that a test row can fail on the one field it
// means to break. The buffers take their sizes from the digest types, which keeps the lengths
// consistent with the types named in the ID.
String validItemID() {
  reliq::CDigestType_MD4_SHA1 block;
  reliq::CDigestType_MD4_SHA1_Adler32 full;
  reliq::CDigestType_MD4 name;
  basq::TBuffer<unsigned char> fullDigest(static_cast<size_t>(full.getDigestLength()));
  basq::TBuffer<unsigned char> nameHash(static_cast<size_t>(name.getDigestLength()));
  return CDataItemID(100, 0x10000, &block, &full, fullDigest, &name, nameHash).toString();
}

const String kProxyRev = "QUJD-1a";
// The revision text above with a batch suffix; the table below expects it to pass as a data batch
// ID.
const String kBatch = "QUJD-1a-B-0";

struct ProxyServer : ::testing::Test {
  P<CRecordingStorage> storage = new CRecordingStorage();
  // The 2 is the page size: a listing answer holds at most two entries, which the paging test
  // counts on.
  P<CBackupStorageProxyServer> server = new CBackupStorageProxyServer(storage, 2);
  String item = validItemID();

  // The error text of the answer, or "" for a non-error answer.
  std::string errorOf(const CBackupMessage& request) {
    // The answer must stay in a P until the text is copied out, because the pointer from the cast
    // does not own it.
    P<CBackupMessage> answer = server->handleMessage(request);
    auto* error = dynamic_cast<CBackupMessage_ErrorResponse*>(answer.get());
    return error ? error->getMessage().toUTF8() : std::string();
  }
};

TEST_F(ProxyServer, RequestsAreCheckedBeforeTheStorageIsTouched) {
  struct Case {
    P<CBackupMessage> request;
    std::string error;  // "" when the request passes
  };
  const String badItem = "nope";
  // Part 0 follows its own rules: unique number 0 is accepted there but refused for part 1. A
  // length of -1 passes while -2 does not. For folder index parts the size must be -1 unless the
  // part is the last one, and the deleted type needs a last part of size 0. The first of those
  // rows breaks two rules, being deleted and not last with size 5, and its text shows that the
  // size is checked first.
  const Case cases[] = {
      {new CBackupMessage_BeginDataItemUploadResponse(3), "Unknown message type: 121."},
      {new CBackupMessage_ListFolderBasedFilesResponse(), "Unknown message type: 130."},
      {new CBackupMessage_BeginDataItemUpload(item, "", kProxyRev), ""},
      {new CBackupMessage_BeginDataItemUpload(item, badItem, kProxyRev), "Invalid data item ID: 'nope'."},
      {new CBackupMessage_BeginDataItemUpload(item, "", "bad"), "Invalid folder revision ID: 'bad'."},
      {new CBackupMessage_UploadDataItemPart(0, item, "", "", "", 1, 0, "x", 1), "Invalid upload slot id: 0"},
      {new CBackupMessage_UploadDataItemPart(1, item, "", "", "", -1, 0, "x", 1), "Invalid part number: -1"},
      {new CBackupMessage_UploadDataItemPart(1, item, "", "", "", 2, -5, "x", 1), "Invalid start offset: -5"},
      {new CBackupMessage_UploadDataItemPart(1, item, item, kProxyRev, badItem, 0, 0, "x", 1), "Invalid data item ID: 'nope'."},
      {new CBackupMessage_UploadDataItemPart(1, item, item, kProxyRev, "", 0, 0, "x", 1), ""},
      {new CBackupMessage_DownloadDataItemPart(item, 0, 0, 0, -1), ""},
      {new CBackupMessage_DownloadDataItemPart(item, 0, 1, 0, -1), "Invalid unique num: 0"},
      {new CBackupMessage_DownloadDataItemPart(item, 1, 1, 0, -2), "Invalid length: -2"},
      {new CBackupMessage_DownloadDataItemPart(item, 1, -1, 0, 0), "Invalid part num: -1"},
      {new CBackupMessage_UploadDataBatch("x", 0, "", 0), "Invalid folder revision ID: 'x'"},
      {new CBackupMessage_UploadDataBatch(kProxyRev, -1, "", 0), "Invalid data batch num: -1"},
      {new CBackupMessage_DownloadDataBatch("x"), "Invalid data batch ID: x"},
      {new CBackupMessage_DownloadDataBatch(kBatch), ""},
      {new CBackupMessage_UploadFolderIndexPart(kProxyRev, 0, "", 0, false, 5, folderIndexFileTypeDeleted),
       "Invalid UploadFolderIndexPart message contents: lastPartTotalFolderDataSize must be -1 if last is false"},
      {new CBackupMessage_UploadFolderIndexPart(kProxyRev, 0, "", 0, true, -1, folderIndexFileTypeFull),
       "Invalid UploadFolderIndexPart message contents: lastPartTotalFolderDataSize must be >=0 if last is true"},
      {new CBackupMessage_UploadFolderIndexPart(kProxyRev, 0, "", 0, false, -1, folderIndexFileTypeDeleted),
       "Invalid UploadFolderIndexPart message contents: lastPart must be true if the type is 'deleted'"},
      {new CBackupMessage_UploadFolderIndexPart(kProxyRev, 0, "", 0, true, 4, folderIndexFileTypeDeleted),
       "Invalid UploadFolderIndexPart message contents: lastPartTotalFolderDataSize must be 0 if the type is 'deleted'"},
      {new CBackupMessage_UploadFolderIndexPart(kProxyRev, 0, "", 0, true, 0, folderIndexFileTypeDeleted), ""},
      {new CBackupMessage_DownloadFolderIndexPart("Q"), "Invalid folder index file ID: 'Q'"},
      {new CBackupMessage_UploadLink(CBackupMessage_UploadLink::folderRevisionToDataBatch, kProxyRev, item),
       "Invalid data batch ID: '" + item.toUTF8() + "'"},
      {new CBackupMessage_UploadLink(static_cast<CBackupMessage_UploadLink::LinkType>(4), kProxyRev, item),
       "Invalid link type: 4"},
      {new CBackupMessage_DownloadBeginRunFile(0, runTypeFull), "Invalid run ID: '0'"},
      {new CBackupMessage_DownloadBeginRunFile(2, static_cast<RunType>(0)), "Invalid run type: '0'"},
      {new CBackupMessage_DownloadBeginRunFile(2, static_cast<RunType>(3)), "Invalid run type: '3'"},
      {new CBackupMessage_DownloadLegacyRunFile(0), "Invalid run ID: '0'"},
      {new CBackupMessage_DownloadEndRunFile(-4), "Invalid run ID: '-4'"},
      {new CBackupMessage_GetChestEncryptPassword(), "The storage type does not provide chest encrypt passwords."},
  };
  for (const Case& c : cases) {
    // Accepted rows leave their calls in the list, so a refused row is compared with the count
    // just before it, not with zero.
    const size_t before = storage->calls.size();
    EXPECT_EQ(errorOf(*c.request), c.error) << "type " << c.request->getType();
    if (!c.error.empty()) {
      EXPECT_EQ(storage->calls.size(), before) << "type " << c.request->getType();
    }
  }
}

TEST_F(ProxyServer, RequestsReachTheStorageAsCalls) {
  // Part number 0 selects the head call, which receives just the offset 3 and the length -1.
  errorOf(CBackupMessage_DownloadDataItemPart(item, 0, 0, 3, -1));  // head: unique number not used
  EXPECT_EQ(storage->calls.back(), "downloadDataItemHead " + item.toUTF8() + " 3 -1");
  // Any other part keeps all four numbers, in the order unique number, part, offset, length.
  errorOf(CBackupMessage_DownloadDataItemPart(item, 4, 2, 3, 9));
  EXPECT_EQ(storage->calls.back(), "downloadDataItemPart " + item.toUTF8() + " 4 2 3 9");
  errorOf(CBackupMessage_BeginRun(runTypePartial, nullptr, 0, "ab", 2));
  // The first 2 is the partial run type, "none" the null buffer, and the last 2 the length of
  // "ab".
  EXPECT_EQ(storage->calls.back(), "beginRun 2 none 2");
  P<CBackupMessage> answer = server->handleMessage(CBackupMessage_LoadLatestRunID());
  EXPECT_EQ(basq::castTo<CBackupMessage_LoadLatestRunIDResponse>(answer)->getRunID(), 7);
  // setClock is static, so the fixed time covers just this one request and is taken back before
  // the checks.
  basq::CTime::setClock([] { return basq::CTime::fromMicros(50'000'000); });
  errorOf(CBackupMessage_PostFolderRevisionMaintenance(basq::CTimeSpan::fromMicros(1), kProxyRev, folderIndexFileTypeFull));
  basq::CTime::setClock(nullptr);
  EXPECT_EQ(storage->calls.back(), "schedulePostFolderRevisionMaintenance 1 " + kProxyRev.toUTF8() + " 1 0");
  answer = server->handleMessage(CBackupMessage_DownloadBackupPlanFile());
  // Having no backup plan file is not an error: the answer is a normal download response with null
  // data.
  EXPECT_FALSE(basq::castTo<CBackupMessage_DownloadResponse>(answer)->getData());
}

TEST_F(ProxyServer, PendingWorkComesFirstAndItsFailureIsAnAnswer) {
  // Two rounds of work are pending. The server repeats work() until none is left and only then
  // forwards the request, which gives the order checked below.
  storage->workCallsLeft = 2;
  errorOf(CBackupMessage_LoadLatestRunID());
  EXPECT_EQ(storage->calls, (std::vector<std::string>{"work", "work", "loadLatestRunID"}));
  storage->workCallsLeft = 1;
  // An exception from pending work becomes the answer to whatever request happened to trigger it.
  // The request itself is dropped: the last recorded call is "work", with no loadLatestRunID after
  // it.
  storage->failWork = [] { throw CInterruptingError("stop", "", -1); };
  EXPECT_EQ(errorOf(CBackupMessage_LoadLatestRunID()), "stop");
  EXPECT_EQ(storage->calls.back(), "work");
}

TEST_F(ProxyServer, FolderListingsArePagedAndContinued) {
  // Four files at two per page make two full pages and then an empty one.
  storage->folderFiles = {"F-p-1-B-0", "F-p-1-B-1", "F-p-1-B-2", "F-p-1-B-3"};
  auto list = [&](const basq::TBuffer<unsigned char>* resume) {
    return basq::castTo<CBackupMessage_ListFolderBasedFilesResponse>(
        server->handleMessage(CBackupMessage_ListFolderBasedFiles("p", resume)));
  };
  auto first = list(nullptr);
  EXPECT_EQ(first->getDescs()->size(), 2u);
  EXPECT_TRUE(first->getHasMoreData());
  // This resume data matches where the held listing stands, so the server continues it and creates
  // no new one.
  auto second = list(&first->getResumeData());
  EXPECT_EQ(storage->enumsCreated, 1);  // the held listing goes on
  ASSERT_EQ(second->getDescs()->size(), 2u);
  EXPECT_EQ((*second->getDescs())[1]->getID().toString(), String("F-p-1-B-3"));
  // A page filled to the limit reports more data even when the listing is exhausted, so the client
  // needs one further request, answered by an empty page, to learn of the end.
  EXPECT_TRUE(second->getHasMoreData());  // filled exactly
  auto third = list(&second->getResumeData());
  EXPECT_EQ(third->getDescs()->size(), 0u);
  EXPECT_FALSE(third->getHasMoreData());

  // An older page's resume data rebuilds the listing from that state.
  auto again = list(&first->getResumeData());
  EXPECT_EQ(storage->enumsCreated, 2);
  // The held listing has moved on and no longer fits the first page's resume data. State 2 means
  // two files were already delivered, so the rebuilt listing starts at the third, F-p-1-B-2.
  EXPECT_EQ(storage->calls.back(), "createFolderBasedFileEnum(state 2)");
  EXPECT_EQ((*again->getDescs())[0]->getID().toString(), String("F-p-1-B-2"));
}

TEST_F(ProxyServer, ChestPasswordsComeFromStoragesThatHaveThem) {
  // Implementing IChestEncryptPassword is what makes the difference: the plain recording storage
  // gets an error answer for the same request in the table above.
  class CWithPassword : public CRecordingStorage, public virtual IChestEncryptPassword {
   public:
    P<basq::TCryptBuffer<char>> getChestEncryptPassword() override {
      return new basq::TCryptBuffer<char>(basq::TCryptBuffer<char>::fromString("pw"));
    }
  };
  P<CBackupStorageProxyServer> s = new CBackupStorageProxyServer(new CWithPassword(), 10);
  auto answer = basq::castTo<CBackupMessage_GetChestEncryptPasswordResponse>(
      s->handleMessage(CBackupMessage_GetChestEncryptPassword()));
  // Compared by used length, so the test does not rely on a terminating zero in the buffer.
  EXPECT_EQ(std::string(answer->getPassword().getData(), answer->getPassword().getUsed()), "pw");
}

// The maintenance request is built from a period, a revision and an index type, with no place for
// a key. Such a storage is turned down when the server is constructed, as an exception and not as
// an error answer.
TEST_F(ProxyServer, AStorageThatNeedsAKeyForMaintenanceIsRefused) {
  P<CRecordingStorage> keyed = new CRecordingStorage();
  // Must be set before the server is built, because the constructor is where the trait is checked.
  keyed->traits->setNeedsEncryptKeyForPostFolderRevisionMaintenance(true);
  EXPECT_THROW(CBackupStorageProxyServer(keyed, 10), basq::CError);
}

}  // namespace
