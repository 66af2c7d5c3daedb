#include "lampwick/ResponseRecords.h"

namespace LampwickLib::Model {

LWK_RESPONSERECORDS(LWK_MODEL_RECORD_DEFINITIONS)

}  // namespace LampwickLib::Model
