#pragma once
// A local storage filled the way backup runs fill it, for the garbage
// collection tests: run files of each status, folder index parts whose
// entries name data items and batches, batches, and the link files, each
// stored at a chosen time. names() lists what the storage holds. With
// inMemory the same files go to the in-memory storage instead (folder-based
// files only: it keeps no data items).

#include <map>
#include <set>
#include <string>
#include <vector>

#include "LocalStorageTestUtil.h"
#include "basq/Time.h"
#include "reliq/CipherManager.h"
#include "reliq/DigestManager.h"
#include "strx/BackupParams.h"
#include "strx/CompressEncrypt.h"
#include "strx/DataBatchID.h"
#include "strx/DataItemHeader.h"
#include "strx/DataItemID.h"
#include "strx/FolderIndexFile.h"
#include "strx/FolderRevisionID.h"
#include "strxtest/MemoryStorage.h"

namespace chesttest {

class GCWorld : public StorageFolder {
 public:
  basq::P<strx::CBackupParams> params{new strx::CBackupParams()};
  basq::P<CTestLocalStorage> storage;
  basq::P<strxtest::CMemoryBackupStorage> memory;

  explicit GCWorld(bool inMemory = false) {
    params->setCipher(reliq::CCipherManager::get().getCipher("null").get());
    params->setIDCipher(reliq::CCipherManager::get().getCipher("null").get());
    params->setEncryptPassword(basq::TCryptBuffer<char>::fromString("pw"));
    params->setEncryptKeyIterations(1);
    if (inMemory)
      memory = new strxtest::CMemoryBackupStorage();
    else
      storage = open();
    basq::CTime::setClock([this] { return basq::CTime::fromMicros(m_now); });
  }
  ~GCWorld() { basq::CTime::setClock(nullptr); }

  basq::P<reliq::CPasswordKeyCache> keys() const { return params->getEncryptKeyCache(); }
  // The storage the files go to.
  basq::P<strx::IBackupStorage> target() const {
    return memory ? basq::P<strx::IBackupStorage>(memory) : basq::P<strx::IBackupStorage>(storage);
  }
  void put(const std::string& name, const std::string& bytes) {
    if (memory)
      memory->put(basq::String(name), bytes);
    else
      storage->put(name, bytes);
  }

  // What is stored from now on is stored at t (seconds).
  void at(int64_t t) {
    m_now = t * 1000000;
    if (memory) memory->now = basq::CTime::fromMicros(m_now);
  }
  static basq::CTime time(int64_t t) { return basq::CTime::fromMicros(t * 1000000); }

  // Status 1 open, 2 ended, 3 legacy; 0 leaves no file.
  void run(int64_t id, int status) {
    const std::string hex = basq::toHexString(id).toUTF8();
    if (status == 3 || status == 2 || status == 1) put("R-" + hex, "legacy");
    if (status == 1 || status == 2) put("R-" + hex + "-B-F", "begin");
    if (status == 2) put("R-" + hex + "-E", "end");
  }

  std::string folder(const std::string& path) const {
    return strx::encryptPath(params, strx::CBackupPath(basq::String(path))).toUTF8();
  }
  static std::string rev(const std::string& folder, int64_t run) {
    return folder + "-" + basq::toHexString(run).toUTF8();
  }
  static std::string batchID(const std::string& folder, int64_t run, int32_t num) {
    return strx::CDataBatchID(basq::String(rev(folder, run)), num).toString().toUTF8();
  }
  // A valid data item ID, one per n.
  static std::string item(int n) {
    auto& dm = reliq::CDigestManager::get();
    const std::string text = "item" + std::to_string(n);
    basq::TBuffer<unsigned char> full = dm.getType("md4-sha1-adler32")->digestOf(text.data(), text.size());
    basq::TBuffer<unsigned char> name = dm.getType("md4")->digestOf(text.data(), text.size());
    return strx::CDataItemID(1000 + n, 65536, dm.getType("md4-sha1"), dm.getType("md4-sha1-adler32"), full,
                             dm.getType("md4"), name)
        .toString()
        .toUTF8();
  }

  // A stream of an entry: in data item `item`, or in batch `batch` (an ID).
  struct Ref {
    std::string item, batch;
  };
  static Ref inItem(const std::string& id) { return {id, ""}; }
  static Ref inBatch(const std::string& id) { return {"", id}; }

  // One index part; with links, the link files its revision needs (data
  // item links, and batch links for batches of other revisions).
  void part(const std::string& folder, int64_t run, int32_t num, strx::FolderIndexFileType type, bool last,
            const std::vector<Ref>& refs, bool links = true) {
    strx::CFolderIndexWriter w(params);
    int i = 0;
    for (const Ref& r : refs) {
      strx::CFolderIndexMetaInfo meta;
      meta.setType(basq::IFileInfoBase::typeFile);
      strx::CFolderIndexData data;
      data.setContainerType(r.item.empty() ? strx::DataBatchContainer : strx::DataItemContainer);
      data.setContainerID(basq::String(r.item.empty() ? r.batch : r.item));
      if (!r.item.empty()) {
        data.setID(basq::String());
      } else {
        data.setBatchOffset(0);
        data.setSize_Batch(1);
        data.setBlockSize_Batch(65536);
        data.setBlockDigestID_Batch(strx::digestMD4SHA1);
        data.setFullDigestID_Batch(strx::digestMD4SHA1Adler32);
        data.getFullDigestData_Batch().setUsed(40);
        data.getFullDigestData_Batch().fill(7);
      }
      w.addEntry(basq::String("f" + std::to_string(i++)), true, -1, meta, &data, 1);
      if (!links) continue;
      if (!r.item.empty()) target()->uploadFolderRevisionToDataItemLink(basq::String(rev(folder, run)), basq::String(r.item));
      else if (r.batch.rfind(rev(folder, run) + "-", 0) != 0)
        target()->uploadFolderRevisionToDataBatchLink(basq::String(rev(folder, run)), basq::String(r.batch));
    }
    basq::CBufferStream s;
    basq::CDataOutStream out(s);
    w.store(out);
    const basq::TBuffer<unsigned char>& b = s.getBuffer();
    target()->uploadFolderIndexPart(basq::String(rev(folder, run)), num, b.getData(), int(b.getUsed()), last,
                                   last && type != strx::folderIndexFileTypeDeleted ? 100 : (last ? 0 : -1), type);
  }
  void full(const std::string& folder, int64_t run, const std::vector<Ref>& refs = {}) {
    part(folder, run, 0, strx::folderIndexFileTypeFull, true, refs);
  }
  void diff(const std::string& folder, int64_t run, const std::vector<Ref>& refs = {}) {
    part(folder, run, 0, strx::folderIndexFileTypeDiff, true, refs);
  }
  void deleted(const std::string& folder, int64_t run) {
    part(folder, run, 0, strx::folderIndexFileTypeDeleted, true, {});
  }
  void batch(const std::string& folder, int64_t run, int32_t num) {
    target()->uploadDataBatch(basq::String(rev(folder, run)), num, "b", 1);
  }
  // A data item's head file, naming its base.
  void dataItem(const std::string& id, const std::string& base = "") {
    strx::CDataItemHeader h;
    h.setBaseDataItemID(basq::String(base));
    h.setPartCount(0);
    basq::CBufferStream s;
    basq::CDataOutStream out(s);
    h.store(out);
    put("D-" + id + "-H", std::string(reinterpret_cast<const char*>(s.getBuffer().getData()),
                                               s.getBuffer().getUsed()));
  }

  // Every folder-based and data-based file the storage holds.
  std::set<std::string> names() {
    std::set<std::string> v;
    if (memory) {
      for (const auto& [name, file] : memory->files)
        if (name.startsWith(basq::String("F-")) || name.startsWith(basq::String("D-"))) v.insert(name.toUTF8());
      return v;
    }
    basq::P<strx::IFolderBasedFileEnum> f = storage->createFolderBasedFileEnum(basq::String());
    while (f->next()) v.insert(f->getCurrFileID().toString().toUTF8());
    basq::P<strx::IDataBasedFileEnum> d = storage->createDataBasedFileEnum();
    while (d->next()) v.insert(d->getCurrFileID().toString().toUTF8());
    return v;
  }

 private:
  int64_t m_now = 1000000;
};

}  // namespace chesttest
