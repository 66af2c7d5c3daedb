#pragma once
// A data-based backup written straight with the format's writers into a
// local storage in a temporary folder: folder revisions of any type split
// into parts, their streams in data batches, at chosen store times.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "basq/SimpleType.h"
#include "basq/Time.h"
#include "reliq/Digests.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/BackupParams.h"
#include "strx/CompressEncrypt.h"
#include "strx/BeginRunFile.h"
#include "strx/DataBatch.h"
#include "strx/DummyOperation.h"
#include "strx/FolderIndexFile.h"
#include "strx/FolderRevisionID.h"
#include "strx/LegacyRunInfo.h"
#include "strx/LocalStorage.h"
#include "strx/NameOrder.h"
#include "strx/ReadOnlyStorage.h"
#include "strx/RunInfoBase.h"
#include "strxtest/DataItemTools.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace restoretest {

using basq::String;

inline basq::CURI uriOf(const std::string& host) { return basq::CURI(basq::fromHostPath(host), false); }

struct Entry {
  String name;
  basq::IFileInfoBase::Type type = basq::IFileInfoBase::typeFile;
  std::string data;  // the main stream of a file
  bool deleted = false;
  int64_t nodeID = -1;
  String linkTarget;  // a backup path text, for type 3
  basq::IFileInfoBase::SymLinkType linkType = basq::IFileInfoBase::symLinkNone;
  // Further data entries: "winmeta", "winstrm:<name>" or any name.
  std::vector<std::pair<String, std::string>> streams;
  basq::CTime modified = basq::CTime::fromCTime(1600000000);
  uint32_t flags = 0;
  uint32_t windowsAttributes = 0;
  int64_t unixMode = -1;  // with a value, the entry carries Unix info
  bool noMainData = false;  // a file without its "" data entry
  bool asDataItem = false;  // the main data as a data item of its own, not in a batch

  static Entry file(const char16_t* name, std::string data) {
    Entry e;
    e.name = name;
    e.data = std::move(data);
    return e;
  }
  static Entry folder(const char16_t* name) {
    Entry e;
    e.name = name;
    e.type = basq::IFileInfoBase::typeFolder;
    return e;
  }
  static Entry gone(const char16_t* name) {
    Entry e;
    e.name = name;
    e.deleted = true;
    return e;
  }
  static Entry link(const char16_t* name, const char16_t* target, basq::IFileInfoBase::SymLinkType linkType) {
    Entry e;
    e.name = name;
    e.type = basq::IFileInfoBase::typeSymLink;
    e.linkTarget = target;
    e.linkType = linkType;
    return e;
  }
};

// A storage view that can damage chosen folder index parts and hold back
// every download until released.
class CTamperingStorage : public strx::CReadOnlyBackupStorageWrapper {
 public:
  using CReadOnlyBackupStorageWrapper::CReadOnlyBackupStorageWrapper;
  std::map<String, std::string> damagedParts;  // part ID text -> bytes given instead
  bool damagedBatches = false;                  // every data batch downloads as junk
  std::function<bool(const strx::CFolderIndexFileID&)> gonePart;  // removed before its download
  bool held = false;
  int downloads = 0;

  class CHeldOp : public basq::CBase, public virtual strx::IOperation {
   public:
    CHeldOp(CTamperingStorage* owner, basq::P<strx::IOperation> inner) : m_owner(owner), m_inner(inner) {}
    bool waitFinished(int timeout) override { return !m_owner->held && m_inner->waitFinished(timeout); }
    basq::P<basq::IBase> getResult() override { return m_owner->held ? nullptr : m_inner->getResult(); }

   private:
    CTamperingStorage* m_owner;
    basq::P<strx::IOperation> m_inner;
  };

  basq::P<strx::IOperation> downloadFolderIndexPart(const strx::CFolderIndexFileID& id) override {
    ++downloads;
    if (gonePart && gonePart(id)) return new CHeldOp(this, new strx::CDummyOperation());
    auto it = damagedParts.find(id.toString());
    if (it != damagedParts.end())
      return new CHeldOp(this, new strx::CDummyOperation(new basq::TBuffer<unsigned char>(
                                   reinterpret_cast<const unsigned char*>(it->second.data()), it->second.size())));
    return new CHeldOp(this, CReadOnlyBackupStorageWrapper::downloadFolderIndexPart(id));
  }
  basq::P<strx::IOperation> downloadDataBatch(const String& id) override {
    ++downloads;
    if (damagedBatches) {
      const std::string junk(600, 'x');
      return new CHeldOp(this, new strx::CDummyOperation(new basq::TBuffer<unsigned char>(
                                   reinterpret_cast<const unsigned char*>(junk.data()), junk.size())));
    }
    return new CHeldOp(this, CReadOnlyBackupStorageWrapper::downloadDataBatch(id));
  }
};

// A local storage that can store parts as a version before this one did,
// leaving a killed session's parts of the same number beside them.
class CStorageOfEarlierVersions : public strx::CLocalStorage {
 public:
  using CLocalStorage::CLocalStorage;
  bool keepsOtherSessionsParts = false;

 protected:
  std::vector<String> storedNamesWithPrefix(const String& prefix) override {
    if (keepsOtherSessionsParts) return {};
    return CLocalStorage::storedNamesWithPrefix(prefix);
  }
};

class BackupFixture {
 public:
  strxtest::TempDir dir;
  basq::P<basq::CFileSystem> fs{new basq::CFileSystem()};
  basq::P<strx::CBackupParams> params{new strx::CBackupParams()};
  basq::P<strx::CLocalStorage> storage;
  basq::P<reliq::CPasswordKeyCache> keys{new reliq::CPasswordKeyCache(basq::TCryptBuffer<char>::fromString("pw"))};

  BackupFixture() {
    params->setEncryptPassword(basq::TCryptBuffer<char>::fromString("pw"));
    params->setEncryptKeyIterations(1);
    strxtest::mustRunTool("mkdir -p " + strxtest::shellQuote(dir / "storage") + " " + strxtest::shellQuote(dir / "tmp"));
    storage = new strx::CLocalStorage(fs.get(), uriOf(dir / "storage"), uriOf(dir / "tmp"), false,
                                      basq::TPathImpl<basq::CWindowsPathTraits>(), nullptr);
  }
  ~BackupFixture() { basq::CTime::setClock(nullptr); }

  // The storage opened again as a version before this one writes it.
  void reopenAsAnEarlierVersion() {
    storage = nullptr;
    basq::P<CStorageOfEarlierVersions> earlier = new CStorageOfEarlierVersions(
        fs.get(), uriOf(dir / "storage"), uriOf(dir / "tmp"), false, basq::TPathImpl<basq::CWindowsPathTraits>(), nullptr);
    earlier->keepsOtherSessionsParts = true;
    storage = earlier;
  }

  String encryptedPath(const strx::CBackupPath& folder) const { return strx::encryptPath(params.get(), folder); }

  // The run files of a finished run over these roots, stored at the time:
  // what the root folder loader reads. Returns the run's ID. Without ended,
  // the run was killed: it has no end file.
  int64_t writeRun(const std::vector<strx::CBackupPath>& roots, basq::CTime storeTime, bool ended = true) {
    basq::CTime::setClock([storeTime] { return storeTime; });
    auto bytesOf = [](auto& writer) {
      basq::CBufferStream out;
      basq::CDataOutStream dout(&out);
      writer.store(dout);
      return std::string(reinterpret_cast<const char*>(out.getBuffer().getData()), out.getBuffer().getUsed());
    };
    strx::CBeginRunFileWriter begin(params.get());
    strx::CLegacyRunFileWriter legacy(params.get());
    strx::CEndRunFileWriter end(params.get());
    for (const strx::CBackupPath& root : roots) {
      begin.getRunInfo().addRootFolderPath(root);
      legacy.getRunInfo().addRootFolderPath(root);
      end.getRunInfo().addRootFolderPath(root);
    }
    std::string b = bytesOf(begin), l = bytesOf(legacy), e = bytesOf(end);
    basq::P<strx::IOperation> op =
        storage->beginRun(strx::runTypeFull, b.data(), static_cast<int>(b.size()), l.data(), static_cast<int>(l.size()));
    op->waitFinished(-1);
    int64_t runID = basq::castTo<basq::TSimpleType<int64_t>>(op->getResult())->get();
    if (ended)
      storage->endRun(runID, e.data(), static_cast<int>(e.size()), l.data(), static_cast<int>(l.size()))
          ->waitFinished(-1);
    basq::CTime::setClock(nullptr);
    return runID;
  }

  // Stores a revision of the folder at the given time, perPart entries to a
  // part; without complete its last part is left out.
  void writeRevision(const strx::CBackupPath& folder, int64_t runID, strx::FolderIndexFileType type,
                     std::vector<Entry> entries, basq::CTime storeTime, int perPart = 1000, bool complete = true) {
    basq::CTime::setClock([storeTime] { return storeTime; });
    String revision = strx::CFolderRevisionID(params.get(), folder, runID).toString();
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return strx::compareNamesInCodePointOrder(a.name, b.name) < 0;
    });
    basq::P<strx::CDataBatchCreator> batches = new strx::CDataBatchCreator(storage.get(), params.get(), revision);
    std::vector<std::vector<Entry>> parts;
    for (size_t i = 0; i < entries.size(); i += static_cast<size_t>(perPart))
      parts.emplace_back(entries.begin() + static_cast<std::ptrdiff_t>(i),
                         entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), i + perPart)));
    if (parts.empty()) parts.emplace_back();
    if (type == strx::folderIndexFileTypeDeleted) parts.assign(1, {});
    int64_t total = 0;
    for (size_t p = 0; p < parts.size(); ++p) {
      strx::CFolderIndexWriter writer(params.get());
      for (const Entry& e : parts[p]) {
        if (e.deleted) {
          writer.markAsDeleted(e.name);
          continue;
        }
        std::vector<strx::CFolderIndexData> data;
        auto add = [&](const String& streamName, const std::string& bytes) {
          strx::CDataBatchID id;
          int32_t offset = -1;
          batches->addData(e.name, streamName,
                           basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
                           &id, &offset);
          strx::CFolderIndexData d;
          d.setID(streamName);
          d.setContainerType(strx::DataBatchContainer);
          d.setContainerID(id.toString());
          d.setBatchOffset(offset);
          d.setSize_Batch(static_cast<int64_t>(bytes.size()));
          // The stream's digests: a restore links names of one node only
          // where their records' sizes and digests agree.
          d.setBlockSize_Batch(4096);
          d.setBlockDigestID_Batch(strx::digestMD4);
          d.setFullDigestID_Batch(strx::digestSHA1);
          d.getFullDigestData_Batch() = reliq::CDigestType_SHA1().digestOf(bytes.data(), bytes.size());
          data.push_back(d);
          total += static_cast<int64_t>(bytes.size());
        };
        if (e.type == basq::IFileInfoBase::typeFile && !e.noMainData && e.asDataItem) {
          // Made for the entry's name, as a run makes it.
          const std::string path = (String(u"C:\\data\\") + e.name).toUTF8();
          strxtest::CreatedItem item = strxtest::createItem(storage.get(), params.get(), e.data, nullptr, String(),
                                                            true, revision, path.c_str());
          strx::CFolderIndexData d;
          d.setID(String());
          d.setContainerType(strx::DataItemContainer);
          d.setContainerID(item.id);
          data.push_back(d);
          total += static_cast<int64_t>(e.data.size());
        } else if (e.type == basq::IFileInfoBase::typeFile && !e.noMainData) {
          add(String(), e.data);
        }
        for (const auto& [name, bytes] : e.streams) add(name, bytes);
        strx::CFolderIndexMetaInfo meta;
        meta.setType(e.type);
        meta.setSize(static_cast<int64_t>(e.data.size()));
        meta.setCreatedTime(e.modified);
        meta.setDataModifiedTime(e.modified);
        meta.setFlags(e.flags);
        meta.setWindowsAttributes(e.windowsAttributes);
        if (e.unixMode >= 0) {
          meta.setFlags(e.flags | strx::CFolderIndexMetaInfo::flagUnixInfo);
          meta.setUnixMode(static_cast<uint64_t>(e.unixMode));
        }
        if (e.type == basq::IFileInfoBase::typeSymLink) {
          meta.setSymLinkType(e.linkType);
          meta.setSymLinkTargetPath(e.linkTarget);
        }
        writer.addEntry(e.name, true, e.nodeID, meta, data.empty() ? nullptr : data.data(),
                        static_cast<int32_t>(data.size()));
      }
      if (p + 1 == parts.size()) batches->finish();
      bool last = p + 1 == parts.size();
      if (last && !complete) break;
      basq::CBufferStream out;
      basq::CDataOutStream dout(&out);
      writer.store(dout);
      int64_t size = !last ? -1 : type == strx::folderIndexFileTypeDeleted ? 0 : total;
      storage->uploadFolderIndexPart(revision, static_cast<int>(p), out.getBuffer().getData(),
                                     static_cast<int>(out.getBuffer().getUsed()), last, size, type);
    }
    basq::CTime::setClock(nullptr);
  }
};

}  // namespace restoretest
