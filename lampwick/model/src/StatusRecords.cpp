#include "lampwick/StatusRecords.h"

namespace LampwickLib::Model {

LWK_STATUSRECORDS(LWK_MODEL_RECORD_DEFINITIONS)

}  // namespace LampwickLib::Model
