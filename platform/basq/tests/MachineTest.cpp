/*
 * Checks the layer that gives Windows notions, such as a registry, known folders, access lists and
 * drive paths, on a Unix host. The tests act through the library and then look from the other
 * side, with stat, raw file bytes or a second object opened on the same data. Files are named
 * twice: win() gives the path the library takes and host() the path the system calls take.
 * Environment variables and the cache over them belong to the whole process, so tests that set
 * them also remove them. One test forks, because its subject is kept for the life of a process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FilesTestSupport.h"
#include "basq/FileRef.h"
#include "basq/FileStream.h"
#include "basq/FileSystem.h"
#include "basq/FileSystemLogin.h"
#include "basq/Files.h"
#include "basq/LocalFileSystem.h"
#include "basq/Registry.h"
#include "basq/SystemPaths.h"
#include "win/Ini.h"

using namespace basq;
using namespace basq::test;

class Machine : public ::testing::Test, public CMachineFixture {};

TEST_F(Machine, RegistryKeysAndValues) {
  {
    // Both writing keys live in an inner scope, so they are gone before the same data is opened
    // again for reading.
    CRegistryKey key(CRegistryKey::hiveLocalMachine, "SOFTWARE\\Maker\\App", CRegistryKey::KEY_WRITE, true);
    // The text holds a variable reference and the characters =, ; and #, which ini-like text would
    // treat specially. It has to come back unchanged.
    key.setStringValue("Path", "%STRX_TEST_HOME%\\data = 1; #not a comment");
    key.setDWORDValue("Count", 7);
    // The explicit length 3 is needed because the data starts with a zero byte. Built from the
    // literal alone, the string would be empty.
    key.setBinaryValue("Blob", std::string("\0\x01\xff", 3));
    key.setStringValue("", "default");
    CRegistryKey sub(CRegistryKey::hiveLocalMachine, "SOFTWARE\\Maker\\App\\Sub", CRegistryKey::KEY_WRITE, true);
    sub.setStringValue("x", "y");
  }
  // Set only after the value was written, so the expansion checked below must take place on
  // reading, and only when asked for with true.
  setenv("STRX_TEST_HOME", "C:\\Home", 1);
  // Opened in lower case although it was created in mixed case: key names match without regard to
  // case, as does the value name "count" below.
  CRegistryKey key(CRegistryKey::hiveLocalMachine, "software\\maker\\app", CRegistryKey::kRead);
  EXPECT_EQ(key.getStringValue("Path"), "%STRX_TEST_HOME%\\data = 1; #not a comment");
  EXPECT_EQ(key.getStringValue("Path", true), "C:\\Home\\data = 1; #not a comment");
  EXPECT_EQ(key.getDWORDValue("count"), 7u);
  EXPECT_EQ(key.getBinaryValue("Blob"), std::string("\0\x01\xff", 3));
  EXPECT_EQ(key.getStringValue(""), "default");
  EXPECT_EQ(key.getSubKeyNames(), std::vector<String>{"Sub"});
  // The key was opened with kRead, so writing through it must throw.
  EXPECT_THROW(key.setStringValue("Path", "x"), CFileSystemError);
  try {
    key.getStringValue("Missing");
    ADD_FAILURE();
  } catch (const CError& e) {
    EXPECT_EQ(e.getDomain(), "sys");
    // Code 2 means "file not found" both as a Windows error and as errno ENOENT.
    EXPECT_EQ(e.getCode(), 2);
    EXPECT_TRUE(isFileOrFolderNotFoundError(e));
  }
  EXPECT_THROW(CRegistryKey(CRegistryKey::hiveLocalMachine, "SOFTWARE\\Nobody", CRegistryKey::kRead), CError);
  CRegistryKey w(CRegistryKey::hiveLocalMachine, "SOFTWARE\\Maker", CRegistryKey::KEY_ALL_ACCESS);
  // The target is a path from the hive, not from the copied key, as the next check shows by
  // reading Backup\App\Sub from the top. That check also proves that subkeys are copied along.
  CRegistryKey(CRegistryKey::hiveLocalMachine, "SOFTWARE\\Maker\\App").copyKey("SOFTWARE\\Maker\\Backup\\App");
  EXPECT_EQ(CRegistryKey(CRegistryKey::hiveLocalMachine, "SOFTWARE\\Maker\\Backup\\App\\Sub").getStringValue("x"), "y");
  // Deleting App takes its subkey Sub with it, while the copy under Backup stays.
  EXPECT_TRUE(w.deleteSubKey("App"));
  EXPECT_FALSE(CRegistryKey::keyExists(CRegistryKey::hiveLocalMachine, "SOFTWARE\\Maker\\App\\Sub"));
  EXPECT_TRUE(CRegistryKey::keyExists(CRegistryKey::hiveLocalMachine, "SOFTWARE\\Maker\\Backup\\App"));
  EXPECT_FALSE(CRegistryKey::keyExists(CRegistryKey::hiveCurrentUser, "SOFTWARE\\Maker"));
  unsetenv("STRX_TEST_HOME");
}

// A REG_MULTI_SZ value is a run of zero-terminated texts closed by an empty one. A list without
// texts can therefore be stored, but a list with an empty text in it cannot.
TEST_F(Machine, MultiStringValuesKeepTheirTextsAndTheirType) {
  CRegistryKey key(CRegistryKey::hiveLocalMachine, "SYSTEM\\Session", CRegistryKey::KEY_ALL_ACCESS, true);
  EXPECT_EQ(key.getValueType("List"), CRegistryKey::REG_NONE);
  const std::vector<String> texts{"autocheck autochk *", "a=b; #c", "%00 \\??\\C:", "\u00e9t\u00e9"};
  key.setMultiStringValue("List", texts);
  key.setStringValue("Text", "x");
  EXPECT_EQ(key.getValueType("List"), CRegistryKey::REG_MULTI_SZ);
  EXPECT_EQ(key.getValueType("Text"), CRegistryKey::REG_SZ);
  // Read through a second key object, so the texts must have reached the shared store and not just
  // the object that wrote them.
  EXPECT_EQ(CRegistryKey(CRegistryKey::hiveLocalMachine, "system\\session").getMultiStringValue("List"), texts);
  // An empty list is still a value: reading it gives no texts, whereas reading a missing value or
  // one of another type throws.
  key.setMultiStringValue("List", {});
  EXPECT_TRUE(key.getMultiStringValue("List").empty());
  EXPECT_THROW(key.getMultiStringValue("Text"), CError);
  EXPECT_THROW(key.getMultiStringValue("Missing"), CError);
  // Windows cannot keep an empty text in the list.
  EXPECT_THROW(key.setMultiStringValue("List", {"a", ""}), CInvalidArgError);
}

TEST_F(Machine, StoredLoginsNeverHoldPasswordsInTheClear) {
  P<CFileSystemLoginManager> m = new CFileSystemLoginManager();
  CProps login{{"user", "ann"}, {"password", "hunter2-very-secret"}};
  m->setLoginInfo(CURISelector::fromURI(CURI("https://dav.example/backups"), false), login);
  m->setLoginInfo(CURISelector::fromURI(CURI("https://dav.example/backups/deep"), false), CProps{{"user", "bob"}});
  CProps got;
  CURISelector which;
  // The host is written in upper case here and in lower case in the selector, and must still
  // match. Both selectors cover this address.
  ASSERT_TRUE(m->getLoginInfo(CURI("https://DAV.example/backups/deep/x"), got, &which));
  EXPECT_EQ(got.get("user"), "bob");  // the narrower selector wins
  // Only the broader selector covers this address, so ann's login is found. The one after it has
  // no selector at all, and the lookup returns false.
  ASSERT_TRUE(m->getLoginInfo(CURI("https://dav.example/backups/other"), got));
  EXPECT_EQ(got.get("password"), "hunter2-very-secret");
  EXPECT_FALSE(m->getLoginInfo(CURI("https://elsewhere/"), got));

  TBuffer<unsigned char> bytes;
  {
    CBufferStream s(&bytes);
    CDataOutStream out(&s);
    m->storeLoginInfo(out);
  }
  std::string raw(reinterpret_cast<const char*>(bytes.getData()), bytes.getUsed());
  std::u16string secret = u"hunter2-very-secret";
  // The password as UTF-16 bytes, 19 characters in 38 bytes. In that form a zero byte follows each
  // letter, so the search for plain "hunter2" would not see it.
  std::string utf16(reinterpret_cast<const char*>(secret.data()), secret.size() * 2);
  EXPECT_EQ(raw.find("hunter2"), std::string::npos);
  EXPECT_EQ(raw.find(utf16), std::string::npos);
  P<CFileSystemLoginManager> back = new CFileSystemLoginManager();
  {
    CBufferStream s(&bytes);
    CDataInStream in(&s);
    back->loadLoginInfo(in);
  }
  ASSERT_EQ(back->getLoginList().size(), 2u);
  EXPECT_EQ(back->getLoginList()[0].second.get("password"), "hunter2-very-secret");
  // A changed byte of a sealed secret is found out.
  bytes[bytes.getUsed() / 2] ^= 0x40;
  CBufferStream s(&bytes);
  CDataInStream in(&s);
  EXPECT_THROW(back->loadLoginInfo(in), CError);
  struct stat st {};
  // Storing the logins has made the key file, whose name carries the effective user id. Only its
  // owner may read or write it; the mask 0777 leaves out the file type bits.
  ASSERT_EQ(::stat((root() / ("secrets/login-" + std::to_string(geteuid()) + ".key")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The key that seals stored logins is used only when no other user could
// have planted or read it. The key is kept once made, so each case runs in
// a fresh process with a machine root of its own.
TEST_F(Machine, ALoginKeyOthersCouldHavePlantedIsRefused) {
  // The modes are set with chmod after creation, since the umask would trim them otherwise: under
  // 022, a mode of 0777 asked of mkdir becomes 0755.
  struct Case {
    const char* what;
    mode_t folderMode, keyMode;
    bool otherOwner;
  } cases[] = {
      {"key readable by all", 0700, 0644, false},
      {"folder open to all", 0777, 0600, false},
      {"key of another user", 0700, 0600, true},
  };
  for (const Case& c : cases) {
    // Giving a file away with chown needs root, so this case is passed over for other users.
    if (c.otherOwner && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.what);
    strxtest::TempDir machine;
    const std::string secrets = machine / "secrets";
    ASSERT_EQ(::mkdir(secrets.c_str(), 0700), 0);
    ::chmod(secrets.c_str(), c.folderMode);
    const std::string key = secrets + "/login-" + std::to_string(::geteuid()) + ".key";
    writeFile(key, std::string(32, 'k'));
    ::chmod(key.c_str(), c.keyMode);
    if (c.otherOwner) {
      // The test runs as root here, so any user id but 0 makes the key somebody else's.
      ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("WINSIM_ROOT", machine.path().c_str(), 1);
      P<CFileSystemLoginManager> m = new CFileSystemLoginManager();
      m->setLoginInfo(CURISelector::fromURI(CURI("https://dav.example/x"), false), CProps{{"password", "pw"}});
      TBuffer<unsigned char> bytes;
      CBufferStream s(&bytes);
      CDataOutStream out(&s);
      // The child answers by exit code: 0 if storing was refused with CError, 1 if it went
      // through. It leaves with _exit so that the test framework's and fixture's cleanup does not
      // run a second time in the copy.
      try {
        m->storeLoginInfo(out);
      } catch (const CError&) {
        ::_exit(0);
      }
      ::_exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that died from a signal did not exit, so a crash is not taken for a refusal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the planted key sealed a login";
  }
}

TEST_F(Machine, SystemPathsFollowTheMachineRoot) {
  writeFile(root() / "folders.ini", "[csidl]\n0x1a=" + host("appdata") + "\n[known]\n{FDD39AD0-238F-46AF-ADB4-6C85480369C7}=" +
                                        host("docs") + "\n[windows]\nmain=" + host("win") + "\ntemp=" + host("tmp") + "\n");
  CSystemPaths paths("strx");
  // The call with true comes first because the next line expects the folder to exist.
  EXPECT_EQ(paths.getUserAppStateFolder(true).toString(), "W:\\appdata\\strx");
  EXPECT_TRUE(folderExists(paths.getUserAppStateFolder()));
  EXPECT_EQ(paths.getUserAppLogFolder().toString(), "W:\\appdata\\strx\\logs");
  // The GUID is in lower case here and in upper case in folders.ini.
  EXPECT_EQ(CSystemPaths::getWindowsKnownFolder("{fdd39ad0-238f-46af-adb4-6c85480369c7}").toString(), "W:\\docs");
  EXPECT_EQ(CSystemPaths::getWindowsSpecialFolder(5).toString(), "W:\\docs") << "CSIDL_PERSONAL falls back to its known folder";
  EXPECT_EQ(CSystemPaths::getWindowsMainFolder().toString(), "W:\\win");
  EXPECT_EQ(CSystemPaths::getTempFolder(true).toString(), "W:\\tmp");
  // folders.ini says nothing about this folder, so only the end of the path is checked.
  EXPECT_TRUE(CSystemPaths(u"strx").getSharedAppStateFolder().toString().endsWith(u"\\ProgramData\\strx"));
  // The name becomes one folder name in the paths above, so a separator in it is refused.
  EXPECT_THROW(CSystemPaths("a\\b"), CInvalidArgError);
  EXPECT_EQ(CSystemPaths::getWindowsFolderWithFallbacks("", 0x1a, "", "", true, false).toString(), "W:\\appdata");
  EXPECT_TRUE(CSystemPaths::getWindowsFolderWithFallbacks("{00000000-0000-0000-0000-000000000000}", -1, "", "", true,
                                                          false)
                  .isEmpty());
}

TEST_F(Machine, AccessControlBecomesOwnerAndMode) {
  writeFile(host("acl"), "x");
  CFileRef ref(win("acl"));
  CAccessControl onlyMe;
  onlyMe.allowUID(geteuid());
  ref.setAccessControl(onlyMe);
  struct stat st {};
  ASSERT_EQ(::stat(host("acl").c_str(), &st), 0);
  // One allowed user becomes read and write for the owner alone; full access for everyone gives
  // 0666 further down. Neither sets an execute bit on this file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  CAccessControl all;
  all.grantFullAccess(CAccessControl::everyoneSID());
  ref.forceSetAccessControl(all);
  ASSERT_EQ(::stat(host("acl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  CWindowsFileHandle h(win("acl"), CWindowsFileHandle::kGenericWrite, 7, CWindowsFileHandle::kOpenExisting);
  try {
    CFileRef::winSetFileSparse(&h, true);
  } catch (const CError& e) {
    // The sparse mark needs user extended attributes. Where the file system has none the test is
    // skipped, but any other error is thrown on and fails it.
    if (CFileSystemError::getProblem(e) == CFileSystemError::notSupported) GTEST_SKIP() << "no user xattrs here";
    throw;
  }
  P<COnDemandFileInfo> info = new COnDemandFileInfo(win("acl"));
  EXPECT_TRUE(info->isSparse());
}

TEST(IniText, SectionsKeysRepeatsAndAtomicSave) {
  win::CIniFile ini = win::CIniFile::parse("; comment\n[Drives]\nC = /\n# other\nmount=a\nmount=b\n[x]\nk=v\n");
  EXPECT_EQ(ini.get("drives", "c").value_or(""), "/");
  // A repeated key keeps all its values in file order. The extra parentheses stop the macro from
  // splitting its arguments at the comma inside the braces.
  EXPECT_EQ(ini.getAll("DRIVES", "mount"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(ini.get("x", "missing").has_value());
  ini.set("x", "k", "w");
  strxtest::TempDir d;
  ini.save(d / "out.ini");
  EXPECT_EQ(win::CIniFile::load(d / "out.ini").get("x", "k").value_or(""), "w");
  // Loading a file that does not exist gives an empty ini and no error.
  EXPECT_TRUE(win::CIniFile::load(d / "absent.ini").sections().empty());
}

TEST_F(Machine, TextFilesFlushingAndTheHub) {
  writeUTF8TextFile(win("t.txt"), u"grüße\n", true);
  // The literal is split before "e" because e is a hex digit and would otherwise be read as part
  // of the \x9F escape.
  EXPECT_EQ(readFile(host("t.txt")), "\xEF\xBB\xBFgr\xC3\xBC\xC3\x9F" "e\n");
  EXPECT_EQ(readUTF8TextFile(win("t.txt")), u"grüße\n");
  TBuffer<unsigned char> buf;
  readFileIntoBuffer(win("t.txt"), buf);
  // The raw read keeps the byte order mark, which the text read above drops: 3 bytes for the mark,
  // 2 each for ü and ß, and 4 for g, r, e and the newline make 11.
  EXPECT_EQ(buf.getUsed(), 11u);
  bool ok = false;
  flushVolume(win(), &ok);
  EXPECT_TRUE(ok);
  // With a flag passed in, failure is reported through it; without one, the same call throws.
  flushVolume("Q:\\", &ok);
  EXPECT_FALSE(ok);
  EXPECT_THROW(flushVolume("Q:\\"), CFileSystemError);

  P<CFileSystemHub> hub = new CFileSystemHub();
  P<CFileSystem> other = new CFileSystem();
  hub->registerFileSystem(u"FILE", other);
  EXPECT_EQ(hub->getFileSystem(u"file").get(), static_cast<IFileSystem*>(other.get()));
  // An address without a scheme goes to the file system registered for "file".
  EXPECT_EQ(hub->getFileSystemForURI(CURI("rel/x")).get(), static_cast<IFileSystem*>(other.get()));
  hub->unregisterFileSystem(u"file");
  // The lambda turns the thrown error into a value so that its problem can be compared. If nothing
  // is thrown, a blank CError comes back instead.
  EXPECT_EQ(CFileSystemError::getProblem([&]() -> CError {
              try {
                hub->fileExists(CURI(win("t.txt"), false));
              } catch (const CError& e) {
                return e;
              }
              return CError();
            }()),
            CFileSystemError::notSupported);
}

TEST_F(Machine, CachedEnvironmentKeepsTheFirstAnswer) {
  // The cache is shared by the whole process, so it is emptied before the test and again at its
  // end, to keep answers from crossing between tests.
  CCachedEnvVars::clear();
  setenv("STRX_CACHED_VAR", "first", 1);
  EXPECT_EQ(CCachedEnvVars::get("STRX_CACHED_VAR"), "first");
  setenv("STRX_CACHED_VAR", "second", 1);
  EXPECT_EQ(CCachedEnvVars::get("STRX_CACHED_VAR"), "first");
  CCachedEnvVars::clear();
  EXPECT_EQ(CCachedEnvVars::get("STRX_CACHED_VAR"), "second");
  unsetenv("STRX_CACHED_VAR");
  setenv("STRX_FOLDER_VAR", host("envdir").c_str(), 1);
  std::filesystem::create_directories(host("envdir"));
  EXPECT_EQ(CSystemPaths::getEnvVarFolder("STRX_FOLDER_VAR", true).toString(), "W:\\envdir");
  unsetenv("STRX_FOLDER_VAR");
  CCachedEnvVars::clear();
}
