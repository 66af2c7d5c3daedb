#include "lampwick/RequestRecords.h"

namespace LampwickLib::Model {

LWK_REQUESTRECORDS(LWK_MODEL_RECORD_DEFINITIONS)

}  // namespace LampwickLib::Model
