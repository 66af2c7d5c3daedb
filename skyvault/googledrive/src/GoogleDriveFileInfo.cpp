#include "skyvault/GoogleDriveFileInfo.h"

#include "basq/Time.h"
#include "skyvault/GoogleDriveFileSystem.h"
#include "skyvault/JSON.h"

namespace skyvault {

using basq::String;

String googleDriveText(const Json::Value& value) {
  if (value.isObject() || value.isArray()) return String();
  return decodeJsonStringVal(value);
}

namespace {

String member(const Json::Value& resource, const char* name) {
  return resource.isObject() ? googleDriveText(resource[name]) : String();
}

}  // namespace

CGoogleDriveFileInfo::CGoogleDriveFileInfo(const basq::CURI& uri, const Json::Value& fileResource)
    : CSimpleFileInfoBase(uri) {
  type = member(fileResource, "mimeType") == folderMimeType() ? typeFolder : typeFile;
  const String fileSize = member(fileResource, "fileSize");
  size = fileSize.isEmpty() ? -1 : basq::parseInt64(fileSize);
  const String modified = member(fileResource, "modifiedDate");
  if (!modified.isEmpty()) dataModifiedTime = basq::CTimeFields::parseISODateTime(modified).toTime();
  const String created = member(fileResource, "createdDate");
  if (!created.isEmpty()) createdTime = basq::CTimeFields::parseISODateTime(created).toTime();
}

CGoogleDriveMetaModifier::CGoogleDriveMetaModifier(CGoogleDriveFileSystem* fileSystem, const basq::CURI& uri)
    : m_fileSystem(fileSystem), m_uri(uri) {}

std::string CGoogleDriveMetaModifier::modifiedDateBody(basq::CTime t) {
  // UTC: the service keeps instants, and a zone offset would only be turned back.
  basq::CTimeFields fields(t, basq::CTimeFields::kindUTC);
  // A time on a whole second is sent one millisecond later: the service drops a zero fraction otherwise.
  if (fields.micros / 1000 == 0) fields.micros = 1000;
  return "{ \"modifiedDate\": " + toJSONLiteral(fields.toISODateTime(3)) + " }";
}

void CGoogleDriveMetaModifier::setDataModifiedTime(basq::CTime t) {
  m_fileSystem->changeObjectMetaInfo(m_uri, modifiedDateBody(t), "setModifiedDate=true");
}

}  // namespace skyvault
