#include "lampwick/ApiSerializationContext.h"

#include "lampwick/ModelUtil.h"
#include "lampwick/RequestRecords.h"
#include "lampwick/ResponseRecords.h"

namespace LampwickLib::Api {

namespace {

using Util::ModelUtil;

template <class R>
std::string readAndWrite(std::string_view json, const Model::ModelJsonSerializerOptions& options) {
  return ModelUtil::ModelToJson(ModelUtil::ParseModelJson<std::optional<R>>(json, options));
}

#define LWK_CATALOGUE_RECORD(Cls) ModelRecordEntry{#Cls, &Model::Cls::ModelRecordInfo, &readAndWrite<Model::Cls>},
#define LWK_CATALOGUE_ENUM(Cls) \
  ModelEnumEntry{Model::EnumTraits<Model::Cls>::Name, Model::EnumTraits<Model::Cls>::Members},

const ModelRecordEntry kRecords[] = {LWK_PLANRECORDS(LWK_CATALOGUE_RECORD) LWK_STATUSRECORDS(LWK_CATALOGUE_RECORD)
                                         LWK_STORAGERECORDS(LWK_CATALOGUE_RECORD)
                                             LWK_REQUESTRECORDS(LWK_CATALOGUE_RECORD)
                                                 LWK_RESPONSERECORDS(LWK_CATALOGUE_RECORD)};

const ModelEnumEntry kEnums[] = {LWK_MODEL_ENUMS(LWK_CATALOGUE_ENUM)};

}  // namespace

std::span<const ModelRecordEntry> ApiSerializationContext::Records() { return kRecords; }
std::span<const ModelEnumEntry> ApiSerializationContext::Enumerations() { return kEnums; }

const ModelRecordEntry* ApiSerializationContext::FindRecord(std::string_view name) {
  for (const ModelRecordEntry& entry : kRecords)
    if (entry.Name == name) return &entry;
  return nullptr;
}

}  // namespace LampwickLib::Api
