#include "hgwy/GenericEnum.h"

#include <cctype>

#include "hgwy/JsonText.h"

namespace Ziza {

GenericEnum::GenericEnum(const std::string& valueText) {
  if (valueText == "null") return;
  if (valueText.empty() || valueText.front() == '"') {
    fromJson(valueText);
    return;
  }
  m_value = valueText;
}

GenericEnum::~GenericEnum() = default;

nlohmann::json GenericEnum::toJson() const {
  if (isNull()) return nullptr;
  return m_value;
}

void GenericEnum::fromJson(const std::string& jsonText) { readJson(parseJsonText(jsonText)); }

void GenericEnum::readJson(const nlohmann::json& value) {
  if (value.is_null()) {
    m_value.clear();
    return;
  }
  // The library's own conversion, so a wrong type gets its error text.
  m_value = value.get<std::string>();
}

std::string detail::wireName(const char* constantName) {
  std::string s(constantName);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace Ziza
