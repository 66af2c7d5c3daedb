#include "lampwick/StorageRecords.h"

namespace LampwickLib::Model {

LWK_STORAGERECORDS(LWK_MODEL_RECORD_DEFINITIONS)

}  // namespace LampwickLib::Model
