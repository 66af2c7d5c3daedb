#pragma once
// A writable data-based storage that keeps its files in memory, under the
// names a real storage gives them: "R-" run for the legacy run file, + "-B-"
// + F/P for the begin-run file, + "-E" for the end-run file, "F-" + folder
// index file ID for an index part, "F-" + batch ID for a batch, the link
// files of folder revisions, "P" for the plan file. Run IDs are hexadecimal.
//
// Every operation is complete when it returns, unless pendingPolls makes
// the operations report "not finished" to their first waits. Calls are
// logged in `log`; beforeStore may throw to fail a store. For the tests of
// the engine's readers and writers; one caller at a time.
//
// Needs the data-based format headers (the tests of dataformat and above).

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "basq/Buffer.h"
#include "basq/Error.h"
#include "basq/SimpleType.h"
#include "basq/Stream.h"
#include "strx/DataBatchID.h"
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
  // The store time of the next file; each store moves it on by 1 ms.
  basq::CTime now = basq::CTime::fromMicros(1000000);
  int64_t lastRunID = 0;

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

  // Stores a file as the storage would, for a test to set up.
  void put(const basq::String& name, const std::string& bytes) { store(name, bytes.data(), static_cast<int>(bytes.size())); }
  bool has(const basq::String& name) const { return files.count(name) > 0; }
  std::string bytesOf(const basq::String& name) const {
    auto it = files.find(name);
    if (it == files.end()) throw basq::CError(basq::String("no file ") + name);
    return it->second.bytes;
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
  basq::PC<strx::CBackupStorageTraits> getTraits() override { throw notKept("getTraits"); }
  basq::P<strx::IOperation> checkReasonableFreeSpace() override { return op(nullptr); }
  basq::P<strx::IOperation> downloadBackupPlanFile() override { return download("P"); }
  basq::P<strx::IOperation> downloadDataItemHead(const basq::String&, int64_t, int64_t) override {
    throw notKept("downloadDataItemHead");
  }
  basq::P<strx::IOperation> downloadDataItemPart(const basq::String&, int64_t, int, int64_t, int64_t) override {
    throw notKept("downloadDataItemPart");
  }
  basq::P<strx::IDataBasedFileEnum> createDataBasedFileEnum(basq::CDataInStream&) override {
    throw notKept("createDataBasedFileEnum");
  }
  basq::P<strx::IDataBasedFileEnum> createDataBasedFileEnum() override { throw notKept("createDataBasedFileEnum"); }
  basq::P<strx::IOperation> downloadDataBatch(const basq::String& batchName) override {
    return download(basq::String("F-") + batchName);
  }
  basq::P<strx::IFolderBasedFileEnum> createFolderBasedFileEnum(basq::CDataInStream& state) override {
    basq::String prefix = state.readString();
    basq::String last = state.readString();
    bool started = state.readBool();
    return new CFolderEnum(this, prefix, last, started);
  }
  basq::P<strx::IFolderBasedFileEnum> createFolderBasedFileEnum(const basq::String& prefix) override {
    return new CFolderEnum(this, prefix, basq::String(), false);
  }
  basq::P<strx::IOperation> downloadFolderIndexPart(const strx::CFolderIndexFileID& id) override {
    return download(basq::String("F-") + id.toString());
  }
  basq::P<strx::IOperation> loadLatestRunID() override {
    return op(new basq::TSimpleType<int64_t>(lastRunID));
  }
  basq::P<strx::IOperation> listLastRuns(int64_t count, bool keepLastFull, const basq::CTime& time) override {
    log.push_back("listLastRuns " + std::to_string(count) + (keepLastFull ? " full" : ""));
    basq::P<strx::CRunList> list = runList(0, -1, time);
    list->sortAndKeepOnlyLastEntries(count, keepLastFull, time);
    return op(list.get());
  }
  basq::P<strx::IOperation> listRuns(int64_t first, int64_t last) override {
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
  basq::P<strx::IOperation> beginDataItemUpload(const basq::String&, const basq::String&,
                                                const basq::String&) override {
    throw notKept("beginDataItemUpload");
  }
  void uploadDataItemPart(int64_t, const basq::String&, int, int64_t, const void*, int) override {
    throw notKept("uploadDataItemPart");
  }
  void uploadDataItemHead(int64_t, const basq::String&, const basq::String&, const basq::String&,
                          const basq::String&, const void*, int) override {
    throw notKept("uploadDataItemHead");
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
  void uploadDataItemToDataItemLink(const basq::String& from, const basq::String& to) override {
    store(basq::String("D-") + from + "-LD-" + to, nullptr, 0);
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
    return remove(basq::String("D-") + from + "-LD-" + to);
  }
  basq::P<strx::IOperation> deleteFolderIndexPart(const basq::String& name) override {
    return remove(basq::String("F-") + name);
  }
  basq::P<strx::IOperation> deleteDataBatch(const basq::String& name) override { return remove(basq::String("F-") + name); }
  bool deleteOrphanedDataItemSafely(const strx::CDataItemID&, basq::String*) override {
    throw notKept("deleteOrphanedDataItemSafely");
  }
  basq::P<strx::IOperation> beginRun(strx::RunType type, const void* beginBytes, int beginLength,
                                     const void* legacyBytes, int legacyLength) override {
    const int64_t runID = ++lastRunID;
    store(legacyRunName(runID), legacyBytes, legacyLength);
    if (beginLength > 0) store(beginRunName(runID, type), beginBytes, beginLength);
    return op(new basq::TSimpleType<int64_t>(lastRunID));
  }
  basq::P<strx::IOperation> endRun(int64_t runID, const void* endBytes, int endLength, const void* legacyBytes,
                                   int legacyLength) override {
    if (!has(legacyRunName(runID)))
      throw basq::CError(basq::String("Error: run file for run id ") + basq::toString(runID) + " does not exist.");
    store(legacyRunName(runID), legacyBytes, legacyLength);
    if (endBytes) store(endRunName(runID), endBytes, endLength);
    return op(nullptr);
  }
  basq::P<strx::IBackupStorageMaintenance> createPostBackupMaintenance(basq::CDataInStream*,
                                                                       reliq::CPasswordKeyCache*) override {
    throw notKept("createPostBackupMaintenance");
  }
  basq::P<strx::IBackupStorageMaintenance> createPostBackupMaintenance(const basq::CTime&,
                                                                       reliq::CPasswordKeyCache*) override {
    throw notKept("createPostBackupMaintenance");
  }
  void schedulePostFolderRevisionMaintenance(const basq::CTime&, const basq::String& revision,
                                             strx::FolderIndexFileType, reliq::CPasswordKeyCache*) override {
    log.push_back("postFolderRevisionMaintenance " + revision.toUTF8());
  }
  basq::P<strx::IBackupStorageMaintenance> createRegularMaintenance(basq::CDataInStream*,
                                                                    reliq::CPasswordKeyCache*) override {
    throw notKept("createRegularMaintenance");
  }
  basq::P<strx::IBackupStorageMaintenance> createRegularMaintenance(const basq::CTime&,
                                                                    reliq::CPasswordKeyCache*) override {
    throw notKept("createRegularMaintenance");
  }
  basq::P<strx::IOperation> flushStagingCaches() override { return op(nullptr); }
  basq::P<strx::IOperation> makeChangesCrashSafe() override { return op(nullptr); }

 private:
  class CFolderEnum : public basq::CBase, public virtual strx::IFolderBasedFileEnum {
   public:
    // A restored enumeration stands on the file it stood on, as a grouper
    // resumed with it expects.
    CFolderEnum(CMemoryBackupStorage* storage, const basq::String& prefix, const basq::String& last, bool started)
        : m_storage(storage), m_prefix(prefix), m_last(last), m_started(started) {
      auto it = m_storage->files.find(m_last);
      if (m_started && it != m_storage->files.end() && strx::CFolderBasedFileID::isValid(m_last)) {
        m_id = strx::CFolderBasedFileID(m_last);
        m_time = it->second.storeTime;
      }
    }
    bool next() override {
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

  static basq::CError notKept(const char* what) {
    return basq::CError(basq::String("not kept by the in-memory storage: ") + what);
  }

  basq::P<strx::IOperation> op(basq::IBase* result) { return new COp(result, pendingPolls); }

  void store(const basq::String& name, const void* bytes, int length) {
    if (beforeStore) beforeStore(name);
    log.push_back("store " + name.toUTF8());
    files[name] = File{length > 0 ? std::string(static_cast<const char*>(bytes), static_cast<size_t>(length))
                                  : std::string(),
                       now};
    now = basq::CTime::fromMicros(now.toMicros() + 1000);
  }

  basq::P<strx::IOperation> download(const basq::String& name) {
    if (beforeDownload) beforeDownload(name);
    log.push_back("download " + name.toUTF8());
    auto it = files.find(name);
    if (it == files.end()) return op(nullptr);
    const std::string& b = it->second.bytes;
    return op(new basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(b.data()), b.size()));
  }

  basq::P<strx::IOperation> remove(const basq::String& name) {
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
};

}  // namespace strxtest
