// The plan file of a storage, checked against a decoder of its own
// (python's struct and zlib, openssl enc for AES).

#include <gtest/gtest.h>

#include "basq/Error.h"
#include "reliq/CipherManager.h"
#include "strx/BackupPlan.h"
#include "strx/BackupPlanFile.h"
#include "strx/CompressManager.h"
#include "strx/EngineErrors.h"
#include "strx/PlanDocument.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace strx {
namespace {

using basq::P;
using basq::String;
using basq::TCryptBuffer;

const char* const kPassword = "Tr0ub4dor&3";

P<CBackupParams> params(const char* cipher, const char* compress = "zlib") {
  P<CBackupParams> p = basq::makeP<CBackupParams>();
  p->setCipher(reliq::CCipherManager::get().getCipher(cipher).get());
  p->setCompress(CCompressManager::get()->getCompress(compress).get());
  p->setEncryptPassword(TCryptBuffer<char>::fromString(kPassword));
  p->setEncryptKeyIterations(1000);
  return p;
}

P<CBackupPlan> planFile(const String& name) {
  P<CBackupPlan> p = basq::makeP<CBackupPlan>(u"plan-1");
  p->setName(name);
  return p;
}

std::string planFile(CBackupPlanWriter& writer) {
  basq::CBufferStream out;
  basq::CDataOutStream data(out);
  writer.store(data);
  return std::string(reinterpret_cast<const char*>(out.getBuffer().getData()), out.getBuffer().getUsed());
}

P<IBackupPlanBase> read(const std::string& bytes, CBackupPlanReader& reader, const char* password = kPassword) {
  basq::TBuffer<unsigned char> buffer(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  basq::CBufferStream in(&buffer);
  basq::CDataInStream data(in);
  reliq::CPasswordKeyCache keys(TCryptBuffer<char>::fromString(password));
  reader.load(data, keys, false);
  return reader.getPlan();
}


TEST(BackupPlanFileTest, AnOutsideDecoderReadsThePlanFile) {
  strxtest::TempDir dir;
  P<CBackupPlan> p = planFile(u"Documents");
  for (const char* cipher : {"null", "aes256cbc"}) {
    SCOPED_TRACE(cipher);
    CBackupPlanWriter writer(params(cipher).get());
    writer.setPlan(p.get());
    strxtest::writeFile(dir / "P", planFile(writer));
    const strxtest::ToolResult decoded = strxtest::runTool("python3 planfiles/tests/plan_file.py " +
                                                           strxtest::shellQuote(dir / "P") + " " +
                                                           strxtest::shellQuote(kPassword));
    ASSERT_EQ(decoded.exitCode, 0);
    EXPECT_EQ(decoded.out, saveBackupPlanToXMLString(p.get()).toUTF8());

    CBackupPlanReader reader;
    EXPECT_EQ(saveBackupPlanToXMLString(read(strxtest::readFile(dir / "P"), reader).get()),
              saveBackupPlanToXMLString(p.get()));
    EXPECT_EQ(reader.getWasEncrypted(), std::string(cipher) != "null");
  }
}

TEST(BackupPlanFileTest, PlainCopiesShortFilesAndWrongPasswords) {
  CBackupPlanReader reader;
  // Plain XML needs no password and counts as not encrypted.
  const std::string xml = saveBackupPlanToXMLString(planFile(u"plain").get()).toUTF8();
  EXPECT_EQ(read(xml, reader, "any")->getName(), String(u"plain"));
  EXPECT_FALSE(reader.getWasEncrypted());

  // Five bytes, even "<?xml", and any other first byte are envelopes.
  for (const std::string& bytes : {std::string("<?xml"), std::string("<?xm"), std::string("\x02rest of it", 11),
                                  std::string("x<?xml version=\"1.0\"?>")}) {
    try {
      read(bytes, reader);
      ADD_FAILURE() << bytes;
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getMessage(), String(u"Internal error: unknown compressEncrypt version.")) << bytes;
    }
    EXPECT_EQ(reader.getPlan()->getName(), String(u"plain")) << "a failed load keeps the plan";
  }

  // A wrong password fails inside the cipher; the plan stays.
  CBackupPlanWriter writer(params("aes256cbc").get());
  writer.setPlan(planFile(u"secret").get());
  const std::string sealed = planFile(writer);
  EXPECT_THROW(read(sealed, reader, "wrong"), basq::CError);
  EXPECT_EQ(reader.getPlan()->getName(), String(u"plain"));
  EXPECT_EQ(read(sealed, reader)->getName(), String(u"secret"));

  // A cut-off file fails and does not turn into another plan.
  EXPECT_THROW(read(sealed.substr(0, sealed.size() - 7), reader), basq::CError);
}

// Two stores of one writer give two whole files; the second holds only the
// second plan.
TEST(BackupPlanFileTest, EachStoreWritesOneWholePlanFile) {
  CBackupPlanWriter writer(params("null").get());
  writer.setPlan(planFile(u"first").get());
  const std::string one = planFile(writer);
  writer.setPlan(planFile(u"second, with a longer name").get());
  const std::string two = planFile(writer);
  CBackupPlanReader reader;
  EXPECT_EQ(read(one, reader)->getName(), String(u"first"));
  EXPECT_EQ(read(two, reader)->getName(), String(u"second, with a longer name"));
  EXPECT_EQ(one.substr(0, 19 + 4).size(), two.substr(0, 19 + 4).size());
  CBackupPlanWriter empty(params("null").get());
  EXPECT_THROW(planFile(empty), basq::CBadStateError);
}

}  // namespace
}  // namespace strx
