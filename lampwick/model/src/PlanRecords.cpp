#include "lampwick/PlanRecords.h"

namespace LampwickLib::Model {

LWK_PLANRECORDS(LWK_MODEL_RECORD_DEFINITIONS)

}  // namespace LampwickLib::Model
