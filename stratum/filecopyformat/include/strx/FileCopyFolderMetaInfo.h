#pragma once
// The meta file of one file-copy storage folder ("[[meta]]", and
// "[[meta-new]]" while a run writes the folder): per stored file the exact
// time and size of the source behind its newest and its newest old
// revision, which the stored files alone cannot tell. Stored as JSON.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Map.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "basq/Time.h"

namespace strx {

class CFileCopyNameManager;

class CFileCopyFolderMetaInfo : public basq::CBase {
 public:
  // Unknown times are invalid, unknown sizes -1.
  struct Item {
    basq::CTime modifiedTime;
    int64_t sourceSize = -1;
    basq::CTime prevModifiedTime;
    int64_t prevSourceSize = -1;
    bool operator==(const Item&) const = default;
  };
  // Keyed by the file's name in the storage folder, exactly.
  using ItemMap = basq::TMap<basq::String, Item>;

  CFileCopyFolderMetaInfo() = default;
  CFileCopyFolderMetaInfo(const CFileCopyFolderMetaInfo&) = default;
  CFileCopyFolderMetaInfo(CFileCopyFolderMetaInfo&&) = default;
  CFileCopyFolderMetaInfo& operator=(const CFileCopyFolderMetaInfo&) = default;
  CFileCopyFolderMetaInfo& operator=(CFileCopyFolderMetaInfo&&) = default;
  ~CFileCopyFolderMetaInfo() override = default;

  // What a reader of one folder looks up: items by name (getItem), and
  // by association ID the item of the first name that carries it
  // (getItemFromOldRevAssocID, association IDs as `names` tells them).
  struct Lookups {
    basq::TSet<basq::String> names;
    basq::TSet<basq::String> assocIDs;
    const CFileCopyNameManager* nameManager = nullptr;
  };

  // Replaces the map, reading the stream in pieces: no more than the items
  // kept and a run of 64 KiB between separators (no name or value of ours
  // is longer) is held, so a meta file of any size is read in memory
  // bounded by the folder. With lookups only the items they can find are
  // kept: for names unique in the file, as the writer writes them, both
  // lookups give what they give of the whole map. A failure carries the
  // file's text (cut to 10,000 characters) in "jsonData"; the object is
  // then to be discarded.
  void load(basq::IInStream* in, const Lookups* lookups = nullptr);
  // One write of the UTF-8 JSON text; unknown values are left out.
  void store(basq::IOutStream* out) const;

  // Overwrites an item stored under the name.
  void addItem(const basq::String& name, const basq::CTime& modifiedTime, int64_t sourceSize,
               const basq::CTime& prevModifiedTime, int64_t prevSourceSize) {
    m_itemMap.set(name, Item{modifiedTime, sourceSize, prevModifiedTime, prevSourceSize});
  }
  // A missing name gives an empty item.
  Item getItem(const basq::String& name) const { return m_itemMap.getOr(name, Item()); }
  // The item of the first name, in map order, whose old revisions carry the
  // association ID; an empty item when none does.
  Item getItemFromOldRevAssocID(const basq::String& oldRevAssocID, const CFileCopyNameManager& names) const;
  ItemMap& getItemMap() { return m_itemMap; }
  const ItemMap& getItemMap() const { return m_itemMap; }

  // The JSON text of a time: ISO 8601 of its UTC fields to the microsecond.
  static basq::String timeToText(const basq::CTime& t);

 private:
  void keep(const basq::String& name, const Item& item, const Lookups* lookups,
            basq::TMap<basq::String, basq::String>& firstByAssocID);

  ItemMap m_itemMap;
};

}  // namespace strx
