#pragma once
// Backups of a few folders written into the in-memory storage by the
// format's writers, the rows those backups left in their state database,
// and a driver for the state database rebuilder, for its tests over any
// storage. Needs the state database headers (the tests of statedb and
// above).

#include <string>
#include <vector>

#include "basq/Error.h"
#include "reliq/CipherManager.h"
#include "reliq/DigestManager.h"
#include "strx/BackupParams.h"
#include "strx/BackupStateDB.h"
#include "strx/BackupStateDBRebuilder.h"
#include "strx/CompressEncrypt.h"
#include "strx/DataBatchID.h"
#include "strx/DataItemID.h"
#include "strx/FolderIndexFile.h"
#include "strxtest/MemoryStorage.h"
#include "strxtest/RunTool.h"

namespace strx::rebuildtest {

using basq::P;
using basq::String;

// One entry of an index part and what a backup would have written for it.
struct Stream {
  std::string name;
  // A data item when item > 0 (its number), else a batch of the folder's run.
  int item = 0;
  int64_t size = 0;
  int32_t batchOffset = 0;
};
struct Entry {
  std::string name;
  int type = folderIndexEntry;
  int64_t nodeID = -1;
  std::string hardLink;
  int64_t volume = -1;
  int64_t idOnVolume = -1;
  bool hadError = false;
  std::vector<Stream> streams;
};

// A data-based storage written by the format's writers, and the rows that
// the backups writing it left in their state database.
class RebuildWorld {
 public:
  P<CBackupParams> params{new CBackupParams()};
  P<strxtest::CMemoryBackupStorage> storage{new strxtest::CMemoryBackupStorage()};

  RebuildWorld() {
    params->setCipher(reliq::CCipherManager::get().getCipher("null").get());
    params->setIDCipher(reliq::CCipherManager::get().getCipher("null").get());
    params->setEncryptPassword(basq::TCryptBuffer<char>::fromString("pw"));
    params->setEncryptKeyIterations(1);
  }
  P<reliq::CPasswordKeyCache> keys() const { return params->getEncryptKeyCache(); }

  // Status 1 begun, 2 ended, 3 of the older layout.
  void run(int64_t id, int status) {
    storage->put(strxtest::CMemoryBackupStorage::legacyRunName(id), "legacy");
    if (status == 1 || status == 2) storage->put(strxtest::CMemoryBackupStorage::beginRunName(id, runTypeFull), "b");
    if (status == 2) storage->put(strxtest::CMemoryBackupStorage::endRunName(id), "e");
  }
  std::string folder(const std::string& path) const {
    return encryptPath(params, CBackupPath(String(path))).toUTF8();
  }
  static std::string rev(const std::string& folder, int64_t run) { return folder + "-" + basq::toHexString(run).toUTF8(); }

  static std::string itemID(int n, int64_t size) {
    auto& dm = reliq::CDigestManager::get();
    const std::string text = "item" + std::to_string(n);
    return CDataItemID(size, 65536, dm.getType("md4-sha1"), dm.getType("md4-sha1-adler32"), fullDigest(n),
                       dm.getType("md4"), dm.getType("md4")->digestOf(text.data(), text.size()))
        .toString()
        .toUTF8();
  }
  static basq::TBuffer<unsigned char> fullDigest(int n) {
    const std::string text = "full" + std::to_string(n);
    return reliq::CDigestManager::get().getType("md4-sha1-adler32")->digestOf(text.data(), text.size());
  }

  static CFolderIndexMetaInfo metaOf(const Entry& e) {
    CFolderIndexMetaInfo meta;
    meta.setType(basq::IFileInfoBase::typeFile);
    meta.setSize(1000 + static_cast<int64_t>(e.name.size()));
    meta.setDataModifiedTime(basq::CTime::fromMicros(1700000000000000 + e.nodeID));
    meta.setPersistentVolumeID(e.volume);
    meta.setIDOnVolume(e.idOnVolume);
    meta.setHadError(e.hadError);
    return meta;
  }

  std::vector<CFolderIndexData> dataOf(const std::string& folder, int64_t run, const Entry& e) const {
    std::vector<CFolderIndexData> v;
    for (const Stream& s : e.streams) {
      CFolderIndexData d;
      d.setID(String(s.name));
      if (s.item > 0) {
        d.setContainerType(DataItemContainer);
        d.setContainerID(String(itemID(s.item, s.size)));
      } else {
        d.setContainerType(DataBatchContainer);
        d.setContainerID(CDataBatchID(String(rev(folder, run)), 0).toString());
        d.setBatchOffset(s.batchOffset);
        d.setSize_Batch(s.size);
        d.setBlockSize_Batch(65536);
        d.setBlockDigestID_Batch(digestMD4SHA1);
        d.setFullDigestID_Batch(digestMD4SHA1Adler32);
        d.getFullDigestData_Batch() = fullDigest(static_cast<int>(s.size));
      }
      v.push_back(d);
    }
    return v;
  }

  // One index part of a folder's revision.
  void part(const std::string& folder, int64_t run, int32_t num, FolderIndexFileType type, bool last,
            const std::vector<Entry>& entries) {
    CFolderIndexWriter w(params);
    for (const Entry& e : entries) {
      const std::vector<CFolderIndexData> data = dataOf(folder, run, e);
      if (e.type == folderIndexEntryDeleted)
        w.markAsDeleted(String(e.name));
      else if (e.type == folderIndexEntryWithKnownHardLink)
        w.addEntryWithKnownHardLink(String(e.name), true, e.nodeID, metaOf(e), data.data(),
                                    static_cast<int32_t>(data.size()), CBackupPath(String(e.hardLink)));
      else
        w.addEntry(String(e.name), true, e.nodeID, metaOf(e), data.data(), static_cast<int32_t>(data.size()));
    }
    basq::CBufferStream s;
    basq::CDataOutStream out(s);
    w.store(out);
    storage->uploadFolderIndexPart(String(rev(folder, run)), num, s.getBuffer().getData(),
                                   static_cast<int>(s.getBuffer().getUsed()), last,
                                   last && type != folderIndexFileTypeDeleted ? 100 : (last ? 0 : -1), type);
  }

  // What the backup of the entries wrote into its state database.
  void expectRows(CBackupStateDB& db, const std::string& folderPath, const std::string& folder, int64_t run,
                  const std::vector<Entry>& entries) const {
    const int64_t folderID = db.getPathID(CBackupPath(String(folderPath)));
    for (const Entry& e : entries) {
      const int64_t id = db.getPathID(folderID, String(e.name));
      if (e.type == folderIndexEntryDeleted) {
        db.storeItemInfo(id, nullptr);
        db.removeNodePoint(id);
        continue;
      }
      const CFolderIndexMetaInfo meta = metaOf(e);
      db.storeItemInfo(id, &meta);
      basq::TArray<CBackupStateDB::StreamInfo> infos;
      for (const Stream& s : e.streams) {
        CBackupStateDB::StreamInfo i;
        i.name = String(s.name);
        i.size = s.size;
        i.blockSize = 65536;
        i.blockDigestID = digestMD4SHA1;
        i.fullDigestID = digestMD4SHA1Adler32;
        i.fullDigest = fullDigest(s.item > 0 ? s.item : static_cast<int>(s.size));
        i.containerType = s.item > 0 ? DataItemContainer : DataBatchContainer;
        i.containerID = s.item > 0 ? String(itemID(s.item, s.size)) : CDataBatchID(String(rev(folder, run)), 0).toString();
        i.batchOffset = s.item > 0 ? -1 : s.batchOffset;
        infos.add(i);
      }
      db.storeStreamInfos(id, infos);
      if (e.nodeID == -1 || e.hadError) continue;
      CBackupStateDB::NodePoint p;
      p.pathID = id;
      p.persVolumeID = e.volume;
      p.idOnVolume = e.idOnVolume;
      p.nodeID = e.nodeID;
      p.hardLinkedPathID = e.hardLink.empty() ? -1 : db.getPathID(CBackupPath(String(e.hardLink)));
      db.storeNodePoint(p);
    }
  }

  // Runs a rebuilder to its end; with resume, it is stored and rebuilt from
  // its state after every step. Gives the highest persistent volume ID.
  // From the world's storage unless another is given.
  int64_t rebuild(CBackupStateDB* db, bool resume, IReadOnlyBackupStorage* from = nullptr) {
    if (!from) from = storage.get();
    P<CBackupStateDBRebuilder> r(new CBackupStateDBRebuilder(from, keys(), db));
    for (int steps = 0; !r->isFinished(); ++steps) {
      if (steps > 10000) throw basq::CError("the rebuild does not end");
      r->work();
      if (resume) r = reloaded(*r, db, from);
    }
    return r->getHighestPersVolumeID();
  }
  P<CBackupStateDBRebuilder> reloaded(const CBackupStateDBRebuilder& r, CBackupStateDB* db,
                                      IReadOnlyBackupStorage* from = nullptr) {
    basq::CBufferStream out;
    basq::CDataOutStream data(out);
    r.storeState(data);
    basq::TBuffer<unsigned char> state = out.getBuffer();
    basq::CBufferStream in(&state);
    basq::CDataInStream din(in);
    return new CBackupStateDBRebuilder(from ? from : storage.get(), keys(), db, din);
  }

  int downloads(const std::string& folder, int64_t run, int32_t num, FolderIndexFileType type, bool last) const {
    const std::string name =
        "download F-" + CFolderIndexFileID(String(folder), run, num, type, last,
                                           last && type != folderIndexFileTypeDeleted ? 100 : (last ? 0 : -1))
                            .toString()
                            .toUTF8();
    int n = 0;
    for (const std::string& line : storage->log) n += line == name;
    return n;
  }
};

// The rows that matter, keyed by path text rather than path ID (the two
// databases number their paths differently).
inline std::string dumpRows(const std::string& dbPath) {
  return strxtest::runTool("sqlite3 " + strxtest::shellQuote(dbPath) + " " + strxtest::shellQuote(
      "WITH RECURSIVE p(id, path) AS (SELECT id, name FROM pathIDs WHERE parentID=-1 UNION ALL "
      "SELECT c.id, p.path || '/' || c.name FROM pathIDs c JOIN p ON c.parentID=p.id) "
      "SELECT 'item', p.path, hex(i.data) FROM itemInfo i JOIN p ON p.id=i.pathID UNION ALL "
      "SELECT 'stream', p.path, s.name || '|' || s.size || '|' || s.blockSize || '|' || s.blockDigestID || '|' || "
      "s.fullDigestID || '|' || hex(s.fullDigest) || '|' || s.containerType || '|' || s.containerID || '|' || "
      "s.batchOffset FROM streamInfo s JOIN p ON p.id=s.pathID UNION ALL "
      "SELECT 'node', p.path, n.persVolumeID || '|' || n.idOnVolume || '|' || n.nodeID || '|' || "
      "coalesce(h.path, '-') FROM nodePoints n JOIN p ON p.id=n.pathID LEFT JOIN p h ON h.id=n.hardLinkedPathID "
      "ORDER BY 1, 2, 3")).out;
}

// Four runs over three folders (see the comments); fills source with the
// rows the backups wrote and gives the highest persistent volume ID.
inline int64_t writeSampleBackups(RebuildWorld& w, CBackupStateDB& source) {
  const std::string docs = w.folder("C:\\Docs"), sub = w.folder("C:\\Docs\\Sub"), old = w.folder("C:\\Old");
  w.run(1, 3);
  w.run(2, 2);
  w.run(3, 2);
  w.run(4, 1);

  // Run 1 (older layout) and 2 wrote full indexes; Docs' newest complete
  // revision is of run 3, split in two parts, and the open run 4 wrote a
  // diff whose nodes must exist but whose items are not taken.
  const std::vector<Entry> docs1{{"gone.txt", folderIndexEntry, 1, "", 5, 10, false, {{"", 1, 70000}}}};
  w.part(docs, 1, 0, folderIndexFileTypeFull, true, docs1);
  const std::vector<Entry> docs3a{
      {"a.bin", folderIndexEntry, 2, "", 5, 11, false, {{"", 2, 300000}, {"winmeta", 0, 120, 0}}},
      {"b.txt", folderIndexEntry, 3, "", 7, 12, false, {{"", 0, 40, 120}}},
  };
  const std::vector<Entry> docs3b{
      {"c-link.bin", folderIndexEntryWithKnownHardLink, 2, "C:\\Docs\\a.bin", 5, 11, false, {{"", 2, 300000}}},
      {"failed.txt", folderIndexEntry, 4, "", 5, 13, true, {}},
      {"gone.txt", folderIndexEntryDeleted, -1, "", -1, -1, false, {}},
      {"nodeless", folderIndexEntry, -1, "", -1, -1, false, {}},
  };
  w.part(docs, 3, 0, folderIndexFileTypeFull, false, docs3a);
  w.part(docs, 3, 1, folderIndexFileTypeFull, true, docs3b);
  w.part(docs, 4, 0, folderIndexFileTypeDiff, true, {{"new.txt", folderIndexEntry, 9, "", 12, 14, false, {}}});
  const std::vector<Entry> sub2{{"deep.txt", folderIndexEntry, 5, "", 6, 15, false, {{"", 3, 65536}}}};
  w.part(sub, 2, 0, folderIndexFileTypeFull, true, sub2);
  const std::vector<Entry> old1{{"x", folderIndexEntry, 6, "", 2, 16, false, {{"", 0, 9, 0}}}};
  w.part(old, 1, 0, folderIndexFileTypeFull, true, old1);

  w.expectRows(source, "C:\\Docs", docs, 3, docs3a);
  w.expectRows(source, "C:\\Docs", docs, 3, docs3b);
  w.expectRows(source, "C:\\Docs\\Sub", sub, 2, sub2);
  w.expectRows(source, "C:\\Old", old, 1, old1);

  return 12;
}

}  // namespace strx::rebuildtest
