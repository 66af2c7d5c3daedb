// Signs a user in to a cloud service through the OAuth proxy and stores the
// login for the backups of a control folder. The command line:
// strx_oauth --help.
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

// Parses the options, opens an authorization at the proxy, polls it until the user has finished,
// and only then loads, changes and writes back the logins of CONTROL. A sign-in that runs out of
// time leaves by an exception ahead of that last step, so the stored logins stay as they were; the
// control folder, made earlier, remains.
int oauthMain(int argc, char** argv) {
  std::string proxy, appID, purposeText = skyvault::COAuthClient::purposeAppDataAccess().toUTF8();
  long waitSeconds = 600;
  strxtools::CToolOptions o("strx_oauth", "Signs a user in to a cloud service through the OAuth proxy and stores "
                                          "the login for the backups of a control folder.");
  o.usage("SERVICE CONTROL [OPTION]...")
      .argument("SERVICE", "The URI scheme of the storages: dropbox, googledrive (the proxy's \"google\") or "
                           "onedrivegraph.")
      .argument("CONTROL", "The control folder whose logins file (\"logins\", sealed for this machine and user, "
                           "0600) receives the tokens; no token is printed or logged.")
      .option("--proxy", "URI", "The OAuth proxy; https, plain http only to this machine.",
              "the configuration's oauth.proxyBaseURI", proxy)
      .option("--app-id", "ID", "The application ID at the proxy.", "the configuration's oauth.appID", appID)
      .number("--wait", "SECONDS", "How long to wait for the user to finish signing in.", "600", waitSeconds, 1)
      .option("--purpose", "appDataAccess|genericFileAccess",
              "Ask for the application's folder only (Google Drive's \"/app\") or for the user's files (\"/root\").",
              "appDataAccess", purposeText)
      .text("It shows the address to open in a web browser and asks the proxy about once a second whether the user "
            "has finished.")
      .exitCodes({{"0", "signed in; the login is stored"},
                  {"1", "the sign-in failed, was refused or took too long"},
                  {"2", "the command line was wrong"}})
      .example("strx_oauth dropbox ~/.strx/docs");
  const std::vector<std::string> args = o.parse(argc, argv, {.min = 2, .max = 2});
  const String purpose = String::fromUTF8(purposeText);
  // Compared with the client's own two spellings, one of which is also the default, so the default
  // cannot drift away from what is accepted here.
  if (purpose != skyvault::COAuthClient::purposeAppDataAccess() &&
      purpose != skyvault::COAuthClient::purposeGenericFileAccess())
    o.usageError("unknown purpose '" + purposeText + "'");
  const String service = String::fromUTF8(args[0]);
  const fs::path control = fs::absolute(args[1]);
  // A colon or slash means that a whole URI was given: "dropbox" passes, "dropbox:/docs" is
  // refused. The text has to be a bare scheme because the login is filed under it at the end.
  if (service.isEmpty() || service.find(u':') != String::npos || service.find(u'/') != String::npos)
    throw std::runtime_error("the service must be a URI scheme such as dropbox");
  fs::create_directories(control);
  const basq::P<strx::CAppConfig>& config = strx::CAppConfig::get();
  // Proxy and application ID fall back separately: with --proxy alone, the given proxy is used
  // together with the configured ID.
  const basq::CURI proxyURI = proxy.empty() ? config->getOAuthProxyBaseURI() : basq::CURI(String::fromUTF8(proxy));
  const String id = appID.empty() ? config->getOAuthAppID() : String::fromUTF8(appID);
  if (proxyURI.toString(false).isEmpty()) throw std::runtime_error("no OAuth proxy is configured (--proxy)");
  // The proxy may name the service otherwise than its scheme does.
  const strx::StorageProvider* provider = strx::findStorageProvider(service);
  // Only a provider that signs in this way has a name of its own at the proxy. For googledrive the
  // proxy is asked for "google"; a scheme without such a provider goes out as typed.
  const String serviceID =
      provider && provider->login == strx::StorageLogin::signIn ? String(provider->signInService) : service;
  basq::P<skyvault::COAuthClient> client =
      new skyvault::COAuthClient(proxyURI, id, "en", serviceID, purpose, [](const String& url) {
        std::printf("Open this address in a web browser to sign in:\n%s\n", url.toUTF8().c_str());
        // Output into a pipe is buffered, so without the flush the address could stay unseen while
        // the loop below waits for the user to open it.
        std::fflush(stdout);
      });
  String record, secret;
  client->beginAuthorize(record, secret);
  basq::P<skyvault::COAuthResult> result;
  // The steady clock keeps the wait the same length when the system's time is set meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  // A null result means not finished yet. Polling comes before the deadline test, so even the
  // shortest wait gets a poll, and a sign-in completed during the last sleep still counts.
  while (!(result = client->tryFinishAuthorize(record, secret))) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the sign-in was not finished in time");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const strx::SecretsFolder secrets = basq::fromHostPath(control.string());
  // Loaded after the sign-in rather than before it, so that the stored logins are not held in an
  // old state for the whole wait and then written back over newer ones.
  basq::P<basq::CFileSystemLoginManager> logins = strx::loadBackupLogins(secrets);
  // Filed under the scheme the user typed, not under serviceID, because the storages' URIs carry
  // the scheme: googledrive stays googledrive here.
  logins->setLoginInfo(basq::CURISelector().addScheme(service), result->toLoginInfo());
  strx::storeBackupLogins(*logins, secrets);
  std::printf("Signed in; the login is stored in %s\n", control.string().c_str());
  return strxtools::exitDone;
}

}  // namespace

int main(int argc, char** argv) {
  return strxtools::runToolMain("strx_oauth", false, [&] { return oauthMain(argc, argv); });
}
