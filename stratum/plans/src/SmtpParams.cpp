#include "strx/SmtpParams.h"

#include "basq/Error.h"

namespace strx {

namespace {
const char* const kConnectTypeTexts[] = {"unencrypted", "ssl", "starttls"};
}

basq::String CSmtpParams::connectTypeToString(ConnectType type) {
  if (type < connectUnencrypted || type > connectStartTLS)
    throw basq::CInvalidArgError("CSmtpParams::connectTypeToString",
                                 "invalid connect type: " + basq::toString(static_cast<int>(type)));
  return kConnectTypeTexts[type];
}

CSmtpParams::ConnectType CSmtpParams::connectTypeToInt(const basq::String& text) {
  for (int i = connectUnencrypted; i <= connectStartTLS; ++i)
    if (text == kConnectTypeTexts[i]) return static_cast<ConnectType>(i);
  throw basq::CInvalidArgError("CSmtpParams::connectTypeToInt", "invalid connect type: " + text);
}

}  // namespace strx
