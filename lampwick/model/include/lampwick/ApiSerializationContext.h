#pragma once
// The one catalogue of the model: every record with its members (JSON
// names, readers, required flags, accessors) and every enumeration with its
// wire strings. Built on first use, then only read.

#include <span>
#include <string>
#include <string_view>

#include "lampwick/ModelRecord.h"

namespace LampwickLib::Api {

struct ModelRecordEntry {
  std::string_view Name;  // "Plan"
  const Model::RecordInfo& (*Info)();
  // Reads the text as this record (null allowed) and writes it again.
  std::string (*ReadAndWrite)(std::string_view json, const Model::ModelJsonSerializerOptions& options);
};

struct ModelEnumEntry {
  std::string_view Name;  // "LampwickLib.Model.ErrorCode"
  std::span<const Model::EnumMember> Members;
};

class ApiSerializationContext {
 public:
  static std::span<const ModelRecordEntry> Records();
  static std::span<const ModelEnumEntry> Enumerations();
  // By the record's short name ("Plan"); null when there is none.
  static const ModelRecordEntry* FindRecord(std::string_view name);
};

}  // namespace LampwickLib::Api
