#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "TestUtil.h"
#include "basq/Error.h"
#include "reliq/Base64.h"
#include "reliq/SignedConfig.h"
#include "strxtest/TempDir.h"

namespace {

using reliq::CSignedConfig;
using reliq::CSignedConfigError;
using strxtest::shellQuote;

std::string signTool() {
  const char* dir = std::getenv("STRX_TEST_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/strx-sign";
}

const char kBody[] =
    "# product settings\n"
    "productID=vor2759\n"
    "backupLocationURIScheme.dropbox = 1\n"
    "backupLocationURIScheme.http=0\n"
    "fastZLibEnabled=1\n"
    "url=https://example.invalid/a=b\n"
    "\n"
    "[paths]\n"
    "log=C:\\logs\n";

class SignedConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(strxtest::runTool(signTool() + " keygen " + shellQuote(dir.file("a.key")) + " " +
                                shellQuote(dir.file("a.pub")))
                  .exitCode,
              0);
    // A second pair from openssl itself, to show any RSA key serves.
    ASSERT_EQ(strxtest::runTool("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                                shellQuote(dir.file("b.key")) + " 2>/dev/null && openssl pkey -in " +
                                shellQuote(dir.file("b.key")) + " -pubout -out " + shellQuote(dir.file("b.pub")))
                  .exitCode,
              0);
    strxtest::writeFile(dir.file("config.ini"), kBody);
    ASSERT_EQ(strxtest::runTool(signTool() + " sign " + shellQuote(dir.file("a.key")) + " " +
                                shellQuote(dir.file("config.ini")) + " " + shellQuote(dir.file("config.encini")))
                  .exitCode,
              0);
  }
  basq::String pub(const char* name) { return basq::String(strxtest::readFile(dir.file(name))); }
  basq::String path(const char* name) { return basq::String(dir.file(name)); }

  CSignedConfigError errorOpening(const std::string& file, const basq::String& key) {
    try {
      CSignedConfig c(basq::String(file), key, true);
    } catch (const CSignedConfigError& e) {
      return e;
    }
    ADD_FAILURE() << "opened";
    return CSignedConfigError(CSignedConfigError::badSyntax, "");
  }

  strxtest::TempDir dir;
};

TEST_F(SignedConfigTest, SignedFileVerifiesAndReads) {
  CSignedConfig c(path("config.encini"), pub("a.pub"), true);
  EXPECT_EQ(c.getValue("productID"), "vor2759");
  EXPECT_EQ(c.getValue("backupLocationURIScheme.dropbox"), "1");
  EXPECT_EQ(c.getValue("url"), "https://example.invalid/a=b");
  EXPECT_EQ(c.getValue("paths/log"), "C:\\logs");
  EXPECT_EQ(c.getValue("missing"), "");
  basq::String v = "untouched";
  EXPECT_FALSE(c.getValue("missing", v));
  EXPECT_EQ(v, "untouched");
  EXPECT_TRUE(c.getValue("fastZLibEnabled", v));
  EXPECT_EQ(v, "1");
  std::vector<basq::String> names;
  c.getValueNamesWithPrefix(names, "backupLocationURIScheme.");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "backupLocationURIScheme.dropbox");
  EXPECT_EQ(names[1], "backupLocationURIScheme.http");
  // The tool agrees.
  EXPECT_EQ(strxtest::runTool(signTool() + " verify " + shellQuote(dir.file("a.pub")) + " " +
                              shellQuote(dir.file("config.encini")) + " >/dev/null")
                .exitCode,
            0);
}

TEST_F(SignedConfigTest, SignatureIsStandardRsaSha256) {
  std::string text = strxtest::readFile(dir.file("config.encini"));
  size_t at = text.rfind("#signature=");
  ASSERT_NE(at, std::string::npos);
  strxtest::writeFile(dir.file("body"), text.substr(0, at));
  basq::TBuffer<unsigned char> sig;
  reliq::base64Decode(basq::String(text.substr(at + 11)), sig);
  strxtest::writeFile(dir.file("sig"), std::string(sig.begin(), sig.end()));
  auto r = strxtest::runTool("openssl dgst -sha256 -verify " + shellQuote(dir.file("a.pub")) + " -signature " +
                             shellQuote(dir.file("sig")) + " " + shellQuote(dir.file("body")));
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST_F(SignedConfigTest, EveryChangedByteFailsClearly) {
  const std::string text = strxtest::readFile(dir.file("config.encini"));
  for (size_t i : {size_t(0), size_t(20), text.size() / 2, text.size() - 5}) {
    std::string changed = text;
    changed[i] = static_cast<char>(changed[i] == 'x' ? 'y' : 'x');
    strxtest::writeFile(dir.file("changed.encini"), changed);
    CSignedConfigError e = errorOpening(dir.file("changed.encini"), pub("a.pub"));
    EXPECT_TRUE(e.getCode() == CSignedConfigError::badSignature || e.getCode() == CSignedConfigError::notSigned) << i;
    EXPECT_NE(e.getMessage().toUTF8().find(dir.file("changed.encini")), std::string::npos);
  }
  CSignedConfigError e = errorOpening(dir.file("config.encini"), pub("b.pub"));
  EXPECT_EQ(e.getCode(), CSignedConfigError::badSignature);
  EXPECT_NE(e.getMessage().toUTF8().find("Signature check failed"), std::string::npos);
}

TEST_F(SignedConfigTest, TheKeyIsTheCallersSetting) {
  // The same text signed with the other key verifies only with that key.
  ASSERT_EQ(strxtest::runTool(signTool() + " sign " + shellQuote(dir.file("b.key")) + " " +
                              shellQuote(dir.file("config.ini")) + " " + shellQuote(dir.file("b.encini")))
                .exitCode,
            0);
  EXPECT_NO_THROW(CSignedConfig(path("b.encini"), pub("b.pub"), true));
  EXPECT_EQ(errorOpening(dir.file("b.encini"), pub("a.pub")).getCode(), CSignedConfigError::badSignature);
  EXPECT_EQ(errorOpening(dir.file("b.encini"), "").getCode(), CSignedConfigError::badPublicKey);
  EXPECT_EQ(errorOpening(dir.file("b.encini"), "not a key").getCode(), CSignedConfigError::badPublicKey);
}

TEST_F(SignedConfigTest, UnsignedFilesAndMissingFiles) {
  EXPECT_EQ(errorOpening(dir.file("config.ini"), pub("a.pub")).getCode(), CSignedConfigError::notSigned);
  CSignedConfig plain(path("config.ini"), basq::String(), false);
  EXPECT_EQ(plain.getValue("productID"), "vor2759");
  try {
    CSignedConfig missing(path("nothere.ini"), basq::String(), false);
    ADD_FAILURE();
  } catch (const basq::CFileSystemError& e) {
    EXPECT_EQ(e.getProblem(), basq::CFileSystemError::notFound);
  }
  strxtest::writeFile(dir.file("bad.ini"), "a=1\njust words\n");
  try {
    CSignedConfig bad(path("bad.ini"), basq::String(), false);
    ADD_FAILURE();
  } catch (const CSignedConfigError& e) {
    EXPECT_EQ(e.getCode(), CSignedConfigError::badSyntax);
    EXPECT_EQ(e.getProp("line"), "2");
  }
}

TEST_F(SignedConfigTest, WindowsPathsReachTheHostFile) {
  setenv("WINSIM_ROOT", dir.path().c_str(), 1);  // no drive map: C: is /
  std::string win = "C:" + dir.file("config.encini");
  for (char& c : win)
    if (c == '/') c = '\\';
  CSignedConfig c(basq::String(win), pub("a.pub"), true);
  EXPECT_EQ(c.getValue("productID"), "vor2759");
}

TEST_F(SignedConfigTest, NonPersistentValuesStayInMemory) {
  CSignedConfig c(path("config.encini"), pub("a.pub"), true);
  c.setValueNonPersistent("fastZLibEnabled", "0");
  c.setValueNonPersistent("newKey", "v");
  EXPECT_EQ(c.getValue("fastZLibEnabled"), "0");
  EXPECT_EQ(c.getValue("newKey"), "v");
  EXPECT_EQ(CSignedConfig(path("config.encini"), pub("a.pub"), true).getValue("fastZLibEnabled"), "1");
}

TEST_F(SignedConfigTest, ToolRefusesBadKeysWithoutTouchingTheOutput) {
  strxtest::writeFile(dir.file("out"), "old");
  auto r = strxtest::runTool(signTool() + " sign " + shellQuote(dir.file("a.pub")) + " " +
                             shellQuote(dir.file("config.ini")) + " " + shellQuote(dir.file("out")) + " 2>&1");
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.out.find("private key"), std::string::npos);
  EXPECT_EQ(strxtest::readFile(dir.file("out")), "old");
}

}  // namespace

// The private key is never readable by others, not even for a moment: it is
// made 0600 in a folder of ours closed to 0700.
TEST(SignTool, PrivateKeyIsMadeOwnerOnlyInAClosedFolder) {
  strxtest::TempDir dir;
  const std::string fresh = dir.file("signing/private.pem");
  ASSERT_EQ(strxtest::runTool(signTool() + " keygen " + shellQuote(fresh) + " " + shellQuote(dir.file("pub.pem")))
                .exitCode,
            0);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("signing").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An existing folder of ours that others could read is closed first; the
  // key is made again over the old one.
  ::chmod(dir.file("signing").c_str(), 0755);
  ASSERT_EQ(strxtest::runTool(signTool() + " keygen " + shellQuote(fresh) + " " + shellQuote(dir.file("pub.pem")))
                .exitCode,
            0);
  ASSERT_EQ(::stat(dir.file("signing").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.file("signing"))) ++entries;
  EXPECT_EQ(entries, 1u) << "a staging file was left";
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.file("signing").c_str(), 65534, 65534), 0);
    EXPECT_NE(strxtest::runTool(signTool() + " keygen " + shellQuote(fresh) + " " + shellQuote(dir.file("pub.pem")) +
                                " 2>/dev/null")
                  .exitCode,
              0)
        << "wrote a key into another user's folder";
  }
}
