// The state database under a run's load: 100,000 items stored in one
// transaction, each with its meta information, one stream and a 16-block
// cache entry. The reference is sqlite3 inserting the same rows from a
// generated SQL script in one transaction; "ratio" is our items per second
// over sqlite3's. Also the cache under churn at a 20 MiB limit.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ReferenceTool.h"
#include "basq/Stream.h"
#include "reliq/Digests.h"
#include "strx/BackupStateDB.h"

namespace {

// Measures CBackupStateDB in two ways, with records that the helpers derive from an item number,
// so that each round stores the same data. The first benchmark fills a new database with kItems
// items in one transaction and compares its rate with sqlite3 running an equivalent script. The
// second overfills a small block hash cache and then keeps storing under random stream IDs. Both
// put their files in one temporary folder that is removed at exit.
constexpr int kItems = 100000;
constexpr int kBlocks = 16;

// Creates the folder at the first call and returns the same one afterwards. The string keep is
// constructed before atexit registers the handler, so it is destroyed after the handler has used
// it.
std::string tempDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/strxbench-statedb-XXXXXX";
    static std::string keep = mkdtemp(tmpl);
    std::atexit([] { std::filesystem::remove_all(keep); });
    return keep;
  }();
  return dir;
}

// The item number goes into the size, both times and the volume ID, so no two items have the same
// record.
strx::CFolderIndexMetaInfo meta(int i) {
  strx::CFolderIndexMetaInfo m;
  m.setType(basq::IFileInfoBase::typeFile);
  m.setSize(1000 + i);
  m.setCreatedTime(basq::CTime::fromMicros(1700000000000000 + i));
  m.setDataModifiedTime(basq::CTime::fromMicros(1700000000000000 + i));
  m.setPersistentVolumeID(1);
  m.setIDOnVolume(i);
  m.setFlags(strx::CFolderIndexMetaInfo::flagWindowsInfo);
  m.setWindowsAttributes(0x20);
  return m;
}

strx::CBackupStateDB::StreamInfo stream(int i) {
  strx::CBackupStateDB::StreamInfo s;
  s.name = basq::String();
  s.size = 1000 + i;
  s.blockSize = 65536;
  s.blockDigestID = 7;
  s.fullDigestID = 8;
  s.fullDigest.setUsed(40);
  s.containerType = 1;
  s.containerID = basq::String("D-") + basq::toHexString(int64_t{i});
  s.batchOffset = -1;
  return s;
}

// Built once and shared, which keeps its construction out of the per-item cost. The 16 blocks get
// the checksums 0, 977, 1954 and so on up to 14655, all with the same digest bytes.
const strx::CDataItemBlockHashes& blockHashes() {
  static const strx::CDataItemBlockHashes h = [] {
    basq::P<reliq::IDigestType> type(new reliq::CDigestType_MD4_SHA1());
    strx::CDataItemBlockHashes r(type.get());
    std::vector<unsigned char> digest(static_cast<size_t>(r.getDigestSize()), 0x33);
    for (int b = 0; b < kBlocks; ++b) r.addBlock(static_cast<uint32_t>(b * 977), digest.data());
    return r;
  }();
  return h;
}

// Two lowercase digits per byte, as SQL blob literals need them: the byte 0x5a becomes 5a.
std::string hex(const basq::TBuffer<unsigned char>& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(b.getUsed() * 2);
  for (unsigned char c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Gives the bytes a record's own store method writes, so the script inserts blobs in the engine's
// format.
template <class T>
basq::TBuffer<unsigned char> stored(const T& record) {
  basq::TBuffer<unsigned char> buffer;
  basq::CBufferStream stream(&buffer);
  basq::CDataOutStream out(stream);
  record.store(out);
  return buffer;
}

// Items per second of sqlite3 running the same inserts from a script into
// a database with the same schema.
double sqliteItemsPerSecond() {
  return strxbench::reference("sqlite3:items", [] {
    // The engine creates empty.db itself, which gives the reference its schema. The block around
    // the object closes the database before the file is copied.
    const std::string empty = tempDir() + "/empty.db", script = tempDir() + "/items.sql";
    { strx::CBackupStateDB make(basq::String(empty), 209715200, 10000); }
    std::ofstream sql(script);
    sql << "BEGIN;\n";
    const std::string cache = hex(stored(blockHashes()));
    const int64_t cacheSize = static_cast<int64_t>(stored(blockHashes()).getUsed());
    for (int i = 1; i <= kItems; ++i) {
      strx::CBackupStateDB::StreamInfo s = stream(i);
      // Each item becomes four statements: its information, its stream, its cache entry and the
      // update that adds the entry's size to the running cache total.
      sql << "INSERT OR REPLACE INTO itemInfo (pathID, data ) VALUES (" << i << ", x'" << hex(stored(meta(i)))
          << "');\n"
          << "INSERT INTO streamInfo (pathID, name, size, blockSize, blockDigestID, fullDigestID, fullDigest, "
             "containerType, containerID, batchOffset ) VALUES ("
          << i << ", '', " << s.size << ", 65536, 7, 8, x'" << hex(s.fullDigest) << "', 1, '"
          << s.containerID.toUTF8() << "', -1);\n"
          << "INSERT OR REPLACE INTO blockHashCache (streamID, time, size, data ) VALUES (" << i << ", "
          << 1700000000000000 + i << ", " << cacheSize << ", x'" << cache << "');\n"
          << "UPDATE counters SET value=value+" << cacheSize << " WHERE name='blockHashCacheSize';\n";
    }
    sql << "COMMIT;\n";
    sql.close();
    double best = 0;
    // The fastest of three runs counts, each on a fresh copy of the empty database. For example, a
    // best time of 0.5 s gives 200,000 items per second. If sqlite3 fails the result is 0, and the
    // caller then leaves the ratio out.
    for (int run = 0; run < 3; ++run) {
      const std::string db = tempDir() + "/reference.db";
      std::filesystem::copy_file(empty, db, std::filesystem::copy_options::overwrite_existing);
      auto t0 = std::chrono::steady_clock::now();
      if (std::system(("sqlite3 " + db + " < " + script).c_str()) != 0) return 0.0;
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      best = std::max(best, kItems / s);
    }
    return best;
  });
}

void StoreItemsInOneTransaction(benchmark::State& state) {
  const double reference = sqliteItemsPerSecond();
  int64_t items = 0;
  int round = 0;
  for (auto _ : state) {
    // Opening a new database file, and later closing and deleting it, happens with the timer
    // paused; the transaction is what gets timed.
    state.PauseTiming();
    const std::string path = tempDir() + "/state" + std::to_string(round++) + ".db";
    basq::P<strx::CBackupStateDB> db(new strx::CBackupStateDB(basq::String(path), 209715200, 10000));
    state.ResumeTiming();
    db->begin();
    for (int i = 1; i <= kItems; ++i) {
      strx::CFolderIndexMetaInfo m = meta(i);
      db->storeItemInfo(i, &m);
      basq::TArray<strx::CBackupStateDB::StreamInfo> streams{stream(i)};
      db->storeStreamInfos(i, streams);
      // stream() sets no streamID, so the ID read here is the one storeStreamInfos left in the
      // array. The two calls can't change places.
      db->storeStreamBlockHashCache(streams[0].streamID, &blockHashes());
    }
    db->commit();
    items += kItems;
    state.PauseTiming();
    // The database object is let go before its file is removed.
    db = nullptr;
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.counters["items/s"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
  state.counters["sqlite3 items/s"] = reference;
  if (reference > 0)
    state.counters["ratio"] = benchmark::Counter(static_cast<double>(items) / reference, benchmark::Counter::kIsRate);
}
BENCHMARK(StoreItemsInOneTransaction)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Stores into a cache kept full at 20 MiB: every few stores evict.
void CacheChurnAt20MiB(benchmark::State& state) {
  const std::string path = tempDir() + "/churn.db";
  basq::P<strx::CBackupStateDB> db(new strx::CBackupStateDB(basq::String(path), 20 << 20, 10000));
  // Twice as many entries as fit by their stored size: with 500 bytes each, 41,943 would fit and
  // 83,886 are stored. The cache is therefore past its limit before timing starts.
  const int64_t entries = (20 << 20) / static_cast<int64_t>(stored(blockHashes()).getUsed()) * 2;
  // A fixed seed repeats the same sequence of stream IDs in every run.
  std::mt19937_64 rng(3);
  db->begin();
  for (int64_t i = 0; i < entries; ++i) db->storeStreamBlockHashCache(i, &blockHashes());
  db->commit();
  int64_t stores = 0;
  // One transaction spans the whole loop, so the commit's cost is not part of the stores per
  // second.
  db->begin();
  for (auto _ : state) {
    db->storeStreamBlockHashCache(static_cast<int64_t>(rng() % static_cast<uint64_t>(entries)), &blockHashes());
    ++stores;
  }
  db->commit();
  state.counters["stores/s"] = benchmark::Counter(static_cast<double>(stores), benchmark::Counter::kIsRate);
  state.counters["cacheMiB"] = static_cast<double>(db->getTotalBlockHashCacheSize()) / (1 << 20);
}
BENCHMARK(CacheChurnAt20MiB)->MinTime(3)->UseRealTime();

}  // namespace
