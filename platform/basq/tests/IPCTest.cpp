/*
 * Runs servers and clients of the local IPC against each other, partly inside this process and
 * partly with a helper program whose first argument picks its role. Both sides find each other by
 * application and endpoint name alone, with the socket path worked out from environment variables
 * that the fixture points at a temporary folder. Results on the server side can come later than
 * the client's, so tests either read a reply first or poll with a time limit. A server holds its
 * address as long as it lives, so a test drops one before the next takes the same address.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "basq/AccessControl.h"
#include "basq/IPC.h"
#include "basq/IPCSemaphore.h"
#include "basq/Log.h"
#include "basq/Process.h"
#include "basq/Thread.h"
#include "basq/VisibleProcessesMonitor.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"
#include "strxtest/WaitFor.h"

using namespace basq;

namespace {

// Without the variable the helper is looked for in the current folder.
String peerPath() {
  const char* dir = std::getenv("STRX_TEST_BINARY_DIR");
  return String(dir ? dir : ".") + "/basq_ipc_peer";
}

// Every test gets its own machine root and runtime folder.
class IPCTest : public ::testing::Test {
 protected:
  // The variables must be set before a peer starts, because a child process takes its environment
  // at that moment.
  void SetUp() override {
    ::setenv("WINSIM_ROOT", (m_dir / "root").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (m_dir / "runtime").c_str(), 1);
    std::filesystem::create_directories(m_dir / "runtime");
    std::filesystem::permissions(m_dir / "runtime", std::filesystem::perms::owner_all);
  }
  strxtest::TempDir m_dir;
  // With true the endpoint is shared by the whole machine, with false it belongs to one user.
  CIPCAddress m_address{"strx-test", "control", true};
};

// A peer process with its standard input and output on connections.
struct CPeer {
  // Named from the peer's side: the test writes to in and reads from out. Both must exist before
  // the constructor body hands them to execAsync.
  P<CIPCConnectionToSubProcess> in{new CIPCConnectionToSubProcess}, out{new CIPCConnectionToSubProcess};
  P<CProcess> process;

  explicit CPeer(const std::vector<String>& args) {
    process = execAsync(CExecCommand(peerPath(), args), nullptr, true, in, out, nullptr);
  }
  // The whole output once the peer has ended.
  String output() {
    // Must come before the wait, which has no time limit: a peer that reads until its input ends
    // would never finish otherwise.
    in->closeChildInput();
    process->waitFinished(-1);
    std::string all;
    char buf[512];
    P<IInStream> s = out->getInStream();
    // A read may return less than the buffer holds; zero or less ends the loop.
    for (int64_t n; (n = s->readLax(buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    return String::fromUTF8(all);
  }
  // Reads byte by byte so that nothing after the line end is taken from a later read. It also
  // blocks until the peer has spoken, which the tests use to know it is ready.
  String readLine() {
    std::string line;
    char c;
    P<IInStream> s = out->getInStream();
    while (s->readLax(&c, 1) == 1 && c != '\n') line += c;
    return String::fromUTF8(line);
  }
  // Gives the exit code and leaves the output unread.
  int finish() {
    in->closeChildInput();
    process->waitFinished(-1);
    return process->getExitCode();
  }
};

class CRecordingHandler : public CBase, public CIPCServer::IConnectHandler {
 public:
  void onIPCConnect(IConnection* c) override {
    TBuffer<unsigned char> msg = readFramedMessage(*c->getInStream());
    // Noted before the reply goes out, so a client that has its answer can rely on both values
    // being set.
    uid = c->getPeerUID();
    pid = c->getPeerPID();
    std::string reply = "got " + std::string(reinterpret_cast<const char*>(msg.getData()), msg.getUsed());
    writeFramedMessage(*c->getOutStream(), reply.data(), static_cast<uint32_t>(reply.size()));
  }
  // The value -2 means no client ever got as far as the handler. Atomic, as the server may call
  // the handler while the test reads.
  std::atomic<int64_t> uid{-2}, pid{-2};
};

}  // namespace

TEST_F(IPCTest, MessagesTravelBothWaysBetweenTwoProcesses) {
  // The peer as client of our server: we see its uid and pid.
  P<CRecordingHandler> handler(new CRecordingHandler);
  P<CIPCServer> server(new CIPCServer(m_address, handler));
  CPeer client({"client", "strx-test", "control", "hello server"});
  EXPECT_EQ(client.output(), "got hello server\n");
  EXPECT_EQ(client.process->getExitCode(), 0);
  EXPECT_EQ(handler->uid, static_cast<int64_t>(::getuid()));
  EXPECT_EQ(handler->pid, client.process->getID());
  // Frees the address; the peer could not serve on it while this server lives.
  server = nullptr;

  // The peer as server: it sees our uid.
  CPeer peerServer({"server", "strx-test", "control"});
  // Connecting before this line arrives could find no server yet.
  ASSERT_EQ(peerServer.readLine(), "ready");
  P<CIPCClientConnection> c(new CIPCClientConnection(m_address));
  EXPECT_GE(c->getPeerPID(), 1);
  std::string text = "hello peer";
  writeFramedMessage(*c->getOutStream(), text.data(), static_cast<uint32_t>(text.size()));
  TBuffer<unsigned char> reply = readFramedMessage(*c->getInStream());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.getData()), reply.getUsed()),
            "uid=" + std::to_string(::getuid()) + " hello peer");
  EXPECT_EQ(peerServer.finish(), 0);
}

TEST_F(IPCTest, AServerThatAdmitsAnotherUidRefusesTheClient) {
  P<CAccessControl> onlyOther(new CAccessControl);
  // A list that admits somebody, but not us: with uid 1000 only 5242 may enter.
  onlyOther->allowUID(static_cast<int64_t>(::getuid()) + 4242);
  P<CRecordingHandler> handler(new CRecordingHandler);
  // Set up before the server, so that no record is missed.
  CLogCapture log;
  P<CIPCServer> server(new CIPCServer(m_address, handler, false, onlyOther));
  CPeer client({"client", "strx-test", "control", "let me in"});
  EXPECT_EQ(client.finish(), 3);  // refused
  EXPECT_EQ(handler->uid, -2);    // the handler never saw it
  // The server logs after answering, so the record may come a little later.
  EXPECT_TRUE(strxtest::waitForRecord(log, "refused a client"));

  P<CAccessControl> mine(new CAccessControl);
  mine->allowUID(static_cast<int64_t>(::getuid()));
  // Needed as a step of its own: in the next line the new server is built before the pointer lets
  // go of the old one, and building it on a live address throws.
  server = nullptr;
  server = new CIPCServer(m_address, handler, false, mine);
  CPeer admitted({"client", "strx-test", "control", "me"});
  EXPECT_EQ(admitted.output(), "got me\n");
}

TEST_F(IPCTest, ConnectIfAvailableDoesNotWaitWithoutAServer) {
  EXPECT_FALSE(CIPCClientConnection::connectIfServerAvailable(m_address));
  EXPECT_FALSE(CIPCClientConnection::connectIfServerAvailable(CIPCAddress("strx-test", "other", false)));
  try {
    CIPCClientConnection c(m_address);
    FAIL() << "connected to nothing";
  } catch (const CIPCError& e) {
    EXPECT_EQ(e.getCode(), CIPCError::noServer);
  }
  // A stale socket file left by a dead server is no server either.
  P<CIPCServer> s(new CIPCServer(m_address, nullptr));
  // A server without a handler still counts as available.
  EXPECT_TRUE(CIPCClientConnection::connectIfServerAvailable(m_address));
  EXPECT_THROW(CIPCServer(m_address, nullptr), CIPCError);  // no stealing a live address
}

TEST_F(IPCTest, PerUserEndpointsLiveInAPrivateFolder) {
  CIPCAddress user("strx-test", "client-ann", false);
  P<CIPCServer> s(new CIPCServer(user, nullptr));
  String folder = user.getSocketPath().beforeLast(u'/');
  EXPECT_EQ(folder, String(m_dir / "runtime/strx-test"));
  // The mask leaves the permission bits alone, here exactly 0700.
  EXPECT_EQ(std::filesystem::status(folder.toUTF8()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // The endpoint name becomes part of a path, so one that would climb out of the folder is
  // refused.
  EXPECT_THROW(CIPCAddress("strx-test", "../escape").getSocketPath(), CInvalidArgError);
}

// A machine root or runtime folder too deep for a socket name: the endpoint
// moves to a short folder of the same modes, which a peer process finds by
// the same address.
TEST_F(IPCTest, EndpointsTooDeepForASocketNameLiveInAShortFolder) {
  // Two names of 100 characters are fine for the file system but make a path beyond the 108 bytes
  // of a socket address.
  const std::filesystem::path deep = m_dir.path() / std::string(100, 'd') / std::string(100, 'e');
  ::setenv("WINSIM_ROOT", (deep / "root").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (deep / "runtime").c_str(), 1);
  std::filesystem::create_directories(deep / "runtime");
  std::filesystem::permissions(deep / "runtime", std::filesystem::perms::owner_all);
  using std::filesystem::perms;
  struct Case {
    CIPCAddress address;
    std::string parent;
    // Expected for the endpoint's folder and for its parent: 0755 when global, 0700 when per user.
    perms mode;
  };
  const std::string user = "/tmp/strx-" + std::to_string(::geteuid());
  // In the last case the endpoint name has 200 characters, so moving to a short folder is not
  // enough: the name can't appear whole in the path either.
  const std::vector<Case> cases = {
      {CIPCAddress("strx-test", "control", true), "/run/strx", perms::owner_all | perms::group_read |
                                                                  perms::group_exec | perms::others_read |
                                                                  perms::others_exec},
      {CIPCAddress("strx-test", "client-ann", false), user, perms::owner_all},
      {CIPCAddress("strx-test", String(200, u'x'), false), user, perms::owner_all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address.toString().toUTF8());
    const std::string path = c.address.getSocketPath().toUTF8();
    // The 108 bytes include the closing zero, which leaves 107 for the path.
    EXPECT_LT(path.size(), 108u);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // path begins with the parent.
    EXPECT_EQ(path.rfind(c.parent + "/", 0), 0u) << path;
    P<CRecordingHandler> handler(new CRecordingHandler);
    P<CIPCServer> server(new CIPCServer(c.address, handler));
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    EXPECT_EQ(std::filesystem::status(folder).permissions() & perms::all, c.mode);
    EXPECT_EQ(std::filesystem::status(folder.parent_path()).permissions() & perms::all, c.mode);
    P<CIPCClientConnection> client(new CIPCClientConnection(c.address));
    writeFramedMessage(*client->getOutStream(), "hi", 2);
    TBuffer<unsigned char> reply = readFramedMessage(*client->getInStream());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.getData()), reply.getUsed()), "got hi");
    // Dropped by hand, since the folder may go only with the server; the client is still open at
    // this point.
    server = nullptr;
    EXPECT_FALSE(std::filesystem::exists(folder)) << "the short folder goes with its server";
  }
  // The peer computes the global place on its own.
  P<CRecordingHandler> handler(new CRecordingHandler);
  // m_address was built before this test changed the variables, so its path has to be worked out
  // on use for the peer to meet it.
  P<CIPCServer> server(new CIPCServer(m_address, handler));
  CPeer client({"client", "strx-test", "control", "from afar"});
  EXPECT_EQ(client.output(), "got from afar\n");
}

TEST_F(IPCTest, PressureSwitchIsOnWhileAnotherProcessHoldsIt) {
  P<CIPCPressureSwitch> sw(new CIPCPressureSwitch(m_address));
  EXPECT_FALSE(sw->isOn());
  CPeer holder({"press", "strx-test", "control"});
  ASSERT_EQ(holder.readLine(), "pressed");
  // The peer's word can arrive before this side has noticed the connection, hence the polling.
  EXPECT_TRUE(strxtest::waitFor(
      "the switch on (on)", [&] { return sw->isOn(); }, [](bool on) { return on; }));
  EXPECT_EQ(holder.finish(), 0);
  EXPECT_TRUE(strxtest::waitFor(
      "the switch off (on)", [&] { return sw->isOn(); }, [](bool on) { return !on; }));
}

TEST_F(IPCTest, SemaphoreRaisedFromAnotherProcess) {
  // The value starts at 0 and goes to 1 by the peer, 0 by the server's wait, 1 by the local client
  // and 0 by that client's wait.
  P<CIPCSemaphoreServer> sem(new CIPCSemaphoreServer(CIPCAddress("strx-test", "abortAutoShutDown"), 0));
  // A timeout of 0 only tries: at value 0 it fails at once and takes nothing.
  EXPECT_FALSE(sem->waitAndDec(0));
  CPeer inc({"inc", "strx-test", "abortAutoShutDown"});
  EXPECT_EQ(inc.finish(), 0);
  EXPECT_EQ(sem->getValue(), 1);  // applied before the client returned
  EXPECT_TRUE(sem->waitAndDec(1000));
  P<CIPCSemaphoreClient> client(new CIPCSemaphoreClient(CIPCAddress("strx-test", "abortAutoShutDown")));
  client->incValue();
  EXPECT_EQ(client->getValue(), 1);
  EXPECT_TRUE(client->waitAndDec(0));
  EXPECT_EQ(sem->getValue(), 0);
}

TEST_F(IPCTest, FramingRefusesOversizedMessages) {
  P<CBufferStream> b(new CBufferStream);
  // The length comes first, lowest byte first: 0x7fffffff, about two billion. It must be refused
  // on that number alone, as no content follows.
  unsigned char huge[4] = {0xff, 0xff, 0xff, 0x7f};
  b->write(huge, 4);
  // Writing moved the position to the end; reading has to start at the front.
  b->seek(0);
  EXPECT_THROW(readFramedMessage(*b, 1024), CIPCError);
  P<CBufferStream> ok(new CBufferStream);
  writeFramedMessage(*ok, "abc", 3);
  // Four bytes of length and three of text.
  EXPECT_EQ(ok->getLength(), 7);
  EXPECT_EQ(ok->getBuffer().getData()[0], 3);
  ok->seek(0);
  EXPECT_EQ(readFramedMessage(*ok).getUsed(), 3u);
}

TEST_F(IPCTest, VisibleProcessesReachTheServerFromAClient) {
  CIPCAddress address("strx-test", "visProcInfo");
  P<CVisibleProcessesMonitor_Server> server(new CVisibleProcessesMonitor_Server(address));
  EXPECT_TRUE(server->getVisibleProcesses().empty());
  // A process with a terminal, so the client has something to report.
  std::vector<CVisibleProcessInfo> local = CVisibleProcessesMonitor_Client::collectVisibleProcesses();
  P<CVisibleProcessesMonitor_Client> client(new CVisibleProcessesMonitor_Client(address, 20));
  const auto reported = [&] { return server->getVisibleProcesses().size(); };
  // Where no process is visible, as on a machine without a desktop or terminal, there is no report
  // to wait for.
  if (!local.empty()) {
    EXPECT_TRUE(strxtest::waitFor("the client's report (processes)", reported, [](size_t n) { return n > 0; }));
  }
  // Ends the client and with it the connection its report hangs on.
  client = nullptr;
  // A gone client reports nothing.
  EXPECT_TRUE(
      strxtest::waitFor("the gone client's report dropped (processes)", reported, [](size_t n) { return n == 0; }));

  std::vector<CVisibleProcessInfo> list{{7, "editor", CTime::fromCTime(1700000000), true}};
  // The list goes through both directions of the coding, so name and flag must survive it.
  auto back = decodeVisibleProcesses(encodeVisibleProcesses(list));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].name, "editor");
  EXPECT_TRUE(back[0].fullScreen);
  // Just large enough for the count, with no entry behind it, so decoding must notice the end of
  // the data.
  TBuffer<unsigned char> lying(4);
  lying.getData()[3] = 0x7f;  // claims far more entries than follow
  EXPECT_THROW(decodeVisibleProcesses(lying), CIOError);
}

TEST_F(IPCTest, GlobalEndpointsStayOpenToOtherUsersWhateverTheUmask) {
  // This mask would turn 0755 into 0700 and 0666 into 0600, so the right modes appear only if the
  // server sets them itself. It holds for the whole process and is put back right after the server
  // is built.
  mode_t old = ::umask(077);
  P<CIPCServer> s(new CIPCServer(m_address, nullptr));
  ::umask(old);
  namespace fs = std::filesystem;
  String socket = m_address.getSocketPath();
  auto perms = [](const String& p) { return fs::status(p.toUTF8()).permissions() & fs::perms::all; };
  // Others may pass through the folder but not add or remove entries.
  EXPECT_EQ(perms(socket.beforeLast(u'/')), fs::perms(0755));
  // Connecting to a Unix socket on Linux needs write permission on it, hence 0666. symlink_status
  // looks at the entry itself and follows no link.
  EXPECT_EQ(fs::symlink_status(socket.toUTF8()).permissions() & fs::perms::all, fs::perms(0666));
}
