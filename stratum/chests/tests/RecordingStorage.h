/*
 * Answers the storage interface at once from memory, so that code driving a storage can be checked
 * by comparing the lines in calls. Methods that start an operation return a CDoneOp whose result
 * is already there: downloads give out downloadData, and run and upload slot requests give out
 * nextValue. Uploads pass through recordUpload, where failUpload may throw first, while the other
 * logged calls go straight to record. Folder listings come from CListEnum, which walks a copy of
 * folderFiles and can be resumed from the index it stored. Deletes and maintenance factories leave
 * no line.
 */
#pragma once
// A writable storage for protocol tests: records every call as one line of
// text, answers from what the test set, and can be made to fail.

#include <functional>
#include <string>
#include <vector>

#include "basq/Buffer.h"
#include "basq/SimpleType.h"
#include "strx/BackupStorageTraits.h"
#include "strx/DummyBackupStorageMaintenance.h"
#include "strx/FolderBasedFileDesc.h"
#include "strx/FolderIndexFileID.h"
#include "strx/RunList.h"
#include "strx/StorageInterfaces.h"

namespace strxtest {

// An operation that is finished from the start: waiting succeeds whatever the timeout, and the
// result is the object given at construction. Without one getResult returns null, which is how the
// deletes and flushes below answer.
class CDoneOp : public basq::CBase, public virtual strx::IOperation {
 public:
  explicit CDoneOp(basq::IBase* result = nullptr) : m_result(result) {}
  bool waitFinished(int) override { return true; }
  basq::P<basq::IBase> getResult() override { return m_result; }

 private:
  basq::P<basq::IBase> m_result;
};

// Lists fixed IDs; its state is the index of the next one.
class CListEnum : public basq::CBase, public virtual strx::IFolderBasedFileEnum {
 public:
  // The list is taken by value, so a test may change folderFiles without disturbing an enumeration
  // under way. A next at or past the end gives an enumeration with nothing left to list.
  CListEnum(std::vector<std::string> ids, size_t next) : m_ids(std::move(ids)), m_next(next) {}
  bool next() override {
    if (m_next >= m_ids.size()) return false;
    m_id = strx::CFolderBasedFileID(basq::String::fromUTF8(m_ids[m_next++]));
    return true;
  }
  const strx::CFolderBasedFileID& getCurrFileID() override { return m_id; }
  // m_next has already moved on when this is read, so the file at index 0 has the time 1001
  // microseconds and the one at index 1 has 1002. A resumed listing gives the same times.
  basq::CTime getCurrFileStoreTime() override { return basq::CTime::fromMicros(1000 + static_cast<int64_t>(m_next)); }
  // createFolderBasedFileEnum reads this one number back from a state stream. After two IDs it is
  // 2, so the resumed enumeration goes on with index 2 and repeats nothing.
  void storeState(basq::CDataOutStream& out) const override { out.writeInt64(static_cast<int64_t>(m_next)); }

 private:
  std::vector<std::string> m_ids;
  size_t m_next;
  strx::CFolderBasedFileID m_id;
};

class CRecordingStorage : public basq::CBase, public virtual strx::IBackupStorage {
 public:
  std::vector<std::string> calls;
  std::vector<std::string> folderFiles;  // what folder-based listings list
  int enumsCreated = 0;
  int workCallsLeft = 0;                 // needsToWork is true this many times
  std::function<void()> failWork;        // thrown from work when set
  std::function<void(const std::string&)> failUpload;  // called before each upload is recorded
  basq::P<strx::CBackupStorageTraits> traits =
      new strx::CBackupStorageTraits(basq::CTimeSpan(), true, true, false, true, 0, false, false);
  // Shared by the downloads: the same buffer is given out whatever ID is asked for. Left null,
  // they finish without a result.
  basq::P<basq::TBuffer<unsigned char>> downloadData;
  // Answer of loadLatestRunID, beginDataItemUpload, beginRun and endRun. It does not count up by
  // itself, so a test that needs distinct IDs has to set it between calls.
  int64_t nextValue = 7;

  void record(const std::string& line) { calls.push_back(line); }
  // The hook runs before the line is added, so when it throws, the upload leaves nothing in calls
  // and the error reaches the caller. It gets the complete line and can pick out one upload by its
  // text.
  void recordUpload(const std::string& line) {
    if (failUpload) failUpload(line);
    record(line);
  }
  static std::string s(const basq::String& t) { return t.toUTF8(); }
  static std::string n(int64_t v) { return std::to_string(v); }
  basq::P<strx::IOperation> value() { return new CDoneOp(new basq::TSimpleType<int64_t>(nextValue)); }
  basq::P<strx::IOperation> data() { return new CDoneOp(downloadData.get()); }

  basq::PC<strx::CBackupStorageTraits> getTraits() override { return traits; }
  basq::P<strx::IOperation> checkReasonableFreeSpace() override {
    record("checkReasonableFreeSpace");
    return new CDoneOp(new basq::TSimpleType<bool>(true));
  }
  basq::P<strx::IOperation> downloadBackupPlanFile() override {
    record("downloadBackupPlanFile");
    return data();
  }
  // Offset and length are logged but not applied: the answer is the whole of downloadData, so a
  // test that wants a range has to set just those bytes.
  basq::P<strx::IOperation> downloadDataItemHead(const basq::String& id, int64_t offset, int64_t length) override {
    record("downloadDataItemHead " + s(id) + " " + n(offset) + " " + n(length));
    return data();
  }
  basq::P<strx::IOperation> downloadDataItemPart(const basq::String& id, int64_t unique, int part, int64_t offset,
                                                 int64_t length) override {
    record("downloadDataItemPart " + s(id) + " " + n(unique) + " " + n(part) + " " + n(offset) + " " + n(length));
    return data();
  }
  basq::P<strx::IDataBasedFileEnum> createDataBasedFileEnum(basq::CDataInStream&) override { return nullptr; }
  basq::P<strx::IDataBasedFileEnum> createDataBasedFileEnum() override { return nullptr; }
  basq::P<strx::IOperation> downloadDataBatch(const basq::String& id) override {
    record("downloadDataBatch " + s(id));
    return data();
  }
  // Resumes from a state written by CListEnum::storeState. The index applies to folderFiles as it
  // is now, so a list changed in between shifts the place where the listing goes on.
  basq::P<strx::IFolderBasedFileEnum> createFolderBasedFileEnum(basq::CDataInStream& state) override {
    ++enumsCreated;
    const int64_t next = state.readInt64();
    record("createFolderBasedFileEnum(state " + n(next) + ")");
    return new CListEnum(folderFiles, static_cast<size_t>(next));
  }
  // The path goes into the line but does not filter: the listing is the whole of folderFiles from
  // index 0.
  basq::P<strx::IFolderBasedFileEnum> createFolderBasedFileEnum(const basq::String& path) override {
    ++enumsCreated;
    record("createFolderBasedFileEnum " + s(path));
    return new CListEnum(folderFiles, 0);
  }
  basq::P<strx::IOperation> downloadFolderIndexPart(const strx::CFolderIndexFileID& id) override {
    record("downloadFolderIndexPart " + s(id.toString()));
    return data();
  }
  basq::P<strx::IOperation> loadLatestRunID() override {
    record("loadLatestRunID");
    return value();
  }
  basq::P<strx::IOperation> listLastRuns(int64_t count, bool flag, const basq::CTime& time) override {
    record("listLastRuns " + n(count) + " " + n(flag) + " " + n(time.toMicros()));
    return new CDoneOp(new strx::CRunList());
  }
  basq::P<strx::IOperation> listRuns(int64_t first, int64_t last) override {
    record("listRuns " + n(first) + " " + n(last));
    return new CDoneOp(new strx::CRunList());
  }
  basq::P<strx::IOperation> downloadLegacyRunFile(int64_t runID) override {
    record("downloadLegacyRunFile " + n(runID));
    return data();
  }
  basq::P<strx::IOperation> downloadBeginRunFile(int64_t runID, strx::RunType type) override {
    record("downloadBeginRunFile " + n(runID) + " " + n(type));
    return data();
  }
  basq::P<strx::IOperation> downloadEndRunFile(int64_t runID) override {
    record("downloadEndRunFile " + n(runID));
    return data();
  }

  bool needsToWork() override { return workCallsLeft > 0; }
  bool hasNonResumableOperationsInProgress() override { return false; }
  // Counts down before anything can throw, so a failing call is used up as well. With
  // workCallsLeft = 2, needsToWork lets two calls through, and a call that failWork makes throw
  // still has its line.
  void work() override {
    --workCallsLeft;
    record("work");
    if (failWork) failWork();
  }
  bool waitAllUploadsDone(int) override { return true; }
  void setUploadSyncPoint(const basq::String&) override {}
  bool isUploadSyncPointScheduled(const basq::String&) override { return false; }
  void uploadBackupPlanFile(const void*, int length) override { recordUpload("uploadBackupPlanFile " + n(length)); }
  // Logged with record, so failUpload does not see it. The slot it gives out is nextValue, a
  // number a test can look for in the part and head lines.
  basq::P<strx::IOperation> beginDataItemUpload(const basq::String& a, const basq::String& b,
                                                const basq::String& c) override {
    record("beginDataItemUpload " + s(a) + " " + s(b) + " " + s(c));
    return value();
  }
  void uploadDataItemPart(int64_t slot, const basq::String& id, int part, int64_t offset, const void*,
                          int length) override {
    recordUpload("uploadDataItemPart " + n(slot) + " " + s(id) + " " + n(part) + " " + n(offset) + " " + n(length));
  }
  // The line holds the length but not the bytes. An empty ID is not marked in any way and shows as
  // two spaces in a row.
  void uploadDataItemHead(int64_t slot, const basq::String& a, const basq::String& b, const basq::String& c,
                          const basq::String& d, const void*, int length) override {
    recordUpload("uploadDataItemHead " + n(slot) + " " + s(a) + " " + s(b) + " " + s(c) + " " + s(d) + " " +
                 n(length));
  }
  void uploadDataBatch(const basq::String& rev, int num, const void*, int length) override {
    recordUpload("uploadDataBatch " + s(rev) + " " + n(num) + " " + n(length));
  }
  void uploadFolderIndexPart(const basq::String& rev, int num, const void*, int length, bool last, int64_t size,
                             strx::FolderIndexFileType type) override {
    recordUpload("uploadFolderIndexPart " + s(rev) + " " + n(num) + " " + n(length) + " " + n(last) + " " + n(size) +
                 " " + n(type));
  }
  void uploadDataItemToDataItemLink(const basq::String& a, const basq::String& b) override {
    recordUpload("link1 " + s(a) + " " + s(b));
  }
  void uploadFolderRevisionToDataItemLink(const basq::String& a, const basq::String& b) override {
    recordUpload("link2 " + s(a) + " " + s(b));
  }
  void uploadFolderRevisionToDataBatchLink(const basq::String& a, const basq::String& b) override {
    recordUpload("link3 " + s(a) + " " + s(b));
  }
  basq::P<strx::IOperation> deleteFolderIndexToDataItemLink(const basq::String&, const basq::String&) override {
    return new CDoneOp();
  }
  basq::P<strx::IOperation> deleteFolderIndexToDataBatchLink(const basq::String&, const basq::String&) override {
    return new CDoneOp();
  }
  basq::P<strx::IOperation> deleteDataItemToDataItemLink(const basq::String&, const basq::String&) override {
    return new CDoneOp();
  }
  basq::P<strx::IOperation> deleteFolderIndexPart(const basq::String&) override { return new CDoneOp(); }
  basq::P<strx::IOperation> deleteDataBatch(const basq::String&) override { return new CDoneOp(); }
  bool deleteOrphanedDataItemSafely(const strx::CDataItemID&, basq::String*) override { return false; }
  // A null a is logged as none, which tells missing data from data of length 0. For b the length
  // is logged without a look at the pointer.
  basq::P<strx::IOperation> beginRun(strx::RunType type, const void* a, int aLength, const void*,
                                     int bLength) override {
    record("beginRun " + n(type) + " " + (a ? n(aLength) : std::string("none")) + " " + n(bLength));
    return value();
  }
  // Answers with nextValue like beginRun, not with the runID it was given.
  basq::P<strx::IOperation> endRun(int64_t runID, const void* a, int aLength, const void*, int bLength) override {
    record("endRun " + n(runID) + " " + (a ? n(aLength) : std::string("none")) + " " + n(bLength));
    return value();
  }
  basq::P<strx::IBackupStorageMaintenance> createPostBackupMaintenance(basq::CDataInStream*,
                                                                       reliq::CPasswordKeyCache*) override {
    return new strx::CDummyBackupStorageMaintenance();
  }
  basq::P<strx::IBackupStorageMaintenance> createPostBackupMaintenance(const basq::CTime&,
                                                                       reliq::CPasswordKeyCache*) override {
    return new strx::CDummyBackupStorageMaintenance();
  }
  // Goes through recordUpload, so failUpload can make it throw too. For the time just its validity
  // is logged, and for the key cache its presence, as 0 or 1, which keeps the line independent of
  // the clock.
  void schedulePostFolderRevisionMaintenance(const basq::CTime& time, const basq::String& rev,
                                             strx::FolderIndexFileType type, reliq::CPasswordKeyCache* keys) override {
    recordUpload("schedulePostFolderRevisionMaintenance " + n(time.isValid()) + " " + s(rev) + " " + n(type) + " " +
                 n(keys != nullptr));
  }
  basq::P<strx::IBackupStorageMaintenance> createRegularMaintenance(basq::CDataInStream*,
                                                                    reliq::CPasswordKeyCache*) override {
    return new strx::CDummyBackupStorageMaintenance();
  }
  basq::P<strx::IBackupStorageMaintenance> createRegularMaintenance(const basq::CTime&,
                                                                    reliq::CPasswordKeyCache*) override {
    return new strx::CDummyBackupStorageMaintenance();
  }
  basq::P<strx::IOperation> flushStagingCaches() override {
    record("flushStagingCaches");
    return new CDoneOp();
  }
  basq::P<strx::IOperation> makeChangesCrashSafe() override {
    record("makeChangesCrashSafe");
    return new CDoneOp();
  }
};

}  // namespace strxtest
