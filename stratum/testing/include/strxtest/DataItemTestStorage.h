#pragma once
// A data-based storage in memory for the data item tests: heads, parts and
// link files under the names a real storage gives them, the announcement
// and orphan deletion of the local storage, an enumeration in name order,
// and ranged downloads. The other operations are not kept. Operations are
// finished at once, unless pendingPolls makes them answer "not finished"
// to their first waits.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "basq/Buffer.h"
#include "basq/Error.h"
#include "basq/SimpleType.h"
#include "basq/Stream.h"
#include "strx/DataBasedFileID.h"
#include "strx/DataItemHeader.h"
#include "strx/StorageInterfaces.h"

namespace strxtest {

class CDataItemTestStorage : public basq::CBase, public virtual strx::IBackupStorage {
 public:
  struct File {
    std::string bytes;
    basq::CTime storeTime;
  };
  std::map<basq::String, File> files;
  std::vector<std::string> log;
  int pendingPolls = 0;
  // The store time of the next file; each store moves it on by 1 µs.
  basq::CTime now = basq::CTime::fromMicros(1000000);
  int64_t nextUploadSlotID = 1;
  int uploads = 0;
  std::function<void(const basq::String& name)> beforeDownload;

  class COp : public basq::CBase, public virtual strx::IOperation {
   public:
    COp(basq::IBase* result, int pendingPolls) : m_result(result), m_pending(pendingPolls) {}
    bool waitFinished(int) override { return m_pending <= 0 || --m_pending < 0; }
    basq::P<basq::IBase> getResult() override {
      if (m_pending > 0) throw basq::CBadStateError("operation not finished");
      return m_result;
    }

   private:
    basq::P<basq::IBase> m_result;
    int m_pending;
  };

  void put(const basq::String& name, const std::string& bytes) { store(name, bytes); }
  bool has(const basq::String& name) const { return files.count(name) > 0; }
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const auto& f : files) v.push_back(f.first.toUTF8());
    return v;
  }

  // IReadOnlyBackupStorage
  basq::PC<strx::CBackupStorageTraits> getTraits() override { throw notKept(); }
  basq::P<strx::IOperation> checkReasonableFreeSpace() override { throw notKept(); }
  basq::P<strx::IOperation> downloadBackupPlanFile() override { throw notKept(); }
  basq::P<strx::IOperation> downloadDataItemHead(const basq::String& id, int64_t offset, int64_t length) override {
    return download(strx::CDataBasedFileID::createDataItemHeadID(strx::CDataItemID(id)), offset, length);
  }
  basq::P<strx::IOperation> downloadDataItemPart(const basq::String& id, int64_t slot, int part, int64_t offset,
                                                 int64_t length) override {
    return download(strx::CDataBasedFileID::createDataItemPartID(strx::CDataItemID(id), slot, part), offset, length);
  }
  basq::P<strx::IDataBasedFileEnum> createDataBasedFileEnum(basq::CDataInStream& state) override {
    basq::String last = state.readString();
    basq::CTime time = state.readTime();
    return new CEnum(this, last, time);
  }
  basq::P<strx::IDataBasedFileEnum> createDataBasedFileEnum() override {
    return new CEnum(this, basq::String(), basq::CTime());
  }
  basq::P<strx::IOperation> downloadDataBatch(const basq::String&) override { throw notKept(); }
  basq::P<strx::IFolderBasedFileEnum> createFolderBasedFileEnum(basq::CDataInStream&) override { throw notKept(); }
  basq::P<strx::IFolderBasedFileEnum> createFolderBasedFileEnum(const basq::String&) override { throw notKept(); }
  basq::P<strx::IOperation> downloadFolderIndexPart(const strx::CFolderIndexFileID&) override { throw notKept(); }
  basq::P<strx::IOperation> loadLatestRunID() override { throw notKept(); }
  basq::P<strx::IOperation> listLastRuns(int64_t, bool, const basq::CTime&) override { throw notKept(); }
  basq::P<strx::IOperation> listRuns(int64_t, int64_t) override { throw notKept(); }
  basq::P<strx::IOperation> downloadLegacyRunFile(int64_t) override { throw notKept(); }
  basq::P<strx::IOperation> downloadBeginRunFile(int64_t, strx::RunType) override { throw notKept(); }
  basq::P<strx::IOperation> downloadEndRunFile(int64_t) override { throw notKept(); }

  // IBackupStorage
  bool needsToWork() override { return false; }
  bool hasNonResumableOperationsInProgress() override { return false; }
  void work() override {}
  bool waitAllUploadsDone(int) override { return true; }
  void setUploadSyncPoint(const basq::String&) override { log.push_back("syncPoint"); }
  bool isUploadSyncPointScheduled(const basq::String&) override { return false; }
  void uploadBackupPlanFile(const void*, int) override { throw notKept(); }
  basq::P<strx::IOperation> beginDataItemUpload(const basq::String& id, const basq::String& base,
                                                const basq::String& revision) override {
    log.push_back("begin " + id.toUTF8());
    int64_t slot = -1;
    if (!has(strx::CDataBasedFileID::createDataItemHeadID(strx::CDataItemID(id)))) {
      slot = nextUploadSlotID++;
      if (!base.isEmpty()) uploadDataItemToDataItemLink(id, base);
    }
    uploadFolderRevisionToDataItemLink(revision, id);
    return op(new basq::TSimpleType<int64_t>(slot));
  }
  void uploadDataItemPart(int64_t slot, const basq::String& id, int part, int64_t, const void* bytes,
                          int length) override {
    if (slot <= 0) throw basq::CError("Invalid upload slot ID");
    ++uploads;
    store(strx::CDataBasedFileID::createDataItemPartID(strx::CDataItemID(id), slot, part), raw(bytes, length));
  }
  // As the simple storage base does it: parts uploaded under the expected
  // ID move to the actual one.
  void uploadDataItemHead(int64_t slot, const basq::String& expected, const basq::String& actual,
                          const basq::String& revision, const basq::String& base, const void* bytes,
                          int length) override {
    if (slot <= 0) throw basq::CError("Invalid upload slot ID");
    ++uploads;
    if (expected != actual) {
      uploadFolderRevisionToDataItemLink(revision, actual);
      const basq::String prefix = basq::String("D-") + expected + "-P-" + basq::toHexString(slot) + "-";
      const basq::String newPrefix = basq::String("D-") + actual + "-P-" + basq::toHexString(slot) + "-";
      const bool exists = has(strx::CDataBasedFileID::createDataItemHeadID(strx::CDataItemID(actual)));
      if (!exists && !base.isEmpty()) uploadDataItemToDataItemLink(actual, base);
      for (auto it = files.lower_bound(prefix); it != files.end() && it->first.startsWith(prefix);) {
        if (!exists) files[newPrefix + it->first.mid(prefix.size())] = it->second;
        it = files.erase(it);
      }
      files.erase(basq::String("D-") + expected + "-LF-" + revision);
      if (!base.isEmpty()) files.erase(basq::String("D-") + base + "-LD-" + expected);
      if (exists) return;
    }
    store(strx::CDataBasedFileID::createDataItemHeadID(strx::CDataItemID(actual)), raw(bytes, length));
  }
  void uploadDataBatch(const basq::String&, int, const void*, int) override { throw notKept(); }
  void uploadFolderIndexPart(const basq::String&, int, const void*, int, bool, int64_t,
                             strx::FolderIndexFileType) override {
    throw notKept();
  }
  // A link file belongs to the item it points at.
  void uploadDataItemToDataItemLink(const basq::String& from, const basq::String& to) override {
    store(basq::String("D-") + to + "-LD-" + from, std::string());
  }
  void uploadFolderRevisionToDataItemLink(const basq::String& revision, const basq::String& item) override {
    store(basq::String("D-") + item + "-LF-" + revision, std::string());
  }
  void uploadFolderRevisionToDataBatchLink(const basq::String&, const basq::String&) override { throw notKept(); }
  basq::P<strx::IOperation> deleteFolderIndexToDataItemLink(const basq::String& revision,
                                                            const basq::String& item) override {
    files.erase(basq::String("D-") + item + "-LF-" + revision);
    return op(nullptr);
  }
  basq::P<strx::IOperation> deleteFolderIndexToDataBatchLink(const basq::String&, const basq::String&) override {
    throw notKept();
  }
  basq::P<strx::IOperation> deleteDataItemToDataItemLink(const basq::String& from, const basq::String& to) override {
    files.erase(basq::String("D-") + to + "-LD-" + from);
    return op(nullptr);
  }
  basq::P<strx::IOperation> deleteFolderIndexPart(const basq::String&) override { throw notKept(); }
  basq::P<strx::IOperation> deleteDataBatch(const basq::String&) override { throw notKept(); }
  // As the local storage: heads and parts go unless a link file is there;
  // then the item's own link at its base.
  bool deleteOrphanedDataItemSafely(const strx::CDataItemID& id, basq::String* baseOut) override {
    log.push_back("deleteOrphaned " + id.toString().toUTF8());
    const basq::String prefix = basq::String("D-") + id.toString() + "-";
    std::vector<basq::String> doomed;
    basq::String head;
    for (auto it = files.lower_bound(prefix); it != files.end() && it->first.startsWith(prefix); ++it) {
      strx::CDataBasedFileID f(it->first);
      if (f.getType() != strx::CDataBasedFileID::typeHead && f.getType() != strx::CDataBasedFileID::typePart)
        return false;
      if (f.getType() == strx::CDataBasedFileID::typeHead) head = it->first;
      doomed.push_back(it->first);
    }
    basq::String base;
    if (!head.isEmpty()) {
      try {
        basq::TBuffer<unsigned char> b(reinterpret_cast<const unsigned char*>(files[head].bytes.data()),
                                       std::min<size_t>(1024, files[head].bytes.size()));
        basq::CBufferStream s(&b);
        basq::CDataInStream in(s);
        strx::CDataItemHeader h;
        h.load(in, false);
        base = h.getBaseDataItemID();
      } catch (const basq::CError&) {
      }
    }
    if (!base.isEmpty()) doomed.push_back(basq::String("D-") + base + "-LD-" + id.toString());
    for (const basq::String& name : doomed) files.erase(name);
    if (baseOut) *baseOut = base;
    return true;
  }
  basq::P<strx::IOperation> beginRun(strx::RunType, const void*, int, const void*, int) override { throw notKept(); }
  basq::P<strx::IOperation> endRun(int64_t, const void*, int, const void*, int) override { throw notKept(); }
  basq::P<strx::IBackupStorageMaintenance> createPostBackupMaintenance(basq::CDataInStream*,
                                                                       reliq::CPasswordKeyCache*) override {
    throw notKept();
  }
  basq::P<strx::IBackupStorageMaintenance> createPostBackupMaintenance(const basq::CTime&,
                                                                       reliq::CPasswordKeyCache*) override {
    throw notKept();
  }
  void schedulePostFolderRevisionMaintenance(const basq::CTime&, const basq::String&, strx::FolderIndexFileType,
                                             reliq::CPasswordKeyCache*) override {}
  basq::P<strx::IBackupStorageMaintenance> createRegularMaintenance(basq::CDataInStream*,
                                                                    reliq::CPasswordKeyCache*) override {
    throw notKept();
  }
  basq::P<strx::IBackupStorageMaintenance> createRegularMaintenance(const basq::CTime&,
                                                                    reliq::CPasswordKeyCache*) override {
    throw notKept();
  }
  basq::P<strx::IOperation> flushStagingCaches() override { return op(nullptr); }
  basq::P<strx::IOperation> makeChangesCrashSafe() override { return op(nullptr); }

 private:
  // The "D-" files after a name, in name order. State: the current name
  // and store time.
  class CEnum : public basq::CBase, public virtual strx::IDataBasedFileEnum {
   public:
    CEnum(CDataItemTestStorage* storage, const basq::String& last, const basq::CTime& time)
        : m_storage(storage), m_last(last), m_time(time) {
      if (!last.isEmpty()) m_id = strx::CDataBasedFileID(last);
    }
    bool next() override {
      auto it = m_last.isEmpty() ? m_storage->files.lower_bound(basq::String("D-"))
                                 : m_storage->files.upper_bound(m_last);
      if (it == m_storage->files.end() || !it->first.startsWith(basq::String("D-"))) return false;
      m_last = it->first;
      m_id = strx::CDataBasedFileID(it->first);
      m_time = it->second.storeTime;
      return true;
    }
    const strx::CDataBasedFileID& getCurrFileID() override { return m_id; }
    basq::CTime getCurrFileStoreTime() override { return m_time; }
    void storeState(basq::CDataOutStream& out) const override { out.writeString(m_last).writeTime(m_time); }

   private:
    basq::P<CDataItemTestStorage> m_storage;
    basq::String m_last;
    strx::CDataBasedFileID m_id;
    basq::CTime m_time;
  };

  static basq::CError notKept() { return basq::CError("not kept by the data item test storage"); }
  static std::string raw(const void* bytes, int length) {
    return length > 0 ? std::string(static_cast<const char*>(bytes), static_cast<size_t>(length)) : std::string();
  }
  basq::P<strx::IOperation> op(basq::IBase* result) { return new COp(result, pendingPolls); }
  void store(const basq::String& name, const std::string& bytes) {
    files[name] = File{bytes, now};
    now = basq::CTime::fromMicros(now.toMicros() + 1);
  }
  basq::P<strx::IOperation> download(const basq::String& name, int64_t offset, int64_t length) {
    if (beforeDownload) beforeDownload(name);
    log.push_back("download " + name.toUTF8() + " " + std::to_string(offset) + " " + std::to_string(length));
    auto it = files.find(name);
    if (it == files.end()) return op(nullptr);
    const std::string& b = it->second.bytes;
    if (offset < 0 || offset > static_cast<int64_t>(b.size())) throw basq::CError("Invalid start offset.");
    const size_t n = length < 0 ? b.size() - offset : std::min<size_t>(length, b.size() - offset);
    return op(new basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(b.data()) + offset, n));
  }
};

}  // namespace strxtest
