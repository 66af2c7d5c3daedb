#pragma once
// The stored file of the local storage: every storage file, in the storage
// folder and in its write cache, is kept in this one self-describing form
//   uint8 version 1, int32 data length L, L data bytes,
//   int64 store time (microseconds), string name, 16 bytes MD5 of all before,
// so that the index can be rebuilt from the files alone and each file can be
// checked on its own. Stored file n lies at a four-level numeric path below
// the storage folder (see fileIDToRelURI).

#include <cstdint>
#include <map>
#include <vector>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/FileSystem.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "basq/URI.h"
#include "reliq/Digest.h"

namespace strx {

// File n at c3/c2/c1/c0 with ci = (n / 10000^i) % 10000 in plain decimal.
// IDs below 1 or from 10^16 on have no place and throw CInvalidArgError.
basq::CURI localStorageFileIDToRelURI(int64_t fileID);
// Accepts exactly what localStorageFileIDToRelURI writes (four components,
// each 0 to 9999 without sign, blank or leading zero), so that no two paths
// name one ID; anything else throws CInvalidArgError.
int64_t localStorageRelURIToFileID(const basq::CURI& relURI);

// The most bytes a stored file can hold: its data length is an int32 and
// the names of storage file IDs are far shorter than 64 KiB. Readers of a
// whole file refuse one whose length tells more (CStreamFormatError naming
// the file) before anything is allocated for it.
inline constexpr int64_t kMaxLocalStorageFileBytes = int64_t(INT32_MAX) + (int64_t(64) << 10);
void checkLocalStorageFileLength(int64_t length, const basq::String& fileForMessages);

// Creates (or empties) the file, writes the bytes in one write and closes
// it; with sync, its data is durable first.
void writeWholeFile(basq::IFileSystem* fileSystem, const basq::CURI& uri, const void* bytes, int64_t size, bool sync);

// Builds stored files, reusing one buffer and digest: one caller at a time.
class CLocalStorageFileWriter : public basq::CBase {
 public:
  CLocalStorageFileWriter();

  // The whole file in the writer's buffer, which the next call overwrites.
  basq::P<basq::TBuffer<unsigned char>> writeFileToTempStream(const basq::String& name, basq::CTime storeTime,
                                                              const void* data, int32_t length);
  // The same in two steps, for a file finished on another thread: all but
  // the digest in a buffer of its own, then the digest appended.
  static basq::P<basq::TBuffer<unsigned char>> startFile(const basq::String& name, basq::CTime storeTime,
                                                         const void* data, int32_t length);
  static void finishFile(basq::TBuffer<unsigned char>& file);
  // The whole file to out: in one write, or, from kDigestBesideFrom bytes,
  // all but the digest in one write while another thread makes the digest,
  // then the digest.
  void writeFile(basq::IOutStream* out, const basq::String& name, basq::CTime storeTime, const void* data,
                 int32_t length);
  // Creates (or empties) the file, writes it as above and closes it; with
  // sync, its data is durable first.
  void writeFile(basq::IFileSystem* fileSystem, const basq::CURI& uri, const basq::String& name,
                 basq::CTime storeTime, const void* data, int32_t length, bool sync = true);

  // Measured: the storage's one thread took as long to digest a large part as to write it, and
  // a run's large files waited for it; a thread of its own costs tens of microseconds.
  static constexpr size_t kDigestBesideFrom = 1 << 20;

 private:
  // The buffer, without its digest, and the digest to out.
  void writeDigested(basq::IOutStream* out);
  static void writeWithoutDigest(basq::TBuffer<unsigned char>& file, const basq::String& name, basq::CTime storeTime,
                                 const void* data, int32_t length);
  static void appendDigest(basq::TBuffer<unsigned char>& file, reliq::IDigest& digest);

  basq::P<basq::TBuffer<unsigned char>> m_buffer;
  basq::P<reliq::IDigest> m_digest;
};

// Reads the header, time and name when constructed; keeps the file open for
// readData. A length field that the file cannot hold is a damaged file
// (CStreamFormatError), found before anything is allocated for it.
class CLocalStorageFileReader : public basq::CBase {
 public:
  CLocalStorageFileReader(basq::IFileSystem* fileSystem, const basq::CURI& uri);

  int64_t getDataSize() const { return m_dataSize; }
  const basq::String& getFilename() const { return m_name; }
  basq::CTime getStoreTime() const { return m_storeTime; }
  // size -1 (or one past the end): to the end of the data.
  void readData(basq::TBuffer<unsigned char>& buffer, int64_t offset, int32_t size);

 private:
  basq::P<basq::IIOStream> m_stream;
  basq::CDataInStream m_in;
  int64_t m_dataStart = 0;
  basq::String m_name;
  basq::CTime m_storeTime;
  int64_t m_dataSize = 0;
};

// Checks a stored file's digest and reads its header from the same bytes;
// reads the whole file into one reused buffer.
class CLocalStorageFileVerifier : public basq::CBase {
 public:
  explicit CLocalStorageFileVerifier(basq::IFileSystem* fileSystem);
  // Returns when the digest matches and the header reads. Bytes that
  // arrived whole and are wrong throw CStreamFormatError; a file that
  // cannot be read throws the file system's error.
  void verifyFile(const basq::CURI& uri);
  // The header of the file verified last.
  const basq::String& getFilename() const { return m_name; }
  basq::CTime getStoreTime() const { return m_storeTime; }
  int64_t getDataSize() const { return m_dataSize; }

 private:
  basq::P<basq::IFileSystem> m_fileSystem;
  basq::TBuffer<unsigned char> m_buffer;
  basq::P<reliq::IDigest> m_digest;
  basq::String m_name;
  basq::CTime m_storeTime;
  int64_t m_dataSize = 0;
};

// Makes the names in a folder of the storage durable (fsync of the folder)
// where the file system is the local one; elsewhere there is nothing to do.
void syncStorageFolder(const basq::CURI& folder);
// Whether a folder of the storage is on this machine's disks, where its
// files can be synced one by one (syncStorageFiles).
bool isLocalStorageFolder(const basq::CURI& folder);
// Makes the data of the files durable; the files are on a local folder.
void syncStorageFiles(const std::vector<basq::CURI>& files);

// The folders of a storage that names entered since they were last synced:
// the folder of each file put in place, and those above it up to the
// storage's base folder (which may have been made for it).
class CFolderSyncSet {
 public:
  void addPlaceOf(const basq::CURI& file, const basq::CURI& baseFolder);
  // Deepest first, so a folder is durable before its parent's entry for it.
  void syncAll();

 private:
  std::map<basq::String, basq::CURI> m_folders;
};

// The error of a store whose new index row would take the place of a stored
// file that the index does not know: the index was made anew and hands out
// its IDs again. The store fails; the index must be rebuilt.
basq::CError placeTakenError(const basq::CURI& target, const basq::String& name);

// Reads the fields that precede the data and checks L against what the
// stream holds: fixed part 5 + L + 8 + 4 (string count) + 16 bytes. Shared by
// the reader and by the storage's own reads. Returns L; the stream stands at
// the first data byte.
int64_t readLocalStorageFileHeader(basq::CDataInStream& in, const basq::String& fileForMessages);

}  // namespace strx
