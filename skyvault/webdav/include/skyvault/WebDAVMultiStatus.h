#pragma once
// The answer of a PROPFIND or PROPPATCH (HTTP 207) as a read-only tree: a
// CMultiStatus holds its CResponse elements, each response its CPropStat
// groups, each group its typed properties. Element names are compared in
// expanded form ("{DAV:}href"), exactly. Failed statuses and WebDAV error
// elements are kept, and raised only by throwErrorIfFailed and
// findResourceType.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/List.h"
#include "basq/Map.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "basq/URI.h"
#include "skyvault/WebDAVXml.h"

namespace skyvault {

class CWebDAVError;

class CProperty : public basq::CBase {
 public:
  CProperty(const basq::String& name, const basq::String& value) : name(name), value(value) {}
  // The kind the element's name calls for.
  static basq::P<CProperty> parse(const CXmlNode* node);

  basq::String getName() const { return name; }
  basq::String getValue() const { return value; }

 protected:
  basq::String name;
  basq::String value;
};

class CProperty_DateTime : public CProperty {
 public:
  explicit CProperty_DateTime(const CXmlNode* node);
  // Unset when the text is empty or neither an HTTP nor an ISO 8601 date.
  basq::CTimeFields getDateTime() const { return dateTime; }

 private:
  basq::CTimeFields dateTime;
};

class CProperty_Int : public CProperty {
 public:
  explicit CProperty_Int(const CXmlNode* node);
  // -1 when the text is empty or no decimal number.
  int64_t getIntValue() const { return intValue; }

 private:
  int64_t intValue = -1;
};

class CProperty_ResourceType : public CProperty {
 public:
  explicit CProperty_ResourceType(const CXmlNode* node);
  bool isCollection() const { return collection; }

 private:
  bool collection = false;
};

class CProperty_SupportedLock : public CProperty {
 public:
  explicit CProperty_SupportedLock(const CXmlNode* node);
  bool supportsSharedWriteLocks() const { return sharedWrite; }
  bool supportsExclusiveWriteLocks() const { return exclusiveWrite; }

 private:
  bool sharedWrite = false;
  bool exclusiveWrite = false;
};

class CPropStat : public basq::CBase {
 public:
  using PropertyMap = basq::TMap<basq::String, basq::P<CProperty>>;

  explicit CPropStat(const CXmlNode* node);

  basq::String getStatus() const { return status; }
  basq::String getDescription() const { return description; }
  basq::PC<CWebDAVError> getError() const;
  const PropertyMap& getPropertyMap() const { return properties; }
  basq::P<CProperty> tryGetProperty(const basq::String& name) const;
  // The names in map order, joined by ",".
  basq::String getPropertyNameString() const;
  // A status line with a code of 200 to 299.
  bool isOK() const;
  void throwErrorIfFailed() const;

 private:
  basq::String status;
  basq::String description;
  basq::P<CWebDAVError> error;
  PropertyMap properties;
};

class CResponse : public basq::CBase {
 public:
  explicit CResponse(const CXmlNode* node);

  basq::String getDescription() const { return description; }
  basq::String getStatus() const { return status; }
  basq::PC<CWebDAVError> getError() const;
  basq::String getLocation() const { return location; }
  const basq::TList<basq::CURI>& getHRefList() const { return hrefs; }
  const basq::TList<basq::P<CPropStat>>& getPropStatList() const { return propstats; }
  // The response's own status only; its groups are not looked at.
  void throwErrorIfFailed() const;

 private:
  basq::String description;
  basq::String status;
  basq::P<CWebDAVError> error;
  basq::String location;
  basq::TList<basq::CURI> hrefs;
  basq::TList<basq::P<CPropStat>> propstats;
};

class CMultiStatus : public basq::CBase {
 public:
  explicit CMultiStatus(const CXmlNode* root);
  static basq::P<CMultiStatus> parse(const basq::TBuffer<unsigned char>& body);

  const basq::TList<basq::P<CResponse>>& getResponseList() const { return responses; }
  basq::String getResponseDescription() const { return description; }
  void throwErrorIfFailed() const;
  // The first "{DAV:}resourcetype" of any group of any response, after its
  // group's status check; null when none holds one.
  basq::PC<CProperty_ResourceType> findResourceType() const;

 private:
  basq::String description;
  basq::TList<basq::P<CResponse>> responses;
};

}  // namespace skyvault
