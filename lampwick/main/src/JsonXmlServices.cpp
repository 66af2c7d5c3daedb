#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>

#include "lampwick/Services.h"

namespace LampwickLib::Services {

namespace {

// Nesting up to 64: deeper than any record, and a hostile body cannot exhaust the stack.
constexpr int kMaxJsonDepth = 64;
// Elements nested up to 256, as the engine's XML loader reads them: the
// elements are copied, and later freed, by recursion.
constexpr size_t kMaxXmlDepth = 256;

// What the bridge frees with delete[].
char* copyString(const std::string& text) {
  char* out = new char[text.size() + 1];
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

std::shared_ptr<JsonService::Element> toElement(const nlohmann::json& value) {
  using Element = JsonService::Element;
  auto e = std::make_shared<Element>();
  switch (value.type()) {
    case nlohmann::json::value_t::null: e->type = Element::typeNull; break;
    case nlohmann::json::value_t::boolean:
      e->type = Element::typeBool;
      e->boolValue = value.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      e->type = Element::typeNumber;
      e->numberValue = value.get<double>();
      if (!std::isfinite(e->numberValue)) throw std::out_of_range("number out of range");
      break;
    case nlohmann::json::value_t::string:
      e->type = Element::typeString;
      e->stringValue = basq::String(value.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array:
      e->type = Element::typeArray;
      for (const auto& item : value) e->arrayValue.push_back(toElement(item));
      break;
    case nlohmann::json::value_t::object:
      e->type = Element::typeObject;
      for (const auto& [key, item] : value.items()) e->objectValue[basq::String(key)] = toElement(item);
      break;
    default: throw std::invalid_argument("unsupported JSON value");
  }
  return e;
}

void writeString(std::string& out, const basq::String& text) {
  static const char hex[] = "0123456789ABCDEF";
  out += '"';
  for (char16_t unit : text.u16()) {
    if (unit == u'\\') {
      out += "\\\\";
    } else if (unit >= 0x20 && unit < 0x7F && !std::strchr("&<>'\"+`", static_cast<char>(unit))) {
      out += static_cast<char>(unit);
    } else {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 15];
    }
  }
  out += '"';
}

void writeElement(std::string& out, const JsonService::Element& e, int depth) {
  using Element = JsonService::Element;
  const std::string indent(static_cast<size_t>(depth + 1) * 2, ' '), closing(static_cast<size_t>(depth) * 2, ' ');
  switch (e.type) {
    case Element::typeNull: out += "null"; return;
    case Element::typeBool: out += e.boolValue ? "true" : "false"; return;
    case Element::typeNumber: {
      if (!std::isfinite(e.numberValue)) throw std::domain_error("a number that is not finite");
      char buffer[64];
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, e.numberValue);
      out.append(buffer, result.ptr);
      return;
    }
    case Element::typeString: writeString(out, e.stringValue); return;
    case Element::typeArray: {
      if (e.arrayValue.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < e.arrayValue.size(); ++i) {
        if (!e.arrayValue[i]) throw std::invalid_argument("null element");
        out += indent;
        writeElement(out, *e.arrayValue[i], depth + 1);
        out += i + 1 < e.arrayValue.size() ? ",\n" : "\n";
      }
      out += closing + "]";
      return;
    }
    case Element::typeObject: {
      if (e.objectValue.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      size_t i = 0;
      for (const auto& [key, value] : e.objectValue) {
        if (!value) throw std::invalid_argument("null element");
        out += indent;
        writeString(out, key);
        out += ": ";
        writeElement(out, *value, depth + 1);
        out += ++i < e.objectValue.size() ? ",\n" : "\n";
      }
      out += closing + "}";
      return;
    }
  }
  throw std::invalid_argument("unknown JSON element type " + std::to_string(static_cast<int>(e.type)));
}

std::string localName(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? std::string(colon + 1) : std::string(name);
}

// Walked without recursion: pugixml parses any depth.
bool nestedDeeperThan(const pugi::xml_node& root, size_t bound) {
  size_t depth = 1;
  for (pugi::xml_node node = root; node;) {
    if (depth > bound && node.type() == pugi::node_element) return true;
    if (pugi::xml_node child = node.first_child()) {
      node = child;
      ++depth;
      continue;
    }
    while (node != root && !node.next_sibling()) {
      node = node.parent();
      --depth;
    }
    node = node == root ? pugi::xml_node() : node.next_sibling();
  }
  return false;
}

std::shared_ptr<XmlService::Element> fromNode(const pugi::xml_node& node) {
  std::map<basq::String, basq::String> attributes;
  for (const pugi::xml_attribute& a : node.attributes()) attributes[basq::String(localName(a.name()))] = basq::String(a.value());
  std::vector<std::shared_ptr<XmlService::Element>> children;
  std::string text;
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_element)
      children.push_back(fromNode(child));
    else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
      text += child.value();
  }
  return std::make_shared<XmlService::Element>(basq::String(localName(node.name())), basq::String(text),
                                               std::move(attributes), std::move(children));
}

bool isNameStart(unsigned char c) { return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80; }
bool isNameChar(unsigned char c) { return isNameStart(c) || std::isdigit(c) || c == '-' || c == '.'; }
bool isXmlName(const std::string& name) {
  if (name.empty() || !isNameStart(static_cast<unsigned char>(name[0]))) return false;
  for (unsigned char c : name)
    if (!isNameChar(c)) return false;
  return true;
}

void buildNode(pugi::xml_node parent, const XmlService::Element& e) {
  const std::string name = e.getName().toUTF8();
  if (!isXmlName(name)) throw std::invalid_argument("not an XML name: " + name);
  pugi::xml_node node = parent.append_child(name.c_str());
  if (!e.getText().isEmpty()) node.append_child(pugi::node_pcdata).set_value(e.getText().toUTF8().c_str());
  for (const auto& [key, value] : e.getAttribs()) {
    const std::string attribute = key.toUTF8();
    if (!isXmlName(attribute)) throw std::invalid_argument("not an XML name: " + attribute);
    node.append_attribute(attribute.c_str()).set_value(value.toUTF8().c_str());
  }
  for (const auto& child : e.getChildren()) {
    if (!child) throw std::invalid_argument("null element");
    buildNode(node, *child);
  }
}

}  // namespace

std::shared_ptr<JsonService::Element>* JsonService::DecodeJsonCallback(const char* utf8, int64_t byteCount) {
  try {
    if (!utf8 || byteCount < 0) return nullptr;
    const std::string_view text(utf8, static_cast<size_t>(byteCount));
    const nlohmann::json root =
        nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
          if ((event == nlohmann::json::parse_event_t::object_start ||
               event == nlohmann::json::parse_event_t::array_start) &&
              depth >= kMaxJsonDepth)
            throw std::length_error("JSON nesting is deeper than 64 levels");
          return true;
        });
    return hgwy::JsonServiceInitializerForCS::copyElementPtr(toElement(root));
  } catch (...) {
    return nullptr;
  }
}

char* JsonService::EncodeJsonCallback(const std::shared_ptr<Element>* element) {
  try {
    if (!element || !*element) return nullptr;
    const Element& root = **element;
    if (root.type == Element::typeNull) return nullptr;
    if (root.type == Element::typeString) return copyString(root.stringValue.toUTF8());
    std::string out;
    writeElement(out, root, 0);
    return copyString(out);
  } catch (...) {
    return nullptr;
  }
}

void JsonService::Init() {
  hgwy::JsonServiceInitializerForCS::initGlobalService(&DecodeJsonCallback, &EncodeJsonCallback);
}

std::shared_ptr<XmlService::Element>* XmlService::ReadCallback(const unsigned char* bytes, int64_t byteCount) {
  try {
    if (!bytes || byteCount < 0) return nullptr;
    pugi::xml_document doc;
    // No document type is read, so no entity of one is ever expanded or
    // fetched.
    const pugi::xml_parse_result result =
        doc.load_buffer(bytes, static_cast<size_t>(byteCount), pugi::parse_default | pugi::parse_cdata,
                        pugi::encoding_auto);
    if (!result) return nullptr;
    const pugi::xml_node root = doc.document_element();
    if (!root || nestedDeeperThan(root, kMaxXmlDepth)) return nullptr;
    return hgwy::XmlServiceInitializerForCS::copyElementPtr(fromNode(root));
  } catch (...) {
    return nullptr;
  }
}

char* XmlService::WriteCallback(const std::shared_ptr<Element>* element) {
  try {
    if (!element || !*element) return nullptr;
    pugi::xml_document doc;
    buildNode(doc, **element);
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
    std::string text = out.str();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return copyString(text);
  } catch (...) {
    return nullptr;
  }
}

void XmlService::Init() { hgwy::XmlServiceInitializerForCS::initGlobalService(&ReadCallback, &WriteCallback); }

}  // namespace LampwickLib::Services
