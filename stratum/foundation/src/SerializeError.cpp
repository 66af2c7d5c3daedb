#include "strx/SerializeError.h"

namespace strx {

basq::String CSerializeError::messageOf(int32_t code, const basq::String& path) {
  switch (code) {
    case loading: return "Error loading '" + path + "'";
    case storing: return "Error storing '" + path + "'";
    case invalidFormat: return "'" + path + "' is stored an invalid format";
    case unexpectedVersion: return "'" + path + "' is stored in an unexpected version";
    case finding: return "Error finding '" + path + "'";
    default: return "General serialize error";
  }
}

CSerializeError::CSerializeError(int32_t code, const basq::String& path)
    : basq::CError(messageOf(code, path), errorCodeDomain(), code) {}

}  // namespace strx
