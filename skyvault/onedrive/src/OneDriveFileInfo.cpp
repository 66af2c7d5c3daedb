#include "skyvault/OneDriveFileInfo.h"

#include "basq/Log.h"
#include "basq/Time.h"
#include "skyvault/JSON.h"
#include "skyvault/OneDriveFileSystem.h"

namespace skyvault {

using basq::String;

namespace {

bool present(const Json::Value& item, const char* name) { return item.isMember(name) && !item[name].isNull(); }

String text(const Json::Value& object, const char* name) {
  if (!object.isObject()) return String();
  const Json::Value& v = object[name];
  return v.isString() ? decodeJsonStringVal(v) : String();
}

basq::CTime timeOf(const Json::Value& item, const char* name) {
  const String t = text(item, name);
  if (t.isEmpty()) return basq::CTime::invalid();
  try {
    return basq::CTimeFields::parseISODateTime(t).toTime();
  } catch (const basq::CError&) {
    // A date the service mangled is no reason to lose the item.
    return basq::CTime::invalid();
  }
}

}  // namespace

COneDriveFileInfo::COneDriveFileInfo(const basq::CURI& uri, const Json::Value& item) : CSimpleFileInfoBase(uri) {
  m_itemName = COneDriveFileSystem::fromOneDriveName(uri.getPath().afterLast(u'/'));
  const bool isObject = item.isObject();
  if (isObject && present(item, "folder"))
    type = typeFolder;
  else if (isObject && present(item, "file"))
    type = typeFile;
  else
    type = typeUnknown;
  size = -1;
  if (isObject && item["size"].isIntegral()) size = item["size"].asInt64();
  dataModifiedTime = timeOf(item, "lastModifiedDateTime");
  createdTime = timeOf(item, "createdDateTime");
  const String name = text(item, "name");
  if (!name.isEmpty()) m_itemName = COneDriveFileSystem::fromOneDriveName(name);
  String driveID;
  const Json::Value parent = isObject ? item["parentReference"] : Json::Value();
  if (!parent.isObject()) {
    basq::logWarning("COneDriveFileInfo: Missing parentReference in JSON response for item '" + uri.toString(true) +
                     "' (itemName: '" + m_itemName + "')");
  } else {
    driveID = text(parent, "driveId");
    if (driveID.isEmpty())
      basq::logWarning("COneDriveFileInfo: Missing driveId in JSON response for item '" + uri.toString(true) +
                       "' (itemName: '" + m_itemName + "')");
  }
  const String itemID = text(item, "id");
  if (itemID.isEmpty())
    basq::logError("COneDriveFileInfo: Missing id in JSON response for item '" + uri.toString(true) +
                   "' (itemName: '" + m_itemName + "')");
  m_cloudID = encodeCloudId(driveID, itemID);
}

String COneDriveFileInfo::encodeCloudId(const String& driveID, const String& itemID) {
  if (itemID.isEmpty()) return String();
  return (driveID.isEmpty() ? String("/me/drive/items/") : "/drives/" + driveID + "/items/") + itemID;
}

bool COneDriveFileInfo::decodeCloudId(const String& cloudID, String& driveID, String& itemID) {
  driveID.clear();
  itemID.clear();
  const String items = "/items/";
  if (cloudID.contains(String("/root")) || cloudID.endsWith("/drive") || cloudID.endsWith("/me") ||
      !cloudID.contains(items))
    return false;
  const String::size_type itemsAt = cloudID.find(items);
  const String::size_type drivesAt = cloudID.find(String("/drives/"));
  if (drivesAt != String::npos) {
    itemID = cloudID.mid(itemsAt + items.size());
    const String::size_type start = drivesAt + 8;
    const String::size_type end = cloudID.find(u'/', start);
    driveID = cloudID.mid(start, end == String::npos ? String::npos : end - start);
    return true;
  }
  if (cloudID.contains(String("/me/drive/"))) {
    itemID = cloudID.mid(itemsAt + items.size());
    return true;
  }
  return false;
}

}  // namespace skyvault
