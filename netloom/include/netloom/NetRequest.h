#pragma once
// CNetRequest: one HTTP or HTTPS request.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Map.h"
#include "basq/String.h"

namespace netloom {

class CNetRequest : public basq::CBase {
 public:
  // The server's message in an error response body, fit for an error
  // message: the first 4096 bytes as UTF-8, with tags and surplus white
  // space taken out when the body is HTML ("content-type" beginning
  // "text/html", or "<html" in the text). Never throws; empty on failure.
  static basq::String getServerErrorMessageFromResponseData(const void* data, int32_t count,
                                                            const basq::TMap<basq::String, basq::String>& headers);
};

}  // namespace netloom
