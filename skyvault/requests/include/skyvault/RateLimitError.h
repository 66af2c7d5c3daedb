#pragma once
// CRateLimitError: the error that ends a request when the rate limiter of
// its service gives up (domain "ratelimit"). Callers recognise it by that
// domain; it travels as the cause of a file-system error (problem 11 for a
// rate limit, 8 for a service that kept asking to wait).

#include <cstdint>

#include "basq/Error.h"
#include "basq/URI.h"

namespace skyvault {

class CRateLimitError : public basq::CError {
 public:
  enum ErrorCode : int32_t { RateLimitTimeout = 1, WaitAndRetryTimeout = 2 };

  // Properties: "uri" (display form, no password), "waitMillis" when above 0.
  CRateLimitError(int32_t code, basq::CURI uri, int64_t waitMillis, const basq::CError* cause = nullptr);
  // Keeps the code and properties of `other`; the message is always
  // "Rate limit timeout".
  explicit CRateLimitError(const CRateLimitError& other, const basq::CError* cause);
  CRateLimitError(const CRateLimitError& other) = default;
  CRateLimitError& operator=(const CRateLimitError& other) = default;

  // Copies without a cause.
  basq::P<basq::CError> clone() const override;
  [[noreturn]] void throwClone() const override;

  static const char* getErrorCodeDomain() { return "ratelimit"; }
  static basq::String getMessageFromErrorCode(int32_t code);
};

}  // namespace skyvault
