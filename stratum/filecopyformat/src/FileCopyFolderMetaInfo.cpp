#include "strx/FileCopyFolderMetaInfo.h"

#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>

#include "basq/Error.h"
#include "basq/FileStream.h"
#include "strx/FileCopyNameManager.h"

namespace strx {

using basq::CTime;
using basq::String;

namespace {

// A failure carries at most the first 10,000 characters of the file: enough to see the fault, no flood.
constexpr size_t kMaxTextInError = 10000;

CTime readTime(const Json::Value& item, const char* key) {
  const Json::Value& v = item[key];
  if (v.isNull()) return CTime();
  return basq::CTimeFields::parseISODateTime(String(v.asString())).toTimeUTC();
}

int64_t readSize(const Json::Value& item, const char* key) {
  const Json::Value& v = item[key];
  return v.isNull() ? -1 : static_cast<int64_t>(v.asInt64());
}

String textForError(const std::string& bytes) {
  String text(bytes);
  if (text.length() > kMaxTextInError) text = text.left(kMaxTextInError) + "<snipped...>";
  return text;
}

}  // namespace

String CFileCopyFolderMetaInfo::timeToText(const CTime& t) { return basq::CTimeFields::fromTimeUTC(t).toISODateTime(6); }

void CFileCopyFolderMetaInfo::load(basq::IInStream* in) {
  m_itemMap.clear();
  basq::TBuffer<unsigned char> buffer;
  basq::readFileIntoBuffer(in, buffer);
  const std::string bytes(reinterpret_cast<const char*>(buffer.data()), buffer.size());
  try {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(bytes.data(), bytes.data() + bytes.size(), &root, &errors))
      throw basq::CError("File copy meta info file is not valid JSON data.", String(), -1,
                         basq::CProps{{"uri", in->getURI().toString(true)}});
    const Json::Value& items = root["items"];
    if (items.isNull()) return;
    for (const std::string& name : items.getMemberNames()) {
      const Json::Value& item = items[name];
      if (item.isNull()) continue;
      m_itemMap.set(String(name), Item{readTime(item, "m"), readSize(item, "s"), readTime(item, "pm"),
                                       readSize(item, "ps")});
    }
  } catch (basq::CError& e) {
    e.setProp("jsonData", textForError(bytes));
    throw;
  } catch (const std::exception& e) {
    throw basq::CError(String(e.what()), String(), -1,
                       basq::CProps{{"uri", in->getURI().toString(true)}, {"jsonData", textForError(bytes)}});
  }
}

void CFileCopyFolderMetaInfo::store(basq::IOutStream* out) const {
  Json::Value items(Json::objectValue);
  for (const auto& [name, item] : m_itemMap) {
    Json::Value v(Json::objectValue);
    if (item.modifiedTime.isValid()) v["m"] = timeToText(item.modifiedTime).toUTF8();
    if (item.sourceSize != -1) v["s"] = Json::Int64(item.sourceSize);
    if (item.prevModifiedTime.isValid()) v["pm"] = timeToText(item.prevModifiedTime).toUTF8();
    if (item.prevSourceSize != -1) v["ps"] = Json::Int64(item.prevSourceSize);
    items[name.toUTF8()] = v;
  }
  Json::Value root(Json::objectValue);
  root["items"] = items;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
  const std::string text = writer.write(root);
#pragma GCC diagnostic pop
  out->write(text.data(), static_cast<int64_t>(text.size()));
}

CFileCopyFolderMetaInfo::Item CFileCopyFolderMetaInfo::getItemFromOldRevAssocID(const String& oldRevAssocID,
                                                                               const CFileCopyNameManager& names) const {
  for (const auto& [name, item] : m_itemMap) {
    String assocID;
    CTime modified, superseded;
    names.parseDestName(name, assocID, modified, superseded);
    if (assocID == oldRevAssocID) return item;
  }
  return Item();
}

}  // namespace strx
