#pragma once
// Logins cross to the bridge as its text map, one entry per pair in list
// order; the map refuses a repeated name and a pair without name or value.

#include <memory>
#include <vector>

#include "hgwy/Lists.h"
#include "lampwick/PlanRecords.h"

namespace LampwickLib::Api {

// Throws the map's refusal (std::invalid_argument, std::out_of_range), which
// the failure wrapper answers as invalidRequestData.
std::unique_ptr<Ziza::WStringMap> LoginInfoToCore(const std::vector<Model::NameValuePair>& loginInfo);

}  // namespace LampwickLib::Api
