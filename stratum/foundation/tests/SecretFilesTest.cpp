/*
 * Checks how passwords and logins are written to a control folder and read back, using real files
 * in temporary folders. A password goes through storePasswordInFile and loadPasswordFromFile, with
 * a helper supplying the path for each kind; logins are split by storeBackupLogins over the files
 * netLogins and logins, and loadBackupLogins joins them again. Other tests cover the file handling
 * around this: owner-only modes, refusal of folders that others can write, replaced links and
 * leftover staging files. One test runs this executable a second time to read the files from
 * another process.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <fstream>
#include <string>

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/Path.h"
#include "strx/EngineErrors.h"
#include "strx/InternalEncrypt.h"
#include "strx/LegacyNetLogins.h"
#include "strx/SecretFiles.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

using basq::String;
using basq::TCryptBuffer;
using strx::SecretsFolder;

namespace {

SecretsFolder winPath(const std::string& host) { return basq::fromHostPath(host); }

// Takes the length from the buffer and not from a terminator. A missing or damaged file throws out
// of this helper, which the failure tests rely on.
std::string passwordIn(const SecretsFolder& file) {
  TCryptBuffer<char> pw;
  strx::loadPasswordFromFile(pw, file);
  return std::string(pw.getData(), pw.getUsed());
}

// The mask keeps the permission bits with setuid, setgid and sticky. A missing file gives -1,
// which matches no expected mode. Since stat follows links, a link reports the mode of its target.
int modeOf(const std::string& host) {
  struct stat st {};
  return ::stat(host.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Linux keeps this link to the running binary, so the test finds itself wherever it was started
// from.
std::string ownExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Runs only as the second process of the test below.
TEST(SecretFilesChild, ReadsTheParentsFileAndWritesOne) {
  // In a normal run the variable is unset and the test is skipped; the parent sets it to its own
  // temporary folder.
  const char* folder = std::getenv("STRX_SECRETS_CHILD_FOLDER");
  if (!folder) GTEST_SKIP() << "run by SecretFiles.ReadInAnotherProcess";
  SecretsFolder control = winPath(folder);
  // Fatal on purpose: after a mismatch nothing is written, and the failed child exits with a
  // nonzero code that the parent sees.
  ASSERT_EQ(passwordIn(strx::getControlFolderEncryptPasswordFilePath(control)), "written by the parent");
  strx::storePasswordInFile(TCryptBuffer<char>::fromString("written by the child"),
                            strx::getMailReportSMTPPasswordFilePath(control));
}

TEST(SecretFiles, ReadInAnotherProcess) {
  strxtest::TempDir dir;
  SecretsFolder control = winPath(dir.path().string());
  strx::storePasswordInFile(TCryptBuffer<char>::fromString("written by the parent"),
                            strx::getControlFolderEncryptPasswordFilePath(control));
  // The variable is set for this one command, and the filter keeps the child from running the
  // parent test again. Output is discarded, so the exit code is the child's report.
  std::string command = "STRX_SECRETS_CHILD_FOLDER='" + dir.path().string() + "' '" + ownExecutable() +
                        "' --gtest_filter=SecretFilesChild.* > /dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // A skipped child would also exit with 0; its password in the file shows that it really ran.
  EXPECT_EQ(passwordIn(strx::getMailReportSMTPPasswordFilePath(control)), "written by the child");
}

TEST(SecretFiles, FilesAreOwnerOnlyAndReplacedWhole) {
  strxtest::TempDir dir;
  SecretsFolder control = winPath(dir.path().string());
  SecretsFolder file = strx::getControlFolderEncryptPasswordFilePath(control);
  strx::storePasswordInFile(TCryptBuffer<char>::fromString("first"), file);
  // An empty password is a valid value: it must replace the first one and load back as empty, not
  // as a failure.
  strx::storePasswordInFile(TCryptBuffer<char>::fromString(""), file);
  EXPECT_EQ(passwordIn(file), "");
  EXPECT_EQ(modeOf(dir.file("localParams")), 0600);
  // Just the target may remain after two writes, so any staging file would raise the count above
  // one.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "a staged file was left behind";
  // Nothing of the password stands in the file.
  strx::storePasswordInFile(TCryptBuffer<char>::fromString("plainly visible"), file);
  std::ifstream in(dir.file("localParams"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("plainly"), std::string::npos);
}

TEST(SecretFiles, ShortenedFileFailsWithItsLength) {
  strxtest::TempDir dir;
  SecretsFolder file = winPath(dir.file("smtppw"));
  strx::storePasswordInFile(TCryptBuffer<char>::fromString("a password of some length"), file);
  auto size = std::filesystem::file_size(dir.file("smtppw"));
  // One missing byte at the end is enough to make the load fail.
  std::filesystem::resize_file(dir.file("smtppw"), size - 1);
  // The capture has to exist before the failing load, or the message would be missed. The length
  // reported is that of the shortened file.
  basq::CLogCapture log;
  EXPECT_THROW(passwordIn(file), basq::CError);
  EXPECT_TRUE(log.contains("Error during internal decrypt (" + String(std::to_string(size - 1)) + " bytes).",
                           basq::LogError));
}

TEST(SecretFiles, MissingFileFails) {
  strxtest::TempDir dir;
  EXPECT_THROW(passwordIn(winPath(dir.file("localParams"))), basq::CError);
}

// One row of the selector table. The root is read only when the conversion is expected to succeed,
// so the failing rows leave it empty.
struct LoginCase {
  const char* selectorPath;
  const char* host;
  bool becomesNetLogin;
  const char* root;
};

TEST(SecretFiles, SelectorsOfOneShareBecomeNetLogins) {
  // A selector qualifies with a host and a rooted path of exactly one folder; a trailing slash
  // does no harm. /share/sub has two folders, and share lacks the leading slash.
  const LoginCase cases[] = {
      {"/share", "host", true, "\\\\host\\share"},
      {"/share/", "host", true, "\\\\host\\share"},
      {"/share/sub", "host", false, ""},
      {"/share", "", false, ""},
      {"share", "host", false, ""},
  };
  for (const LoginCase& c : cases) {
    basq::CURISelector selector;
    selector.addScheme("file").addPath(c.selectorPath);
    // An empty host in the table means that no host is added to the selector at all.
    if (*c.host) selector.addHost(c.host);
    basq::CProps login{{"user", "ann"}, {"password", "pw"}};
    strx::CLegacyNetLogins net;
    EXPECT_EQ(strx::tryConvertGenericSelectorAndLoginToNetLogin(selector, login, net), c.becomesNetLogin)
        << c.selectorPath;
    if (c.becomesNetLogin) {
      String user, password;
      EXPECT_TRUE(net.getLogin(c.root, user, password)) << c.root;
      EXPECT_EQ(user, String("ann"));
    }
  }
}

TEST(SecretFiles, LoginsAreSplitStoredAndLoadedBack) {
  strxtest::TempDir dir;
  SecretsFolder control = winPath(dir.path().string());
  basq::CFileSystemLoginManager logins;
  // The login for a file share belongs in netLogins and the https one in logins, so both files
  // must appear, and the count of net logins is 1.
  logins.setLoginInfo(basq::CURISelector().addScheme("file").addHost("host").addPath("/share"),
                      basq::CProps{{"user", "ann"}, {"password", "share pw"}});
  logins.setLoginInfo(basq::CURISelector().addScheme("https").addHost("dav.example").addPath("/files"),
                      basq::CProps{{"user", "bob"}, {"password", "dav pw"}});
  strx::storeBackupLogins(logins, control);
  EXPECT_EQ(modeOf(dir.file("netLogins")), 0600);
  EXPECT_EQ(modeOf(dir.file("logins")), 0600);
  EXPECT_EQ(strx::loadLegacyNetLoginsFromSecretsFolder(control)->getLoginCount(), 1);

  basq::P<basq::CFileSystemLoginManager> loaded = strx::loadBackupLogins(control);
  basq::CProps found;
  // A selector also covers what lies below its path, so the login for /share answers for
  // /share/a/b.
  ASSERT_TRUE(loaded->getLoginInfo(basq::CURI("file://host/share/a/b"), found));
  EXPECT_EQ(found.get("password"), String("share pw"));
  ASSERT_TRUE(loaded->getLoginInfo(basq::CURI("https://dav.example/files/x"), found));
  EXPECT_EQ(found.get("user"), String("bob"));

  // Roots without a stored login still get an entry.
  auto forRoots = strx::createLoginManagerWithStoredLoginsForRootUris(
      {String("file://host/share"), String("https://other.example/")}, control);
  // Only the first root has a stored login; the second still counts, which makes two.
  EXPECT_EQ(forRoots->getLoginList().size(), 2u);
}

// A renewed login of a manager loaded from a control folder is kept there,
// beside what another holder stored meanwhile; a manager made in memory, or
// an entry of a manager for the plan's roots, keeps only its own entry.
TEST(SecretFiles, ARenewedLoginIsKeptInTheControlFolder) {
  strxtest::TempDir dir;
  SecretsFolder control = winPath(dir.path().string());
  const basq::CURISelector drive = basq::CURISelector().addScheme("googledrive").setUserName("ann");
  const basq::CURISelector dav = basq::CURISelector().addScheme("https").addHost("dav.example");
  basq::CFileSystemLoginManager first;
  first.setLoginInfo(drive, basq::CProps{{"accessToken", "a1"}, {"refreshToken", "r1"}});
  strx::storeBackupLogins(first, control);

  // Loaded before the second login is added, so this manager never sees that login in its own
  // memory.
  basq::P<basq::CFileSystemLoginManager> run = strx::loadBackupLogins(control);
  // Another holder adds a login after this one was loaded.
  basq::P<basq::CFileSystemLoginManager> other = strx::loadBackupLogins(control);
  other->setLoginInfo(dav, basq::CProps{{"user", "bob"}, {"password", "pw"}});
  strx::storeBackupLogins(*other, control);

  // The renewal must change just its own entry in the stored file. Writing out this manager's
  // whole content would drop the https login that the other holder has stored since.
  run->storeRenewedLoginInfo(drive, basq::CProps{{"accessToken", "a2"}, {"refreshToken", "r2"}});
  EXPECT_EQ(modeOf(dir.file("logins")), 0600);
  // The lock file must not outlive the write.
  EXPECT_FALSE(std::filesystem::exists(dir.file("logins.lock")));
  basq::P<basq::CFileSystemLoginManager> next = strx::loadBackupLogins(control);
  basq::CProps found;
  ASSERT_TRUE(next->getLoginInfo(basq::CURI("googledrive://ann@googledrive/root/x"), found));
  EXPECT_EQ(found.get("refreshToken"), String("r2"));
  EXPECT_EQ(found.get("accessToken"), String("a2"));
  ASSERT_TRUE(next->getLoginInfo(basq::CURI("https://dav.example/x"), found));
  EXPECT_EQ(found.get("user"), String("bob"));
  // The sealed file holds no token in the clear.
  const std::string raw = strxtest::readFile(dir.file("logins"));
  EXPECT_EQ(raw.find("r2"), std::string::npos);

  // A holder loaded before the renewal reads it as its latest.
  ASSERT_TRUE(other->getLoginInfo(basq::CURI("googledrive://ann@googledrive/root/x"), found));
  // The lookup in memory still gives r1, the token from when this manager was loaded, while the
  // lookup of the latest login finds the r2 stored since.
  EXPECT_EQ(found.get("refreshToken"), String("r1"));
  ASSERT_TRUE(other->getLatestLoginInfo(basq::CURI("googledrive://ann@googledrive/root/x"), found));
  EXPECT_EQ(found.get("refreshToken"), String("r2"));

  auto forRoots = strx::createLoginManagerWithStoredLoginsForRootUris({String("googledrive://ann@googledrive/")}, control);
  // A manager made for a list of roots writes renewals back as well. It was asked for the drive
  // root alone, yet the https login in the file must survive.
  forRoots->storeRenewedLoginInfo(drive, basq::CProps{{"accessToken", "a3"}, {"refreshToken", "r3"}});
  next = strx::loadBackupLogins(control);
  ASSERT_TRUE(next->getLoginInfo(basq::CURI("googledrive://ann@googledrive/root/x"), found));
  EXPECT_EQ(found.get("refreshToken"), String("r3"));
  EXPECT_TRUE(next->getLoginInfo(basq::CURI("https://dav.example/x"), found));

  // This manager has no control folder behind it, so r4 stays in its memory and the file keeps r3.
  basq::CFileSystemLoginManager memory;
  memory.storeRenewedLoginInfo(drive, basq::CProps{{"accessToken", "a4"}, {"refreshToken", "r4"}});
  ASSERT_TRUE(memory.getLoginInfo(basq::CURI("googledrive://ann@googledrive/root/x"), found));
  EXPECT_EQ(found.get("refreshToken"), String("r4"));
  next = strx::loadBackupLogins(control);
  ASSERT_TRUE(next->getLoginInfo(basq::CURI("googledrive://ann@googledrive/root/x"), found));
  EXPECT_EQ(found.get("refreshToken"), String("r3"));
}

TEST(LegacyNetLogins, NormalisedRootsVersionsAndMerging) {
  strx::CLegacyNetLogins a;
  // Both spellings are normalised to one root, so the second call replaces the first and u2
  // remains as the single login.
  a.setLogin("\\\\srv\\share\\dir\\.", "u1", "p1");
  a.setLogin("\\\\srv\\share\\dir", "u2", "p2");
  EXPECT_EQ(a.getLoginCount(), 1);
  String user, password;
  EXPECT_TRUE(a.getLogin("\\\\srv\\share\\dir", user, password));
  EXPECT_EQ(user, String("u2"));
  EXPECT_FALSE(a.getLogin("\\\\srv\\other", user, password));
  // A failed lookup empties both outputs, which still held u2 and p2 from the call before.
  EXPECT_TRUE(user.isEmpty() && password.isEmpty());

  strx::CLegacyNetLogins b;
  b.setLogin("\\\\a\\s", "ua", "pa");
  b.setLogin("\\\\srv\\share\\dir", "other", "other");
  // Merging adds the missing roots but keeps existing logins: \\a\s brings the count to 2, and u2
  // is not overwritten.
  a.setLogins(b);
  EXPECT_EQ(a.getLoginCount(), 2);
  a.getLogin("\\\\srv\\share\\dir", user, password);
  EXPECT_EQ(user, String("u2"));

  basq::CBufferStream stream;
  basq::CDataOutStream out(stream);
  a.store(out);
  // Writing left the position at the end, so the stream is rewound before it is read.
  stream.seek(0);
  basq::CDataInStream in(stream);
  strx::CLegacyNetLogins c;
  c.load(in);
  EXPECT_EQ(c.getLoginCount(), 2);

  // The data starts with its version, and the value 2 is refused. Rewinding the stream lets the
  // same reader start over.
  stream.getBuffer()[0] = 2;
  stream.seek(0);
  try {
    c.load(in);
    FAIL();
  } catch (const strx::CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(), String("Unsupported version in net logins data."));
  }
  // A failed load leaves the object empty; the two logins from the successful load are gone.
  EXPECT_EQ(c.getLoginCount(), 0);
}

TEST(SecretFiles, UserNamesAndRootsNeedingLogins) {
  // Only the first colon is replaced, so later ones stay, and a name without a colon is unchanged.
  EXPECT_EQ(strx::getUserNameForRequestToBackupAPIServer("a:b:c"), String("a|b:c"));
  EXPECT_EQ(strx::getUserNameForRequestToBackupAPIServer("abc"), String("abc"));
  // A drive path needs no login and gives an empty URI, as do the empty URI and the bare slash
  // below.
  EXPECT_TRUE(strx::getRootURINeedingLoginFromURI(basq::CURI("C:\\Data\\x")).isEmpty());
  // A share path is cut back to host and share, and a web address to scheme and host with a
  // closing slash.
  basq::CURI share = strx::getRootURINeedingLoginFromURI(basq::CURI("\\\\host\\share\\a\\b"));
  EXPECT_EQ(share.toFilePath().toString(), String("\\\\host\\share"));
  EXPECT_TRUE(strx::getRootURINeedingLoginFromURI(basq::CURI()).isEmpty());
  EXPECT_TRUE(strx::getRootURINeedingLoginFromURI(basq::CURI("/")).isEmpty());
  EXPECT_EQ(strx::getRootURINeedingLoginFromURI(basq::CURI("https://dav.example.net/a/b")).toString(true),
            String("https://dav.example.net/"));
}

}  // namespace

// Secret files land only in folders other users cannot write, through one
// descriptor: a link planted under the target's name is replaced, never
// followed, and staging files that killed writers left are cleared.
TEST(SecretFiles, FoldersOpenToOthersAreRefused) {
  strxtest::TempDir dir;
  SecretsFolder file = strx::getControlFolderEncryptPasswordFilePath(winPath(dir.path().string()));
  ::chmod(dir.path().c_str(), 0777);
  EXPECT_THROW(strx::storePasswordInFile(TCryptBuffer<char>::fromString("pw"), file), basq::CError);
  ::chmod(dir.path().c_str(), 0775);
  // Write permission for the group is enough for a refusal; the folder need not be open to
  // everyone.
  EXPECT_THROW(strx::storePasswordInFile(TCryptBuffer<char>::fromString("pw"), file), basq::CError);
  // The refusal must come before anything is stored under the target's name.
  EXPECT_FALSE(std::filesystem::exists(dir.file("localParams")));
  ::chmod(dir.path().c_str(), 0755);
  strx::storePasswordInFile(TCryptBuffer<char>::fromString("pw"), file);
  EXPECT_EQ(passwordIn(file), "pw");
  // Changing the owner takes root rights, so this part is left out for other users. The mode is
  // still 0755 here: the foreign owner alone causes the refusal.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    EXPECT_THROW(strx::storePasswordInFile(TCryptBuffer<char>::fromString("other"), file), basq::CError);
    ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
  }
  // The refused writes have left the earlier password as it was.
  EXPECT_EQ(passwordIn(file), "pw");
}

TEST(SecretFiles, APlantedLinkIsReplacedNotFollowed) {
  strxtest::TempDir dir;
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // link is made.
  std::ofstream(dir.file("victim")) << "keep me";
  std::filesystem::create_symlink(dir.file("victim"), dir.file("localParams"));
  SecretsFolder file = strx::getControlFolderEncryptPasswordFilePath(winPath(dir.path().string()));
  strx::storePasswordInFile(TCryptBuffer<char>::fromString("secret"), file);
  std::ifstream victim(dir.file("victim"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(victim)), std::istreambuf_iterator<char>()), "keep me");
  // This check matters for the next one: modeOf follows links, so the mode says something about
  // localParams itself only once it is a regular file.
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file("localParams")));
  EXPECT_EQ(modeOf(dir.file("localParams")), 0600);
  EXPECT_EQ(passwordIn(file), "secret");
}

TEST(SecretFiles, StagingFilesOfKilledWritersAreRemovedAtTheNextWrite) {
  strxtest::TempDir dir;
  SecretsFolder file = strx::getControlFolderEncryptPasswordFilePath(winPath(dir.path().string()));
  // Creates a leftover file and, if old is set, moves its access and modification times far into
  // the past. The others keep the current time, so the cases differ in age as well as in name.
  auto plant = [&](const std::string& name, bool old) {
    std::ofstream(dir.file(name)) << "left over";
    if (old) {
      const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
      ::utimensat(AT_FDCWD, dir.file(name).c_str(), times, 0);
    }
  };
  plant(".localParams.~0123456789abcdef.tmp", true);   // a killed writer's
  // A new one no writer holds: a writer that made it this moment finds its
  // name gone once it has its lock, and starts again.
  plant(".localParams.~00000000000000ff.tmp", false);
  plant(".other.~0123456789abcdef.tmp", true);         // another file's
  plant(".localParams.~held.tmp", true);                // not a staging name of ours
  // One a live writer holds: its lock keeps it.
  plant(".localParams.~fedcba9876543210.tmp", true);
  // A flock lock belongs to the open file, not to the process, so a lock taken through this
  // descriptor also blocks the writer's own descriptor in the same process. That is why no second
  // process is needed to play the live writer.
  const int held = ::open(dir.file(".localParams.~fedcba9876543210.tmp").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // One store does both: it clears the leftovers of its own target and writes the password.
  strx::storePasswordInFile(TCryptBuffer<char>::fromString("pw"), file);
  EXPECT_FALSE(std::filesystem::exists(dir.file(".localParams.~0123456789abcdef.tmp")));
  EXPECT_FALSE(std::filesystem::exists(dir.file(".localParams.~00000000000000ff.tmp")));
  EXPECT_TRUE(std::filesystem::exists(dir.file(".other.~0123456789abcdef.tmp")));
  EXPECT_TRUE(std::filesystem::exists(dir.file(".localParams.~held.tmp")));
  // Checked while the lock is still held, since the descriptor is closed only afterwards.
  EXPECT_TRUE(std::filesystem::exists(dir.file(".localParams.~fedcba9876543210.tmp")));
  ::close(held);
  EXPECT_EQ(passwordIn(file), "pw");
}
