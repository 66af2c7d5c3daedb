// OAuth sign-in and refresh against the OAuth proxy of ours and a provider
// over https that accepts the tokens it mints; the cloud file-system base
// that finds and stores logins; no token and no record secret in any log.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "SkyvaultTestSupport.h"
#include "basq/FileSystemLogin.h"
#include "basq/Log.h"
#include "skyvault/JSON.h"
#include "skyvault/OAuthClient.h"
#include "skyvault/OAuthRequestMaker.h"
#include "skyvault/SkyvaultFileSystemBase.h"
#include "strxtest/WaitFor.h"

using basq::CError;
using basq::CProps;
using basq::CURI;
using basq::P;
using basq::String;
using skyvault::COAuthClient;
using skyvault::COAuthError;
using skyvault::COAuthLogin;
using skyvault::COAuthResult;

namespace {

// The proxy (plain HTTP on 127.0.0.1) and the provider (https), with a
// certificate the HTTP layer is told to trust.
class OAuthServers {
 public:
  // The order matters: the certificate must exist before the settings name it and before the
  // server starts with it, and the settings must be in place before the first https request.
  OAuthServers() {
    const std::string base = m_dir.file("cert");
    skyvaulttest::makeTestCertificate(base);
    strxtest::writeFile(m_root.file("winhttp.ini"), "[tls]\ncaFile=" + base + ".crt\n");
    // The environment belongs to the whole process. The last argument overwrites the root an
    // earlier test left behind, whose directory may be gone.
    setenv("WINSIM_ROOT", m_root.path().c_str(), 1);
    m_process = std::make_unique<strxtest::ServerProcess>(std::vector<std::string>{
        "python3", "requests/tests/servers/oauth_proxy.py", base + ".crt", base + ".key"});
    // The server chooses its ports and prints them as its first line, the proxy's first. Reading
    // that line also waits until it has got that far.
    std::istringstream ports(m_process->firstLine());
    ports >> proxyPort >> providerPort;
  }
  CURI proxy() const { return CURI(String("http://127.0.0.1:" + std::to_string(proxyPort) + "/oauth")); }
  // Another host name gives the same server under a name that isServiceHost does not accept, which
  // the test of the bearer's hosts uses.
  std::string provider(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(providerPort);
  }
  // Switches the servers' behaviour in mid-test, for example "expire=1". Callers count on the
  // switch being in force when this returns.
  void control(const std::string& query) const {
    P<netloom::CNetRequest> r = new netloom::CNetRequest();
    r->setURL(String("http://127.0.0.1:" + std::to_string(proxyPort) + "/_control?" + query));
    r->setHTTPMethod("POST");
    r->setSendDataAsUTF8("x");
    r->perform();
  }
  // Lists what the proxy has handed out so far, one per line. The list grows with each trade, so a
  // test can notice a refresh before the client has its answer.
  std::vector<std::string> minted() const {
    std::istringstream in(skyvaulttest::fetch("http://127.0.0.1:" + std::to_string(proxyPort) + "/_minted"));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  // The authorization each request brought to the provider, in order of arrival, with "-" for a
  // request that brought none.
  std::vector<std::string> seen() const {
    std::istringstream in(skyvaulttest::fetch(provider() + "/_seen"));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

  // Both stay 0 until the constructor has read the server's first line, and every URL above is
  // built from them.
  int proxyPort = 0, providerPort = 0;

 private:
  strxtest::TempDir m_dir;
  strxtest::TempDir m_root;
  // Declared last and therefore destroyed first, while the directory with the certificate it was
  // started with still exists.
  std::unique_ptr<strxtest::ServerProcess> m_process;
};

// The user in the browser: opens the authorisation page.
std::string signInAt(const String& url) { return skyvaulttest::fetch(url.toUTF8()); }

// A provider file system with nothing but the OAuth base: scheme
// "testcloud", its API on 127.0.0.1.
class CTestCloud : public skyvault::COAuthSkyvaultFileSystemBase {
 public:
  // The default argument is evaluated at each call, so file systems made without a recycler do not
  // share one.
  CTestCloud(const CURI& proxy, skyvault::CRequestRecycler* recycler = new skyvault::CRequestRecycler(4))
      : COAuthSkyvaultFileSystemBase(recycler, skyvault::CServiceNames{"TestCloud", "TestCloud", "TestCloud", "TestCloud"},
                                     nullptr, proxy, "test-app") {}
  // The comparison is by exact text: "localhost" reaches the same server but does not count as a
  // service host, so no bearer goes there.
  bool isServiceHost(const String& host) const override { return host == "127.0.0.1"; }
  P<skyvault::CRequestRecycler> recycler() const { return requestRecycler; }
  // Makes the base's start of the async thread callable from a test, which has several threads
  // call it at once.
  void startThread() { ensureAsyncThreadRunning(); }

// Supplies a body that throws, so the class can be instantiated although these operations have no
// implementation. As the body never returns normally, it fits any return type.
#define NOT_HERE(...) \
  { throw CError("not part of the test file system"); }
  P<basq::IFileMetaModifier> createMetaModifier(const CURI&, bool) override NOT_HERE()
  P<basq::IFolderContentsIterator> getFolderContents(const CURI&) override NOT_HERE()
  P<basq::IIOStream> createStream(const CURI&, basq::IIOStream::Access, basq::TFlags<basq::IIOStream::Flags>) override NOT_HERE()
  bool ensureFolderExists(const CURI&, int32_t) override NOT_HERE()
  CURI getVolumeRootPath(const CURI&) override NOT_HERE()
  int64_t getFreeSpaceInFolder(const CURI&) override NOT_HERE()
  String getAccountOrUserNameUsedForAccess(const CURI&) override NOT_HERE()
  P<basq::IFileInfoBase> getFileInfoInternal(const CURI&, bool) override NOT_HERE()
  P<skyvault::CRequestMaker> newCreateFolderRequestMaker(const CURI&) override NOT_HERE()
  P<skyvault::CRequestMaker> newMoveRequestMaker(const CURI&, const CURI&, bool) override NOT_HERE()
  P<skyvault::CRequestMaker> newDeleteFileRequestMaker(const CURI&, bool) override NOT_HERE()
  P<skyvault::CRequestMaker> newUploadRequestMaker(const CURI&, int64_t, netloom::CNetRequest::IDataSource*,
                                                   bool) override NOT_HERE()
#undef NOT_HERE

 protected:
  // checkURIAndGetLogin relies on this check to stop a foreign URI before it looks for a login.
  void verifyOurURI(const CURI& uri) const override {
    if (uri.getScheme() != "testcloud") throw CError("Testcloud URI expected. Got " + uri.toString(true));
  }
};

// A provider's maker: a 401 naming an expired token is retried after one
// refresh.
class CTestProviderMaker : public skyvault::COAuthRequestMaker {
 public:
  using COAuthRequestMaker::COAuthRequestMaker;
  using COAuthRequestMaker::initNewSubRequest;

 protected:
  // tryOAuthRefresh stands last in the condition, so a refresh is started only for a 401 that
  // names an expired token. If it returns false, as on a second expiry within one sub-request, the
  // next line ends the request with Fail. It may also throw, and then the refresh error replaces
  // the 401. Other statuses are left to the base class.
  ErrorAction onError(CError& error, netloom::CNetRequest* request, int32_t status) override {
    if (status == 401 && error.getProp("serverMessage").toUTF8().find("expired_access_token") != std::string::npos &&
        tryOAuthRefresh())
      return Retry;
    if (status == 401) return Fail;
    return COAuthRequestMaker::onError(error, request, status);
  }
};

// The user is "ann" and the host is empty. The login is stored and looked up through this URI.
const CURI kUser(String("testcloud://ann@/"));

// What a test needs after signing in. A null result means that the sign-in failed and that logins
// holds nothing.
struct SignedIn {
  P<basq::CFileSystemLoginManager> logins = new basq::CFileSystemLoginManager();
  basq::CURISelector selector = basq::CURISelector::fromURI(kUser, true);
  P<COAuthResult> result;
};

// Walks through a whole sign-in: begin, ask too early, open the page, ask with a wrong secret,
// then with the right one. The failed attempts in between must not spoil the last. Callers have to
// check result before using it.
SignedIn signIn(const OAuthServers& servers) {
  String url;
  // The callback stands in for opening a browser and only keeps the address. It has run by the
  // time beginAuthorize returns, since url is examined right after that.
  P<COAuthClient> client = new COAuthClient(servers.proxy(), "test-app", "de", "testcloud",
                                            COAuthClient::purposeAppDataAccess(), [&](const String& u) { url = u; });
  String record, secret;
  // Both strings are outputs: record names the sign-in and also appears in the address, while
  // secret is what later entitles this client to fetch the result.
  client->beginAuthorize(record, secret);
  EXPECT_FALSE(record.isEmpty());
  EXPECT_FALSE(secret.isEmpty());
  EXPECT_NE(std::string::npos, url.toUTF8().find("scope=testcloud.appDataAccess"));
  EXPECT_NE(std::string::npos, url.toUTF8().find("redirect_uri=basqextauth%3A" + record.toUTF8()));
  // Not signed in yet: nothing to fetch.
  EXPECT_FALSE(client->tryFinishAuthorize(record, secret));
  EXPECT_EQ("signed in to testcloud.appDataAccess", signInAt(url));
  // A wrong secret is refused in OAuth form.
  EXPECT_THROW(client->tryFinishAuthorize(record, "wrong"), COAuthError);
  SignedIn s;
  s.result = client->tryFinishAuthorize(record, secret);
  EXPECT_TRUE(s.result);
  // A function that returns a value cannot use ASSERT_TRUE, so the null result is handed to the
  // caller, who asserts on it.
  if (!s.result) return s;
  s.logins->setLoginInfo(s.selector, s.result->toLoginInfo());
  return s;
}

std::string body(const CTestProviderMaker& m) { return skyvaulttest::bodyText(*m.getRequest()); }

// Looks through message, context and the text of an attached error, as a token could reach the log
// by any of the three.
void expectNoSecretIn(const basq::CLogCapture& log, const std::vector<String>& secrets) {
  for (const auto& r : log.records()) {
    std::string all = r.message.toUTF8() + " " + r.context.toUTF8();
    if (r.error) all += " " + r.error->toString().toUTF8();
    // Empty strings are skipped because find reports them at position 0 of every text, which would
    // fail each record.
    for (const String& s : secrets)
      if (!s.isEmpty()) {
        EXPECT_EQ(std::string::npos, all.find(s.toUTF8())) << all;
      }
  }
}

}  // namespace

TEST(OAuth, SignInRefreshOnExpiryAndStoreUnderTheSameSelector) {
  // Capturing begins before the sign-in, so the records of the sign-in are searched for secrets as
  // well.
  basq::CLogCapture log;
  OAuthServers servers;
  SignedIn s = signIn(servers);
  ASSERT_TRUE(s.result);
  EXPECT_EQ("bearer", s.result->getAccessTokenType().toUTF8());
  EXPECT_GT(s.result->getAccessTokenValidUntil(), basq::CTime::now() + basq::CTimeSpan::fromSeconds(3500));

  P<CTestCloud> fs = new CTestCloud(servers.proxy());
  fs->setLoginManager(s.logins);
  // This copy keeps the first token pair for the whole test. A refresh changes the maker's login
  // and the stored one, not this.
  COAuthLogin login = fs->checkURIAndGetLogin(kUser);
  EXPECT_EQ(s.result->getAccessToken(), login.accessToken);
  const CURI data(String(servers.provider() + "/data"));
  {
    P<CTestProviderMaker> m = new CTestProviderMaker(fs->recycler(), login, fs.get(), data, "GET");
    m->make();
    EXPECT_EQ("payload", body(*m));
  }
  // The provider now takes the token for expired: one refresh, one retry
  // with the new bearer, the new pair stored under the same selector.
  servers.control("expire=1");
  P<CTestProviderMaker> m = new CTestProviderMaker(fs->recycler(), login, fs.get(), data, "GET");
  m->make();
  EXPECT_EQ("payload", body(*m));
  // After the retry the maker holds the new pair. Both tokens must differ from the old ones, as
  // the proxy replaces the refresh token too.
  const COAuthLogin renewed = m->getLogin();
  EXPECT_NE(login.accessToken, renewed.accessToken);
  EXPECT_NE(login.refreshToken, renewed.refreshToken);
  EXPECT_EQ(1, skyvaulttest::countLogLines(log, "Skyvault: Refreshing authorization"));
  // Three requests in all: the one before the expiry, the one answered with 401, and its retry. A
  // fourth would mean a needless retry.
  const std::vector<std::string> expectedSeen = {"Bearer " + login.accessToken.toUTF8(),
                                                 "Bearer " + login.accessToken.toUTF8(),
                                                 "Bearer " + renewed.accessToken.toUTF8()};
  EXPECT_EQ(expectedSeen, servers.seen());
  CProps stored;
  basq::CURISelector matched;
  // Asking for the matching selector shows that the new pair replaced the old entry and was not
  // added under a selector of its own.
  ASSERT_TRUE(s.logins->getLoginInfo(kUser, stored, &matched));
  EXPECT_EQ(s.selector, matched);
  EXPECT_EQ(renewed.accessToken, stored.get("accessToken"));
  EXPECT_EQ(renewed.refreshToken, stored.get("refreshToken"));
  // The next operation reads the new login.
  EXPECT_EQ(renewed.accessToken, fs->checkURIAndGetLogin(kUser).accessToken);

  // A new sub-request may refresh again; a second expiry in the same one
  // is final, without asking the proxy.
  servers.control("expire=1");
  m->initNewSubRequest(data, "GET");
  m->make();
  // The count covers the whole log, so 2 means exactly one further refresh since the check above.
  EXPECT_EQ(2, skyvaulttest::countLogLines(log, "Skyvault: Refreshing authorization"));

  // A refresh answer without a refresh token keeps the old one.
  servers.control("norefresh=1");
  // Read from the store, because the refresh just made has already used up the token in renewed.
  const String before = s.logins->getLoginList().front().second.get("refreshToken");
  // Called directly and not through a maker, so its result is not written to the login manager.
  P<COAuthResult> kept = COAuthClient::refreshAuthorize(servers.proxy(), "test-app", before);
  EXPECT_EQ(before, kept->getRefreshToken());

  expectNoSecretIn(log, {s.result->getAccessToken(), s.result->getRefreshToken(), login.accessToken,
                         renewed.accessToken, renewed.refreshToken, before, kept->getAccessToken()});
}

// The proxy rotates refresh tokens: two requests that hold the same expired
// login refresh once, the second takes the tokens the first stored (its own
// refresh token is dead by then), and both are answered.
TEST(OAuth, RequestsThatMetTheSameExpiredTokenRefreshOnce) {
  basq::CLogCapture log;
  OAuthServers servers;
  SignedIn s = signIn(servers);
  ASSERT_TRUE(s.result);
  P<CTestCloud> fs = new CTestCloud(servers.proxy());
  fs->setLoginManager(s.logins);
  const CURI data(String(servers.provider() + "/data"));
  const COAuthLogin login = fs->checkURIAndGetLogin(kUser);
  // Both makers get the same login before the expiry, so each of them will meet the 401 with the
  // same old token.
  P<CTestProviderMaker> first = new CTestProviderMaker(fs->recycler(), login, fs.get(), data, "GET");
  P<CTestProviderMaker> second = new CTestProviderMaker(fs->recycler(), login, fs.get(), data, "GET");
  servers.control("expire=1");
  first->make();
  EXPECT_EQ("payload", body(*first));
  // This request also begins with a 401, but finds the pair that the first one stored and retries
  // with it. Sending its own refresh token would fail, as the proxy has already traded it.
  second->make();
  EXPECT_EQ("payload", body(*second));
  EXPECT_EQ(1, skyvaulttest::countLogLines(log, "Skyvault: Refreshing authorization"));
  EXPECT_EQ(1, skyvaulttest::countLogLines(log, "Skyvault: Using the authorization refreshed meanwhile"));
  EXPECT_EQ(first->getLogin().accessToken, second->getLogin().accessToken);
  EXPECT_EQ(first->getLogin().refreshToken, fs->checkURIAndGetLogin(kUser).refreshToken);
  // The old refresh token was traded: the proxy takes it no more.
  EXPECT_THROW(COAuthClient::refreshAuthorize(servers.proxy(), "test-app", login.refreshToken), COAuthError);

  // A taken token that expired meanwhile as well is refreshed by the
  // request that took it.
  const COAuthLogin stale = first->getLogin();
  P<CTestProviderMaker> third = new CTestProviderMaker(fs->recycler(), stale, fs.get(), data, "GET");
  servers.control("expire=1");
  P<CTestProviderMaker> fourth = new CTestProviderMaker(fs->recycler(), login, fs.get(), data, "GET");
  fourth->make();
  EXPECT_EQ("payload", body(*fourth));
  EXPECT_EQ(2, skyvaulttest::countLogLines(log, "Skyvault: Using the authorization refreshed meanwhile"));
  EXPECT_EQ(2, skyvaulttest::countLogLines(log, "Skyvault: Refreshing authorization"));
  third->make();
  EXPECT_EQ("payload", body(*third));
  EXPECT_EQ(3, skyvaulttest::countLogLines(log, "Skyvault: Using the authorization refreshed meanwhile"));
  EXPECT_EQ(2, skyvaulttest::countLogLines(log, "Skyvault: Refreshing authorization"));
}

// The proxy trades the refresh token before it answers: whileNoRefreshUnderWay
// runs only once the new pair is stored, so that what it runs (a kill
// test's kill) leaves the login manager with the pair the proxy keeps alive.
TEST(OAuth, NothingRunsBetweenTheProxysTradeAndTheStoreOfTheNewPair) {
  OAuthServers servers;
  SignedIn s = signIn(servers);
  ASSERT_TRUE(s.result);
  P<CTestCloud> fs = new CTestCloud(servers.proxy());
  fs->setLoginManager(s.logins);
  const CURI data(String(servers.provider() + "/data"));
  const COAuthLogin login = fs->checkURIAndGetLogin(kUser);
  servers.control("expire=1");
  // Holds back the proxy's answer, which widens the gap between the trade and the store that this
  // test has to hit.
  servers.control("refreshdelay=1");
  // Taken before the request starts, so any growth of the list shows that the trade has happened.
  const size_t mintedBefore = servers.minted().size();
  P<CTestProviderMaker> m = new CTestProviderMaker(fs->recycler(), login, fs.get(), data, "GET");
  // The request runs on a thread of its own, so that this one can act while the refresh is still
  // waiting for its answer.
  std::thread request([&] { m->make(); });
  // The outcome is kept and asserted after the join. Returning from the test with the thread still
  // joinable would end the whole process through std::terminate.
  const bool traded = strxtest::waitFor("the proxy to trade the refresh token",
                                        [&] { return servers.minted().size() > mintedBefore; });
  String storedThen;
  // Called in the middle of the refresh, this has to wait until the new pair is stored. Without
  // the wait it would read the old refresh token, which the proxy no longer accepts.
  skyvault::whileNoRefreshUnderWay([&] {
    CProps stored;
    s.logins->getLoginInfo(kUser, stored);
    storedThen = stored.get("refreshToken");
  });
  request.join();
  // Switched off so that the refresh at the end is answered without the delay.
  servers.control("refreshdelay=0");
  ASSERT_TRUE(traded);
  EXPECT_EQ("payload", body(*m));
  EXPECT_NE(login.refreshToken, storedThen) << "ran while the traded refresh token was still the stored one";
  EXPECT_EQ(m->getLogin().refreshToken, storedThen);
  // Shows that the stored token is the live one. It also uses that token up without storing its
  // successor, so it has to be the last step.
  EXPECT_NO_THROW(COAuthClient::refreshAuthorize(servers.proxy(), "test-app", storedThen));
}

TEST(OAuth, RefreshFailures) {
  basq::CLogCapture log;
  OAuthServers servers;
  SignedIn s = signIn(servers);
  ASSERT_TRUE(s.result);
  P<CTestCloud> fs = new CTestCloud(servers.proxy());
  fs->setLoginManager(s.logins);
  const CURI data(String(servers.provider() + "/data"));
  // One switch serves both cases below: neither gets a new token, so the access token remains
  // expired.
  servers.control("expire=1");
  // No refresh token: the expiry takes its course.
  COAuthLogin noRefresh = fs->checkURIAndGetLogin(kUser);
  // Changes only the copy given to the maker; the login manager still holds the full pair.
  noRefresh.refreshToken = String();
  P<CTestProviderMaker> m = new CTestProviderMaker(fs->recycler(), noRefresh, fs.get(), data, "GET");
  try {
    m->make();
    FAIL();
  } catch (const CError& e) {
    // The caller gets the provider's own 401, not an error about the refresh that could not be
    // made.
    EXPECT_EQ(401, netloom::getHTTPStatusCodeFromError(e));
  }
  EXPECT_EQ(1, skyvaulttest::countLogLines(log, "no refresh token available"));
  // A refresh token the proxy does not know: invalid_grant, code 3.
  COAuthLogin bogus = fs->checkURIAndGetLogin(kUser);
  bogus.refreshToken = "rt-unknown-to-the-proxy";
  m = new CTestProviderMaker(fs->recycler(), bogus, fs.get(), data, "GET");
  try {
    m->make();
    FAIL();
  } catch (const CError& e) {
    // Here the proxy was asked and refused, so its error arrives in place of the 401, with the
    // server's description as message.
    EXPECT_EQ("oauth", e.getDomain().toUTF8());
    EXPECT_EQ(3, e.getCode());
    EXPECT_EQ("invalid_grant", e.getProp("error").toUTF8());
    EXPECT_EQ("The refresh token is no longer valid.", e.getMessage().toUTF8());
  }
  // Nothing was stored.
  CProps stored;
  ASSERT_TRUE(s.logins->getLoginInfo(kUser, stored));
  // A failed refresh must leave the stored pair as it was, or the user would have to sign in
  // again.
  EXPECT_EQ(s.result->getRefreshToken(), stored.get("refreshToken"));
  expectNoSecretIn(log, {s.result->getAccessToken(), s.result->getRefreshToken(), "rt-unknown-to-the-proxy"});
}

TEST(OAuth, BearerGoesOnlyOverHttpsToTheServiceHosts) {
  OAuthServers servers;
  SignedIn s = signIn(servers);
  ASSERT_TRUE(s.result);
  P<CTestCloud> fs = new CTestCloud(servers.proxy());
  fs->setLoginManager(s.logins);
  const COAuthLogin login = fs->checkURIAndGetLogin(kUser);
  // Another host name of the same server: a URL a service might name.
  P<CTestProviderMaker> m =
      new CTestProviderMaker(fs->recycler(), login, fs.get(), CURI(String(servers.provider("localhost") + "/data")), "GET");
  EXPECT_THROW(m->make(), CError);
  // A next sub-request back on the service host carries it again, one
  // elsewhere not.
  m->initNewSubRequest(CURI(String(servers.provider() + "/data")), "GET");
  m->make();
  m->initNewSubRequest(CURI(String(servers.provider("localhost") + "/data")), "GET");
  EXPECT_THROW(m->make(), CError);
  // The refused requests do arrive at the provider, but without the header. The middle entry shows
  // that the earlier loss does not stick to the maker.
  const std::vector<std::string> expected = {"-", "Bearer " + login.accessToken.toUTF8(), "-"};
  EXPECT_EQ(expected, servers.seen());
  // Plain http, even to a service host: none.
  skyvaulttest::ScriptedServer plain;
  m = new CTestProviderMaker(fs->recycler(), login, fs.get(), CURI(String(plain.url("/inspect"))), "GET");
  m->make();
  // The first letter is left out so that both "Authorization" and "authorization" would be found
  // in the echoed request.
  EXPECT_EQ(std::string::npos, body(*m).find("uthorization")) << body(*m);
}

// Runs the real tool as a separate process and signs in at the address it prints. Then it searches
// the stored file and all output for everything the proxy handed out.
TEST(OAuth, TheSignInToolStoresTheLoginSealed) {
  OAuthServers servers;
  strxtest::TempDir control;
  const char* bin = std::getenv("STRX_TEST_BINARY_DIR");
  ASSERT_TRUE(bin);
  const std::string tool = std::string(bin) + "/../tools/strx_oauth";
  std::string output;
  {
    // Its log records go to stderr too, and both into what the test reads.
    const std::string command = "BASQ_LOG_STDERR=1 exec " + strxtest::shellQuote(tool) + " testcloud " +
                                strxtest::shellQuote(control.file("control")) + " --proxy " +
                                servers.proxy().toString(false).toUTF8() + " --app-id test-app --wait 120 2>&1";
    // exec replaces the shell with the tool, so the process held here is the tool itself and not a
    // shell around it.
    strxtest::ServerProcess run({"sh", "-c", command}, false);
    std::string url;
    // Log lines may come before the address, so up to five lines are read until one starts with
    // "http". All of them go into output and are searched for secrets later.
    for (int i = 0; i < 5 && url.rfind("http", 0) != 0; ++i) output += (url = run.readLine()) + "\n";
    ASSERT_EQ(0u, url.rfind("http://127.0.0.1:", 0)) << output;
    EXPECT_EQ("signed in to testcloud.appDataAccess", signInAt(String(url)));
    // Reads until an empty line comes back, collecting what the tool prints after the sign-in.
    for (std::string line; !(line = run.readLine(60000)).empty();) output += line + "\n";
  }
  EXPECT_NE(std::string::npos, output.find("Signed in; the login is stored in")) << output;
  const std::string stored = control.file("control/logins");
  ASSERT_TRUE(std::filesystem::exists(stored)) << output;
  struct stat st {};
  ASSERT_EQ(0, ::stat(stored.c_str(), &st));
  // The mask drops the file type bits of st_mode. What remains must be read and write for the
  // owner and nothing for anyone else.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  const std::string bytes = strxtest::readFile(stored);
  const std::vector<std::string> minted = servers.minted();
  // The exact count keeps the loop below from passing on an empty list.
  EXPECT_EQ(4u, minted.size());  // secret, code, access and refresh token
  for (const std::string& m : minted) {
    EXPECT_EQ(std::string::npos, bytes.find(m));
    EXPECT_EQ(std::string::npos, output.find(m));
  }
}

TEST(OAuth, ProxyMustBeReachedOverHttps) {
  OAuthServers servers;  // for the machine root's settings only
  // Plain http to a name and to a private address, another scheme on a loopback address, and a
  // host name that merely begins with "127.".
  for (const char* uri : {"http://oauth.example/", "http://10.0.0.1/", "ftp://127.0.0.1/", "http://127.example/"}) {
    SCOPED_TRACE(uri);
    P<COAuthClient> client = new COAuthClient(CURI(String(uri)), "a", "en", "testcloud",
                                              COAuthClient::purposeAppDataAccess(), [](const String&) { FAIL(); });
    String record, secret;
    // All three ways to the proxy must check the URI themselves, since each can be called without
    // the others. The callback fails the test if a browser would be opened.
    EXPECT_THROW(client->beginAuthorize(record, secret), CError);
    EXPECT_THROW(client->tryFinishAuthorize("r", "s"), CError);
    EXPECT_THROW(COAuthClient::refreshAuthorize(CURI(String(uri)), "a", "rt"), CError);
  }
  // Any host is fine over https. Plain http is accepted for the loopback machine: the whole 127
  // range, localhost and the IPv6 form, with or without a port.
  for (const char* uri : {"https://oauth.example/", "http://127.0.0.1/", "http://127.1.2.3:8/", "http://localhost/",
                          "http://[::1]:80/"})
    EXPECT_NO_THROW(COAuthClient::verifyProxyURI(CURI(String(uri)))) << uri;
}

TEST(OAuth, ErrorsAndResults) {
  struct Case {
    const char* error;
    const char* description;
    int64_t code;
    const char* message;
  };
  // The message is the description or, where that is empty, the error name. An unlisted name is
  // not refused but gets code 0.
  for (const Case& c : std::vector<Case>{{"invalid_request", "", 1, "invalid_request"},
                                         {"invalid_grant", "expired", 3, "expired"},
                                         {"temporarily_unavailable", "", 7, "temporarily_unavailable"},
                                         {"something_else", "", 0, "something_else"}}) {
    COAuthError e(c.error, c.description);
    EXPECT_EQ(c.code, e.getCode());
    EXPECT_EQ("oauth", e.getDomain().toUTF8());
    EXPECT_EQ(c.message, e.getMessage().toUTF8());
    EXPECT_EQ(c.error, e.getProp("error").toUTF8());
    // A clone thrown again must keep its type, or handlers for COAuthError would miss it.
    EXPECT_THROW(e.clone()->throwClone(), COAuthError);
  }
  // A lifetime past a year is a year: the server's number must not overflow
  // the time; what is no finite number is ignored.
  const double year = 365.0 * 24 * 3600;
  struct Lifetime {
    const char* json;
    double seconds;  // < 0: no validity time
  };
  // Numbers and numeric strings are treated alike. 9.3e12 seconds would be 9.3e18 microseconds,
  // more than the 9.22e18 a signed 64-bit number holds, so it is cut to a year of 31,536,000
  // seconds. "1e999" does not fit a double and is ignored, not cut.
  for (const Lifetime& l : std::vector<Lifetime>{{"\"expires_in\": \"0\"", -1},
                                                 {"\"expires_in\": -5", -1},
                                                 {"\"x\": 1", -1},
                                                 {"\"expires_in\": \"3600\"", 3600},
                                                 {"\"expires_in\": 3600", 3600},
                                                 {"\"expires_in\": 9.3e12", year},
                                                 {"\"expires_in\": 1e308", year},
                                                 {"\"expires_in\": \"1e308\"", year},
                                                 {"\"expires_in\": 12345678901234567890123456789012345678", year},
                                                 {"\"expires_in\": \"1e999\"", -1},
                                                 {"\"expires_in\": \"nan\"", -1},
                                                 {"\"expires_in\": \"-1e999\"", -1}}) {
    SCOPED_TRACE(l.json);
    Json::Value v;
    skyvault::parseJSON(String(std::string("{\"access_token\": \"a\", ") + l.json + "}"), v);
    // The call reads the clock somewhere between before and after. For 3600 seconds the result
    // must therefore lie from before + 3600 s to after + 3600 s, with no tolerance needed.
    const basq::CTime before = basq::CTime::now();
    P<COAuthResult> r = COAuthClient::resultFromTokenAnswer(v);
    const basq::CTime after = basq::CTime::now();
    const basq::CTime until = r->getAccessTokenValidUntil();
    ASSERT_EQ(l.seconds >= 0, until.isValid());
    // Without a validity time there is nothing to compare.
    if (l.seconds < 0) continue;
    const auto span = basq::CTimeSpan::fromMicros(static_cast<int64_t>(l.seconds * 1e6));
    EXPECT_GE(until.toMicros(), (before + span).toMicros());
    EXPECT_LE(until.toMicros(), (after + span).toMicros());
  }
  // A missing access token is an error, whatever else the answer contains.
  Json::Value none;
  skyvault::parseJSON(String("{\"token_type\": \"bearer\"}"), none);
  try {
    COAuthClient::resultFromTokenAnswer(none);
    FAIL();
  } catch (const CError& e) {
    EXPECT_EQ("No access token received from OAuth server in token response.", e.getMessage().toUTF8());
  }
}

TEST(CloudFileSystemBase, LoginsAndTheAsyncThread) {
  const CURI proxy(String("https://oauth.example/"));
  P<CTestCloud> fs = new CTestCloud(proxy);
  EXPECT_EQ("test-app", fs->getOAuthAppID().toUTF8());
  EXPECT_EQ(proxy, fs->getOAuthProxyBaseURI());
  // Used in three states that must look the same to the caller: no login manager yet, a manager
  // without a login for the user, and the manager taken away again.
  auto noLogin = [&] {
    try {
      fs->checkURIAndGetLogin(kUser);
      ADD_FAILURE();
    } catch (const CError& e) {
      EXPECT_EQ("No oauth login found for specified user.", e.getMessage().toUTF8());
      EXPECT_EQ("ann", e.getProp("userName").toUTF8());
    }
  };
  noLogin();
  P<basq::CFileSystemLoginManager> logins = new basq::CFileSystemLoginManager();
  fs->setLoginManager(logins);
  noLogin();  // an empty property list
  const basq::CURISelector selector = basq::CURISelector::fromURI(kUser, true);
  logins->setLoginInfo(selector, CProps{{"accessToken", "A"}, {"refreshToken", "R"}, {"accessTokenType", "bearer"}});
  COAuthLogin login = fs->checkURIAndGetLogin(kUser);
  EXPECT_EQ("A", login.accessToken.toUTF8());
  EXPECT_EQ("R", login.refreshToken.toUTF8());
  EXPECT_EQ(selector, login.selector);
  // A foreign scheme fails before any lookup.
  try {
    fs->checkURIAndGetLogin(CURI(String("dropbox://ann@/")));
    FAIL();
  } catch (const CError& e) {
    // Position 0 means that the message starts with this text; the URI that follows it is left
    // open.
    EXPECT_EQ(0u, e.getMessage().toUTF8().find("Testcloud URI expected. Got "));
  }
  login.accessToken = "A2";
  fs->updateOAuthLoginInfo(login);
  CProps stored;
  logins->getLoginInfo(kUser, stored);
  EXPECT_EQ("A2", stored.get("accessToken").toUTF8());
  // An update replaces the whole property list and does not merge into it, so a property that the
  // update does not write is gone.
  EXPECT_FALSE(stored.has("accessTokenType"));
  fs->setLoginManager(nullptr);
  noLogin();
  login.accessToken = "A3";
  // Without a manager the update is dropped silently. The check that follows asks the manager
  // directly and still finds "A2".
  EXPECT_NO_THROW(fs->updateOAuthLoginInfo(login));
  logins->getLoginInfo(kUser, stored);
  EXPECT_EQ("A2", stored.get("accessToken").toUTF8());

  // One thread, however many ask at once.
  std::vector<std::thread> askers;
  // Eight callers race for the first start; each must return normally whether or not it was the
  // one that started the thread.
  for (int i = 0; i < 8; ++i) askers.emplace_back([&] { fs->startThread(); });
  for (auto& t : askers) t.join();
  P<netloom::CAsyncNetRequestThread> thread = fs->getAsyncThread();
  ASSERT_TRUE(thread);
  // A start while the thread is running must keep the same object, which the held pointer lets the
  // next line compare.
  fs->startThread();
  EXPECT_EQ(thread.get(), fs->getAsyncThread().get());
  // Stops the thread this test started, so that it does not run on into other tests.
  thread->stop(true);
}
