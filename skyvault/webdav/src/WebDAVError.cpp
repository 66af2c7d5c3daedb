/*
 * Turns server answers into the engine's own objects: an error XML body becomes a CWebDAVError
 * whose details sit in numbered and named properties, and one response of a multistatus becomes a
 * file information record. Both work on data that is already parsed or received; nothing here
 * sends a request.
 */
#include "skyvault/WebDAVError.h"

#include "netloom/HTTPUtils.h"

namespace skyvault {

CWebDAVError::CWebDAVError(const CXmlNode* node, const basq::String& status, const basq::String& description,
                           const basq::CProps& props)
    : basq::CError(status.isEmpty() ? basq::String() : netloom::getInfoFromHTTPStatusLine(status), "http",
                   status.isEmpty() ? -1 : netloom::getStatusCodeFromHTTPStatusLine(status), props) {
  if (node) {
    if (!node->getChildren().empty()) setProp("webdav.type", node->getChildren().front()->getName());
    int n = 0;
    for (const auto& child : node->getChildren())
      if (child->getName() == "href") setProp("webdav.href" + basq::toString(n++), child->getContent());
  }
  if (!description.isEmpty()) setProp("webdav.desc", description);
}

basq::P<CWebDAVError> CWebDAVError::parse(const basq::TBuffer<unsigned char>& body, const basq::String& status) {
  std::unique_ptr<CXmlNode> root = CXmlNode::parseDocument(body);
  if (!root) throw basq::CError("Skyvault: Cannot parse data for error XML: not valid XML.");
  return new CWebDAVError(root.get(), status, basq::String(), basq::CProps());
}

void CWebDAVError::getHRefs(basq::TList<basq::String>& out) const {
  // The constructor numbers the hrefs from 0 without gaps, so the first empty value marks the end.
  for (int n = 0;; ++n) {
    basq::String value = getProp("webdav.href" + basq::toString(n));
    if (value.isEmpty()) return;
    out.add(value);
  }
}

namespace {

template <class T>
const T* castProperty(const CProperty* p, const char* to) {
  auto* typed = dynamic_cast<const T*>(p);
  if (!typed) throw basq::CCastError("skyvault::CProperty", to);
  return typed;
}

// 1970-01-01T00:00:00.000 is what some servers write for "not known".
bool isUsableTime(const basq::CTimeFields& f) {
  if (f.isUnset()) return false;
  // The fraction is compared in whole milliseconds: 400 microseconds past the epoch still counts
  // as not known, 1000 microseconds is a real time.
  return !(f.year == 1970 && f.month == 1 && f.day == 1 && f.hour == 0 && f.minute == 0 && f.second == 0 &&
           f.micros / 1000 == 0);
}

}  // namespace

CWebDAVFileInfo::CWebDAVFileInfo(const basq::CURI& uri, const CResponse* response) : CSimpleFileInfoBase(uri) {
  for (const auto& group : response->getPropStatList()) {
    // A server puts properties it lacks into a group with a failure status such as 404; their
    // values mean nothing.
    if (!group->isOK()) continue;
    if (auto p = group->tryGetProperty("{DAV:}resourcetype")) {
      if (castProperty<CProperty_ResourceType>(p.get(), "skyvault::CProperty_ResourceType")->isCollection()) {
        type = typeFolder;
        // Clears a length that an earlier group may have set.
        size = 0;
      } else {
        type = typeFile;
      }
    }
    if (auto p = group->tryGetProperty("{DAV:}creationdate")) {
      basq::CTimeFields f = castProperty<CProperty_DateTime>(p.get(), "skyvault::CProperty_DateTime")->getDateTime();
      if (isUsableTime(f)) createdTime = f.toTime();
    }
    if (auto p = group->tryGetProperty("{DAV:}getlastmodified")) {
      basq::CTimeFields f = castProperty<CProperty_DateTime>(p.get(), "skyvault::CProperty_DateTime")->getDateTime();
      if (isUsableTime(f)) dataModifiedTime = f.toTime();
    }
    if (auto p = group->tryGetProperty("{DAV:}getcontentlength")) {
      // The type has to be read before the length: some servers report a length for collections
      // too, and a folder's size stays 0.
      if (type != typeFolder) size = castProperty<CProperty_Int>(p.get(), "skyvault::CProperty_Int")->getIntValue();
    }
  }
}

}  // namespace skyvault
