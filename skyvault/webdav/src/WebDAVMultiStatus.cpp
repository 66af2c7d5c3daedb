#include "skyvault/WebDAVMultiStatus.h"

#include "basq/Log.h"
#include "netloom/HTTPUtils.h"
#include "skyvault/WebDAVError.h"

namespace skyvault {

namespace {

// -1 for an empty status; a line that does not parse throws.
int32_t statusCode(const basq::String& status) {
  return status.isEmpty() ? -1 : netloom::getStatusCodeFromHTTPStatusLine(status);
}

void logIgnored(const char* kind, const basq::String& name, const basq::String& value, const basq::CError& e) {
  basq::log(basq::LogError,
            "Error parsing WebDAV " + basq::String(kind) + " property (name: " + name + ", value: '" + value +
                "'). Ignoring.",
            basq::String(), &e);
}

// A copy of a group's or response's error, or a new one from its status.
void throwStatusError(const basq::String& status, const basq::String& description, const CWebDAVError* error) {
  int32_t code = statusCode(status);
  if (code >= 200 && code <= 299) return;
  if (error) error->throwClone();
  if (code != -1) throw CWebDAVError(nullptr, status, description, basq::CProps());
}

}  // namespace

// Properties

basq::P<CProperty> CProperty::parse(const CXmlNode* node) {
  const basq::String& name = node->getName();
  if (name == "{DAV:}creationdate" || name == "{DAV:}getlastmodified") return new CProperty_DateTime(node);
  if (name == "{DAV:}getcontentlength" || name == "{DAV:}quota-available-bytes" || name == "{DAV:}quota-used-bytes")
    return new CProperty_Int(node);
  if (name == "{DAV:}resourcetype") return new CProperty_ResourceType(node);
  if (name == "{DAV:}supportedlock") return new CProperty_SupportedLock(node);
  return new CProperty(name, node->getContent());
}

CProperty_DateTime::CProperty_DateTime(const CXmlNode* node) : CProperty(node->getName(), node->getContent()) {
  dateTime.setUnset();
  if (value.isEmpty()) return;
  try {
    basq::CTimeFields fields;
    if (netloom::tryParseHttpDateTime(value, fields))
      dateTime = fields;
    else
      dateTime = basq::CTimeFields::parseISODateTime(value);
  } catch (const basq::CError& e) {
    dateTime.setUnset();
    logIgnored("datetime", name, value, e);
  }
}

CProperty_Int::CProperty_Int(const CXmlNode* node) : CProperty(node->getName(), node->getContent()) {
  if (value.isEmpty()) return;
  try {
    intValue = basq::parseInt64(value);
  } catch (const basq::CError& e) {
    intValue = -1;
    logIgnored("integer", name, value, e);
  }
}

CProperty_ResourceType::CProperty_ResourceType(const CXmlNode* node) : CProperty(node->getName(), basq::String()) {
  for (const auto& child : node->getChildren())
    if (child->getName() == "{DAV:}collection") {
      collection = true;
      break;
    }
}

CProperty_SupportedLock::CProperty_SupportedLock(const CXmlNode* node)
    : CProperty(node->getName(), basq::String()) {
  for (const auto& entry : node->getChildren()) {
    if (entry->getName() != "{DAV:}lockentry") continue;
    basq::String scope, type;
    for (const auto& part : entry->getChildren()) {
      if (part->getName() == "{DAV:}lockscope") {
        for (const auto& s : part->getChildren())
          if (s->getName() == "{DAV:}exclusive" || s->getName() == "{DAV:}shared") scope = s->getName();
      } else if (part->getName() == "{DAV:}locktype") {
        for (const auto& t : part->getChildren())
          if (t->getName() == "{DAV:}write") type = "{DAV:}write";
      }
    }
    if (type != "{DAV:}write") continue;
    if (scope == "{DAV:}exclusive") exclusiveWrite = true;
    if (scope == "{DAV:}shared") sharedWrite = true;
  }
}

// Property groups

CPropStat::CPropStat(const CXmlNode* node) {
  const CXmlNode* errorNode = nullptr;
  for (const auto& child : node->getChildren()) {
    const basq::String& n = child->getName();
    if (n == "{DAV:}responsedescription")
      description = child->getContent();
    else if (n == "{DAV:}error")
      errorNode = child.get();
    else if (n == "{DAV:}status")
      status = child->getContent();
    else if (n == "{DAV:}prop")
      for (const auto& p : child->getChildren()) properties.set(p->getName(), CProperty::parse(p.get()));
  }
  if (errorNode)
    error = new CWebDAVError(errorNode, status, description, basq::CProps{{"propNames", getPropertyNameString()}});
}

basq::PC<CWebDAVError> CPropStat::getError() const { return error; }

basq::P<CProperty> CPropStat::tryGetProperty(const basq::String& name) const {
  const basq::P<CProperty>* p = properties.find(name);
  return p ? *p : nullptr;
}

basq::String CPropStat::getPropertyNameString() const {
  basq::String out;
  for (const auto& [name, property] : properties) {
    if (!out.isEmpty()) out += u',';
    out += name;
  }
  return out;
}

bool CPropStat::isOK() const {
  if (status.isEmpty()) return false;
  int32_t code = statusCode(status);
  return code >= 200 && code <= 299;
}

void CPropStat::throwErrorIfFailed() const { throwStatusError(status, description, error.get()); }

// Responses

CResponse::CResponse(const CXmlNode* node) {
  if (!node) throw basq::CError("WebDAV: response expected but missing.");
  if (node->getName() != "{DAV:}response")
    throw basq::CError("WebDAV: DAV:response expected but got " + node->getName());
  const CXmlNode* errorNode = nullptr;
  for (const auto& child : node->getChildren()) {
    const basq::String& n = child->getName();
    if (n == "{DAV:}responsedescription") {
      description = child->getContent();
    } else if (n == "{DAV:}href") {
      basq::String text = child->getContent().trim();
      // A server's text: one that is no URI at all is kept as a path, which
      // the listing then refuses as no child of its folder.
      try {
        hrefs.add(basq::CURI(text));
      } catch (const basq::CError&) {
        hrefs.add(basq::CURI().setPath(text));
      }
    } else if (n == "{DAV:}propstat") {
      propstats.add(new CPropStat(child.get()));
    } else if (n == "{DAV:}error") {
      errorNode = child.get();
    } else if (n == "{DAV:}status") {
      status = child->getContent();
    } else if (n == "{DAV:}location") {
      for (const auto& l : child->getChildren())
        if (l->getName() == "href") {
          location = l->getContent();
          break;
        }
    }
  }
  if (errorNode) error = new CWebDAVError(errorNode, status, description, basq::CProps());
}

basq::PC<CWebDAVError> CResponse::getError() const { return error; }

void CResponse::throwErrorIfFailed() const {
  try {
    throwStatusError(status, description, error.get());
  } catch (CWebDAVError& e) {
    if (!description.isEmpty() && e.getWebDAVDescription().isEmpty()) e.setWebDAVDescription(description);
    throw;
  }
}

// The document

CMultiStatus::CMultiStatus(const CXmlNode* root) {
  if (!root) throw basq::CError("WebDAV: multistatus expected but missing.");
  if (root->getName() != "{DAV:}multistatus")
    throw basq::CError("WebDAV: {DAV:}multistatus expected but got " + root->getName());
  for (const auto& child : root->getChildren()) {
    if (child->getName() == "{DAV:}response")
      responses.add(new CResponse(child.get()));
    else if (child->getName() == "{DAV:}responsedescription")
      description = child->getContent();
  }
}

basq::P<CMultiStatus> CMultiStatus::parse(const basq::TBuffer<unsigned char>& body) {
  std::unique_ptr<CXmlNode> root = CXmlNode::parseDocument(body);
  if (!root) throw basq::CError("Skyvault: Cannot parse data for multistatus: not valid XML.");
  return new CMultiStatus(root.get());
}

void CMultiStatus::throwErrorIfFailed() const {
  for (const auto& r : responses) r->throwErrorIfFailed();
}

basq::PC<CProperty_ResourceType> CMultiStatus::findResourceType() const {
  for (const auto& r : responses)
    for (const auto& group : r->getPropStatList()) {
      basq::P<CProperty> p = group->tryGetProperty("{DAV:}resourcetype");
      if (!p) continue;
      group->throwErrorIfFailed();
      auto* typed = dynamic_cast<const CProperty_ResourceType*>(p.get());
      if (!typed) throw basq::CCastError("skyvault::CProperty", "skyvault::CProperty_ResourceType");
      return typed;
    }
  return nullptr;
}

}  // namespace skyvault
