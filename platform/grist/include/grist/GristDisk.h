#pragma once
// Disks of the hash-file image format, over any basq::IFileSystem.
//
// A base disk folder holds:
//   gristdisk.info                         the header (CGristDiskHeader)
//   grains/<g / 1024>/<g>-<version>.grain  grain objects (hexadecimal names;
//                                          ".zero" for an all-zero grain, so a
//                                          listing alone gives the map), each
//                                          written once under a tmp- name and
//                                          moved into place, never changed
//   children/<id>.child                    one entry per child: the child's
//                                          folder relative to the disk folder
//   any auxiliary files (CGristDiskAuxFileBase)
// The base's grain map is the newest version of every grain index present,
// so a grain store becomes part of the disk by its final move, atomically.
// A child folder holds gristchild.map: the base's location and the base's
// map frozen when the child was made. Later writes to the base add newer
// versions and never touch what a child references; grain objects that no
// map references any more are swept when a child is made and when a disk
// open for writing is finalized. A child whose folder was deleted stops
// referencing anything at the next sweep. Sweeping deletes only objects
// that no map references, so a kill during it loses nothing.
//
// Grains are compressed with "lz4" when the disk says so (kept raw when that
// does not make them smaller) and encrypted with AES-256 under a key made
// from the password with PBKDF2 when the disk has one. Every grain object
// carries the MD5 of its data, checked on every read.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "basq/BackgroundOp.h"
#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Error.h"
#include "basq/FileSystem.h"
#include "basq/String.h"
#include "basq/URI.h"

namespace grist {

using Bytes = basq::TBuffer<unsigned char>;

// Where a grain's data lives: an object version, or an all-zero grain.
struct CGrainRef {
  uint64_t version = 0;
  bool zero = false;
  bool own = false;  // a child's own write: the object lies in the child's folder
};
using CGrainMap = std::map<int64_t, CGrainRef>;

class CGristDiskHeader : public basq::CBase {
 public:
  static const char* getFileName() { return "gristdisk.info"; }
  static constexpr int32_t kDefaultGrainSize = 1 << 20;
  static constexpr int32_t kKeyIterations = 100000;

  // Reads the header of the disk in folder; throws CFileCorruptedError for
  // one that is not ours or is damaged.
  void load(basq::IFileSystem* fs, const basq::CURI& folder);
  // Replaces the header atomically.
  void store(basq::IFileSystem* fs, const basq::CURI& folder) const;

  int64_t getSize() const { return m_size; }
  void setSize(int64_t size);

  int64_t m_size = 0;
  int32_t m_sectorSize = 512;
  int32_t m_grainSize = kDefaultGrainSize;
  basq::String m_compression;  // "lz4" or empty
  bool m_encrypted = false;
  uint64_t m_salt = 0;
  int32_t m_iterations = 0;
  Bytes m_keyCheck;       // SHA-256 of the key and a fixed text: tells a wrong password
  uint64_t m_epoch = 0;   // raised by every open for writing; the high half of new grain versions
};

// Turns raw grains into the form writePreparedGristData takes. Thread-safe.
class CGristDataPreparer : public basq::CBase {
 public:
  // raw holds at most one grain; a shorter grain is padded with zeros.
  void prepareData(const Bytes& raw, Bytes& out) const { prepareData(raw.getData(), raw.getUsed(), out); }
  void prepareData(const unsigned char* raw, size_t size, Bytes& out) const;

 private:
  friend class CGristDisk;
  CGristDataPreparer(int32_t grainSize, bool compress, basq::PC<basq::TCryptBuffer<unsigned char>> key)
      : m_grainSize(grainSize), m_compress(compress), m_key(key) {}
  int32_t m_grainSize;
  bool m_compress;
  basq::PC<basq::TCryptBuffer<unsigned char>> m_key;  // null: not encrypted
};

class CGristDisk;

// One grain store running in the background.
class CGristStorer : public basq::CBase {
 public:
  // True once the store has ended (negative: no limit).
  bool waitFinished(int64_t timeoutMillis);
  // The failure once finished, else null.
  basq::PC<basq::CError> getError() const;
  // 0 before the store began, 0.5 while its object is stored, 1 when done.
  double getProgress() const;
  int64_t getGrainIndex() const { return m_index; }

 private:
  friend class CGristDisk;
  CGristStorer(int64_t index, basq::IDoneListener* listener) : m_index(index), m_listener(listener) {}
  void finish(const basq::CError* error);
  const int64_t m_index;
  basq::P<basq::IDoneListener> m_listener;  // told after the store counts as finished
  mutable std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_done = false;
  double m_progress = 0;
  basq::PC<basq::CError> m_error;
};

class CGristDisk : public basq::CBase {
 public:
  enum ChildType : int { childTypeFrozenMap = 0 };
  static const char* getChildMapFileName() { return "gristchild.map"; }

  // A new empty disk in folder (made when missing). compression "lz4" or
  // empty; grainSize -1 for 1 MiB, else a multiple of the sector size.
  static void create(basq::IFileSystem* fs, const basq::CURI& folder, int64_t size, int sectorSize,
                     const basq::String& password, const basq::String& compression, int grainSize);
  // Records in childFolder a child of the base disk that keeps reading the
  // base as it is now, then sweeps the base.
  static void createChild(basq::IFileSystem* fs, const basq::CURI& childFolder, const basq::CURI& baseFolder,
                          ChildType type);

  // Opens the base or child disk in folder. A child opens its base for
  // reading; writing a child needs setAllowWriteWithParent. A child whose
  // map names a base outside the folder two levels above it (where the
  // image backup keeps revisions and base) is damaged. parallelOps
  // bounds the grain stores in flight (at least 1).
  CGristDisk(basq::IFileSystem* fs, const basq::CURI& folder, const basq::String& password,
             basq::IIOStream::Access access, int parallelOps);
  // Waits for the stores in flight.
  ~CGristDisk() override;

  int32_t getGristSize() const { return m_header.m_grainSize; }
  int64_t getSize() const { return m_header.m_size; }
  // The block the payload is addressed in: the sector size it was created with.
  int32_t getPayloadBlockSize() const { return m_header.m_sectorSize; }
  int32_t getSectorSize() const { return m_header.m_sectorSize; }
  int64_t getGrainCount() const;
  bool hasParent() const { return m_isChild; }
  // Where the grains are read: the disk's own folder, or a child's base.
  const basq::CURI& getBaseFolder() const { return m_baseFolder; }
  void setAllowWriteWithParent(bool allow) { m_allowWriteWithParent = allow; }
  const basq::CURI& getFolder() const { return m_folder; }

  // The write position; grain stores go to whole grains.
  void seek(int64_t position);
  int64_t getPosition() const { return m_position; }
  // Stores one grain at the write position in the background (null data:
  // an all-zero grain) and advances the position by one grain. Blocks while
  // the disk's bound of stores is in flight. The listener's onDone comes
  // after the storer reports finished.
  basq::P<CGristStorer> writePreparedGristData(const Bytes* prepared, basq::IDoneListener* listener);
  basq::P<CGristDataPreparer> createDataPreparer() const;
  // Waits for every store in flight.
  void waitStoresFinished();
  // Waits for the stores, stores a child's map when it was written, and
  // sweeps the base.
  void finalize();

  // A grain's data, grain size bytes (zeros where nothing was stored).
  // Thread-safe.
  void readGrain(int64_t index, Bytes& out) const;
  bool isGrainWritten(int64_t index) const;
  // Written, and not as an all-zero grain.
  bool holdsGrainData(int64_t index) const;
  // Deletes the grain objects that no map references (nothing when a
  // child's map cannot be read for a reason other than its absence).
  void sweep();

 private:
  struct Job {
    int64_t index = 0;
    uint64_t version = 0;
    Bytes data;  // empty: zero grain
    basq::P<CGristStorer> storer;
  };
  void runWorker();
  void storeGrain(Job& job);
  basq::CURI grainObjectURI(int64_t index, uint64_t version, bool zero, bool temp) const;
  void loadBaseMap();
  void storeChildMap();

  basq::P<basq::IFileSystem> m_fs;
  basq::CURI m_folder;      // the disk folder opened (the child's own folder for a child)
  basq::CURI m_baseFolder;  // the folder whose grains/ holds the objects
  CGristDiskHeader m_header;
  basq::PC<basq::TCryptBuffer<unsigned char>> m_key;
  bool m_writable = false, m_isChild = false, m_allowWriteWithParent = false;
  int m_parallelOps = 1;
  int64_t m_position = 0;
  uint64_t m_nextVersion = 0;

  mutable std::mutex m_mutex;  // guards m_map, m_childDirty, the job queue and counts
  std::condition_variable m_cond;
  CGrainMap m_map;
  bool m_childDirty = false;
  std::deque<Job> m_jobs;
  int m_inFlight = 0;  // queued or running
  bool m_stopping = false;
  std::vector<std::thread> m_workers;
  std::set<basq::String> m_madeFolders;
};

// Files kept with a disk under a name of their own, with a frame that tells
// a damaged or cut file.
class CGristDiskAuxFileBase : public basq::CBase {
 public:
  static Bytes loadAuxFile(basq::IFileSystem* fs, const basq::CURI& folder, const basq::String& name);
  // Replaces the file atomically.
  static void storeAuxFile(basq::IFileSystem* fs, const basq::CURI& folder, const basq::String& name,
                           const Bytes& bytes);
  // The payload of a framed file's bytes; throws CFileCorruptedError.
  static Bytes unframe(const Bytes& file, const basq::String& what);
  static Bytes frame(const Bytes& payload);
};

// Helpers shared by the library (and by its fuzz harness).
namespace detail {
// Reads a whole file.
Bytes readWholeFile(basq::IFileSystem* fs, const basq::CURI& uri);
// Stores under a tmp- name beside uri, then moves it over uri.
void storeFileAtomically(basq::IFileSystem* fs, const basq::CURI& uri, const Bytes& bytes);
// Decodes a grain object into grain size bytes, checking its digest.
void decodeGrainObject(const Bytes& object, int32_t grainSize, const basq::TCryptBuffer<unsigned char>* key,
                       Bytes& out, const basq::String& what);
// Parses a child map file: base folder text and the frozen map.
void parseChildMap(const Bytes& file, basq::String& baseRelative, CGristDiskHeader& header, CGrainMap& map,
                   const basq::String& what);
Bytes makeChildMap(const basq::String& baseRelative, const CGristDiskHeader& header, const CGrainMap& map);
// Grain object names: "<index hex>-<version hex>.grain" (".zero": all zero).
bool parseGrainObjectName(const basq::String& name, int64_t& index, uint64_t& version, bool* zero = nullptr);
// Refuses what the preparer cannot have made (cheaply: no decoding).
void checkPreparedGrain(const Bytes& prepared, int32_t grainSize, bool encrypted);
}  // namespace detail

}  // namespace grist
