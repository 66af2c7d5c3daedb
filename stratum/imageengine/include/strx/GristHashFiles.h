#pragma once
// The grain hashes of a hash-file disk: the header "hashHeader.gristinfo"
// (an auxiliary file of the disk) and the tree of hash files under
// "hashes", each covering a fixed run of grains, stored whole.
//
// A hash file n holds the records of grains n * hashesPerFile + j at byte
// j * hashSize, up to the highest record ever set; an all-zero record is a
// grain without a usable hash. Its path has one component per level, the
// digits of n in base fan-out, highest first: "hashes/b01/a1e/1a.gristhash"
// for n = 12345 with fan-out 97 and 3 levels. The scheme names
// fan-out^levels files, so a volume with more grains than
// fan-out^levels * hashesPerFile is refused (its names would repeat).

#include <cstdint>
#include <mutex>
#include <set>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/FileSystem.h"
#include "basq/String.h"
#include "basq/URI.h"
#include "grist/GristDisk.h"

namespace strx {

class CGristDiskHashHeader : public grist::CGristDiskAuxFileBase, public virtual basq::IBase {
 public:
  // The largest hash file buffer a header may ask for (hashes per file
  // times the digest size).
  // Chosen: far above the 600 x 16 bytes a written header asks for, low enough that a
  // damaged one cannot make us allocate gigabytes.
  static constexpr int64_t kMaxHashFileBytes = int64_t(64) << 20;
  // A file number has at most 63 digits even at fan-out 2, so more levels name nothing new.
  static constexpr int32_t kMaxLevels = 63;

  static basq::String getHashHeaderFileName() { return u"hashHeader.gristinfo"; }

  // Throws basq::CError (empty domain, code -1) for a header that is not
  // one, needs a newer reader, or names a layout or digest this system
  // cannot use.
  void load(basq::IFileSystem* fs, const basq::CURI& diskFolder);
  void store(basq::IFileSystem* fs, const basq::CURI& diskFolder) const;
  // The header's payload; parse refuses what load refuses.
  basq::TBuffer<unsigned char> toBytes() const;
  void parse(const basq::TBuffer<unsigned char>& payload);

  // The digest size of the digest name.
  int32_t getHashSize() const;
  // Hash files the name scheme tells apart times hashes per file, capped
  // at the largest int64.
  int64_t getMaxGrainCount() const;
  // Throws when a volume of grainCount grains does not fit the scheme.
  void checkGrainCount(int64_t grainCount, const basq::CURI& diskFolder) const;
  // "hashes/.../xx.gristhash" of hash file n.
  basq::String getHashFileRelativePath(int64_t fileNumber) const;

  // What a new hash header holds, as the hash-file format writes it.
  int32_t m_version = 1;
  int32_t m_secondFormatNumber = 1;
  basq::String m_digestName = u"md5";
  int32_t m_hashesPerFile = 600;
  int32_t m_fanOut = 97;
  int32_t m_levels = 3;
};

// One hash file in memory. Every operation takes the object's mutex.
class CGristHashFileData : public basq::CBase, public virtual basq::IBase {
 public:
  CGristHashFileData(int32_t hashSize, int32_t hashesPerFile);

  void setHash(int64_t index, const unsigned char* hash);
  // Copies the record into destination (hash size bytes) when present.
  bool tryGetHash(int64_t index, basq::TBuffer<unsigned char>& destination);
  // Once, after the file's bytes were read into the buffer.
  void notifyInitialized(int64_t recordCount);
  bool isInitialized();
  bool wasChanged();
  void resetChanged();
  // Zeroes the records between present ones.
  void zeroOutGaps();
  basq::P<basq::TBuffer<unsigned char>> getBuffer() { return m_buffer; }
  // For a caller that fills the buffer: the mutex to hold meanwhile.
  std::recursive_mutex& getMutex() { return m_mutex; }

 private:
  std::recursive_mutex m_mutex;
  basq::P<basq::TBuffer<unsigned char>> m_buffer;  // guarded by m_mutex
  const int32_t m_hashSize;
  const int32_t m_hashesPerFile;
  std::set<int64_t> m_present;  // guarded by m_mutex
  bool m_initialized = false;   // guarded by m_mutex
  bool m_changed = false;       // guarded by m_mutex
};

}  // namespace strx
