#pragma once
// The process-wide services through which the base library and the engine
// read and write JSON and XML documents in a program that brings its own
// readers and writers (the API program installs both at start-up). Until a
// program installs one, get() is a CBadStateError: nothing here has a
// reader of its own to fall back on.

#include <map>
#include <memory>
#include <vector>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/String.h"
#include "basq/XMLElement.h"

namespace basq {

class IJsonService : public virtual IBase {
 public:
  // One value of a JSON document. The type codes cross to the installing
  // program and are fixed.
  struct Element {
    enum Type : int { typeNull = 0, typeBool = 1, typeNumber = 2, typeString = 3, typeArray = 4, typeObject = 5 };
    Type type = typeNull;
    bool boolValue = false;
    double numberValue = 0;
    String stringValue;
    std::vector<std::shared_ptr<Element>> arrayValue;
    std::map<String, std::shared_ptr<Element>> objectValue;  // ordered by key (ordinal)
  };

  // Both throw the service's error for text it cannot read or an element
  // it cannot write.
  virtual std::shared_ptr<Element> decodeJson(const std::string& utf8) = 0;
  virtual std::string encodeJson(const Element& element) = 0;

  // Safe on any thread.
  static P<IJsonService> get();
  // Replaces the service (null: none again).
  static void set(IJsonService* service);
  static bool isSet();
};

class IXmlService : public virtual IBase {
 public:
  // A document's root element; the bytes are the document in its own
  // encoding (UTF-8 unless it declares another).
  virtual P<CXMLElement> parse(const TBuffer<unsigned char>& bytes) = 0;
  // The element as a document (UTF-8, no declaration) into bytes, replacing
  // what they held.
  virtual void write(const CXMLElement& element, TBuffer<unsigned char>& bytes) = 0;

  static P<IXmlService> get();
  static void set(IXmlService* service);
  static bool isSet();
};

}  // namespace basq
