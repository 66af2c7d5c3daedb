#pragma once
// Builds the HTTP request of a message to the online account's service.

#include "basq/Buffer.h"
#include "basq/String.h"
#include "netloom/NetRequest.h"
#include "strx/RemoteClientSettings.h"

namespace strx {

class CRemoteStorageNetRequestBuilder {
 public:
  // Resets the request and makes it a POST of body to the settings' message
  // URL, with the account's basic login and the client's headers. The login
  // travels only over https, or over http to this machine (tests): anything
  // else throws before the request holds it.
  static void build(netloom::CNetRequest& request, const CRemoteStorageSettings& settings,
                    const basq::TBuffer<unsigned char>* body, const basq::String& contentType);
};

}  // namespace strx
