// The plan file of a storage, checked against a decoder of its own
// (python's struct and zlib, openssl enc for AES).

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "basq/Error.h"
#include "basq/LocalFileSystem.h"
#include "reliq/CipherManager.h"
#include "strx/BackupPlan.h"
#include "strx/BackupPlanFile.h"
#include "strx/CompressEncrypt.h"
#include "strx/CompressManager.h"
#include "strx/EngineErrors.h"
#include "strx/FileCopyStorage.h"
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

std::string nested(size_t depth) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<backup-plan id=\"p\">";
  for (size_t i = 0; i < depth; ++i) text += "<a>";
  for (size_t i = 0; i < depth; ++i) text += "</a>";
  return text + "</backup-plan>";
}

// f, a read of nested(...), refuses it as no plan, naming the depth.
void expectNestedTooDeep(const std::function<void()>& f) {
  try {
    f();
    ADD_FAILURE() << "read";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String(u"Error loading 'backupplan'"));
    ASSERT_TRUE(e.getCause());
    EXPECT_EQ(e.getCause()->getMessage(),
              String(u"XML parsing error: 'elements nested deeper than 256 levels' at line 2"));
  }
}

std::string sealed(const std::string& plain) {
  basq::TBuffer<unsigned char> bytes(reinterpret_cast<const unsigned char*>(plain.data()), plain.size()), envelope;
  sealEnvelope(params("aes256cbc").get(), bytes, envelope, false);
  return std::string(reinterpret_cast<const char*>(envelope.getData()), envelope.getUsed());
}

// A storage's plan file whose document nests elements past the XML
// loader's bound, plain or sealed (compressed, a million levels take some
// KiB): refused as no plan with the reason as its cause.
TEST(BackupPlanFileTest, ADocumentNestedPastTheLoadersBoundIsRefused) {
  for (size_t depth : {size_t(300), size_t(100000), size_t(1000000)}) {
    const std::string document = nested(depth);
    for (const std::string& file : {document, sealed(document)}) {
      SCOPED_TRACE(std::to_string(depth) + (file == document ? " levels, plain" : " levels, sealed"));
      CBackupPlanReader reader;
      expectNestedTooDeep([&] { read(file, reader); });
    }
  }
}

// A plan file holds one plan's document in its envelope: a file larger
// than both, or an envelope that claims a larger document, is refused
// before more is held or anything is decrypted.
TEST(BackupPlanFileTest, APlanFilePastTheBoundOfItsDocumentIsRefusedUnread) {
  const std::string small = sealed(saveBackupPlanToXMLString(planFile(u"small").get()).toUTF8());
  // The envelope's plain length follows version, cipher, compressor, salt
  // and iterations.
  std::string claiming = small;
  const uint32_t claim = static_cast<uint32_t>(kMaxPlanDocumentBytes) + 1;
  for (int i = 0; i < 4; ++i) claiming[15 + i] = static_cast<char>(claim >> (8 * i));
  std::string large = small;
  large.resize(static_cast<size_t>(kMaxPlanFileBytes) + 1, '\0');
  const struct {
    const char* what;
    std::string file, message;
  } cases[] = {
      {"an envelope claiming a document past the bound", claiming,
       "The compressEncrypt data claims 16777217 plain bytes, more than the 16777216 its reader takes."},
      {"a file past the bound with its envelope", large,
       "The plan file holds more than 16842752 bytes: more than its writer ever stores, so it is not read."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CBackupPlanReader reader;
    try {
      read(c.file, reader);
      ADD_FAILURE() << "read";
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getMessage().toUTF8(), c.message);
    }
  }
  CBackupPlanReader reader;
  EXPECT_EQ(read(small, reader)->getName(), String(u"small")) << "the same envelope as written reads";
}

int64_t peakResidentBytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return int64_t(usage.ru_maxrss) * 1024;
}

// A file-copy storage's "__plan__" of 48 MB, of 12 million empty elements
// (the API read one at 2.4 GB, 50 times its size): refused having held no
// more than the bound of a plan's document, a third of the file; one nested
// past the loader's bound is refused with the reason.
TEST(BackupPlanFileTest, AFileCopyStoragesPlanFileIsReadWithinTheBoundsOfAPlan) {
  strxtest::TempDir dir;
  P<basq::IFileSystem> fs = basq::CFileSystem::getDefault();
  const basq::CURI folder(basq::fromHostPath(dir.path().string()), false);
  const std::string planPath = dir / "__plan__";
  {
    std::ofstream out(planPath, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<backup-plan id=\"p\">";
    const std::string elements = [] {
      std::string s;
      for (int i = 0; i < 1000; ++i) s += "<a/>";
      return s;
    }();
    for (int i = 0; i < 12000; ++i) out << elements;
    out << "</backup-plan>";
  }
  ASSERT_GT(std::filesystem::file_size(planPath), 48u * 1000 * 1000);
  const int64_t before = peakResidentBytes();
  try {
    CFileCopyStorage::loadBackupPlanFromStorageFolder(fs.get(), folder, false, true);
    ADD_FAILURE() << "read";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(),
              String(u"The storage's plan file holds more than 16777216 bytes: more than its writer ever "
                     u"stores, so it is not read."));
  }
  EXPECT_LT(peakResidentBytes() - before, int64_t(48) * 1000 * 1000) << "the file is not held whole";

  strxtest::writeFile(planPath, nested(1000000));
  expectNestedTooDeep([&] { CFileCopyStorage::loadBackupPlanFromStorageFolder(fs.get(), folder, false, true); });
}

}  // namespace
}  // namespace strx
