// Network login checks in the service against a Samba server of the
// test's own, started and followed through the controller client.
#include "ServiceCoreTestSupport.h"
#include "basq/NetworkAutoMounter.h"
#include "basq/XMLLog.h"
#include "strx/BackupDaemonControllerAdmin.h"
#include "strx/EngineErrors.h"
#include "strxtest/SambaServer.h"

// libsmbclient keeps a few talloc blocks of its process-wide set-up until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libtalloc.so\n"; }

namespace servicecoretest {
namespace {

using WindowsPath = strx::CConfiguration::WindowsPath;

// The server starts before the test's machine sets its environment.
struct WithSamba {
  strxtest::SambaServer samba;
};

struct CheckLoginWorld : WithSamba, CoreWorld {
  P<basq::CXMLLog> xmlLog;
  std::string xmlLogPath = machine.hostFolder("logs") + "/service.xml";

  void SetUp() override {
    if (!samba.running()) GTEST_SKIP() << samba.whyNot();
    basq::CNetworkAutoMounter::get().setDefaultPort(samba.port());
    xmlLog = new basq::CXMLLog(String::fromUTF8(xmlLogPath), nullptr, false, 0, true, false);
    basq::addLogSink(xmlLog.get());
  }
  ~CheckLoginWorld() override {
    if (xmlLog) basq::removeLogSink(xmlLog.get());
    basq::CNetworkAutoMounter::get().setDefaultPort(0);
  }
  static WindowsPath share() { return WindowsPath(u"\\\\127.0.0.1\\share"); }
};

TEST_F(CheckLoginWorld, TheServiceTellsARightAWrongAndAConflictingLoginAndFailsOnAServerItCannotReach) {
  start();
  P<strx::IBackupDaemonController> controller = strx::createBackupDaemonController_Admin(config.get());
  const String right = String(strxtest::SambaServer::password());
  struct Case {
    const char* user;
    String password;
    wirekit::WinNetCheckLoginResult result;
  };
  for (const Case& c : {Case{"root", right, wirekit::winNetCheckLoginOK},
                        Case{"root", u"wrong-Secret-7", wirekit::winNetCheckLoginIncorrect}}) {
    SCOPED_TRACE(c.password.toUTF8());
    P<strx::CBackupDaemonAsyncCheckLogin> check = controller->startAsyncCheckLogin(share(), String(c.user), c.password);
    EXPECT_TRUE(check->waitFinished(5));
    EXPECT_EQ(check->waitAndReturnResult(), c.result);
  }
  EXPECT_EQ(count("Network login is OK."), 1);
  EXPECT_EQ(count("Network login incorrect."), 1);

  // The service holds the server with root's login: another user conflicts.
  {
    P<basq::CFileSystemLoginManager> logins(new basq::CFileSystemLoginManager());
    const basq::CURI uri(share(), false);
    logins->setLoginInfo(basq::CURISelector::fromURI(uri, false), basq::CProps{{u"user", u"root"}, {u"password", right}});
    P<basq::IBase> held = basq::CNetworkAutoMounter::get().mount(uri, logins.get());
    P<strx::CBackupDaemonAsyncCheckLogin> check = controller->startAsyncCheckLogin(share(), u"backup", u"other-Secret-8");
    EXPECT_EQ(check->waitAndReturnResult(), wirekit::winNetCheckLoginCredentialConflict);
  }

  // A server it cannot reach: the check sends its error as soon as the
  // client is there and ends, whether or not the client has asked yet.
  const strxtest::ClosedLocalPort refusing;
  basq::CNetworkAutoMounter::get().setDefaultPort(refusing.port());
  for (const bool askAfterTheEnd : {false, true}) {
    SCOPED_TRACE(askAfterTheEnd ? "asked after the check ended" : "asked at once");
    const int stopped = count("Check login thread stopped.");
    P<strx::CBackupDaemonAsyncCheckLogin> check = controller->startAsyncCheckLogin(share(), u"root", right);
    if (askAfterTheEnd) {
      ASSERT_TRUE(strxtest::waitFor(
          "one more stop of a check thread (stops)", [&] { return count("Check login thread stopped."); },
          [&](int n) { return n > stopped; }));
    }
    try {
      check->waitAndReturnResult();
      ADD_FAILURE() << "no error";
    } catch (const strx::CServerError& e) {
      EXPECT_FALSE(e.getMessage().isEmpty());
    }
  }
  EXPECT_EQ(count("Network login check error"), 2);

  xmlLog->flush();
  const std::string text = strxtest::readFile(xmlLogPath);
  EXPECT_NE(text.find("passwordEmpty: false"), std::string::npos) << "the log was written";
  for (const char* password : {strxtest::SambaServer::password(), "wrong-Secret-7", "other-Secret-8"})
    EXPECT_EQ(strxtest::runTool("grep -c -- " + strxtest::shellQuote(password) + " " + strxtest::shellQuote(xmlLogPath)).out,
              "0\n")
        << password;
}

TEST_F(CheckLoginWorld, ACheckWhoseClientNeverComesEndsAfterTheWait) {
  strx::CServiceTimings t = config->getTimings();
  t.checkLoginClientWait = CTimeSpan::fromSeconds(1);
  config->setTimings(t);
  start();
  // The request alone, on a control connection: nobody connects for the result.
  P<basq::CIPCClientConnection> connection(new basq::CIPCClientConnection(config->getDaemonIPCAddress()));
  basq::CDataOutStream out(*connection->getOutStream());
  strx::CBackupMessage::writeMessage(
      out, strx::CBackupMessage_StartAsyncCheckLogin(share(), u"root", String(strxtest::SambaServer::password())));
  P<strx::CBackupMessage> answer = strx::readMessageWithTimeoutStrict(*connection->getInStream(), 60000);
  ASSERT_EQ(answer->getType(), strx::msgStartAsyncCheckLoginResponse);
  ASSERT_TRUE(strxtest::waitFor(
      "the check thread's stop (stops)", [&] { return count("Check login thread stopped."); },
      [](int n) { return n == 1; }));
  EXPECT_EQ(count("No client fetched the network login check's result. Ending the check."), 1);
}

}  // namespace
}  // namespace servicecoretest
