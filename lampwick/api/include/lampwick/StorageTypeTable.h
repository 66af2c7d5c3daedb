#pragma once
// The facade's storage types: each StorageTypeId with its name, the parent
// folder URLs that new backups default to and its OAuth service. G and A
// are the core's relative base folder URLs for generic and app-specific
// storage; the hosts are those the core tells providers apart by.

#include <map>
#include <string>

#include "hgwy/StorageHosts.h"
#include "lampwick/ModelEnums.h"
#include "lampwick/StorageRecords.h"

namespace LampwickLib::Api {

using StorageTypeTable = std::map<Model::StorageTypeId, Model::StorageTypeInfo>;

// Throws std::logic_error when the table misses a member of StorageTypeId.
StorageTypeTable MakeStorageTypeTable(const std::string& genericBase, const std::string& appSpecificBase,
                                      const hgwy::StorageHosts& hosts);

}  // namespace LampwickLib::Api
