#pragma once
// Data items for tests, over any storage: writing one through the differ
// and the creator, feeding pieces by hand with a block-aligned stand-in for
// the differ (a block equal to an old block by checksum and digest becomes
// an old entry), reading one back
// through the stream with seeks, and dumping an item's files (with its
// base chain) for dataformat/tests/data_items.py.
//
// Needs the data-based format headers (dataformat and below).

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "basq/Buffer.h"
#include "basq/Error.h"
#include "basq/Stream.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/BackupDataInfo.h"
#include "strx/BackupDataInfoBuilder.h"
#include "strx/BackupParams.h"
#include "strx/DataItemCreator.h"
#include "strx/DataItemHeader.h"
#include "strx/DataItemID.h"
#include "strx/DataItemStream.h"
#include "strx/DiffDataAnalyzer.h"
#include "strx/Differ.h"
#include "strx/RollingCheckSum.h"
#include "strx/StorageInterfaces.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace strxtest {

inline std::string randomContent(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

inline const unsigned char* ucharsOf(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The full digest the file hasher gives for the content at the block size
// the params choose for its size.
inline basq::TBuffer<unsigned char> fullDigestOf(const strx::CBackupParams& params, const std::string& content) {
  basq::P<strx::CDiffDataAnalyzer> a(new strx::CDiffDataAnalyzer(
      params.calcBlockSize(static_cast<int64_t>(content.size())), params.getBlockDigestType().get(),
      params.getFullDigestType().get(), nullptr));
  a->blockDiffed(0, static_cast<int64_t>(content.size()), ucharsOf(content), static_cast<int32_t>(content.size()),
                 nullptr, 0, nullptr, nullptr);
  a->finish();
  return a->getFullDigestData();
}

// The content's blocks to the sink, from `from` on: equal to an old block
// where the old data info has one (checksum, then digest), else new bytes.
inline void feedBlocks(strx::IDiffDataSink& sink, const std::string& content, const strx::CBackupDataInfo* old,
                       const reliq::IDigestType* blockDigestType, size_t from = 0, size_t to = std::string::npos) {
  const size_t blockSize = static_cast<size_t>(old && old->getBlockSize() > 0 ? old->getBlockSize()
                                                                              : sink.getPreferredBlockSize());
  to = std::min(to, content.size());
  for (size_t start = from; start < to; start += blockSize) {
    const size_t n = std::min(blockSize, to - start);
    const strx::CBackupDataBlockInfo* match = nullptr;
    if (old) {
      strx::CRollingCheckSum sum;
      sum.begin(ucharsOf(content) + start, static_cast<int32_t>(n));
      const auto* candidates = old->getFullSizeBlockMap().find(sum.getCheckSum());
      if (candidates && n == blockSize) {
        basq::TBuffer<unsigned char> digest = blockDigestType->digestOf(content.data() + start, n);
        for (const auto& b : *candidates)
          if (b.getDigestData() == digest) {
            match = &b;
            break;
          }
      }
    }
    sink.blockDiffed(static_cast<int64_t>(start), static_cast<int64_t>(n), ucharsOf(content) + start,
                     static_cast<int32_t>(n), nullptr, 0, match, match ? old : nullptr);
  }
}

struct CreatedItem {
  basq::String id;
  bool uploaded = false;  // false when the storage held it already
};

// Writes the content as a data item, diffed by the differ against the old
// data (none: a full item). With knownDigest the caller knows the content,
// so the expected ID is the item's ID; without, the storage renames the
// parts at the end.
inline CreatedItem createItem(strx::IBackupStorage* storage, const strx::CBackupParams* params,
                              const std::string& content, const strx::CBackupDataInfo* old = nullptr,
                              const basq::String& baseID = basq::String(), bool knownDigest = true,
                              const basq::String& revision = u"Zm9sZGVy-1", const char* name = "C:\\data\\big.bin") {
  const int64_t size = static_cast<int64_t>(content.size());
  basq::P<strx::CDataItemCreator> creator(new strx::CDataItemCreator(
      storage, strx::CBackupPath(basq::String(name)), u"", params->calcBlockSize(size),
      knownDigest ? fullDigestOf(*params, content) : basq::TBuffer<unsigned char>(), size, revision, baseID, params));
  strx::CDataItemCreator::InitResult init;
  while ((init = creator->doInit()) == strx::CDataItemCreator::initPending) {
  }
  if (init == strx::CDataItemCreator::initItemExists) return {creator->getDataItemID().toString(), false};
  basq::TBuffer<unsigned char> bytes(ucharsOf(content), content.size());
  basq::P<basq::CBufferStream> in(new basq::CBufferStream(&bytes));
  basq::P<strx::CDiffer> differ(new strx::CDiffer(creator.get(), in.get(), old));
  while (!differ->isFinished()) differ->work();
  EXPECT_TRUE(creator->isDone());
  return {creator->getDataItemID().toString(), true};
}

// The old data of a stored item as the builder makes it from the item's
// stored block hashes (the state database's cache left empty).
class CStoredHashesOnly : public basq::CBase, public virtual strx::IBackupStreamHistory {
 public:
  StreamInfo info;
  int64_t getPathID(const strx::CBackupPath&) override { return 1; }
  void loadStreamInfos(int64_t, basq::TArray<StreamInfo>& infos) override {
    infos.clear();
    infos.add(info);
  }
  bool loadStreamBlockHashCache(int64_t, strx::CDataItemBlockHashes&) override { return false; }
};

inline basq::P<strx::CBackupDataInfo> oldDataOf(strx::IBackupStorage* storage, const basq::String& id) {
  basq::P<CStoredHashesOnly> history(new CStoredHashesOnly());
  int64_t size = 0;
  int32_t blockSize = 0;
  basq::P<reliq::IDigestType> blockType, fullType, nameType;
  basq::TBuffer<unsigned char> full, name;
  strx::CDataItemID(id).extractFields(size, blockSize, blockType, fullType, full, nameType, name);
  history->info.streamID = 1;
  history->info.size = size;
  history->info.blockSize = blockSize;
  history->info.blockDigestID = strx::digestIDToInt(blockType->getID());
  history->info.fullDigestID = strx::digestIDToInt(fullType->getID());
  history->info.fullDigest = full;
  history->info.containerType = strx::IBackupStreamHistory::containerDataItem;
  history->info.containerID = id;
  basq::P<strx::CBackupDataInfoBuilder> b(
      new strx::CBackupDataInfoBuilder(history.get(), storage, strx::CBackupPath(u"C:\\f"), u""));
  while (!b->isFinished()) b->work();
  EXPECT_EQ(b->getDataItemID(), id);
  return b->getDataInfo();
}

// Reads [start, start + n) through a stream, calling again while it is
// preparing.
inline std::string readRange(strx::CDataItemStream& s, int64_t start, size_t n, int32_t chunk = 100000) {
  s.seek(start);
  std::string out;
  std::vector<char> buf(static_cast<size_t>(chunk));
  int idle = 0;
  while (out.size() < n && !s.hasHitEndOfStream()) {
    const int32_t want = static_cast<int32_t>(std::min<size_t>(buf.size(), n - out.size()));
    const int32_t got = s.readSomeData(buf.data(), want, 0);
    out.append(buf.data(), static_cast<size_t>(got));
    idle = got ? 0 : idle + 1;
    if (idle > 1000000) throw basq::CError("the stream makes no progress");
  }
  return out;
}

inline std::string readWholeItem(strx::IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache* keys,
                                 const basq::String& id) {
  basq::P<strx::CDataItemDownloader> d(new strx::CDataItemDownloader(storage));
  basq::P<strx::CDataItemStream> s(new strx::CDataItemStream(id, d.get(), keys));
  return readRange(*s, 0, SIZE_MAX);
}

inline std::string downloadBytes(strx::IOperation* op) {
  EXPECT_TRUE(op->waitFinished(-1));
  basq::P<basq::TBuffer<unsigned char>> b = basq::dynamicCast<basq::TBuffer<unsigned char>>(op->getResult());
  if (!b) throw basq::CError("file missing");
  return std::string(reinterpret_cast<const char*>(b->getData()), b->getUsed());
}

// The item's head and parts, and those of its bases, in the dump form of
// data_items.py.
inline void dumpItem(strx::IReadOnlyBackupStorage* storage, const basq::String& id, const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  auto put = [&](const std::string& name, const std::string& bytes) {
    uint32_t n = static_cast<uint32_t>(name.size()), m = static_cast<uint32_t>(bytes.size());
    out.write(reinterpret_cast<const char*>(&n), 4).write(name.data(), n);
    out.write(reinterpret_cast<const char*>(&m), 4).write(bytes.data(), m);
  };
  std::set<std::string> seen;
  basq::String item = id;
  while (!item.isEmpty() && seen.insert(item.toUTF8()).second) {
    const std::string head = downloadBytes(storage->downloadDataItemHead(item, 0, -1).get());
    put("D-" + item.toUTF8() + "-H", head);
    basq::TBuffer<unsigned char> hb(ucharsOf(head), head.size());
    basq::CBufferStream s(&hb);
    basq::CDataInStream in(s);
    strx::CDataItemHeader h;
    h.load(in, true);
    for (int32_t p = 1; p < h.getPartCount(); ++p) {
      const int64_t unique = static_cast<int64_t>(h.getItemUniqueNum());
      char suffix[64];
      std::snprintf(suffix, sizeof suffix, "-P-%llx-%x", static_cast<unsigned long long>(unique), p);
      put("D-" + item.toUTF8() + suffix, downloadBytes(storage->downloadDataItemPart(item, unique, p, 0, -1).get()));
    }
    item = h.getBaseDataItemID();
  }
}

// The item as dataformat/tests/data_items.py rebuilds it from the dump of
// its files (tests run in stratum/): cmp compares its content with want;
// the decoder's key=value lines come back.
inline std::map<std::string, std::string> decodeAndCompare(strx::IReadOnlyBackupStorage* storage,
                                                           const basq::String& id, const std::string& want) {
  TempDir dir;
  dumpItem(storage, id, dir.file("dump"));
  writeFile(dir.file("want"), want);
  ToolResult r = runTool("python3 dataformat/tests/data_items.py " + shellQuote(dir.file("dump")) + " " +
                         shellQuote(id.toUTF8()) + " " + shellQuote(dir.file("got")));
  EXPECT_EQ(r.exitCode, 0) << "the decoder refused " << id.toUTF8();
  EXPECT_EQ(runTool("cmp " + shellQuote(dir.file("want")) + " " + shellQuote(dir.file("got"))).exitCode, 0)
      << "cmp: the decoder's content differs";
  std::map<std::string, std::string> m;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

}  // namespace strxtest
