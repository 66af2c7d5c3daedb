#include "hgwy/ApiCoreError.h"

namespace hgwy {

ApiCoreError::ApiCoreError(const Ziza::ErrorCode& code, const std::string& message)
    : m_text(message + " [" + domain() + ":" + code.getValue() + "]") {}

ApiCoreError::~ApiCoreError() = default;

const char* ApiCoreError::what() const noexcept { return m_text.c_str(); }

std::string ApiCoreError::domain() { return "lwk"; }

#define HGWY_DEFINE_CALLER(code)                            \
  ApiCoreError ApiCoreError::code(const std::string& message) { \
    return ApiCoreError(Ziza::ErrorCode(#code), message);   \
  }
#define HGWY_DEFINE_FIXED(code, message) \
  ApiCoreError ApiCoreError::code() { return ApiCoreError(Ziza::ErrorCode(#code), message); }
HGWY_API_ERROR_CODES(HGWY_DEFINE_CALLER, HGWY_DEFINE_FIXED)
#undef HGWY_DEFINE_CALLER
#undef HGWY_DEFINE_FIXED

}  // namespace hgwy
