// The per-user application IPC server, between API processes of their own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CoreTestSupport.h"
#include "basq/IPC.h"
#include "basq/SystemAccountManager.h"
#include "hgwy/AppIpcServer.h"

using coretest::CorePeer;
using coretest::json;
namespace fs = std::filesystem;

namespace {

// The payload is JSON text inside a JSON string, so it is parsed a second time. An empty payload,
// as "exit" has, becomes a null value here because parsing an empty text would throw.
json payloadOf(const json& message) {
  const std::string text = message.value("payloadJson", "");
  return text.empty() ? json() : json::parse(text);
}

// A peer of the wire format alone (a second implementation of the framing),
// prefixed by setpriv to be another user.
std::vector<std::string> wirePeer(const std::string& socket, const std::vector<std::string>& steps,
                                  std::vector<std::string> prefix = {}) {
  // The prefix stays in front, so setpriv changes the user first and then runs the interpreter.
  // The script's path is relative, so the tests depend on the directory they are started from.
  prefix.insert(prefix.end(), {"/usr/bin/python3", "../stratum/servicecore/tests/service_peer.py", socket});
  prefix.insert(prefix.end(), steps.begin(), steps.end());
  strxtest::CChildProcess p(prefix);
  std::vector<std::string> lines;
  // Reads up to the first empty line and only then collects the exit code; the peer's output
  // therefore must not contain blank lines between its answers.
  for (std::string l = p.line(); !l.empty(); l = p.line()) lines.push_back(l);
  EXPECT_EQ(p.finish(), 0);
  return lines;
}

// Joins the text of the XML files below the folder. Directory order is unspecified, so callers may
// search for a text or count it but not rely on the order across files.
std::string readLog(const std::string& folder) {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.path().extension() == ".xml") all += strxtest::readFile(e.path().string());
  return all;
}

}  // namespace

struct AppIpc : coretest::CoreMachine {};

TEST_F(AppIpc, ASecondStartShowsTheFirstAndExitsAndAQuitEndsTheFirst) {
  CorePeer first(options("-a"));
  // The answer to the initialization is read with next(), and the messages queued for the
  // interface follow through message().
  ASSERT_EQ(first.next(), (json{{"initialized", true}, {"secondInstance", false}}));
  json m = first.message();
  EXPECT_EQ(m["messageType"], "startNormally");
  EXPECT_EQ(payloadOf(m), (json{{"goTarget", "normal"}}));

  // A target other than the first instance's "normal", so that its arrival in the first one's
  // showUi below proves it was handed over from the second process.
  json secondOptions = options("-a");
  secondOptions["goTarget"] = "backupAndShutdown";
  CorePeer second(secondOptions);
  ASSERT_EQ(second.next(), (json{{"initialized", true}, {"secondInstance", true}}));
  EXPECT_EQ(second.message(), (json{{"messageType", "exit"}, {"payloadJson", ""}}));
  m = first.message();
  EXPECT_EQ(m["messageType"], "showUi");
  EXPECT_EQ(payloadOf(m), (json{{"goTarget", "backupAndShutdown"}}));
  EXPECT_NE(readLog(machine.hostFolder("tmp")).find("ApiCore initialization begins"), std::string::npos)
      << "the second instance logs into its temporary folder";
  EXPECT_EQ(second.finish(), 0);
  // Not into the log folder it was given, which the first one writes.
  const std::string log = readLog(logs);
  // Finding the text once and not again after that place shows exactly one initialization in this
  // folder, the first instance's.
  const size_t once = log.find("ApiCore initialization begins");
  EXPECT_NE(once, std::string::npos);
  EXPECT_EQ(log.find("ApiCore initialization begins", once + 1), std::string::npos);

  // Another suffix is another instance.
  CorePeer other(options("-b"));
  EXPECT_EQ(other.next()["secondInstance"], false);

  // The quit runs in a process of its own, as a caller outside the instance would, and its one
  // line of JSON carries the result.
  auto quit = [&](const std::string& suffix) {
    strxtest::CChildProcess q({coretest::peerProgram(), "quit", windowsPathOf(coretest::buildDir()), suffix});
    const std::string l = q.line();
    EXPECT_EQ(q.finish(), 0);
    return json::parse(l);
  };
  // True means an instance was found and told to quit. The same call after its end gives false,
  // and the "-b" instance is still there to be ended by its own suffix.
  EXPECT_EQ(quit("-a"), (json{{"result", true}}));
  EXPECT_EQ(first.message(), (json{{"messageType", "exit"}, {"payloadJson", ""}}));
  EXPECT_EQ(first.finish(), 0) << "the quit waited for the first instance to end";
  EXPECT_EQ(quit("-a"), (json{{"result", false}})) << "none runs";
  EXPECT_EQ(quit("-b"), (json{{"result", true}}));
}

TEST_F(AppIpc, OnlyTheProcesssOwnUserIsAdmitted) {
  // setpriv can take on another uid only as root, so the test is skipped rather than failed for an
  // ordinary user.
  if (::geteuid() != 0) GTEST_SKIP() << "changing user needs root";
  strxtest::requireTool("setpriv");
  CorePeer api(options("-c"));
  ASSERT_EQ(api.next()["initialized"], true);
  EXPECT_EQ(api.message()["messageType"], "startNormally");
  // The address is worked out from the suffix alone, so it names the same socket that the API
  // process opened for "-c".
  const std::string socket = hgwy::AppIpcServer::makeAddress(u"-c").getSocketPath().toUTF8();
  // Let the other user reach the socket: only the server's check stands.
  for (fs::path p = fs::path(socket).parent_path(); p != p.root_path(); p = p.parent_path())
    if (p.string().rfind("/tmp/", 0) == 0) ::chmod(p.c_str(), 0755);
  ::chmod(socket.c_str(), 0666);
  // The group and the supplementary groups are changed along with the uid; otherwise the peer
  // would keep root's groups and differ from the server's user in the uid alone.
  const std::vector<std::string> setpriv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  // at(0) throws when the peer printed nothing, so a peer that could not run fails the test
  // instead of passing for a refused one.
  EXPECT_EQ(json::parse(wirePeer(socket, {"send", "250", "u8:2", "u8:1"}, setpriv).at(0)), (json{{"admitted", 0}}));
  EXPECT_EQ(json::parse(wirePeer(socket, {"send", "251"}, setpriv).at(0)), (json{{"admitted", 0}}));
  // The own user is heard: the next message is this show, not the refused
  // one's, and the process did not quit.
  EXPECT_EQ(json::parse(wirePeer(socket, {"send", "250", "u8:2", "u8:0"}).at(0)), (json{{"admitted", 1}}));
  // Messages are taken in order, so one queued for a refused peer would come out here in place of
  // the own user's "normal".
  json m = api.message();
  EXPECT_EQ(m["messageType"], "showUi");
  EXPECT_EQ(payloadOf(m), (json{{"goTarget", "normal"}}));
  // An answered call shows that the process still serves requests after the refused messages.
  EXPECT_EQ(api.call("getAutomaticPausingEnabled"), (json{{"result", false}}));
  // The log is read again until the line appears, since the server writes it in another process at
  // its own pace.
  EXPECT_TRUE(strxtest::waitFor(
      "the refusal of uid 65534 in the log", [&] { return readLog(logs); },
      strxtest::containing("refused a client (uid 65534")));
}

TEST_F(AppIpc, TheAdminHelperHoldsNoServer) {
  // The helper starts first and shares the suffix "-d". If it held the server, the user process
  // after it would come up as a second instance and not get startNormally.
  json helper = options("-d");
  helper["adminHelper"] = true;
  CorePeer admin(helper);
  ASSERT_EQ(admin.next(), (json{{"initialized", true}, {"secondInstance", false}}));
  CorePeer user(options("-d"));
  ASSERT_EQ(user.next(), (json{{"initialized", true}, {"secondInstance", false}}));
  EXPECT_EQ(user.message()["messageType"], "startNormally");
  // The helper answers a call before its messages are checked, so the empty list is that of a
  // running process and not of one that has yet to speak.
  EXPECT_EQ(admin.call("getAutomaticPausingEnabled"), (json{{"result", false}}));
  EXPECT_TRUE(admin.messages.empty()) << "nothing queued for the helper";
}

// The messages as they are queued, byte for byte; a payload without a
// target is the text null.
TEST(AppIpcMessages, AreWrittenAsTheInterfaceReadsThem) {
  // Three cases stay distinct: no target passed gives an empty payload, a set target gives its
  // JSON object as escaped text, and a target without a value gives the four letters null.
  const Ziza::UiGoTarget normal = Ziza::UiGoTarget::Normal(), none;
  EXPECT_EQ(hgwy::AppIpcServer::uiMessage("exit"), R"({"messageType":"exit","payloadJson":""})");
  EXPECT_EQ(hgwy::AppIpcServer::uiMessage("showUi", &normal),
            R"({"messageType":"showUi","payloadJson":"{\"goTarget\":\"normal\"}"})");
  EXPECT_EQ(hgwy::AppIpcServer::uiMessage("startNormally", &none),
            R"({"messageType":"startNormally","payloadJson":"null"})");
}
