// The two workers that act on what a storage holds: the state database
// rebuilder and the folder-based garbage collector, each run to its end
// over a small storage of four runs over three folders (the rebuilder
// tests' backups, with their batches, data item heads and links) in which
// one file is damaged. First byte: bit 0 the worker (0 rebuilder, 1
// collector), bit 1 an index part's plain content (its 9-byte head, then
// what goes into a valid envelope; a mutated envelope mostly fails its own
// checks first), bit 2 the collector following links from one folder.
// Second byte: which file, as an index into the storage's sorted names;
// the rest replaces that file.
//
// The collector must keep every file that it keeps when nothing is damaged
// (the files the runs it keeps still read), the damaged file aside: a
// damaged file that makes it delete one of them is data loss, and aborts.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../FuzzSupport.h"
#include "strx/BackupRunStatusProvider.h"
#include "strx/BackupStateDB.h"
#include "strx/BackupStateDBRebuilder.h"
#include "strx/CompressEncrypt.h"
#include "strx/DataItemHeader.h"
#include "strx/DataItemID.h"
#include "strx/FolderBasedGarbageCollector.h"
#include "strx/FolderIndexFile.h"
#include "strxtest/MemoryStorage.h"
#include "strxtest/StateDBRebuildWorld.h"

namespace {

using basq::P;
using basq::String;
using strx::rebuildtest::RebuildWorld;
using Files = std::map<String, strxtest::CMemoryBackupStorage::File>;

constexpr int kMaxSteps = 5000;
constexpr size_t kIndexHeadSize = 9;
const basq::CTime kCutOff = basq::CTime::fromMicros(int64_t(1) << 50);

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "storage_rebuild_gc: %s\n", what.c_str());
  std::abort();
}

bool isIndexPart(const String& name) {
  if (!name.startsWith(String("F-")) || !strx::CFolderBasedFileID::isValid(name)) return false;
  return strx::CFolderBasedFileID(name).getType() == strx::CFolderBasedFileID::typeFolderIndexPart;
}

struct Rebuilt {
  bool finished = false;
  std::string error;
  bool anyItemInfo = false;
  std::set<int64_t> nodes;
  int64_t highest = 0;
};

struct World {
  RebuildWorld w;
  Files files;
  std::vector<String> names;
  std::string docs;
  // What the collector keeps of the undamaged storage, without and with links followed.
  std::set<String> kept[2];
  Rebuilt rebuilt;

  P<strxtest::CMemoryBackupStorage> copy(const Files& from) const {
    P<strxtest::CMemoryBackupStorage> s(new strxtest::CMemoryBackupStorage());
    s->files = from;
    s->now = w.storage->now;
    s->lastRunID = w.storage->lastRunID;
    s->nextUploadSlotID = w.storage->nextUploadSlotID;
    return s;
  }
};

// What a backup writes for a stream: a data item that its ID describes,
// or a batch, at an offset, of a size and a block size it can have.
bool isStoredStream(const strx::CBackupStateDB::StreamInfo& s) {
  if (s.containerType == strx::DataItemContainer) return strx::CDataItemID::isValid(s.containerID);
  if (s.containerType != strx::DataBatchContainer) return false;
  const String file = String("F-") + s.containerID;
  return strx::CFolderBasedFileID::isValid(file) &&
         strx::CFolderBasedFileID(file).getType() == strx::CFolderBasedFileID::typeDataBatch && s.size >= 0 &&
         s.blockSize >= 1 && s.batchOffset >= 0;
}

// The stream rows that a finished rebuild keeps for the entries of the
// damaged part (if it is one) must be streams a backup writes.
void checkStreamRows(const World& x, strx::CBackupStateDB& db, const String& name, const std::string& bytes) {
  if (!isIndexPart(name)) return;
  strxfuzz::tolerate([&] {
    const strx::CBackupPath folder =
        strx::decryptPath(strx::CFolderBasedFileID(name).getEncryptedFolderPath(), *x.w.keys());
    basq::TBuffer<unsigned char> stored(bytes.size());
    if (!bytes.empty()) std::memcpy(stored.getData(), bytes.data(), bytes.size());
    stored.setUsed(bytes.size());
    basq::CBufferStream s(&stored);
    basq::CDataInStream in(s);
    strx::CFolderIndexReader reader;
    reader.load(in, x.w.keys());
    const int64_t folderID = db.getPathID(folder);
    while (reader.next()) {
      basq::TArray<strx::CBackupStateDB::StreamInfo> infos;
      db.loadStreamInfos(db.getPathID(folderID, reader.getCurrName()), infos);
      for (const strx::CBackupStateDB::StreamInfo& info : infos)
        if (!isStoredStream(info))
          finding("a finished rebuild keeps stream '" + info.name.toUTF8() + "' of " + reader.getCurrName().toUTF8() +
                  " in container " + info.containerID.toUTF8() + " (size " + std::to_string(info.size) +
                  ", block size " + std::to_string(info.blockSize) + ", offset " + std::to_string(info.batchOffset) +
                  ") that no backup writes");
    }
  });
}

// A throw of a step is the worker refusing the storage; the run ends there.
Rebuilt rebuild(const World& world, strxtest::CMemoryBackupStorage* storage, const String& damaged = String()) {
  Rebuilt out;
  P<strx::CBackupStateDB> db(new strx::CBackupStateDB(String(":memory:"), 1 << 20, 1000));
  db->setNeedRebuild(true);
  P<strx::CBackupStateDBRebuilder> r(new strx::CBackupStateDBRebuilder(storage, world.w.keys(), db));
  try {
    for (int i = 0; i < kMaxSteps && !r->isFinished(); ++i) r->work();
    if (!r->isFinished()) finding("the rebuild does not end within " + std::to_string(kMaxSteps) + " steps");
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  out.finished = r->isFinished();
  if (out.finished && db->getNeedRebuild()) finding("a finished rebuild still asks for a rebuild");
  out.anyItemInfo = db->hasAnyItemInfo();
  basq::TArray<int64_t> nodes;
  db->loadAllNodeIDs(nodes);
  out.nodes.insert(nodes.begin(), nodes.end());
  out.highest = r->getHighestPersVolumeID();
  if (out.finished && !damaged.isEmpty()) checkStreamRows(world, *db, damaged, storage->bytesOf(damaged));
  return out;
}

std::set<String> collect(const World& world, strxtest::CMemoryBackupStorage* storage, bool follow) {
  P<strx::IBackupRunStatusProvider> runs(new strx::CBackupStorageRunStatusProvider(storage));
  P<strx::CFolderBasedGarbageCollector> gc(new strx::CFolderBasedGarbageCollector(
      storage, runs, kCutOff, world.w.keys(), follow ? String(world.docs) : String(), follow));
  strxfuzz::tolerate([&] {
    for (int i = 0; i < kMaxSteps && !gc->isFinished(); ++i) gc->work();
    if (!gc->isFinished()) finding("the collector does not end within " + std::to_string(kMaxSteps) + " steps");
  });
  std::set<String> left;
  for (const auto& [name, file] : storage->files) left.insert(name);
  return left;
}

const World& world() {
  static World* made = [] {
    World* x = new World();
    RebuildWorld& w = x->w;
    P<strx::CBackupStateDB> source(new strx::CBackupStateDB(String(":memory:"), 1 << 20, 1000));
    strx::rebuildtest::writeSampleBackups(w, *source);
    x->docs = w.folder("C:\\Docs");
    const std::string sub = w.folder("C:\\Docs\\Sub"), old = w.folder("C:\\Old");
    // What the backups' parts refer to: their batches (and an older one of
    // Docs that no part names any more), the data items, and the links.
    const std::string bytes(40, 'b');
    w.storage->uploadDataBatch(String(RebuildWorld::rev(x->docs, 1)), 0, bytes.data(), int(bytes.size()));
    w.storage->uploadDataBatch(String(RebuildWorld::rev(x->docs, 3)), 0, bytes.data(), int(bytes.size()));
    w.storage->uploadDataBatch(String(RebuildWorld::rev(old, 1)), 0, bytes.data(), int(bytes.size()));
    const struct {
      int item;
      int64_t size;
      std::string rev;
    } items[] = {{1, 70000, RebuildWorld::rev(x->docs, 1)},
                 {2, 300000, RebuildWorld::rev(x->docs, 3)},
                 {3, 65536, RebuildWorld::rev(sub, 2)}};
    for (const auto& i : items) {
      const String id(RebuildWorld::itemID(i.item, i.size));
      strx::CDataItemHeader h;
      h.setPartCount(0);
      basq::CBufferStream s;
      basq::CDataOutStream out(s);
      h.store(out);
      w.storage->put(String("D-") + id + "-H",
                     std::string(reinterpret_cast<const char*>(s.getBuffer().getData()), s.getBuffer().getUsed()));
      w.storage->uploadFolderRevisionToDataItemLink(String(i.rev), id);
    }
    // Sub's revision shares Docs' batch of run 3, as a moved file's stream would.
    w.storage->uploadFolderRevisionToDataBatchLink(
        String(RebuildWorld::rev(sub, 2)), strx::CDataBatchID(String(RebuildWorld::rev(x->docs, 3)), 0).toString());
    x->files = w.storage->files;
    for (const auto& [name, file] : x->files) x->names.push_back(name);
    for (int follow = 0; follow < 2; ++follow) {
      P<strxtest::CMemoryBackupStorage> s = x->copy(x->files);
      x->kept[follow] = collect(*x, s, follow != 0);
    }
    P<strxtest::CMemoryBackupStorage> s = x->copy(x->files);
    x->rebuilt = rebuild(*x, s);
    if (!x->rebuilt.finished || !x->rebuilt.anyItemInfo)
      finding("the undamaged storage does not rebuild: " + x->rebuilt.error);
    return x;
  }();
  return *made;
}

// The file as the input gives it: as it is, or an index part's head and
// plain content sealed in a valid envelope.
std::string fileOf(const World& x, const String& name, bool plain, const uint8_t* data, size_t size) {
  if (!plain || !isIndexPart(name) || size < kIndexHeadSize)
    return std::string(reinterpret_cast<const char*>(data), size);
  basq::TBuffer<unsigned char> content(size - kIndexHeadSize), compressed, encrypted;
  if (size > kIndexHeadSize) std::memcpy(content.getData(), data + kIndexHeadSize, size - kIndexHeadSize);
  content.setUsed(size - kIndexHeadSize);
  basq::CBufferStream s;
  basq::CDataOutStream out(s);
  out.write(data, kIndexHeadSize);
  strx::compressEncrypt(out, x.w.params, content, compressed, encrypted);
  return std::string(reinterpret_cast<const char*>(s.getBuffer().getData()), s.getBuffer().getUsed());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const World& x = world();
  const unsigned mode = strxfuzz::selector(data, size);
  const String& name = x.names[strxfuzz::selector(data, size) % x.names.size()];
  const bool collector = mode & 1, plain = mode & 2, follow = mode & 4;
  P<strxtest::CMemoryBackupStorage> storage = x.copy(x.files);
  storage->put(name, fileOf(x, name, plain, data, size));
  if (!collector) {
    const Rebuilt r = rebuild(x, storage, name);
    // Only an index part's content feeds rows; any other file damaged
    // leaves a finished rebuild with the rows of the undamaged one.
    if (r.finished && !isIndexPart(name) &&
        (r.anyItemInfo != x.rebuilt.anyItemInfo || r.nodes != x.rebuilt.nodes || r.highest != x.rebuilt.highest))
      finding("damaged file " + name.toUTF8() + " changes the rows of a finished rebuild");
    return 0;
  }
  const std::set<String> left = collect(x, storage, follow);
  for (const String& needed : x.kept[follow])
    if (needed != name && !left.contains(needed))
      finding("damaged file " + name.toUTF8() + " makes the collector delete " + needed.toUTF8());
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  const World& x = world();
  for (size_t i = 0; i < x.names.size(); ++i) {
    const String& name = x.names[i];
    const std::string& bytes = x.files.at(name).bytes;
    for (unsigned mode : {0u, 1u, 5u}) {
      std::string input(1, static_cast<char>(i));
      input += bytes;
      strxfuzz::putSeed(put, "ours-" + std::to_string(mode) + "-" + std::to_string(i), mode, input.data(),
                        input.size());
    }
    if (!isIndexPart(name) || bytes.size() < kIndexHeadSize) continue;
    // The plain content: the head, then what the envelope holds.
    basq::TBuffer<unsigned char> stored(bytes.size()), compressed, plain;
    std::memcpy(stored.getData(), bytes.data(), bytes.size());
    stored.setUsed(bytes.size());
    basq::CBufferStream s(&stored);
    s.seek(int64_t(kIndexHeadSize));
    basq::CDataInStream in(s);
    strx::decompressDecrypt(in, *x.w.keys(), compressed, plain);
    std::string input(1, static_cast<char>(i));
    input.append(bytes, 0, kIndexHeadSize);
    input.append(reinterpret_cast<const char*>(plain.getData()), plain.getUsed());
    for (unsigned mode : {2u, 3u, 7u})
      strxfuzz::putSeed(put, "ours-plain-" + std::to_string(mode) + "-" + std::to_string(i), mode, input.data(),
                        input.size());
  }
}
