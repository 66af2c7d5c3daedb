#include "hgwy/JsonText.h"

namespace Ziza {

nlohmann::json parseJsonText(const std::string& text) {
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

std::string toJsonText(const nlohmann::json& value) { return value.dump(); }

}  // namespace Ziza
