#pragma once
// The ID of a file of the data-based format, which is also its name:
//   "D-" item "-H"                        head of a data item (type 1)
//   "D-" item "-P-" unique "-" part       part of a data item (type 2, hex)
//   "D-" item "-LD-" source               link from a data item (type 3)
//   "D-" item "-LF-" source               link from a folder revision (type 4)
// Ordered by the text's UTF-16 code units.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "strx/DataItemID.h"
#include "strx/FolderRevisionID.h"

namespace strx {

class CDataBasedFileID : public basq::CBase, public virtual basq::IBase {
 public:
  enum Type : int32_t {
    typeUnset = -1,
    typeHead = 1,
    typePart = 2,
    typeDataItemLink = 3,
    typeFolderRevisionLink = 4,
  };

  CDataBasedFileID() = default;
  // Parses the text; a malformed one throws basq::CError.
  explicit CDataBasedFileID(const basq::String& text);
  CDataBasedFileID(const CDataBasedFileID& o) = default;
  CDataBasedFileID& operator=(const CDataBasedFileID& o) = default;

  // The texts of the four kinds. A link file belongs to the item it
  // points at (dataItemID) and names its source behind "-LD-" or "-LF-".
  static basq::String createDataItemHeadID(const CDataItemID& dataItemID);
  static basq::String createDataItemPartID(const CDataItemID& dataItemID, int64_t uniqueItemNum, int64_t partNum);
  static basq::String createDataItemToDataItemLinkID(const CDataItemID& sourceID, const CDataItemID& dataItemID);
  static basq::String createFolderRevisionToDataItemLinkID(const CFolderRevisionID& folderRevisionID,
                                                           const CDataItemID& dataItemID);

  const basq::String& toString() const { return m_text; }
  Type getType() const { return m_type; }
  const CDataItemID& getDataItemID() const { return m_dataItemID; }
  const basq::String& getLinkSourceID() const { return m_linkSourceID; }
  int64_t getDataItemPartUniqueItemNum() const { return m_dataItemPartUniqueItemNum; }
  int64_t getDataItemPartNum() const { return m_dataItemPartNum; }

  bool operator==(const CDataBasedFileID& o) const { return m_text == o.m_text; }
  bool operator!=(const CDataBasedFileID& o) const { return !(m_text == o.m_text); }
  bool operator<(const CDataBasedFileID& o) const { return m_text.compare(o.m_text) < 0; }
  bool operator<=(const CDataBasedFileID& o) const { return m_text.compare(o.m_text) <= 0; }
  bool operator>(const CDataBasedFileID& o) const { return m_text.compare(o.m_text) > 0; }
  bool operator>=(const CDataBasedFileID& o) const { return m_text.compare(o.m_text) >= 0; }

 private:
  basq::String m_text;
  Type m_type = typeUnset;
  CDataItemID m_dataItemID;
  basq::String m_linkSourceID;
  int64_t m_dataItemPartUniqueItemNum = -1;
  int64_t m_dataItemPartNum = -1;
};

// The stored description of one data-based file: uint8 version 1, the ID's
// text, the store time as int64 microseconds.
class CDataBasedFileDesc : public basq::CBase, public virtual basq::IBase {
 public:
  CDataBasedFileDesc() = default;
  CDataBasedFileDesc(const CDataBasedFileID& id, const basq::CTime& storeTime) : m_id(id), m_storeTime(storeTime) {}
  CDataBasedFileDesc(const CDataBasedFileDesc& o) = default;
  CDataBasedFileDesc& operator=(const CDataBasedFileDesc& o) = default;

  const CDataBasedFileID& getID() const { return m_id; }
  basq::CTime getStoreTime() const { return m_storeTime; }

  // A version other than 1 throws CStreamFormatError and keeps the contents.
  void load(basq::CDataInStream& in);
  void store(basq::CDataOutStream& out) const;

  bool operator==(const CDataBasedFileDesc& o) const {
    return m_id == o.m_id && m_storeTime.toMicros() == o.m_storeTime.toMicros();
  }
  bool operator!=(const CDataBasedFileDesc& o) const { return !(*this == o); }
  bool operator<(const CDataBasedFileDesc& o) const { return m_id < o.m_id; }
  bool operator<=(const CDataBasedFileDesc& o) const { return m_id <= o.m_id; }
  bool operator>(const CDataBasedFileDesc& o) const { return m_id > o.m_id; }
  bool operator>=(const CDataBasedFileDesc& o) const { return m_id >= o.m_id; }

 private:
  CDataBasedFileID m_id;
  basq::CTime m_storeTime;
};

}  // namespace strx
