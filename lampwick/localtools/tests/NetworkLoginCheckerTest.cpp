// The share login check against a Samba server of the test's own.

#include <gtest/gtest.h>

#include "LocalToolsTestSupport.h"
#include "lampwick/NetworkLoginChecker.h"
#include "strxtest/SambaServer.h"

// libsmbclient keeps a few talloc blocks of its process-wide set-up until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libtalloc.so\n"; }

namespace {

using LampwickLib::Model::NameValuePair;
using LampwickLib::Util::NetworkLoginChecker;
using Lampwick::LogLevel;
using localtoolstest::RecordingLogger;

std::vector<NameValuePair> login(const std::string& user, const std::optional<std::string>& password) {
  std::vector<NameValuePair> pairs;
  NameValuePair u;
  u.Name = "user";
  u.AssociatedValue = user;
  pairs.push_back(u);
  if (password) {
    NameValuePair p;
    p.Name = "password";
    p.AssociatedValue = *password;
    pairs.push_back(p);
  }
  return pairs;
}

struct ShareLogin : ::testing::Test {
  strxtest::SambaServer samba;
  void SetUp() override {
    if (!samba.running()) GTEST_SKIP() << samba.whyNot();
  }
  // The answers are checked, not the server's speed: a busy machine's
  // Samba may take longer than the product's time-out to list its shares.
  NetworkLoginChecker checker(const std::shared_ptr<RecordingLogger>& logger) const {
    return NetworkLoginChecker(logger, samba.port(), 120000);
  }
};

TEST_F(ShareLogin, AnswersRightWrongAndInconclusiveAsTheServerTells) {
  const std::string right = strxtest::SambaServer::password();
  struct Case {
    const char* what;
    std::string uri;
    std::vector<NameValuePair> login;
    std::optional<bool> loginOk;  // none: inconclusive
    std::string userIfKnown;
    std::string entry;  // one entry the check writes
  };
  const Case cases[] = {
      {"right", "file://127.0.0.1/share/folder", login("root", right), true, "root",
       "API: Found share 'share'. Everything is correct."},
      {"share named in other case", "file://127.0.0.1/SHARE", login("root", right), true, "root",
       "API: Found share 'SHARE'. Everything is correct."},
      {"with a domain", "file://127.0.0.1/share", login("WORKGROUP\\root", right), true, "WORKGROUP\\root",
       "API: Connecting to '127.0.0.1' to verify login for 'WORKGROUP\\root' of domain 'WORKGROUP'. Password is not "
       "empty"},
      {"wrong password", "file://127.0.0.1/share", login("root", "wrong-Secret-7"), false, "",
       "API: Login to server failed with NTStatus STATUS_LOGON_FAILURE."},
      {"empty password", "file://127.0.0.1/share", login("root", ""), false, "",
       "API: Connecting to '127.0.0.1' to verify login for 'root' of domain ''. Password is empty"},
      {"unknown share", "file://127.0.0.1/elsewhere", login("root", right), false, "",
       "API: Did not find share 'elsewhere' in share names: ['"},
      {"no password pair", "file://127.0.0.1/share", login("root", std::nullopt), false, "",
       "API: Invalid loginInfo: did not find user and password fields."},
      {"no share in the path", "file://127.0.0.1/", login("root", right), std::nullopt, "",
       "API: unexpected path format (treating as inconclusive): \\\\127.0.0.1\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto logger = std::make_shared<RecordingLogger>();
    auto result = checker(logger).VerifyLogin(c.uri, c.login);
    ASSERT_EQ(result.has_value(), c.loginOk.has_value()) << logger->All();
    if (result) {
      EXPECT_EQ(result->LoginOk, *c.loginOk) << logger->All();
      EXPECT_EQ(result->UserIfKnown, c.userIfKnown);
    }
    EXPECT_NE(logger->All().find(c.entry), std::string::npos) << logger->All();
    EXPECT_EQ(logger->All().find(right), std::string::npos);
    EXPECT_EQ(logger->All().find("wrong-Secret-7"), std::string::npos);
  }
}

// A login that names the server's port is checked there, whatever port the
// checker was made with; without it the silent default port is
// inconclusive.
TEST_F(ShareLogin, TheLoginsPortWins) {
  const strxtest::ClosedLocalPort refusing;
  const int silent = refusing.port();
  std::vector<NameValuePair> withPort = login("root", strxtest::SambaServer::password());
  NameValuePair port;
  port.Name = "port";
  port.AssociatedValue = std::to_string(samba.port());
  withPort.push_back(port);
  auto logger = std::make_shared<RecordingLogger>();
  const auto named = NetworkLoginChecker(logger, silent).VerifyLogin("file://127.0.0.1/share", withPort);
  ASSERT_TRUE(named.has_value()) << logger->All();
  EXPECT_TRUE(named->LoginOk);
  EXPECT_FALSE(NetworkLoginChecker(logger, silent)
                   .VerifyLogin("file://127.0.0.1/share", login("root", strxtest::SambaServer::password()))
                   .has_value());
}

TEST_F(ShareLogin, EntriesHaveTheirLevels) {
  auto logger = std::make_shared<RecordingLogger>();
  ASSERT_TRUE(checker(logger)
                  .VerifyLogin("file://127.0.0.1/share", login("root", strxtest::SambaServer::password())));
  checker(logger).VerifyLogin("file://127.0.0.1/share", login("root", "bad"));
  checker(logger).VerifyLogin("file://127.0.0.1/none", login("root", samba.password()));
  EXPECT_EQ(logger->LevelOf("API: Verifying network login with "), LogLevel::Info);
  EXPECT_EQ(logger->LevelOf("API: Connecting to "), LogLevel::Error);
  EXPECT_EQ(logger->LevelOf("API: Login successful."), LogLevel::Error);
  EXPECT_EQ(logger->LevelOf("API: Found share "), LogLevel::Info);
  EXPECT_EQ(logger->LevelOf("API: Login to server failed"), LogLevel::Info);
  EXPECT_EQ(logger->LevelOf("API: Login is wrong"), LogLevel::Info);
  EXPECT_EQ(logger->LevelOf("API: Did not find share "), LogLevel::Warning);
}

}  // namespace

// No server needed for these.
TEST(ShareLoginWithoutServer, ALocalPathIsNoShareAndAServerNobodyServesIsInconclusive) {
  const strxtest::ClosedLocalPort refusing;
  const int nobody = refusing.port();
  {
    auto logger = std::make_shared<RecordingLogger>();
    EXPECT_FALSE(NetworkLoginChecker(logger, nobody).VerifyLogin("file:///C:/Users/ann", login("root", "x")));
    EXPECT_TRUE(logger->Entries().empty()) << logger->All();
  }
  auto logger = std::make_shared<RecordingLogger>();
  EXPECT_FALSE(NetworkLoginChecker(logger, nobody).VerifyLogin("file://127.0.0.1/share", login("root", "x")));
  EXPECT_NE(logger->All().find("API: Unable to verify login for \\\\127.0.0.1\\share because we could not connect to "
                               "server: 127.0.0.1. Treating as inconclusive."),
            std::string::npos)
      << logger->All();
  EXPECT_EQ(logger->LevelOf("API: Unable to verify login"), LogLevel::Error);
}
