// Network shares through the local file system, against a real Samba server
// started for each test on 127.0.0.1 with a private configuration.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "basq/Files.h"
#include "basq/LocalFileSystem.h"
#include "basq/NetworkAutoMounter.h"
#include "strxtest/FileSystemContract.h"
#include "strxtest/RunTool.h"
#include "strxtest/SambaServer.h"
#include "strxtest/ServerProcess.h"
#include "strxtest/TempDir.h"

using namespace basq;

// libsmbclient keeps a few talloc blocks of its process-wide set-up until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libtalloc.so\n"; }

namespace {

using WPath = TPathImpl<CWindowsPathTraits>;

// Binds to port 0, which lets the kernel choose, and reads the chosen number back with
// getsockname. The socket is closed before returning so that the server can bind the same port. A
// failure gives -1, which the callers catch with ASSERT_GT.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// True once something on the loopback address completes a TCP connection on the port. It says that
// a server listens, not that it takes a login.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

const char* kPassword = "Corr3ct-Horse";

class SMBShareTest : public ::testing::Test {
 protected:
  // GoogleTest calls TearDown even when this skips or fails half way, so m_smbd and m_fs keep
  // values that TearDown can handle until their step has been reached.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "smbd needs root to serve a share";
    strxtest::requireTool("smbd");
    strxtest::requireTool("smbpasswd");
    for (const char* d : {"private", "lock", "state", "cache", "pid", "ncalrpc", "share", "readonly"})
      std::filesystem::create_directories(m_dir / d);
    m_port = freePort();
    ASSERT_GT(m_port, 0);
    m_conf = m_dir / "smb.conf";
    // The stream is a temporary: it is flushed and closed at the end of this statement, so
    // smbpasswd and smbd find the whole file. "map to guest = never" matters to the tests, as a
    // bad or absent login must be refused and not let in as a guest.
    std::ofstream(m_conf) << "[global]\n"
                          << "smb ports = " << m_port << "\n"
                          << "interfaces = 127.0.0.1\nbind interfaces only = yes\n"
                          << "private dir = " << (m_dir / "private") << "\n"
                          << "lock directory = " << (m_dir / "lock") << "\n"
                          << "state directory = " << (m_dir / "state") << "\n"
                          << "cache directory = " << (m_dir / "cache") << "\n"
                          << "pid directory = " << (m_dir / "pid") << "\n"
                          << "ncalrpc dir = " << (m_dir / "ncalrpc") << "\n"
                          << "passdb backend = tdbsam:" << (m_dir / "private/passdb.tdb") << "\n"
                          << "server role = standalone server\nmap to guest = never\n"
                          << "load printers = no\nprinting = bsd\nprintcap name = /dev/null\ndisable spoolss = yes\n"
                          << "log level = 1\n"
                          << "[share]\npath = " << (m_dir / "share") << "\nread only = no\n"
                          << "[readonly]\npath = " << (m_dir / "readonly") << "\nread only = yes\n";
    // With -s smbpasswd reads the new password and its repetition from standard input, hence the
    // two equal lines written to the pipe. -c points it at the private configuration, so the
    // machine's own Samba users are left alone.
    std::string add = "/usr/bin/smbpasswd -c '" + m_conf + "' -a -s root >/dev/null 2>&1";
    FILE* p = ::popen(add.c_str(), "w");
    ASSERT_NE(p, nullptr);
    std::fprintf(p, "%s\n%s\n", kPassword, kPassword);
    if (::pclose(p) != 0) GTEST_SKIP() << "smbpasswd cannot add the test user here";

    std::string log = m_dir / "smbd.log";
    m_smbd = ::fork();
    ASSERT_GE(m_smbd, 0);
    if (m_smbd > 0) ::setpgid(m_smbd, m_smbd);  // either side may come first
    if (m_smbd == 0) {
      // smbd signals its whole process group when it stops: give it its own.
      ::setpgid(0, 0);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl("/usr/sbin/smbd", "smbd", "--foreground", "--no-process-group", "--debug-stdout", "-s", m_conf.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits up to 300 times 100 ms, about 30 seconds, for the port to open, and leaves early when
    // the child has ended.
    for (int i = 0; i < 300 && !accepts(m_port); ++i) {
      int status = 0;
      // A child that has ended is reaped here, whether execl failed (exit code 127) or smbd gave
      // up by itself. Its pid may then be used again by the system, so m_smbd goes back to -1 and
      // TearDown signals nobody.
      if (::waitpid(m_smbd, &status, WNOHANG) == m_smbd) {
        m_smbd = -1;
        GTEST_SKIP() << "smbd cannot run here: " << strxtest::readFile(log);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The loop also ends when its tries run out, so the port is asked once more; the server's log
    // explains a failure.
    ASSERT_TRUE(accepts(m_port)) << strxtest::readFile(log);

    m_logins = new CFileSystemLoginManager();
    setLogin("root", kPassword);
    m_fs = new CFileSystem();
    m_fs->setLoginManager(m_logins.get());
    m_fs->getShares()->setDefaultPort(m_port);
  }

  void TearDown() override {
    m_fs = nullptr;  // closes the client's connections before the server goes
    // With the helpers smbd started, also those outside its group.
    if (m_smbd > 0) strxtest::ServerProcess::stopGroup(m_smbd, 10000);
    strxtest::killProcessesUsing(m_dir.str());
  }

  // Stores the same login for both shares, each under its root. Tests call it again in mid-run to
  // swap the credentials under a file system that is already in use.
  void setLogin(const char* user, const char* password) {
    for (const char16_t* name : {u"\\\\127.0.0.1\\share", u"\\\\127.0.0.1\\readonly"}) {
      CURI root(WPath(name), false);
      m_logins->setLoginInfo(CURISelector::fromURI(root, false), CProps{{"user", user}, {"password", password}});
    }
  }

  static CURI share(const char16_t* rest) { return CURI(WPath(String(u"\\\\127.0.0.1\\share") + rest), false); }
  // The same file as the server's disk holds it, with forward slashes and no leading one. Checks
  // through this path go round the client code, so a mistake made alike in writing and reading
  // still shows.
  std::string hostFile(const std::string& rel) const { return m_dir.str() + "/share/" + rel; }

  // Holds the server's configuration, state and shares. It is destroyed after TearDown has run,
  // when the processes using the folder have been stopped.
  strxtest::TempDir m_dir;
  std::string m_conf;
  int m_port = -1;
  pid_t m_smbd = -1;
  P<CFileSystemLoginManager> m_logins;
  P<CFileSystem> m_fs;
};

// Reads until readLax returns zero or less; a short count is appended as it is and does not end
// the loop.
std::string readAll(IIOStream* s) {
  std::string out;
  char buf[4096];
  for (int64_t n; (n = s->readLax(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST_F(SMBShareTest, WriteReadListRenameDelete) {
  // The result tells whether the call created the folder: true the first time, false when it was
  // there already.
  EXPECT_TRUE(m_fs->ensureFolderExists(share(u"\\dir"), 0777));
  EXPECT_FALSE(m_fs->ensureFolderExists(share(u"\\dir"), 0777));
  std::string data;
  // 200000 bytes are 48 blocks of 4096 and a rest of 3392, so readAll needs many reads and the
  // data does not end on a block boundary.
  for (int i = 0; i < 200000; ++i) data += static_cast<char>('a' + i % 26);
  {
    P<IIOStream> out = m_fs->createStream(share(u"\\dir\\f.bin"), IIOStream::accessWrite,
                                          TFlags<IIOStream::Flags>(IIOStream::flagTruncate));
    out->write(data.data(), static_cast<int64_t>(data.size()));
    // Going back must overwrite in place, neither cutting the file nor appending to it:
    // "abcdefghi" becomes "abcXYZghi" and the length stays 200000.
    out->seek(3);
    out->write("XYZ", 3);
    out->close();
  }
  data.replace(3, 3, "XYZ");
  // The server's own file holds what we wrote.
  EXPECT_EQ(strxtest::readFile(hostFile("dir/f.bin")), data);

  {
    P<IIOStream> in = m_fs->createStream(share(u"\\dir\\f.bin"), IIOStream::accessRead, TFlags<IIOStream::Flags>());
    EXPECT_EQ(in->getLength(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(readAll(in.get()), data);
    // 100000 is 26 times 3846 plus 4, so the four bytes here are "efgh"; a seek that is off by
    // even one byte would show.
    in->seek(100000);
    char four[4];
    in->read(four, 4);
    EXPECT_EQ(std::string(four, 4), data.substr(100000, 4));
    // Only two bytes are left, and read must deliver all four or throw, unlike readLax, which may
    // return fewer.
    in->seek(static_cast<int64_t>(data.size()) - 2);
    EXPECT_THROW(in->read(four, 4), CIOError);
  }
  {
    P<IIOStream> rw = m_fs->createStream(share(u"\\dir\\f.bin"), IIOStream::accessReadWrite, TFlags<IIOStream::Flags>());
    // Shortens the file through a stream opened for reading and writing; what stays is
    // "abcXYZghij".
    rw->setLength(10);
    EXPECT_EQ(rw->getLength(), 10);
  }
  EXPECT_EQ(strxtest::readFile(hostFile("dir/f.bin")), data.substr(0, 10));

  P<IFileInfoBase> info = m_fs->getFileInfo(share(u"\\dir\\f.bin"), true);
  EXPECT_EQ(info->getType(), IFileInfoBase::typeFile);
  EXPECT_EQ(info->getSize(), 10);
  EXPECT_TRUE(m_fs->fileExists(share(u"\\dir\\f.bin")));
  EXPECT_FALSE(m_fs->folderExists(share(u"\\dir\\f.bin")));
  EXPECT_TRUE(m_fs->folderExists(share(u"\\dir")));
  EXPECT_FALSE(m_fs->pathExists(share(u"\\dir\\absent")));

  m_fs->createFolder(share(u"\\dir\\sub folder"), 0777);
  // A space, '#' and '%' have a meaning of their own in a URL. The name must reach the server's
  // disk letter for letter, which the exists check further down confirms.
  m_fs->ensureFileExists(share(u"\\dir\\sub folder\\#odd %name.txt"));
  P<IFolderContentsIterator> it = m_fs->getFolderContents(share(u"\\dir"));
  std::vector<std::pair<String, IFileInfoBase::Type>> seen;
  while (it->nextItem()) seen.emplace_back(it->getItemName(), it->getItemInfo()->getType());
  // Exactly two entries: the listing must leave out "." and "..", and it must not go down into the
  // subfolder.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(String(u"f.bin"), IFileInfoBase::typeFile));
  EXPECT_EQ(seen[1], std::make_pair(String(u"sub folder"), IFileInfoBase::typeFolder));
  EXPECT_TRUE(std::filesystem::exists(hostFile("dir/sub folder/#odd %name.txt")));

  m_fs->moveFileOrFolder(share(u"\\dir\\f.bin"), share(u"\\dir\\g.bin"), false);
  EXPECT_FALSE(m_fs->fileExists(share(u"\\dir\\f.bin")));
  EXPECT_EQ(strxtest::readFile(hostFile("dir/g.bin")), data.substr(0, 10));

  // The server's figure is the disk's own, in bytes (other writers on the
  // disk may move it a little meanwhile).
  struct statvfs disk {};
  ASSERT_EQ(::statvfs(hostFile("dir").c_str(), &disk), 0);
  // f_bavail counts blocks of f_frsize bytes, so the product is in bytes. The tolerance of a tenth
  // plus 1 MB absorbs other writers, yet a figure in the wrong unit, such as blocks instead of
  // bytes, would still fall far outside it.
  const double onDisk = double(disk.f_bavail) * double(disk.f_frsize);
  EXPECT_NEAR(double(m_fs->getFreeSpaceInFolder(share(u"\\dir"))), onDisk, onDisk * 0.1 + 1e6);
  EXPECT_EQ(m_fs->getAccountOrUserNameUsedForAccess(share(u"\\dir")), String(u"root"));

  m_fs->deleteFile(share(u"\\dir\\g.bin"), false);
  EXPECT_FALSE(std::filesystem::exists(hostFile("dir/g.bin")));
  // With true as the last argument a file that is already gone is no error; with false the same
  // call fails with notFound.
  m_fs->deleteFile(share(u"\\dir\\g.bin"), true);
  // The folder still holds "sub folder" with a file in it, so this has to remove the whole tree.
  m_fs->unlinkFolder(share(u"\\dir"));
  EXPECT_FALSE(std::filesystem::exists(hostFile("dir")));
}

// A share keeps the contract every file system keeps; a read-only share
// refuses new files.
// The plain file helpers reach a share through the share file system of the
// mount held for its server, with that mount's login; a share has no flush,
// so syncing there is no failure.
TEST_F(SMBShareTest, PlainHelpersReachAShareThroughItsMount) {
  CNetworkAutoMounter::get().setDefaultPort(m_port);
  // The auto-mounter is one object for the whole process. The destructor puts the port back to 0
  // however the test ends, by a failed assertion or an exception too, so later tests do not
  // inherit it.
  struct Reset {
    ~Reset() { CNetworkAutoMounter::get().setDefaultPort(0); }
  } reset;
  const WPath dir(u"\\\\127.0.0.1\\share\\helpers\\deep"), file = dir << String(u"f.txt");
  {
    // The mount is held by this pointer alone in the test, and the helpers below take no login
    // manager of their own. The end of the block lets go of it, which sets up the guest check
    // after it.
    P<IBase> mount = CNetworkAutoMounter::get().mount(share(u""), m_logins.get());
    EXPECT_FALSE(folderExists(dir));
    EXPECT_TRUE(ensureFolderExists(dir));
    EXPECT_FALSE(ensureFolderExists(dir));
    EXPECT_TRUE(folderExists(dir));
    EXPECT_TRUE(isFolderEmpty(dir));
    EXPECT_TRUE(ensureFileExists(file));
    EXPECT_FALSE(ensureFileExists(file));
    EXPECT_TRUE(fileExists(file));
    EXPECT_TRUE(pathExists(file));
    EXPECT_FALSE(fileExists(dir));
    EXPECT_TRUE(std::filesystem::is_regular_file(hostFile("helpers/deep/f.txt")));
    EXPECT_FALSE(isFolderEmpty(dir));
    syncFolder(dir);
    syncFiles({file});
    bool flushed = false;
    flushVolume(WPath(u"\\\\127.0.0.1\\share"), &flushed);
    EXPECT_TRUE(flushed);
    EXPECT_TRUE(deleteFile(file));
    // Three ways to delete: true when a file was removed, false when it was missing and that is
    // allowed, and an exception when it was missing and that is not allowed.
    EXPECT_FALSE(deleteFile(file, true));
    EXPECT_THROW(deleteFile(file), CFileSystemError);
    // Puts a file back so that unlinkFolder, called on the parent, has two levels to clear:
    // helpers, then deep with f.txt.
    ensureFileExists(file);
    unlinkFolder(WPath(u"\\\\127.0.0.1\\share\\helpers"));
    EXPECT_FALSE(std::filesystem::exists(hostFile("helpers")));
  }
  // Without a mount the server is asked as a guest, which it refuses.
  try {
    // The file no longer exists, so a plain false would look right and hide the refused login; the
    // call has to throw.
    fileExists(file);
    ADD_FAILURE() << "a guest was let in";
  } catch (const CFileSystemError& e) {
    EXPECT_EQ(e.getProblem(), CFileSystemError::accessDenied) << e.toString().toUTF8();
  }
}

TEST_F(SMBShareTest, ShareKeepsTheFileSystemContract) {
  ASSERT_TRUE(m_fs->ensureFolderExists(share(u"\\contract"), 0777));
  // The server runs as root, whom folder permissions would not stop, so the refusal the contract
  // expects comes from "read only = yes" in the configuration of this second share.
  strxtest::expectFileSystemContract(*m_fs, share(u"\\contract"), CURI(WPath(u"\\\\127.0.0.1\\readonly"), false));
}

// The cases run in table order on one folder and build on each other: x exists from the start, the
// rename case adds y, and both still fill the folder when its deletion is tried.
TEST_F(SMBShareTest, FailuresCarryTheirProblemNumbers) {
  m_fs->ensureFolderExists(share(u"\\full"), 0777);
  m_fs->ensureFileExists(share(u"\\full\\x"));
  struct Case {
    const char* what;
    std::function<void()> call;
    CFileSystemError::Problem problem;
  } cases[] = {
      {"read a missing file",
       [&] { m_fs->createStream(share(u"\\none.bin"), IIOStream::accessRead, TFlags<IIOStream::Flags>()); },
       CFileSystemError::notFound},
      {"info of a missing file", [&] { m_fs->getFileInfo(share(u"\\none.bin"), true); }, CFileSystemError::notFound},
      {"delete a missing file", [&] { m_fs->deleteFile(share(u"\\none.bin"), false); }, CFileSystemError::notFound},
      {"create an existing folder", [&] { m_fs->createFolder(share(u"\\full"), 0777); },
       CFileSystemError::alreadyExists},
      {"exclusive create of an existing file",
       [&] {
         m_fs->createStream(share(u"\\full\\x"), IIOStream::accessWrite,
                            TFlags<IIOStream::Flags>(IIOStream::flagMustNotExist));
       },
       CFileSystemError::alreadyExists},
      {"rename onto an existing file without overwrite",
       [&] {
         m_fs->ensureFileExists(share(u"\\full\\y"));
         m_fs->moveFileOrFolder(share(u"\\full\\y"), share(u"\\full\\x"), false);
       },
       CFileSystemError::alreadyExists},
      {"delete a folder that is not empty", [&] { m_fs->deleteEmptyFolder(share(u"\\full"), false); },
       CFileSystemError::folderNotEmpty},
      {"a link on a share", [&] { m_fs->createFileSymLink(share(u"\\full\\x"), share(u"\\full\\l")); },
       CFileSystemError::notSupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      // This records a failure without throwing, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const CFileSystemError& e) {
      EXPECT_EQ(e.getProblem(), c.problem) << e.getMessage().toUTF8();
    }
  }
  EXPECT_TRUE(m_fs->fileExists(share(u"\\full\\y")));  // the refused rename kept both
}

// A refused login says so in the message's first words, with the share and
// the user, whatever the call; a missing share and a denied write keep
// their own words; the password shows nowhere.
TEST_F(SMBShareTest, ARefusedLoginSaysSoWithTheUserAndTheShare) {
  const CURI missing(WPath(u"\\\\127.0.0.1\\nosuch"), false);
  // The missing share gets a valid login, so that its failure comes from the share's absence and
  // not from the credentials.
  m_logins->setLoginInfo(CURISelector::fromURI(missing, false), CProps{{"user", "root"}, {"password", kPassword}});
  const struct {
    const char* what;
    const char* user;
    const char* password;
    std::function<void()> call;
    const char* message;  // its beginning; null: anything but a refused login
  } cases[] = {
      {"a wrong password, looking for a folder", "root", "not-the-password",
       [&] { m_fs->fileExists(share(u"\\st-pw")); },
       "The share '\\\\127.0.0.1\\share' refused the login as the user 'root'"},
      {"a wrong password, listing the share", "root", "not-the-password",
       [&] { m_fs->getFolderContents(share(u"")); },
       "The share '\\\\127.0.0.1\\share' refused the login as the user 'root'"},
      {"an unknown user, writing", "nobody-here", kPassword,
       [&] { m_fs->createStream(share(u"\\x.bin"), IIOStream::accessWrite, TFlags<IIOStream::Flags>()); },
       "The share '\\\\127.0.0.1\\share' refused the login as the user 'nobody-here'"},
      {"a missing share", "root", kPassword, [&] { m_fs->getFolderContents(missing); }, nullptr},
      {"a write to a read-only share", "root", kPassword,
       [&] {
         m_fs->createStream(CURI(WPath(u"\\\\127.0.0.1\\readonly\\y.bin"), false), IIOStream::accessWrite,
                            TFlags<IIOStream::Flags>());
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case changes the login on the same file system object, so a connection opened with
    // earlier credentials must not answer for the new ones.
    setLogin(c.user, c.password);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const CFileSystemError& e) {
      const std::string message = e.getMessage().toUTF8();
      if (c.message) {
        // rfind with position 0 can match only at the start, so this checks that the message
        // begins with the words and not merely that it contains them.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        EXPECT_EQ(e.getProblem(), CFileSystemError::accessDenied) << message;
      } else {
        EXPECT_EQ(message.find("refused the login"), std::string::npos) << message;
      }
      // The error's properties are searched as well as its message, because an smb address can
      // carry a user and password inside it.
      const std::string all = message + e.getProps().get("uri").toUTF8() + e.getProps().get("path").toUTF8();
      EXPECT_EQ(all.find("not-the-password"), std::string::npos);
    }
  }
  // The right one afterwards works: a changed login is not served from the old connection.
  setLogin("root", kPassword);
  // The empty root also shows that none of the refused calls left a file behind, x.bin included.
  EXPECT_TRUE(m_fs->isFolderEmpty(share(u"")));
}

// A server that does not answer is out of reach as a pulled drive is
// (problem deviceLost), which the engine reads as a storage gone, not as a
// server that refused too many requests (networkFailure).
TEST(SMBShareUnreachableTest, HostsOutOfReachAreServicesLost) {
  int port = freePort();
  ASSERT_GT(port, 0);
  P<CFileSystem> fs = new CFileSystem();
  fs->getShares()->setDefaultPort(port);
  fs->getShares()->setTimeout(CTimeSpan::fromSeconds(5));
  for (const char16_t* path : {u"\\\\127.0.0.1\\share\\x", u"\\\\no-such-host.invalid\\share\\x"}) {
    SCOPED_TRACE(String(path).toUTF8());
    try {
      fs->fileExists(CURI(WPath(path), false));
      ADD_FAILURE() << "nothing listens, yet it answered";
    } catch (const CFileSystemError& e) {
      EXPECT_EQ(e.getProblem(), CFileSystemError::deviceLost) << e.getMessage().toUTF8();
    }
  }
}

// The server stopped under a file system that holds a connection to it:
// each call fails at once as a service out of reach, and once the server
// serves again the same file system object reaches it again.
TEST(SMBShareOutageTest, AStoppedServerIsLostUntilItServesAgain) {
  strxtest::SambaServer samba;
  if (!samba.running()) GTEST_SKIP() << samba.whyNot();
  P<CFileSystemLoginManager> logins = new CFileSystemLoginManager();
  const CURI root(WPath(u"\\\\127.0.0.1\\share"), false);
  logins->setLoginInfo(CURISelector::fromURI(root, false),
                       CProps{{"user", "root"}, {"password", strxtest::SambaServer::password()}});
  P<CFileSystem> fs = new CFileSystem();
  fs->setLoginManager(logins.get());
  fs->getShares()->setDefaultPort(samba.port());
  const CURI file(WPath(u"\\\\127.0.0.1\\share\\kept.txt"), false);
  strxtest::writeFile(samba.shareFolder() + "/kept.txt", "kept");
  // Makes the client connect and log in, so that stopping the server breaks a connection in use
  // and not one still to be opened.
  ASSERT_TRUE(fs->fileExists(file));

  samba.stop();
  const struct {
    const char* what;
    std::function<void()> call;
  } calls[] = {
      {"fileExists", [&] { fs->fileExists(file); }},
      {"getFolderContents", [&] { fs->getFolderContents(root); }},
      {"createStream", [&] {
         fs->createStream(file, IIOStream::accessRead, TFlags<IIOStream::Flags>());
       }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      ADD_FAILURE() << "the stopped server answered";
    } catch (const CFileSystemError& e) {
      EXPECT_EQ(e.getProblem(), CFileSystemError::deviceLost) << e.getMessage().toUTF8();
    }
  }

  // The file system still has the port it was given at the start, so the server must come back on
  // that same port for the next call to succeed.
  samba.start();
  ASSERT_TRUE(samba.running()) << samba.whyNot();
  EXPECT_TRUE(fs->fileExists(file));
  P<IIOStream> in = fs->createStream(file, IIOStream::accessRead, TFlags<IIOStream::Flags>());
  EXPECT_EQ(readAll(in.get()), "kept");
}

}  // namespace
