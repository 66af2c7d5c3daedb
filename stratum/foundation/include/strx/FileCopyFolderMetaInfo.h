#pragma once
// The items of a file-copy storage folder's meta file: times and sizes of
// the current and the previous revision of each file.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Map.h"
#include "basq/String.h"
#include "basq/Time.h"

namespace strx {

class CFileCopyFolderMetaInfo : public basq::CBase {
 public:
  struct Item {
    basq::CTime modifiedTime;
    int64_t size = -1;
    basq::CTime previousModifiedTime;
    int64_t previousSize = -1;
    bool operator==(const Item&) const = default;
  };
  using ItemMap = basq::TMap<basq::String, Item>;

  CFileCopyFolderMetaInfo() = default;
  CFileCopyFolderMetaInfo(const CFileCopyFolderMetaInfo&) = default;
  CFileCopyFolderMetaInfo(CFileCopyFolderMetaInfo&&) = default;
  CFileCopyFolderMetaInfo& operator=(const CFileCopyFolderMetaInfo&) = default;
  CFileCopyFolderMetaInfo& operator=(CFileCopyFolderMetaInfo&&) = default;
  ~CFileCopyFolderMetaInfo() override = default;

  // Overwrites an item stored under the name.
  void addItem(const basq::String& name, const basq::CTime& modifiedTime, int64_t size,
               const basq::CTime& previousModifiedTime, int64_t previousSize) {
    m_itemMap.set(name, Item{modifiedTime, size, previousModifiedTime, previousSize});
  }
  // Names compare exactly; a missing name gives unset times and sizes -1.
  Item getItem(const basq::String& name) const { return m_itemMap.getOr(name, Item()); }
  ItemMap& getItemMap() { return m_itemMap; }
  const ItemMap& getItemMap() const { return m_itemMap; }

 private:
  ItemMap m_itemMap;
};

}  // namespace strx
