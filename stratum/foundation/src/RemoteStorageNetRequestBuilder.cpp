/*
 * Turns storage settings and a body into a POST request that carries the account login and an MD5
 * of the body. newNetRequest makes the settings and an empty request, then hands both to build.
 * There the URL is checked first, so a login goes only to https or to plain http on this machine.
 */
#include "strx/RemoteStorageNetRequestBuilder.h"

#include <arpa/inet.h>

#include "basq/Base64.h"
#include "basq/Error.h"
#include "basq/URI.h"
#include "netloom/NetHeaders.h"
#include "reliq/DigestManager.h"
#include "strx/SecretFiles.h"

namespace strx {

using basq::P;
using basq::String;

namespace {

bool isLoopbackHost(const String& host) {
  const String h = host.toLower();
  if (h == String("localhost") || h == String("[::1]") || h == String("::1")) return true;
  // Only an address in 127.0.0.0/8: a name such as "127.example.com" can
  // lead anywhere.
  in_addr address{};
  return inet_pton(AF_INET, h.toUTF8().c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

void requireSafeTransport(const String& url) {
  const basq::CURI uri(url);
  const String scheme = uri.getScheme().toLower();
  if (scheme == String("https")) return;
  if (scheme == String("http") && isLoopbackHost(uri.getHost())) return;
  // The message names no login: the password never reaches an error.
  throw basq::CError("The account login is sent only over https; refusing '" + scheme + "' to host '" +
                     uri.getHost() + "'.");
}

}  // namespace

void CRemoteStorageNetRequestBuilder::build(netloom::CNetRequest& request, const CRemoteStorageSettings& settings,
                                            const basq::TBuffer<unsigned char>* body, const String& contentType) {
  const String url = settings.getMessageURL();
  // Must precede the login; standing before reset() too, a refusal leaves the caller's request as
  // it was.
  requireSafeTransport(url);
  // Drops what an earlier use left, so it has to come before the setters.
  request.reset();
  request.setURL(url);
  // The API server takes the login with the request and never challenges;
  // requireSafeTransport keeps it off plain http to another machine.
  request.setBasicLogin(getUserNameForRequestToBackupAPIServer(settings.getUserName()), settings.getUserPassword(),
                        /*atOnce=*/true);
  request.setHTTPMethod("POST");

  P<reliq::IDigest> md5 = reliq::CDigestManager::get().getType("md5")->createDigest();
  // A null or empty body skips the update, and the header then carries the digest of zero bytes.
  if (body && body->getUsed() > 0) md5->update(body->getData(), body->getUsed());
  md5->finish();
  P<netloom::CNetHeaders> headers(new netloom::CNetHeaders());
  headers->add("Content-Type", contentType);
  // Encodes the 16 raw digest bytes, giving 24 characters, not their hexadecimal text.
  headers->add("Content-MD5", basq::standardBase64Encode(md5->getResult(), static_cast<size_t>(md5->getSize())));
  headers->add("X-BASQ-Backup-Protocol", "1.0");
  headers->add("X-BASQ-Client-Edition", settings.getClientEdition());
  headers->add("X-BASQ-Client-Product", settings.getClientProductID());
  headers->add("X-BASQ-Client-Version", settings.getClientVersion());
  request.setCustomHTTPHeaders(headers);

  // The request gets its own copy, so the caller may change or free body afterwards; a null body
  // becomes an empty buffer of size 0.
  P<basq::TBuffer<unsigned char>> copy(new basq::TBuffer<unsigned char>());
  if (body) *copy = *body;
  request.setSendDataBuffer(copy);
  request.setSendDataSize(static_cast<int64_t>(copy->getUsed()));
}

P<netloom::CNetRequest> CRemoteClientSettings::newNetRequest(String relativeURL,
                                                             const basq::TBuffer<unsigned char>* body, String userName,
                                                             String password, const String& contentType) const {
  P<CRemoteStorageSettings> settings = newStorageSettings(relativeURL, userName, password);
  P<netloom::CNetRequest> request(new netloom::CNetRequest());
  CRemoteStorageNetRequestBuilder::build(*request, *settings, body, contentType);
  return request;
}

}  // namespace strx
