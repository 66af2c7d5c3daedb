#pragma once
// The hosts by which the core and the API tell storage providers apart in
// URLs: those the engine's table of storage providers gives.

#include "strx/AppConfig.h"
#include "strx/StorageProviders.h"

namespace hgwy {

using StorageHosts = strx::StorageHosts;

// The hosts of the process's configuration.
inline StorageHosts storageHostsOfConfiguration() { return strx::storageHostsOf(*strx::CAppConfig::get()); }

}  // namespace hgwy
