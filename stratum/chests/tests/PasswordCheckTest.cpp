/*
 * Checks the small file that tells a right encryption password from a wrong one, and what answers
 * when there is none. The file holds a salt, an iteration count and the MD5 of a PBKDF2 key, so a
 * password is tested by deriving the key again. Python serves as a second implementation, reading
 * files the C++ code wrote and writing one for it to read. Other tests damage a good file field by
 * field, or leave the file out so that the answer comes from a plan loader. That loader is static
 * state of CLocalStorage, which the fixture clears after each test.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "LocalStorageTestUtil.h"
#include "basq/Error.h"
#include "strx/EngineErrors.h"
#include "strx/PasswordCheckInfo.h"

using basq::P;
using basq::String;
using strx::CLocalStorage;
using strx::CPasswordCheckInfo;

namespace {

class PasswordCheckTest : public ::testing::Test, public chesttest::StorageFolder {
 protected:
  // The tests write the check file without opening a storage first, so its folder has to exist
  // beforehand.
  PasswordCheckTest() { std::filesystem::create_directories(base()); }
  // The loader set in FallbackThroughThePlan refers to locals of its loop, so it must not stay
  // registered once the test is over.
  ~PasswordCheckTest() override { CLocalStorage::setBackupPlanLoader(nullptr); }
  std::string checkFile() const { return base() + "/passCheck"; }

  // The digest as python derives it from the file's own salt and count.
  static std::string pythonDigest(const std::string& file, const std::string& password) {
    // A failed assert ends python before its print, so a malformed file shows up as a mismatch
    // with the expected line. The assert on len(d) also rules out trailing bytes.
    auto r = strxtest::runTool(
        "python3 -c " +
        strxtest::shellQuote("import hashlib,struct,sys\n"
                             "d=open(sys.argv[1],'rb').read()\n"
                             "assert d[0]==1\n"
                             "n=struct.unpack('<i',d[1:5])[0]; salt=d[5:5+n]; p=5+n\n"
                             "it,kl,m=struct.unpack('<iii',d[p:p+12]); dig=d[p+12:p+12+m]\n"
                             "assert p+12+m==len(d)\n"
                             "k=hashlib.pbkdf2_hmac('sha1',sys.argv[2].encode('utf-8'),salt,it,kl)\n"
                             "print(it, kl, hashlib.md5(k).hexdigest()==dig.hex())\n") +
        " " + strxtest::shellQuote(file) + " " + strxtest::shellQuote(password));
    return r.out;
  }
};

// Files of 2000 iterations (the first ones) and of the new count both check
// out against python's PBKDF2; each is 49 bytes with a salt of its own.
TEST_F(PasswordCheckTest, DigestMatchesPythonForOldAndNewCounts) {
  // The accented letter takes two bytes in UTF-8, so the digests agree only if the C++ side
  // derives the key from the UTF-8 form, as python does.
  const std::string password = "S\xc3\xa9same 1";
  {
    CPasswordCheckInfo::storePasswordCheckFile(fs.get(), chesttest::uriOf(checkFile()), String(password),
                                               CPasswordCheckInfo::kLegacyIterations);
    // 1 version byte, 4 for the salt length, 16 of salt, 12 for the three counts and 16 of MD5
    // make 49.
    EXPECT_EQ(std::filesystem::file_size(checkFile()), 49u);
    EXPECT_EQ(pythonDigest(checkFile(), password), "2000 32 True\n");
    EXPECT_EQ(pythonDigest(checkFile(), password + " "), "2000 32 False\n");
    P<CPasswordCheckInfo> info = CPasswordCheckInfo::tryLoadPasswordCheckFile(fs.get(), chesttest::uriOf(checkFile()));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->getIterations(), 2000);
    EXPECT_TRUE(info->isPasswordCorrect(String(password)));
    EXPECT_FALSE(info->isPasswordCorrect(u"other"));
  }
  // The storage's own functions write the new count (each derivation of it
  // takes a while, so python tells the wrong password apart).
  std::filesystem::remove(checkFile());
  // Only the storage's base URI is passed here, so python finding the file at checkFile() also
  // pins its name and place. The earlier file had to go first, as an existing one is not
  // overwritten.
  CLocalStorage::initEncryptPasswordCheckFile(fs.get(), baseURI(), String(password));
  EXPECT_EQ(std::filesystem::file_size(checkFile()), 49u);
  const std::string count = std::to_string(CPasswordCheckInfo::kIterations);
  EXPECT_EQ(pythonDigest(checkFile(), password), count + " 32 True\n");
  // This spelling looks the same on screen but has other bytes. Python does not normalise it, so
  // its digest must differ.
  EXPECT_EQ(pythonDigest(checkFile(), "S\x65\xcc\x81same 1"), count + " 32 False\n");  // e + combining acute
  EXPECT_TRUE(CLocalStorage::isEncryptPasswordCorrect(fs.get(), baseURI(), tempURI(), String(password)));
}

// A file written by python with 2000 iterations, as the first writers did.
TEST_F(PasswordCheckTest, ReadsFilesOfTheFirstWriters) {
  // Built without the C++ writer, so a format change made to writer and reader alike would still
  // fail here. The salt is simply the bytes 0 to 15.
  auto r = strxtest::runTool(
      "python3 -c " +
      strxtest::shellQuote("import hashlib,struct,sys\n"
                           "salt=bytes(range(16)); k=hashlib.pbkdf2_hmac('sha1',b'old pw',salt,2000,32)\n"
                           "d=hashlib.md5(k).digest()\n"
                           "open(sys.argv[1],'wb').write(bytes([1])+struct.pack('<i',16)+salt+struct.pack('<iii',2000,32,16)+d)\n") +
      " " + strxtest::shellQuote(checkFile()));
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_TRUE(CLocalStorage::isEncryptPasswordCorrect(fs.get(), baseURI(), tempURI(), u"old pw"));
  // The trailing space counts: passwords are not trimmed before the key is derived.
  EXPECT_FALSE(CLocalStorage::isEncryptPasswordCorrect(fs.get(), baseURI(), tempURI(), u"old pw "));
}

TEST_F(PasswordCheckTest, SaltsDifferAndFilesAreNeverReplaced) {
  // Uses the legacy count because nothing here depends on the cost of the derivation, and fewer
  // iterations keep it quick.
  auto create = [&](const char* password) {
    CPasswordCheckInfo::storePasswordCheckFile(fs.get(), CLocalStorage::getEncryptPasswordCheckFileURI(baseURI()),
                                               String(password), CPasswordCheckInfo::kLegacyIterations);
  };
  create("a");
  std::string first = strxtest::readFile(checkFile());
  try {
    create("b");
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), "Cannot overwrite existing password digest file (uri: '" +
                                  CLocalStorage::getEncryptPasswordCheckFileURI(baseURI()).toString() + "')");
  }
  // The refused call must leave the old bytes alone, not merely report an error.
  EXPECT_EQ(strxtest::readFile(checkFile()), first);
  CLocalStorage::removeEncryptPasswordCheckFile(fs.get(), baseURI());
  create("a");
  // Bytes 5 to 20 are the salt, after the version byte and the 4-byte length. The password is "a"
  // both times, so the difference has to come from a fresh salt.
  EXPECT_NE(strxtest::readFile(checkFile()).substr(5, 16), first.substr(5, 16));
  // No staged file stays beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(base()), {}), 1);
}

TEST_F(PasswordCheckTest, RefusedFiles) {
  CPasswordCheckInfo::storePasswordCheckFile(fs.get(), chesttest::uriOf(checkFile()), u"pw",
                                             CPasswordCheckInfo::kLegacyIterations);
  std::string good = strxtest::readFile(checkFile());
  // Returns the good file with the 32-bit field at one offset replaced. With a 16-byte salt the
  // salt length is at 1, the iterations at 21, the key length at 25 and the digest length at 29. A
  // digest length of 17 is thus one more than the 16 bytes left after offset 33.
  auto with = [&](size_t at, int32_t v) {
    std::string s = good;
    std::memcpy(&s[at], &v, 4);
    return s;
  };
  struct Case {
    const char* label;
    std::string bytes;
    // Null where only the exception's class is checked, not its text.
    const char* message;
  } cases[] = {
      {"version 2", "\x02" + good.substr(1), "Invalid version for password check info."},
      {"salt past the end", with(1, 0x7fffffff), nullptr},
      {"negative salt", with(1, -1), nullptr},
      {"digest past the end", with(29, 17), nullptr},
      {"no iterations", with(21, 0), nullptr},
      {"no key", with(25, 0), nullptr},
      {"huge key", with(25, 0x7fffffff), nullptr},
  };
  for (const Case& c : cases) {
    // Written directly, since storePasswordCheckFile refuses to replace the file already there.
    strxtest::writeFile(checkFile(), c.bytes);
    try {
      CPasswordCheckInfo::tryLoadPasswordCheckFile(fs.get(), chesttest::uriOf(checkFile()));
      ADD_FAILURE() << c.label;
    } catch (const strx::CStreamFormatError& e) {
      if (c.message) {
        EXPECT_EQ(e.getMessage(), String(c.message));
      }
    }
  }
}

// Without a check file the password is tested by loading the storage's plan.
TEST_F(PasswordCheckTest, FallbackThroughThePlan) {
  struct Case {
    const char* label;
    // planLoads and encrypted matter only with a loader set, and encrypted only if the plan loads.
    bool loaderSet, planLoads, encrypted;
    const char* password;
    bool correct;
  } cases[] = {
      {"no plan reader wired", false, false, false, "", false},
      {"plain plan, empty password", true, true, false, "", true},
      {"plain plan, a password", true, true, false, "pw", false},
      {"encrypted plan", true, true, true, "pw", true},
      {"plan does not load", true, false, false, "", false},
  };
  for (const Case& c : cases) {
    int calls = 0;
    if (c.loaderSet) {
      CLocalStorage::setBackupPlanLoader([&](strx::IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache* keys,
                                             bool* wasEncrypted) {
        ++calls;
        EXPECT_TRUE(storage && keys);
        // The loader must get an object that cannot be cast back to the writable interface, so
        // testing a password cannot change the storage.
        EXPECT_EQ(dynamic_cast<strx::IBackupStorage*>(storage), nullptr);
        // A loader that throws counts as a wrong password; the error must not reach the caller.
        if (!c.planLoads) throw basq::CError("no plan file");
        *wasEncrypted = c.encrypted;
      });
    } else {
      CLocalStorage::setBackupPlanLoader(nullptr);
    }
    EXPECT_EQ(CLocalStorage::isEncryptPasswordCorrect(fs.get(), baseURI(), tempURI(), String(c.password)), c.correct)
        << c.label;
    // One call per check: a failed load is not tried again.
    EXPECT_EQ(calls, c.loaderSet ? 1 : 0) << c.label;
  }
}

}  // namespace
