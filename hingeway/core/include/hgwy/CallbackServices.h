#pragma once
// The JSON, XML and translation services of the API process, which the API
// program supplies at start-up: the bridge wraps its call-backs into the
// base library's process-wide services, so every document the engine reads
// or writes in this process, and every text it translates, goes through
// the API program. A second installation replaces the first.
//
// What a call-back returns is the bridge's to free: texts with delete[]
// (UtilForCS::copyString allocates them so), element holders with delete.
// Call-backs may be called from any thread at once.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "basq/JsonService.h"
#include "basq/String.h"
#include "basq/XMLElement.h"

namespace hgwy {

class JsonServiceInitializerForCS {
 public:
  using Element = basq::IJsonService::Element;
  // The UTF-8 bytes and their count; a new holder of the root, or null.
  using DecodeCallback = std::shared_ptr<Element>* (*)(const char* utf8, int64_t byteCount);
  // The element, borrowed; a new zero-terminated UTF-8 text, or null.
  using EncodeCallback = char* (*)(const std::shared_ptr<Element>* element);

  // Decoding fails with std::runtime_error "JSON decoding error", encoding
  // with "JSON encoding error", when the call-back returns null.
  static void initGlobalService(DecodeCallback decode, EncodeCallback encode);
  static std::shared_ptr<Element>* copyElementPtr(const std::shared_ptr<Element>& element);
};

class XmlServiceInitializerForCS {
 public:
  // The tree that the API program reads and builds: attributes ordered by
  // name, children in document order.
  class Element {
   public:
    Element() = default;
    Element(const basq::String& name, const basq::String& text, std::map<basq::String, basq::String> attribs,
            std::vector<std::shared_ptr<Element>> children)
        : m_name(name), m_text(text), m_attribs(std::move(attribs)), m_children(std::move(children)) {}

    const basq::String& getName() const { return m_name; }
    const basq::String& getText() const { return m_text; }
    const std::map<basq::String, basq::String>& getAttribs() const { return m_attribs; }
    const std::vector<std::shared_ptr<Element>>& getChildren() const { return m_children; }

    static std::shared_ptr<Element> fromBasqElement(const basq::CXMLElement& element);
    static basq::P<basq::CXMLElement> toBasqElement(const Element& element);

   private:
    basq::String m_name;
    basq::String m_text;
    std::map<basq::String, basq::String> m_attribs;
    std::vector<std::shared_ptr<Element>> m_children;
  };

  // The document's bytes and their count; a new holder of the root, or null.
  using ParseCallback = std::shared_ptr<Element>* (*)(const unsigned char* bytes, int64_t byteCount);
  // The element, borrowed; a new zero-terminated UTF-8 text, or null.
  using WriteCallback = char* (*)(const std::shared_ptr<Element>* element);

  // Parsing fails with std::runtime_error "XML parse error", writing with
  // "XML write error", when the call-back returns null.
  static void initGlobalService(ParseCallback parse, WriteCallback write);
  static std::shared_ptr<Element>* copyElementPtr(const std::shared_ptr<Element>& element);
};

class TranslationServiceInitializerForCS {
 public:
  // A text's translation is its entry when that is not empty; else the part
  // after the first "#||#" of a text that has one (the context is not
  // shown); else the text. A context is looked up as context "#||#" text.
  static void initTranslations(const std::map<basq::String, basq::String>& translations);
};

}  // namespace hgwy
