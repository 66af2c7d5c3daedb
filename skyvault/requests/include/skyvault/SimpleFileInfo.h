#pragma once
// What every cloud provider answers about one item and about a folder's
// contents. CSimpleFileInfoBase is a plain record (kind, size, three
// times) with fixed answers for what cloud storage has not (attributes,
// links, owners, security); provider records fill its fields after
// construction. CSimpleFolderContentsIterator collects a listing in memory
// and walks it in ordinal order of the names' UTF-16 text. Neither locks:
// one thread fills, then readers only read.

#include <cstdint>

#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/Map.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "basq/URI.h"

namespace skyvault {

class CSimpleFileInfoBase : public basq::CBase, public virtual basq::IFileInfoBase {
 public:
  explicit CSimpleFileInfoBase(const basq::CURI& uri) : uri(uri) {}

  Type getType() override { return type; }
  // Throws "File size is unknown" while the size is -1.
  int64_t getSize() override;
  SymLinkType getSymLinkType() override { return symLinkNone; }
  SymLinkFlavor getSymLinkFlavor() override { return flavorNone; }
  basq::String getSymLinkTargetPath() override { return basq::String(); }
  basq::CTime getCreatedTime() override { return createdTime; }
  basq::CTime getDataModifiedTime() override { return dataModifiedTime; }
  basq::CTime getMetaModifiedTime() override { return metaModifiedTime; }
  basq::CTime getAccessedTime() override { return basq::CTime::invalid(); }
  int64_t tryGetID() override { return -1; }
  int64_t tryGetVolumeID() override { return -1; }
  int64_t tryGetTemporaryVolumeID() override { return -1; }
  bool isHidden() override { return false; }
  bool isReadOnly() override { return false; }
  bool isSystem() override { return false; }
  bool isArchive() override { return false; }
  bool isIndexable() override { return true; }
  bool isCompressed() override { return false; }
  bool isEncrypted() override { return false; }
  bool isSparse() override { return false; }
  bool isHardLinked() override { return false; }
  int64_t getHardLinkCount() override { return 1; }
  bool hasWindowsInfo() override { return false; }
  uint32_t getWindowsAttributes() override { return 0; }
  basq::String getWindowsSecurityString() override { return basq::getEmptyString(); }
  bool hasUnixInfo() override { return false; }
  uint64_t getUnixMode() override { return 0; }
  int64_t getUnixOwner() override { return 0; }
  int64_t getUnixGroup() override { return 0; }
  int64_t getUnixUserID() override { return 0; }
  int64_t getUnixGroupID() override { return 0; }
  basq::String getUnixUserName() override { return basq::String(); }
  basq::String getUnixGroupName() override { return basq::String(); }
  uint32_t getCachedInfoMask() override { return 0x3ffffffu; }

 protected:
  // CError with the message and the item's "uri".
  [[noreturn]] void throwError(const basq::String& message) const;

  basq::CURI uri;
  Type type = typeFile;  // providers store typeFile or typeFolder
  int64_t size = -1;     // -1: unknown
  basq::CTime createdTime;
  basq::CTime dataModifiedTime;
  basq::CTime metaModifiedTime;
};

class CSimpleFolderContentsIterator : public basq::CBase, public virtual basq::IFolderContentsIterator {
 public:
  CSimpleFolderContentsIterator() = default;

  // A name a server sent may become a path component only when this holds:
  // not empty, not "." or "..", no "/", "\", NUL or other control
  // character (after the provider has unescaped it).
  static bool isSafeItemName(const basq::String& name);

  // A later item of the same name replaces the earlier one. An unsafe name
  // is left out with a warning.
  void addItem(const basq::String& name, basq::IFileInfoBase* info);
  // Once, after the last addItem and before the walk.
  void allItemsAdded();

  bool nextItem() override;
  basq::String getItemName() override;
  basq::P<basq::IFileInfoBase> getItemInfo() override;

  size_t getItemCount() const { return m_items.size(); }

 private:
  using Items = basq::TMap<basq::String, basq::P<basq::IFileInfoBase>>;
  Items m_items;
  Items::iterator m_next;
  Items::iterator m_current;
};

}  // namespace skyvault
