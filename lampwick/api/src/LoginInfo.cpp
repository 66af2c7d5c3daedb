#include "lampwick/LoginInfo.h"

#include <optional>

#include "basq/String.h"

namespace LampwickLib::Api {

std::unique_ptr<Ziza::WStringMap> LoginInfoToCore(const std::vector<Model::NameValuePair>& loginInfo) {
  auto map = std::make_unique<Ziza::WStringMap>();
  for (const auto& pair : loginInfo) {
    std::optional<basq::String> name, value;
    if (pair.Name) name.emplace(*pair.Name);
    if (pair.AssociatedValue) value.emplace(*pair.AssociatedValue);
    map->Add(name ? name->c_str() : nullptr, value ? value->c_str() : nullptr);
  }
  return map;
}

}  // namespace LampwickLib::Api
