/*
 * Installs process-wide JSON, XML and translation services for basq, the first two of which
 * forward their work to function pointers supplied by the API program. Results come back from
 * those callbacks as raw heap pointers that the service takes over and frees, and a null result
 * becomes a runtime_error. The copyElementPtr functions make result holders of the kind the decode
 * and parse callbacks must return. XML also passes through a conversion between basq's element
 * tree and the tree the callbacks see, while translations are answered from a fixed map without a
 * callback.
 */
#include "hgwy/CallbackServices.h"

#include <cstring>
#include <deque>
#include <stdexcept>
#include <utility>

#include "basq/TranslationService.h"

namespace hgwy {

using basq::P;
using basq::String;

namespace {

// Takes over a text the API program allocated.
std::string adoptText(char* text) {
  // The text must come from new char[], because the unique_ptr releases it with delete[], even if
  // building the string throws. It must also be non-null, which callers check first, and
  // zero-terminated, so an embedded zero byte would cut it short.
  std::unique_ptr<char[]> owned(text);
  return std::string(owned.get());
}

class JsonServiceImpl : public basq::CBase, public basq::IJsonService {
 public:
  JsonServiceImpl(JsonServiceInitializerForCS::DecodeCallback decode, JsonServiceInitializerForCS::EncodeCallback encode)
      : m_decode(decode), m_encode(encode) {}

  std::shared_ptr<Element> decodeJson(const std::string& utf8) override {
    // Deleting the holder frees just the outer shared_ptr object; the copy returned below keeps
    // the element itself alive.
    std::unique_ptr<std::shared_ptr<Element>> holder(m_decode(utf8.data(), static_cast<int64_t>(utf8.size())));
    // Only a null holder counts as failure here. An empty shared_ptr inside a holder is passed on
    // to the caller, whereas XML parsing rejects it.
    if (!holder) throw std::runtime_error("JSON decoding error");
    return *holder;
  }

  std::string encodeJson(const Element& element) override {
    // The callback expects a shared_ptr, so the element is copied into one. The pointer to it is
    // valid just for the duration of the call; a callback that keeps the element must copy the
    // shared_ptr.
    const auto shared = std::make_shared<Element>(element);
    char* text = m_encode(&shared);
    if (!text) throw std::runtime_error("JSON encoding error");
    return adoptText(text);
  }

 private:
  const JsonServiceInitializerForCS::DecodeCallback m_decode;
  const JsonServiceInitializerForCS::EncodeCallback m_encode;
};

class XmlServiceImpl : public basq::CBase, public basq::IXmlService {
 public:
  using Element = XmlServiceInitializerForCS::Element;

  XmlServiceImpl(XmlServiceInitializerForCS::ParseCallback parse, XmlServiceInitializerForCS::WriteCallback write)
      : m_parse(parse), m_write(write) {}

  P<basq::CXMLElement> parse(const basq::TBuffer<unsigned char>& bytes) override {
    std::unique_ptr<std::shared_ptr<Element>> holder(
        m_parse(bytes.getData(), static_cast<int64_t>(bytes.getUsed())));
    // The inner pointer is checked too, since it is dereferenced for the conversion.
    if (!holder || !*holder) throw std::runtime_error("XML parse error");
    return Element::toBasqElement(**holder);
  }

  void write(const basq::CXMLElement& element, basq::TBuffer<unsigned char>& bytes) override {
    const std::shared_ptr<Element> converted = Element::fromBasqElement(element);
    char* text = m_write(&converted);
    if (!text) throw std::runtime_error("XML write error");
    const std::string written = adoptText(text);
    // The old content is dropped only once the callback has delivered its text, so a failed write
    // leaves the caller's buffer as it was.
    bytes.setUsed(0);
    bytes.append(reinterpret_cast<const unsigned char*>(written.data()), written.size());
  }

 private:
  const XmlServiceInitializerForCS::ParseCallback m_parse;
  const XmlServiceInitializerForCS::WriteCallback m_write;
};

class TranslationServiceImpl : public basq::CBase, public basq::ITranslationService {
 public:
  explicit TranslationServiceImpl(std::map<String, String> translations) : m_translations(std::move(translations)) {}

  // An entry with an empty translation counts as missing. The fallback strips the context: for
  // "menu#||#Open" without an entry, the separator is found at 4 and the result starts at 4 + 4 =
  // 8, giving "Open".
  String translate(const String& text) override {
    static const String kSeparator(u"#||#");
    auto found = m_translations.find(text);
    if (found != m_translations.end() && !found->second.isEmpty()) return found->second;
    const size_t at = text.find(kSeparator);
    return at == String::npos ? text : text.substr(at + kSeparator.size());
  }

  String translate(const String& context, const String& text) override {
    // An empty context must not add a separator, or the key would no longer match entries stored
    // under the plain text.
    return context.isEmpty() ? translate(text) : translate(context + u"#||#" + text);
  }

 private:
  const std::map<String, String> m_translations;  // read-only after construction
};

}  // namespace

void JsonServiceInitializerForCS::initGlobalService(DecodeCallback decode, EncodeCallback encode) {
  basq::IJsonService::set(P<basq::IJsonService>(new JsonServiceImpl(decode, encode)).get());
}

std::shared_ptr<JsonServiceInitializerForCS::Element>* JsonServiceInitializerForCS::copyElementPtr(
    const std::shared_ptr<Element>& element) {
  // The caller owns the returned pointer, normally by handing it to a service that deletes it.
  // Both shared_ptrs refer to the same element, so nothing of the element is copied.
  return new std::shared_ptr<Element>(element);
}

void XmlServiceInitializerForCS::initGlobalService(ParseCallback parse, WriteCallback write) {
  basq::IXmlService::set(P<basq::IXmlService>(new XmlServiceImpl(parse, write)).get());
}

std::shared_ptr<XmlServiceInitializerForCS::Element>* XmlServiceInitializerForCS::copyElementPtr(
    const std::shared_ptr<Element>& element) {
  return new std::shared_ptr<Element>(element);
}

// Both conversions walk the tree breadth first with a queue of pending
// pairs: a document nests as deep as its author likes.
std::shared_ptr<XmlServiceInitializerForCS::Element> XmlServiceInitializerForCS::Element::fromBasqElement(
    const basq::CXMLElement& element) {
  auto root = std::make_shared<Element>();
  std::deque<std::pair<const basq::CXMLElement*, Element*>> pending{{&element, root.get()}};
  while (!pending.empty()) {
    // The pair is copied out because pop_front destroys the one in the queue.
    auto [from, to] = pending.front();
    pending.pop_front();
    for (const basq::CProps::Entry& a : from->getAttributes()) to->m_attribs[a.first] = a.second;
    for (const P<basq::CXMLElement>& child : from->getChildren()) {
      // The child is added empty and filled when its own pair comes up. The queued raw pointer
      // stays valid when m_children grows, since the vector moves the shared_ptrs and not the
      // elements.
      to->m_children.push_back(std::make_shared<Element>());
      pending.emplace_back(child.get(), to->m_children.back().get());
    }
    to->m_text = from->getText();
    to->m_name = from->getName();
  }
  return root;
}

P<basq::CXMLElement> XmlServiceInitializerForCS::Element::toBasqElement(const Element& element) {
  // Converts a single element without its children, which the loop below attaches.
  auto convertOne = [](const Element& e) {
    basq::CProps props;
    for (const auto& [name, value] : e.m_attribs) props.add(name, value);
    return P<basq::CXMLElement>(new basq::CXMLElement(e.m_name, props, e.m_text));
  };
  P<basq::CXMLElement> root = convertOne(element);
  std::deque<std::pair<const Element*, basq::CXMLElement*>> pending{{&element, root.get()}};
  while (!pending.empty()) {
    auto [from, to] = pending.front();
    pending.pop_front();
    for (const std::shared_ptr<Element>& child : from->m_children) {
      if (!child) continue;
      P<basq::CXMLElement> converted = convertOne(*child);
      // The child is attached before it is queued: the queue holds a bare pointer, so once
      // converted goes out of scope the parent has to keep the child alive.
      to->addChild(converted.get());
      pending.emplace_back(child.get(), converted.get());
    }
  }
  return root;
}

// The service works on its own copy of the map, so later changes to the caller's map have no
// effect.
void TranslationServiceInitializerForCS::initTranslations(const std::map<String, String>& translations) {
  basq::ITranslationService::set(P<basq::ITranslationService>(new TranslationServiceImpl(translations)).get());
}

}  // namespace hgwy
