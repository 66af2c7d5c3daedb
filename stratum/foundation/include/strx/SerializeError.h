#pragma once
// Loading, storing or finding a stored object failed; the text names the
// object ("backupplan" for plans).

#include "basq/Error.h"

namespace strx {

class CSerializeError : public basq::CError {
 public:
  enum Code : int32_t { loading = 0, storing = 1, invalidFormat = 2, unexpectedVersion = 3, finding = 4 };
  CSerializeError(int32_t code, const basq::String& path);
  static const char* errorCodeDomain() { return "strx.ser"; }
  BASQ_ERROR_CLONE(CSerializeError)

 private:
  static basq::String messageOf(int32_t code, const basq::String& path);
};

}  // namespace strx
