// The OAuth sign-in through the core against the OAuth proxy of ours: the
// page goes to the browser (recorded through BASQ_URL_OPENER), the task
// waits for the user, then answers the login; no token, code or record
// secret reaches the log.

#include <gtest/gtest.h>

#include <sstream>

#include "CoreTestSupport.h"
#include "basq/Log.h"
#include "hgwy/ApiCore.h"
#include "hgwy/LongTask.h"
#include "hgwy/OauthTask.h"
#include "strxtest/ServerProcess.h"
#include "strxtest/TempDir.h"

using basq::P;
using basq::String;
using coretest::json;

struct OauthSignIn : coretest::CoreMachine {
  strxtest::TempDir dir;
  std::unique_ptr<strxtest::ServerProcess> proxy;
  int proxyPort = 0;
  std::string opened = dir.file("opened");
  const String configuredProxy = strx::CAppConfig::get()->getOAuthProxyBaseURI().toString(false);
  const String configuredApp = strx::CAppConfig::get()->getOAuthAppID();
  hgwy::ApiCore core;

  ~OauthSignIn() override {
    strx::CAppConfig::get()->setValueNonPersistent(u"oauth.proxyBaseURI", configuredProxy);
    strx::CAppConfig::get()->setValueNonPersistent(u"oauth.appID", configuredApp);
  }
  OauthSignIn() {
    const std::string cert = dir.file("cert");
    strxtest::mustRunTool("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " +
                          cert + ".key -out " + cert + ".crt -subj /CN=127.0.0.1 2>/dev/null");
    proxy = std::make_unique<strxtest::ServerProcess>(std::vector<std::string>{
        "python3", "../skyvault/requests/tests/servers/oauth_proxy.py", cert + ".crt", cert + ".key"});
    std::istringstream(proxy->firstLine()) >> proxyPort;
    const std::string opener = dir.file("opener.sh");
    strxtest::writeFile(opener, "#!/bin/sh\nprintf '%s' \"$1\" > " + strxtest::shellQuote(opened) + ".part && mv " +
                                    strxtest::shellQuote(opened) + ".part " + strxtest::shellQuote(opened) + "\n");
    ::chmod(opener.c_str(), 0755);
    machine.setEnv("BASQ_URL_OPENER", opener);
    strx::CAppConfig::get()->setValueNonPersistent(
        u"oauth.proxyBaseURI", String::fromUTF8("http://127.0.0.1:" + std::to_string(proxyPort) + "/oauth"));
    strx::CAppConfig::get()->setValueNonPersistent(u"oauth.appID", u"test-app");
    initCore(core, {.ipcSuffix = u"-oauth"});
  }
  std::string fetch(const std::string& url) { return strxtest::mustRunTool("curl -s " + strxtest::shellQuote(url)); }
};

TEST_F(OauthSignIn, TheTaskEndsWhenTheUserHasSignedInWithTheLoginAsItsResult) {
  P<basq::CLogCapture> log(new basq::CLogCapture());
  std::shared_ptr<hgwy::LongTask> task = core.beginOauth(u"dropbox");
  ASSERT_TRUE(strxtest::waitFor(
      "the opened page's file " + opened, [&] { return std::filesystem::exists(opened); },
      [&] { return coretest::taskStatus(*task) + ", no file"; }));
  const std::string page = strxtest::readFile(opened);
  EXPECT_EQ(page.rfind("http://127.0.0.1:" + std::to_string(proxyPort) + "/oauth/authorize?", 0), 0u) << page;
  // Waiting for the user: unfinished, no figure.
  for (int i = 0; i < 2; ++i) {
    task->updateCachedStatusInfo();
    EXPECT_FALSE(task->isFinished());
    EXPECT_EQ(task->getProgress(), -1.0);
  }
  EXPECT_EQ(fetch(page), "signed in to dropbox.appDataAccess");
  task->updateCachedStatusInfo();
  ASSERT_TRUE(task->isFinished());
  ASSERT_FALSE(task->getError());
  const json result = json::parse(task->getResultJson());
  std::map<std::string, std::string> login;
  for (const json& pair : result["loginInfo"]) login[pair["name"]] = pair["associatedValue"];
  EXPECT_FALSE(login["accessToken"].empty()) << result.dump();
  EXPECT_FALSE(login["refreshToken"].empty());
  EXPECT_TRUE(log->contains(u"OauthTask finished successfully", basq::LogInfo));
  // Nothing the proxy handed out is in any log line.
  std::istringstream minted(fetch("http://127.0.0.1:" + std::to_string(proxyPort) + "/_minted"));
  int secrets = 0;
  for (std::string line; std::getline(minted, line); ++secrets)
    EXPECT_FALSE(log->contains(String::fromUTF8(line))) << "logged: " << line;
  EXPECT_GE(secrets, 3);
}

TEST_F(OauthSignIn, AProxyThatRefusesEndsTheTaskWithItsError) {
  std::shared_ptr<hgwy::LongTask> task = core.beginOauth(u"dropbox");
  proxy.reset();  // gone before the user signs in
  task->updateCachedStatusInfo();
  ASSERT_TRUE(task->isFinished());
  ASSERT_TRUE(task->getError());
  EXPECT_NE(std::string(task->getError()->what()).find("[lwk:unknownError]"), std::string::npos);
}

// A sign-in that gives no login pairs has the result null; pairs make an
// object of them.
TEST(OauthResult, NoPairsAreNullAndPairsAnObject) {
  EXPECT_EQ(hgwy::OauthTask::resultJson(basq::CProps()), "null");
  basq::CProps login;
  login.set("accessToken", "t");
  EXPECT_EQ(json::parse(hgwy::OauthTask::resultJson(login)),
            json::parse(R"({"loginInfo":[{"name":"accessToken","associatedValue":"t"}]})"));
}
