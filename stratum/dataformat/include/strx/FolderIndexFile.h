#pragma once
// One part file of a folder index: a plain header with the entry counts,
// then the envelope of the entries, in byte order of their names.
//
// Entry: uint8 type, name; for types 1 and 2 also bool changed, int64 node
// ID, for type 2 the hard-linked object's path, the meta information,
// int32 n and n data references.

#include <cstdint>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "strx/BackupPath.h"
#include "strx/FolderIndexData.h"
#include "strx/FolderIndexFileID.h"
#include "strx/FolderIndexMetaInfo.h"
#include "strx/ReaderBase.h"
#include "strx/WriterBase.h"

namespace strx {

enum FolderIndexEntryType : int32_t {
  folderIndexEntry = 1,
  // A hard link to an item already known under another path.
  folderIndexEntryWithKnownHardLink = 2,
  folderIndexEntryDeleted = 3,
};

class CFolderIndexHeader : public basq::CBase {
 public:
  CFolderIndexHeader() = default;
  CFolderIndexHeader(const CFolderIndexHeader& o) = default;
  CFolderIndexHeader& operator=(const CFolderIndexHeader& o) = default;

  // Entries of types 1 and 2 marked changed, plus deleted entries.
  int32_t getChangedEntryCount() const { return m_changedEntryCount; }
  void setChangedEntryCount(int32_t n) { m_changedEntryCount = n; }
  int32_t getUnchangedEntryCount() const { return m_unchangedEntryCount; }
  void setUnchangedEntryCount(int32_t n) { m_unchangedEntryCount = n; }

  // uint8 version 1, int32 changed count, int32 unchanged count.
  void store(basq::CDataOutStream& out) const;
  void load(basq::CDataInStream& in);
  static int32_t getWorstCaseSize() { return 9; }

 private:
  int32_t m_changedEntryCount = 0;
  int32_t m_unchangedEntryCount = 0;
};

class CFolderIndexWriter : public CWriterBase {
 public:
  explicit CFolderIndexWriter(const CBackupParams* params) : CWriterBase(params) {}
  CFolderIndexWriter(const CBackupParams* params, basq::CDataInStream& state);

  void addEntry(const basq::String& name, bool changed, int64_t nodeID, const CFolderIndexMetaInfo& metaInfo,
                const CFolderIndexData* data, int32_t dataCount);
  void addEntryWithKnownHardLink(const basq::String& name, bool changed, int64_t nodeID,
                                 const CFolderIndexMetaInfo& metaInfo, const CFolderIndexData* data,
                                 int32_t dataCount, const CBackupPath& hardLinkedObjectPath);
  void markAsDeleted(const basq::String& name);
  void clear();

  const CFolderIndexHeader& getHeader() const { return m_header; }
  // The plain header, then the envelope of the entries.
  void storeHead(basq::CDataOutStream& out) const override;
  void storeState(basq::CDataOutStream& out) const override;

 private:
  void writeEntry(FolderIndexEntryType type, const basq::String& name, bool changed, int64_t nodeID,
                  const CFolderIndexMetaInfo& metaInfo, const CFolderIndexData* data, int32_t dataCount,
                  const CBackupPath* hardLinkedObjectPath);

  CFolderIndexHeader m_header;
};

class CFolderIndexReader : public CReaderBase {
 public:
  CFolderIndexReader() = default;

  void load(basq::CDataInStream& in, reliq::CPasswordKeyCache* keyCache) override;
  // Moves to the next entry; false after the last one.
  bool next();

  const CFolderIndexHeader& getHeader() const { return m_header; }
  // Before the first entry: type -1, node ID -1, changed true. Of a deleted
  // entry only the type, name and changed (true) mean anything.
  int32_t getCurrType() const { return m_currType; }
  const basq::String& getCurrName() const { return m_currName; }
  bool getCurrChanged() const { return m_currChanged; }
  int64_t getCurrNodeID() const { return m_currNodeID; }
  const CBackupPath& getCurrHardLinkedObjectPath() const { return m_currHardLinkedObjectPath; }
  const CFolderIndexMetaInfo& getCurrMetaInfo() const { return m_currMetaInfo; }
  int32_t getCurrDataCount() const { return static_cast<int32_t>(m_currData.size()); }
  const CFolderIndexData& getCurrData(int32_t index) const;
  // A reader standing on a copy of the current entry, for a user that needs
  // the entry after this reader moved on; it holds no entries to move to.
  basq::P<CFolderIndexReader> cloneCurrEntry() const;

 private:
  CFolderIndexHeader m_header;
  int32_t m_currType = -1;
  basq::String m_currName;
  bool m_currChanged = true;
  int64_t m_currNodeID = -1;
  CBackupPath m_currHardLinkedObjectPath;
  CFolderIndexMetaInfo m_currMetaInfo;
  basq::TArray<CFolderIndexData> m_currData;
};

}  // namespace strx
