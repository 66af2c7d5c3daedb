// Signs a user in to a cloud service through the OAuth proxy and stores the
// login for the backups of a control folder:
//
//   strx_oauth SERVICE CONTROL [--proxy URI] [--app-id ID] [--wait SECONDS]
//              [--purpose appDataAccess|genericFileAccess]
//
// It registers a sign-in at the proxy, shows the address to open in a web
// browser, asks the proxy about once a second whether the user has
// finished (at most --wait seconds, default 600), and then stores the
// tokens under the service's scheme in CONTROL's logins file ("logins",
// sealed for this machine and user, 0600). No token is printed or logged.
// The proxy and the application ID come from the product configuration
// ("oauth.proxyBaseURI", "oauth.appID") unless given; the proxy must be
// https (plain http only to this machine). SERVICE is the URI scheme of
// the locations (the provider's descriptor names the proxy's service); the
// purpose asks for the application's folder only (the default; Google
// Drive's "/app") or for the user's files ("/root").
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "ToolCommon.h"
#include "basq/FileSystemLogin.h"
#include "basq/Log.h"
#include "basq/Path.h"
#include "basq/URISelector.h"
#include "skyvault/OAuthClient.h"
#include "strx/AppConfig.h"
#include "strx/SecretFiles.h"
#include "strx/StorageProviders.h"

namespace fs = std::filesystem;
using basq::String;

namespace {

int oauthMain(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s SERVICE CONTROL [--proxy URI] [--app-id ID] [--wait SECONDS] [--purpose PURPOSE]\n",
                 argv[0]);
    return strxtools::exitUsage;
  }
  const String service = String::fromUTF8(argv[1]);
  const fs::path control = fs::absolute(argv[2]);
  std::string proxy, appID;
  String purpose = skyvault::COAuthClient::purposeAppDataAccess();
  long waitSeconds = 600;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--proxy" && i + 1 < argc) proxy = argv[++i];
    else if (a == "--app-id" && i + 1 < argc) appID = argv[++i];
    else if (a == "--wait" && i + 1 < argc) waitSeconds = std::atol(argv[++i]);
    else if (a == "--purpose" && i + 1 < argc && (String::fromUTF8(argv[i + 1]) == skyvault::COAuthClient::purposeAppDataAccess() ||
                                                  String::fromUTF8(argv[i + 1]) == skyvault::COAuthClient::purposeGenericFileAccess()))
      purpose = String::fromUTF8(argv[++i]);
    else
      throw strxtools::CToolError("unknown argument '" + a + "'", strxtools::exitUsage);
  }
  if (service.isEmpty() || service.find(u':') != String::npos || service.find(u'/') != String::npos)
    throw std::runtime_error("the service must be a URI scheme such as dropbox");
  fs::create_directories(control);
  const basq::P<strx::CAppConfig>& config = strx::CAppConfig::get();
  const basq::CURI proxyURI = proxy.empty() ? config->getOAuthProxyBaseURI() : basq::CURI(String::fromUTF8(proxy));
  const String id = appID.empty() ? config->getOAuthAppID() : String::fromUTF8(appID);
  if (proxyURI.toString(false).isEmpty()) throw std::runtime_error("no OAuth proxy is configured (--proxy)");
  // The proxy may name the service otherwise than its scheme does.
  const strx::StorageProvider* provider = strx::findStorageProvider(service);
  const String serviceID =
      provider && provider->login == strx::StorageLogin::signIn ? String(provider->signInService) : service;
  basq::P<skyvault::COAuthClient> client =
      new skyvault::COAuthClient(proxyURI, id, "en", serviceID, purpose, [](const String& url) {
        std::printf("Open this address in a web browser to sign in:\n%s\n", url.toUTF8().c_str());
        std::fflush(stdout);
      });
  String record, secret;
  client->beginAuthorize(record, secret);
  basq::P<skyvault::COAuthResult> result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  while (!(result = client->tryFinishAuthorize(record, secret))) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the sign-in was not finished in time");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const strx::SecretsFolder secrets = basq::fromHostPath(control.string());
  basq::P<basq::CFileSystemLoginManager> logins = strx::loadBackupLogins(secrets);
  logins->setLoginInfo(basq::CURISelector().addScheme(service), result->toLoginInfo());
  strx::storeBackupLogins(*logins, secrets);
  std::printf("Signed in; the login is stored in %s\n", control.string().c_str());
  return strxtools::exitDone;
}

}  // namespace

int main(int argc, char** argv) {
  return strxtools::runToolMain("strx_oauth", false, [&] { return oauthMain(argc, argv); });
}
