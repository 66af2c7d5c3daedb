#pragma once
// Standard Base64 (A-Z a-z 0-9 "+" "/", "=" padding, no line breaks), for
// wire protocols: HTTP Basic logins and Content-MD5. Stored identifiers use
// reliq's alphabet instead.

#include <cstddef>

#include "basq/String.h"

namespace basq {

String standardBase64Encode(const void* data, size_t n);

}  // namespace basq
