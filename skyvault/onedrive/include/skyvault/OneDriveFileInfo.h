#pragma once
// COneDriveFileInfo: the file information of one Graph drive item (folder
// or file facet, size, created and modified times), with the item's name as
// the storage shows it and its cloud ID, a Graph path that addresses the
// item directly: "/drives/D/items/ID", or "/me/drive/items/ID" when the
// answer named no drive. Missing members are logged, never thrown: an item
// without an ID has an empty cloud ID and cannot be addressed by ID.

#include <json/json.h>

#include "skyvault/SimpleFileInfo.h"

namespace skyvault {

class COneDriveFileInfo : public CSimpleFileInfoBase {
 public:
  COneDriveFileInfo(const basq::CURI& uri, const Json::Value& item);

  basq::String getCloudID() const { return m_cloudID; }
  basq::String getItemName() const { return m_itemName; }
  basq::CURI getURI() const { return uri; }
  // -1 when the item named no size (getSize throws then).
  int64_t getKnownSize() const { return size; }

  // An empty item ID gives "".
  static basq::String encodeCloudId(const basq::String& driveID, const basq::String& itemID);
  // False, both outputs empty, for a path address ("/root"), a bare drive
  // ("/drive", "/me") or anything without "/items/".
  static bool decodeCloudId(const basq::String& cloudID, basq::String& driveID, basq::String& itemID);

 private:
  basq::String m_itemName;
  basq::String m_cloudID;
};

}  // namespace skyvault
