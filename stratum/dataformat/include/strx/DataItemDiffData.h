#pragma once
// The diff entries of one data item part, inside the part's envelope, read
// until the data ends. Each covers the next `length` bytes of the content:
//   new data: uint8 1, int32 length, `length` bytes;
//   old data: uint8 2, int32 length, int64 offset in the base item.

#include <cstdint>

#include "basq/Buffer.h"
#include "strx/BackupParams.h"
#include "strx/ReaderBase.h"
#include "strx/WriterBase.h"

namespace strx {

enum DiffType : int32_t { diffTypeNone = -1, diffTypeNew = 1, diffTypeOld = 2 };

class CDataItemDiffDataWriter : public CWriterBase {
 public:
  explicit CDataItemDiffDataWriter(const CBackupParams* params) : CWriterBase(params) {}
  CDataItemDiffDataWriter(const CBackupParams* params, basq::CDataInStream& state) : CWriterBase(params, state) {}

  // The entry's bytes are the two pieces one after the other.
  void addNewEntry(int32_t length, const void* data1, int32_t len1, const void* data2, int32_t len2);
  void addOldEntry(int32_t length, int64_t oldStart);
  // Entry bytes collected, before compression.
  int64_t getDataSize() const { return getTotalDataSize(); }
  void clear() { clearContent(); }
};

class CDataItemDiffDataReader : public CReaderBase {
 public:
  CDataItemDiffDataReader() = default;

  void load(basq::CDataInStream& in, reliq::CPasswordKeyCache* keyCache) override;
  // False when the part's entries are done. A damaged entry (unknown type,
  // negative length or old start, new data beyond the rest) throws
  // basq::CFileCorruptedError.
  bool nextEntry();
  // Back before the first entry of what was loaded.
  void rewind();

  DiffType getEntryType() const { return m_type; }
  int32_t getEntryLength() const { return m_length; }
  int64_t getEntryOldStart() const { return m_oldStart; }
  // A new entry's bytes, inside the decoded part: valid until the next load.
  const unsigned char* getEntryNewData() const { return m_newData; }

 private:
  [[noreturn]] void throwCorrupted(const char* what);

  DiffType m_type = diffTypeNone;
  int32_t m_length = 0;
  int64_t m_oldStart = -1;
  const unsigned char* m_newData = nullptr;
};

}  // namespace strx
