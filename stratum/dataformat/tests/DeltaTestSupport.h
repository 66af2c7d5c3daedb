/*
 * Runs the delta engine on strings in memory and judges what comes out. oldInfoOf cuts old bytes
 * into hashed blocks, a differ or analyzer feeds CRecordingSink, and expectValidDiff holds the
 * recorded pieces against the old and new bytes. CMemoryBackupFileSystem serves streams from a
 * public map; its managers point back to it, so files and failures that a test sets there reach
 * them. oracleDigests takes its hashes from a separate python script, so the expected values do
 * not come from the code under test.
 */
#pragma once
// What the delta engine's tests share: a sink that records every piece, the
// block list of an old stream, files with several streams in memory, and
// the reference digests of the python oracle.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "basq/Error.h"
#include "basq/Stream.h"
#include "reliq/DigestManager.h"
#include "strx/BackupDataInfo.h"
#include "strx/BackupFileSystemInterfaces.h"
#include "strx/DiffDataSink.h"
#include "strx/RollingCheckSum.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace strxtest {

// The same n and seed give the same bytes, so a failing case can be repeated. Zero bytes occur
// too, so the result has to be handled by its size and not as a C string.
inline std::string randomText(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The pointer is good only while s lives and keeps its buffer; do not keep one made from a
// temporary.
inline const unsigned char* ubytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

inline basq::P<reliq::IDigestType> digestType(const char* id) { return reliq::CDigestManager::get().getType(id); }

// Every call a sink receives, with the piece's bytes joined.
struct Piece {
  int64_t start = 0;
  std::string bytes;
  int64_t oldStart = -1;  // -1: new data
  bool operator==(const Piece& o) const { return start == o.start && bytes == o.bytes && oldStart == o.oldStart; }
};

// Failed comparisons print pieces this way: {0+1000 old@2000} is 1000 bytes at 0 taken from old
// offset 2000, and {5+3 new} is 3 new bytes at 5. The bytes themselves are left out.
inline std::ostream& operator<<(std::ostream& os, const Piece& p) {
  return os << "{" << p.start << "+" << p.bytes.size() << (p.oldStart < 0 ? " new" : " old@") << (p.oldStart < 0 ? "" : std::to_string(p.oldStart)) << "}";
}

class CRecordingSink : public basq::CBase, public virtual strx::IDiffDataSink {
 public:
  explicit CRecordingSink(int32_t preferred = 65536) : m_preferred(preferred) {}
  void blockDiffed(int64_t newStart, int64_t size, const unsigned char* data1, int32_t len1,
                   const unsigned char* data2, int32_t len2, const strx::CBackupDataBlockInfo* oldBlock,
                   const strx::CBackupDataInfo*) override {
    // A piece comes as up to two stretches of memory whose lengths must add up to size. EXPECT
    // notes a mismatch and still lets the piece be recorded.
    EXPECT_EQ(size, int64_t(len1) + len2);
    EXPECT_EQ(finishCalls, 0) << "piece after finish";
    Piece p;
    p.start = newStart;
    p.bytes.assign(reinterpret_cast<const char*>(data1), size_t(len1));
    if (len2 > 0) p.bytes.append(reinterpret_cast<const char*>(data2), size_t(len2));
    // The offset in the old data tells two old blocks with equal bytes apart, which comparing
    // bytes could not.
    p.oldStart = oldBlock ? oldBlock->getStart() : -1;
    pieces.push_back(std::move(p));
  }
  int32_t getPreferredBlockSize() const override { return m_preferred; }
  // Counted rather than flagged, so that a second call shows: expectValidDiff wants exactly one.
  void finish() override { ++finishCalls; }

  std::vector<Piece> pieces;
  int finishCalls = 0;

  std::string joined() const {
    std::string s;
    for (const Piece& p : pieces) s += p.bytes;
    return s;
  }
  int64_t newBytes() const {
    int64_t n = 0;
    for (const Piece& p : pieces)
      if (p.oldStart < 0) n += int64_t(p.bytes.size());
    return n;
  }

 private:
  int32_t m_preferred;
};

// The block list of `old` at blockSize, as the storage describes a stored
// data item.
inline basq::P<strx::CBackupDataInfo> oldInfoOf(const std::string& old, int32_t blockSize,
                                               const char* blockType = "md4-sha1") {
  basq::P<reliq::IDigestType> type = digestType(blockType);
  basq::P<strx::CBackupDataInfo> info(new strx::CBackupDataInfo());
  info->setBlockSize(blockSize);
  info->setBlockDigestTypeID(type->getID());
  info->setRollingCheckSumTypeID(strx::CRollingCheckSum::getTypeID());
  info->setFullDigestTypeID(u"md4-sha1-adler32");
  // With 2500 old bytes and blocks of 1000, blocks start at 0, 1000 and 2000; the last has 500
  // bytes and becomes the tail fragment instead of going into the map. An exact multiple leaves
  // the tail unset, and empty old data adds nothing at all. A blockSize of 0 would never leave
  // this loop.
  for (size_t at = 0; at < old.size(); at += size_t(blockSize)) {
    const std::string block = old.substr(at, size_t(blockSize));
    strx::CBackupDataBlockInfo b;
    strx::CRollingCheckSum c;
    c.begin(ubytes(block), int32_t(block.size()));
    b.setRollingCheckSum(c.getCheckSum());
    b.getDigestData() = type->digestOf(block.data(), block.size());
    b.setStart(int64_t(at));
    b.setSize(int64_t(block.size()));
    // The map is keyed by the weak checksum, so equal blocks and blocks that merely share a
    // checksum are added under one key.
    if (block.size() == size_t(blockSize))
      info->getFullSizeBlockMap().add(b.getRollingCheckSum(), b);
    else
      info->setTailFragmentBlockInfo(new strx::CBackupDataBlockInfo(b));
  }
  return info;
}

// Checks what a differ gave: contiguous pieces that join to the new
// stream, each old piece equal to the old block it names.
inline void expectValidDiff(const CRecordingSink& sink, const std::string& oldData, const std::string& newData,
                            int32_t blockSize) {
  // A failed ASSERT leaves this helper but not the test that called it, which goes on with its own
  // checks.
  ASSERT_EQ(sink.finishCalls, 1);
  int64_t at = 0;
  for (const Piece& p : sink.pieces) {
    // at is the end of the piece before, so a gap, an overlap or a wrong order fails here.
    ASSERT_EQ(p.start, at);
    ASSERT_FALSE(p.bytes.empty());
    if (p.oldStart >= 0) {
      ASSERT_EQ(p.oldStart % blockSize, 0);
      // The compare uses the piece's own length because the old tail is shorter than a block.
      ASSERT_EQ(oldData.substr(size_t(p.oldStart), p.bytes.size()), p.bytes) << "old piece at " << p.start;
    }
    at += int64_t(p.bytes.size());
  }
  ASSERT_EQ(sink.joined(), newData);
}

// One file's streams in memory. Streams named in failOpen refuse to open;
// a stream read past failReadAt throws.
class CMemoryBackupFileSystem : public basq::CBase, public virtual strx::IBackupFileSystem {
 public:
  // A vector keeps the streams in the order the test listed them. If two have the same name,
  // openStream finds the first.
  struct File {
    std::vector<std::pair<basq::String, std::string>> streams;
  };
  std::map<basq::String, File> files;
  std::set<basq::String> failOpen;
  // -1 lets all reads pass. The value is copied into a stream when it is opened, so a later change
  // does not touch streams already open.
  int64_t failReadAt = -1;

  class CStream : public basq::CBufferStream {
   public:
    CStream(const std::string& bytes, int64_t failAt)
        : basq::CBufferStream(basq::P<basq::TBuffer<unsigned char>>(
              new basq::TBuffer<unsigned char>(ubytes(bytes), bytes.size()))),
          m_failAt(failAt) {}
    int64_t readLax(void* buffer, int64_t count) override {
      // Judged by the bytes asked for, not by those present: with a limit of 10 and the position
      // at 8, a count of 2 passes and a count of 4 throws, even if the stream ends at 9.
      if (m_failAt >= 0 && getPosition() + count > m_failAt) throw basq::CIOError(basq::CIOError::readError, "read fails");
      return basq::CBufferStream::readLax(buffer, count);
    }

   private:
    int64_t m_failAt;
  };

  class CManager : public basq::CBase, public virtual strx::IFileStreamManager {
   public:
    // The path must be in files, or at() throws. The IDs are gathered once here, while openStream
    // looks into the live map.
    CManager(CMemoryBackupFileSystem* fs, const basq::String& path) : m_fs(fs), m_path(path) {
      for (const auto& s : fs->files.at(path).streams) m_ids.add(s.first);
    }
    const basq::TArray<basq::String>& getStreamIDs() const override { return m_ids; }
    basq::P<basq::IInStream> openStream(const basq::String& id) override {
      // Checked before the lookup, so a name in failOpen gives openFailed even if the file has no
      // such stream.
      if (m_fs->failOpen.count(id)) throw basq::CIOError(basq::CIOError::openFailed, "cannot open");
      for (const auto& s : m_fs->files.at(m_path).streams)
        if (s.first == id) return basq::P<basq::IInStream>(new CStream(s.second, m_fs->failReadAt));
      throw basq::CInvalidArgError("openStream", "no such stream");
    }
    // The path is the whole state; createStreamManagerWithState reads it back and builds a new
    // manager over the files as they are then.
    void storeState(basq::CDataOutStream& out) const override { out.writeString(m_path); }

   private:
    basq::P<CMemoryBackupFileSystem> m_fs;
    basq::String m_path;
    basq::TArray<basq::String> m_ids;
  };

  bool waitInitialized(int) override { return true; }
  basq::P<strx::IFileStreamManager> createStreamManager(const strx::CBackupPath& path, bool,
                                                        basq::IFileInfoBase::Type) override {
    return basq::P<strx::IFileStreamManager>(new CManager(this, path.getPath()));
  }
  basq::P<strx::IFileStreamManager> createStreamManagerWithState(basq::CDataInStream& in) override {
    return basq::P<strx::IFileStreamManager>(new CManager(this, in.readString()));
  }
  int64_t tryGetTemporaryVolumeID(const strx::CBackupPath&, bool) override { return -1; }
  void tryGetFileIDs(const strx::CBackupPath&, bool, int64_t& v, int64_t& f) override { v = f = -1; }
  basq::P<strx::IBackupFileInfo> getFileInfo(const strx::CBackupPath&, bool) override { return nullptr; }
  basq::P<strx::IBackupFileSystemIterator> createIterator() override { return nullptr; }
};

// The python oracle's block hashes and full digest of some bytes.
struct OracleDigests {
  std::vector<std::pair<uint32_t, std::string>> blocks;  // checksum, digest hex
  std::string full;                                       // hex
};

inline OracleDigests oracleDigests(const std::string& bytes, int32_t blockSize) {
  TempDir dir;
  writeFile(dir.file("in"), bytes);
  // The script's path is relative, so it depends on the directory the tool is run in.
  ToolResult r = runTool("python3 dataformat/tests/block_digests.py " + shellQuote(dir.file("in")) + " " +
                         std::to_string(blockSize));
  EXPECT_EQ(r.exitCode, 0);
  OracleDigests o;
  std::istringstream lines(r.out);
  std::string a, b;
  // Each line holds two words, either "full" and the digest of all bytes, or a block's checksum in
  // hex and its digest. A checksum of 0000ffff becomes 65535. Blocks keep the order in which the
  // script prints them, as callers compare them by index.
  while (lines >> a >> b) {
    if (a == "full")
      o.full = b;
    else
      o.blocks.emplace_back(uint32_t(std::stoul(a, nullptr, 16)), b);
  }
  return o;
}

// Two lower-case digits a byte, high half first: the bytes 0x0A 0xF3 give "0af3". The tests
// compare this text with the oracle's directly, so the case of the letters matters.
inline std::string hexOf(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

}  // namespace strxtest
