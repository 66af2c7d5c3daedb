#pragma once
// A writable data-based storage that keeps its files in memory, under the
// names a real storage gives them (the simple storage base's names): "P"
// for the plan file, "R-" run for the legacy run file, + "-B-" + F/P for
// the begin-run file, + "-E" for the end-run file, "F-" + folder index file
// ID for an index part, "F-" + batch ID for a batch, "D-" + item + "-H" /
// "-P-" slot "-" part for data item heads and parts, and the link files
// ("D-" target "-LD-" source, "D-" item "-LF-" revision, "F-" batch "-LF-"
// revision). Run IDs and slots are hexadecimal. It keeps the storage
// contract (strxtest/StorageContract.h) as the local storage does: the
// renames of a head upload, announcement and orphan deletion, resumable
// enumerations, run lists from the run files' names and store times.
//
// Every operation is complete when it returns, unless pendingPolls makes
// the operations report "not finished" to their first waits. Calls are
// logged in `log` ("store NAME", "download NAME", "delete NAME", ...);
// beforeStore and beforeDownload may throw to fail a call; while `lost` is
// set every call that reaches the files throws a storage-lost error. For
// the tests of the engine's readers and writers; one caller at a time.
//
// Needs the data-based format headers (the tests of dataformat and above).

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "basq/Buffer.h"
#include "basq/Error.h"
#include "basq/SimpleType.h"
#include "basq/Stream.h"
#include "strx/BackupStorageTraits.h"
#include "strx/DataBasedFileID.h"
#include "strx/DataBatchID.h"
#include "strx/DataItemHeader.h"
#include "strx/DummyBackupStorageMaintenance.h"
#include "strx/EngineErrors.h"
#include "strx/FolderBasedFileID.h"
#include "strx/FolderIndexFileID.h"
#include "strx/FolderRevisionID.h"
#include "strx/RunList.h"
#include "strx/StorageInterfaces.h"

namespace strxtest {

class CMemoryBackupStorage : public basq::CBase, public virtual strx::IBackupStorage {
 public:
  struct File {
    std::string bytes;
    basq::CTime storeTime;
  };
  // By name; sorted as names compare (ASCII names sort as their bytes).
  std::map<basq::String, File> files;
  std::vector<std::string> log;
  // Called with the name before each store; may throw to fail it.
  std::function<void(const basq::String& name)> beforeStore;
  // Called with the name before each download; may throw.
  std::function<void(const basq::String& name)> beforeDownload;
  // Each new operation answers "not finished" to this many waits first.
  int pendingPolls = 0;
  // While set, the place has gone: calls that reach the files throw.
  bool lost = false;
  // The store time of the next file; each store moves it on by 1 ms.
  basq::CTime now = basq::CTime::fromMicros(1000000);
  // The last run ID handed out; the next run gets the one after it.
  int64_t lastRunID = 0;
  int64_t nextUploadSlotID = 1;
  // Data item heads and parts uploaded.
  int uploads = 0;

  // An operation that is already done, or becomes done after some waits.
  class COp : public basq::CBase, public virtual strx::IOperation {
   public:
    COp(basq::IBase* result, int pendingPolls) : m_result(result), m_pending(pendingPolls) {}
    bool waitFinished(int) override {
      if (m_pending > 0) {
        --m_pending;
        return false;
      }
      return true;
    }
    basq::P<basq::IBase> getResult() override {
      if (m_pending > 0) throw basq::CBadStateError("operation not finished");
      return m_result;
    }

   private:
    basq::P<basq::IBase> m_result;
    int m_pending;
  };

  CMemoryBackupStorage()
      : m_traits(new strx::CBackupStorageTraits(basq::CTimeSpan::fromMicros(1), true, true, false, true, -1, false,
                                                true)) {}

  // Stores a file as the storage would, for a test to set up.
  void put(const basq::String& name, const std::string& bytes) { store(name, bytes.data(), static_cast<int>(bytes.size())); }
  bool has(const basq::String& name) const { return files.count(name) > 0; }
  std::string bytesOf(const basq::String& name) const {
    auto it = files.find(name);
    if (it == files.end()) throw basq::CError(basq::String("no file ") + name);
    return it->second.bytes;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const auto& f : files) v.push_back(f.first.toUTF8());
    return v;
  }
  std::vector<std::string> namesWithPrefix(const std::string& prefix) const {
    std::vector<std::string> v;
    for (const auto& f : files)
      if (f.first.toUTF8().rfind(prefix, 0) == 0) v.push_back(f.first.toUTF8());
    return v;
  }

  static basq::String legacyRunName(int64_t runID) { return basq::String("R-") + basq::toHexString(runID); }
  static basq::String beginRunName(int64_t runID, strx::RunType type) {
    return legacyRunName(runID) + "-B-" + strx::runTypeToSingleCharString(type);
  }
  static basq::String endRunName(int64_t runID) { return legacyRunName(runID) + "-E"; }

  // IReadOnlyBackupStorage
  basq::PC<strx::CBackupStorageTraits> getTraits() override { return m_traits; }
  basq::P<strx::IOperation> checkReasonableFreeSpace() override {
    checkPlace();
    return op(new basq::TSimpleType<bool>(true));
  }
  basq::P<strx::IOperation> downloadBackupPlanFile() override { return download("P"); }
  basq::P<strx::IOperation> downloadDataItemHead(const basq::String& id, int64_t offset, int64_t length) override {
    return download(strx::CDataBasedFileID::createDataItemHeadID(strx::CDataItemID(id)), offset, length);
  }
  basq::P<strx::IOperation> downloadDataItemPart(const basq::String& id, int64_t slot, int part, int64_t offset,
                                                 int64_t length) override {
    return download(strx::CDataBasedFileID::createDataItemPartID(strx::CDataItemID(id), slot, part), offset, length);
  }
  basq::P<strx::IDataBasedFileEnum> createDataBasedFileEnum(basq::CDataInStream& state) override {
    checkPlace();
    basq::String last = state.readString();
    basq::CTime time = state.readTime();
    return new CDataEnum(this, last, time);
  }
  basq::P<strx::IDataBasedFileEnum> createDataBasedFileEnum() override {
    checkPlace();
    return new CDataEnum(this, basq::String(), basq::CTime());
  }
  basq::P<strx::IOperation> downloadDataBatch(const basq::String& batchName) override {
    return download(basq::String("F-") + batchName);
  }
  basq::P<strx::IFolderBasedFileEnum> createFolderBasedFileEnum(basq::CDataInStream& state) override {
    checkPlace();
    basq::String prefix = state.readString();
    basq::String last = state.readString();
    bool started = state.readBool();
    return new CFolderEnum(this, prefix, last, started);
  }
  basq::P<strx::IFolderBasedFileEnum> createFolderBasedFileEnum(const basq::String& prefix) override {
    checkPlace();
    return new CFolderEnum(this, prefix, basq::String(), false);
  }
  basq::P<strx::IOperation> downloadFolderIndexPart(const strx::CFolderIndexFileID& id) override {
    return download(basq::String("F-") + id.toString());
  }
  // The highest run that has a legacy run file; -1 when there is none.
  basq::P<strx::IOperation> loadLatestRunID() override {
    checkPlace();
    int64_t latest = -1;
    basq::P<strx::CRunList> runs = runList(0, -1, basq::CTime());
    for (const auto& entry : runs->getEntries()) latest = std::max(latest, entry->getRunID());
    return op(new basq::TSimpleType<int64_t>(latest));
  }
  basq::P<strx::IOperation> listLastRuns(int64_t count, bool keepLastFull, const basq::CTime& time) override {
    checkPlace();
    log.push_back("listLastRuns " + std::to_string(count) + (keepLastFull ? " full" : ""));
    basq::P<strx::CRunList> list = runList(0, -1, time);
    list->sortAndKeepOnlyLastEntries(count, keepLastFull, time);
    return op(list.get());
  }
  basq::P<strx::IOperation> listRuns(int64_t first, int64_t last) override {
    checkPlace();
    log.push_back("listRuns " + std::to_string(first) + " " + std::to_string(last));
    return op(runList(first, last, basq::CTime()).get());
  }
  basq::P<strx::IOperation> downloadLegacyRunFile(int64_t runID) override { return download(legacyRunName(runID)); }
  basq::P<strx::IOperation> downloadBeginRunFile(int64_t runID, strx::RunType type) override {
    return download(beginRunName(runID, type));
  }
  basq::P<strx::IOperation> downloadEndRunFile(int64_t runID) override { return download(endRunName(runID)); }

  // IBackupStorage
  bool needsToWork() override { return false; }
  bool hasNonResumableOperationsInProgress() override { return false; }
  void work() override {}
  bool waitAllUploadsDone(int) override { return true; }
  void setUploadSyncPoint(const basq::String& name) override { log.push_back("syncPoint " + name.toUTF8()); }
  bool isUploadSyncPointScheduled(const basq::String&) override { return false; }
  void uploadBackupPlanFile(const void* bytes, int length) override { store("P", bytes, length); }
  // As the local storage: a slot unless the head is there, the link at the
  // base for a new item, and the folder revision's link in any case.
  basq::P<strx::IOperation> beginDataItemUpload(const basq::String& id, const basq::String& base,
                                                const basq::String& revision) override {
    checkPlace();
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
    checkSlot(slot);
    ++uploads;
    store(strx::CDataBasedFileID::createDataItemPartID(strx::CDataItemID(id), slot, part), bytes, length);
  }
  // As the simple storage base does it: parts uploaded under the expected
  // ID move to the actual one, or go when the actual item is stored.
  void uploadDataItemHead(int64_t slot, const basq::String& expected, const basq::String& actual,
                          const basq::String& revision, const basq::String& base, const void* bytes,
                          int length) override {
    checkSlot(slot);
    checkPlace();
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
    store(strx::CDataBasedFileID::createDataItemHeadID(strx::CDataItemID(actual)), bytes, length);
  }
  void uploadDataBatch(const basq::String& folderRevisionID, int number, const void* bytes, int length) override {
    store(basq::String("F-") + strx::CDataBatchID(folderRevisionID, number).toString(), bytes, length);
  }
  void uploadFolderIndexPart(const basq::String& folderRevisionID, int number, const void* bytes, int length,
                             bool last, int64_t size, strx::FolderIndexFileType type) override {
    basq::String path;
    int64_t runID = 0;
    strx::CFolderRevisionID(folderRevisionID).extractFields(path, runID);
    strx::CFolderIndexFileID id(path, runID, number, type, last, size);
    store(basq::String("F-") + id.toString(), bytes, length);
  }
  // A link file belongs to the item it points at.
  void uploadDataItemToDataItemLink(const basq::String& from, const basq::String& to) override {
    store(basq::String("D-") + to + "-LD-" + from, nullptr, 0);
  }
  void uploadFolderRevisionToDataItemLink(const basq::String& revision, const basq::String& item) override {
    store(basq::String("D-") + item + "-LF-" + revision, nullptr, 0);
  }
  void uploadFolderRevisionToDataBatchLink(const basq::String& revision, const basq::String& batch) override {
    store(basq::String("F-") + batch + "-LF-" + revision, nullptr, 0);
  }
  basq::P<strx::IOperation> deleteFolderIndexToDataItemLink(const basq::String& revision,
                                                            const basq::String& item) override {
    return remove(basq::String("D-") + item + "-LF-" + revision);
  }
  basq::P<strx::IOperation> deleteFolderIndexToDataBatchLink(const basq::String& revision,
                                                             const basq::String& batch) override {
    return remove(basq::String("F-") + batch + "-LF-" + revision);
  }
  basq::P<strx::IOperation> deleteDataItemToDataItemLink(const basq::String& from, const basq::String& to) override {
    return remove(basq::String("D-") + to + "-LD-" + from);
  }
  basq::P<strx::IOperation> deleteFolderIndexPart(const basq::String& name) override {
    return remove(basq::String("F-") + name);
  }
  basq::P<strx::IOperation> deleteDataBatch(const basq::String& name) override { return remove(basq::String("F-") + name); }
  // As the local storage: heads and parts go unless a link file is there;
  // then the item's own link at its base.
  bool deleteOrphanedDataItemSafely(const strx::CDataItemID& id, basq::String* baseOut) override {
    checkPlace();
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
  basq::P<strx::IOperation> beginRun(strx::RunType type, const void* beginBytes, int beginLength,
                                     const void* legacyBytes, int legacyLength) override {
    if (type != strx::runTypeFull && !beginBytes)
      throw basq::CInvalidArgError("CFSStorage::beginRun", "type must be RunFull if there is no begin run data.");
    checkPlace();
    const int64_t runID = ++lastRunID;
    store(legacyRunName(runID), legacyBytes, legacyLength);
    if (beginBytes) store(beginRunName(runID, type), beginBytes, beginLength);
    return op(new basq::TSimpleType<int64_t>(runID));
  }
  basq::P<strx::IOperation> endRun(int64_t runID, const void* endBytes, int endLength, const void* legacyBytes,
                                   int legacyLength) override {
    checkPlace();
    if (!has(legacyRunName(runID)))
      throw basq::CError(basq::String("Error: run file for run id ") + basq::toString(runID) + " does not exist.");
    store(legacyRunName(runID), legacyBytes, legacyLength);
    if (endBytes) store(endRunName(runID), endBytes, endLength);
    return op(nullptr);
  }
  basq::P<strx::IBackupStorageMaintenance> createPostBackupMaintenance(basq::CDataInStream*,
                                                                       reliq::CPasswordKeyCache*) override {
    return new strx::CDummyBackupStorageMaintenance();
  }
  basq::P<strx::IBackupStorageMaintenance> createPostBackupMaintenance(const basq::CTime&,
                                                                       reliq::CPasswordKeyCache*) override {
    return new strx::CDummyBackupStorageMaintenance();
  }
  void schedulePostFolderRevisionMaintenance(const basq::CTime&, const basq::String& revision,
                                             strx::FolderIndexFileType, reliq::CPasswordKeyCache*) override {
    log.push_back("postFolderRevisionMaintenance " + revision.toUTF8());
  }
  basq::P<strx::IBackupStorageMaintenance> createRegularMaintenance(basq::CDataInStream*,
                                                                    reliq::CPasswordKeyCache*) override {
    return new strx::CDummyBackupStorageMaintenance();
  }
  basq::P<strx::IBackupStorageMaintenance> createRegularMaintenance(const basq::CTime&,
                                                                    reliq::CPasswordKeyCache*) override {
    return new strx::CDummyBackupStorageMaintenance();
  }
  basq::P<strx::IOperation> flushStagingCaches() override { return op(nullptr); }
  basq::P<strx::IOperation> makeChangesCrashSafe() override { return op(nullptr); }

 private:
  // The "D-" files after a name, in name order. State: the current name
  // and store time.
  class CDataEnum : public basq::CBase, public virtual strx::IDataBasedFileEnum {
   public:
    CDataEnum(CMemoryBackupStorage* storage /* kept */, const basq::String& last, const basq::CTime& time)
        : m_storage(storage), m_last(last), m_time(time) {
      if (!last.isEmpty()) m_id = strx::CDataBasedFileID(last);
    }
    bool next() override {
      m_storage->checkPlace();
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
    basq::P<CMemoryBackupStorage> m_storage;
    basq::String m_last;
    strx::CDataBasedFileID m_id;
    basq::CTime m_time;
  };

  // The "F-" files of a folder prefix ("F-" + prefix + "-"; all of them
  // for an empty prefix) in name order.
  class CFolderEnum : public basq::CBase, public virtual strx::IFolderBasedFileEnum {
   public:
    // A restored enumeration stands on the file it stood on, as a grouper
    // resumed with it expects.
    CFolderEnum(CMemoryBackupStorage* storage /* kept */, const basq::String& prefix, const basq::String& last,
                bool started)
        : m_storage(storage), m_prefix(prefix), m_last(last), m_started(started) {
      auto it = m_storage->files.find(m_last);
      if (m_started && it != m_storage->files.end() && strx::CFolderBasedFileID::isValid(m_last)) {
        m_id = strx::CFolderBasedFileID(m_last);
        m_time = it->second.storeTime;
      }
    }
    bool next() override {
      m_storage->checkPlace();
      const basq::String start = m_prefix.isEmpty() ? basq::String("F-") : basq::String("F-") + m_prefix + "-";
      auto it = m_started ? m_storage->files.upper_bound(m_last) : m_storage->files.lower_bound(start);
      m_started = true;
      for (; it != m_storage->files.end() && it->first.startsWith(start); ++it) {
        if (!strx::CFolderBasedFileID::isValid(it->first)) continue;
        m_last = it->first;
        m_id = strx::CFolderBasedFileID(it->first);
        m_time = it->second.storeTime;
        return true;
      }
      if (it != m_storage->files.end()) m_last = it->first;
      else m_last = basq::String(u"\uffff");
      return false;
    }
    const strx::CFolderBasedFileID& getCurrFileID() override { return m_id; }
    basq::CTime getCurrFileStoreTime() override { return m_time; }
    void storeState(basq::CDataOutStream& out) const override {
      out.writeString(m_prefix).writeString(m_last).writeBool(m_started);
    }

   private:
    basq::P<CMemoryBackupStorage> m_storage;
    basq::String m_prefix;
    basq::String m_last;
    bool m_started;
    strx::CFolderBasedFileID m_id;
    basq::CTime m_time;
  };

  void checkPlace() const {
    if (lost) throw strx::CStorageLostError(basq::TPathImpl<basq::CWindowsPathTraits>(), strx::CStorageLostError::storageUnavailable);
  }
  static void checkSlot(int64_t slot) {
    if (slot <= 0) throw basq::CError("Invalid upload slot ID (" + basq::toString(slot) + ")", basq::String(), -1);
  }

  basq::P<strx::IOperation> op(basq::IBase* result) { return new COp(result, pendingPolls); }

  void store(const basq::String& name, const void* bytes, int length) {
    checkPlace();
    if (beforeStore) beforeStore(name);
    log.push_back("store " + name.toUTF8());
    files[name] = File{length > 0 ? std::string(static_cast<const char*>(bytes), static_cast<size_t>(length))
                                  : std::string(),
                       now};
    now = basq::CTime::fromMicros(now.toMicros() + 1000);
  }

  // The bytes from offset on, length of them at most (-1: to the end).
  basq::P<strx::IOperation> download(const basq::String& name, int64_t offset = 0, int64_t length = -1) {
    checkPlace();
    if (beforeDownload) beforeDownload(name);
    log.push_back("download " + name.toUTF8());
    auto it = files.find(name);
    if (it == files.end()) return op(nullptr);
    const std::string& b = it->second.bytes;
    if (offset < 0 || offset > static_cast<int64_t>(b.size())) throw basq::CError("Invalid start offset.");
    const size_t left = b.size() - static_cast<size_t>(offset);
    const size_t n = length < 0 ? left : std::min<size_t>(static_cast<size_t>(length), left);
    return op(new basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(b.data()) + offset, n));
  }

  basq::P<strx::IOperation> remove(const basq::String& name) {
    checkPlace();
    log.push_back("delete " + name.toUTF8());
    files.erase(name);
    return op(nullptr);
  }

  // The runs first..last (-1: no limit) as the run files' names and store
  // times tell them; each entry judged with ignoreTime once filled.
  basq::P<strx::CRunList> runList(int64_t first, int64_t last, const basq::CTime& ignoreTime) {
    std::map<int64_t, basq::P<strx::CRunListEntry>> byID;
    for (const auto& [name, file] : files) {
      if (!name.startsWith(basq::String("R-"))) continue;
      basq::String rest = name.mid(2);
      size_t dash = rest.find(u'-');
      int64_t runID = 0;
      try {
        runID = basq::parseHexInt64(dash == basq::String::npos ? rest : rest.left(dash), false);
      } catch (const basq::CError&) {
        continue;
      }
      if (runID < first || (last != -1 && runID > last)) continue;
      basq::P<strx::CRunListEntry>& e = byID[runID];
      if (!e) e = new strx::CRunListEntry(runID, strx::runTypeFull, basq::CTime(), basq::CTime(), basq::CTime());
      basq::String suffix = dash == basq::String::npos ? basq::String() : rest.mid(dash);
      if (suffix.isEmpty()) {
        e->setLegacyStoreTime(file.storeTime);
      } else if (suffix == "-B-F" || suffix == "-B-P") {
        e->setBeginTime(file.storeTime);
        e->setRunType(suffix == "-B-F" ? strx::runTypeFull : strx::runTypePartial);
      } else if (suffix == "-E") {
        e->setEndTime(file.storeTime);
      }
    }
    basq::P<strx::CRunList> list(new strx::CRunList());
    for (const auto& [id, e] : byID) {
      list->getEntries().add(e);
      list->filterLastEntryWithIgnoreTime(ignoreTime);
    }
    return list;
  }

  basq::P<strx::CBackupStorageTraits> m_traits;
};

}  // namespace strxtest
