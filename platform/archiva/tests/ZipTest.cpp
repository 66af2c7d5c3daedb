// Archives we write, checked by unzip, python's zipfile and 7z (AES), and
// read back; archives of zip(1) read by us.

#include <gtest/gtest.h>

#include <string>

#include "archiva/Zip.h"
#include "basq/Error.h"
#include "basq/LocalFileSystem.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace archiva {
namespace {

using basq::CURI;
using basq::P;
using basq::String;
using strxtest::mustRunTool;
using strxtest::runTool;
using strxtest::shellQuote;

CURI uriOf(const std::string& host) { return CURI(basq::fromHostPath(host), false); }
basq::IFileSystem* fs() { return basq::CFileSystem::getDefault().get(); }

// Gives the same bytes for a given n on each run, so a test can rebuild what it stored and
// compare. Indexes 0, 3, 6 and so on hold 'a', which leaves deflate something to shrink; the rest
// take bits 16 to 23 of a generator whose unsigned state wraps without overflow.
std::string sampleBytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 52;
  for (size_t i = 0; i < n; ++i) {
    // Stepped on the 'a' positions too, so byte i depends on i alone and a shorter sample is a
    // prefix of a longer one.
    x = x * 1103515245 + 12345;
    s[i] = static_cast<char>(i % 3 == 0 ? 'a' : (x >> 16));
  }
  return s;
}

// Writes an archive of exactly one entry; an empty password leaves it unencrypted. 9 << 20 bytes
// go out as nine writes of 1 MiB, 1000 bytes as one short write, and empty bytes skip the loop, so
// that entry is closed with no write at all.
void writeArchive(const std::string& host, const String& entry, const std::string& bytes, const String& password,
                  CZipWriter::CompLevel level) {
  P<CZipWriter> w = new CZipWriter(fs(), uriOf(host), password, level);
  P<basq::IOutStream> out = w->beginAddFile(CURI(basq::CUnixPath(entry), true), basq::CTimeFields());
  // In pieces, as the zipper writes.
  for (size_t at = 0; at < bytes.size(); at += 1 << 20)
    out->write(bytes.data() + at, static_cast<int64_t>(std::min<size_t>(1 << 20, bytes.size() - at)));
  // The entry ends before its archive does: the stream is closed first, then the writer.
  out->close();
  w->close();
}

// Reads the first file entry only. Errors of the reader pass through to the caller, which the
// refusal tests below depend on, whether opening, finding the entry or reading it throws.
std::string readEntry(const std::string& host, const String& password, String* name = nullptr) {
  P<CZipReader> r = new CZipReader(fs(), uriOf(host), password);
  // An ASSERT_ macro needs a function returning void, so a failure here is recorded and the calls
  // below still run.
  EXPECT_TRUE(r->nextFile());
  if (name) *name = r->getCurrentFileRelativeURI().getPath();
  P<basq::IInStream> in = r->openCurrentFileStream();
  std::string out;
  char buf[65536];
  while (int64_t n = in->readLax(buf, sizeof buf)) out.append(buf, static_cast<size_t>(n));
  // A read of 0 bytes ended the loop; this makes sure it meant the end of the entry.
  EXPECT_TRUE(in->isEndOfStream());
  return out;
}

TEST(ZipTest, PlainArchivesPassUnzipAndPython) {
  strxtest::TempDir dir;
  struct Case {
    const char* file;
    String entry;
    size_t size;
    CZipWriter::CompLevel level;
    const char* method;  // as python names it
  };
  const Case cases[] = {
      {"stored.zip", u"a.txt", 1000, CZipWriter::compLevelStore, "0"},
      {"deflated.zip", u"Budget 2024.xlsx", 300000, CZipWriter::compLevelDefault, "8"},
      {"spooled.zip", u"big.bin", 9 << 20, CZipWriter::compLevelDefault, "8"},
      {"empty.zip", u"[[meta]]", 0, CZipWriter::compLevelStore, "0"},
      {"unicode.zip", u"\u4e2d\u6587 \u00e9.txt", 10, CZipWriter::compLevelDefault, "8"},
  };
  // The archives pile up in one folder from case to case, which the file count at the end of the
  // loop builds on.
  for (const Case& c : cases) {
    const std::string bytes = sampleBytes(c.size);
    const std::string path = dir / c.file;
    writeArchive(path, c.entry, bytes, String(), c.level);
    EXPECT_EQ(runTool("unzip -tq " + shellQuote(path) + " >&2").exitCode, 0) << c.file;
    // testzip gives None when every entry's CRC matches. The content goes to entry.out instead of
    // the captured output, which carries the entry count, method and name.
    const std::string py = mustRunTool(
        "python3 -c 'import sys,zipfile\n"
        "z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; i=z.infolist()\n"
        "open(sys.argv[2],\"wb\").write(z.read(i[0])); print(len(i), i[0].compress_type)\n"
        "sys.stdout.buffer.write(i[0].filename.encode())' " +
        shellQuote(path) + " " + shellQuote(dir / "entry.out"));
    EXPECT_TRUE(py.starts_with("1 " + std::string(c.method) + "\n")) << c.file << ": " << py;
    // Compared inside EXPECT_TRUE, so a mismatch does not print up to 9 MiB of bytes.
    EXPECT_TRUE(strxtest::readFile(dir / "entry.out") == bytes) << c.file;
    // Removed before the count below, which would otherwise find one file too many.
    std::filesystem::remove(dir / "entry.out");
    EXPECT_TRUE(py.ends_with(c.entry.toUTF8())) << py;
    String name;
    EXPECT_EQ(readEntry(path, String(), &name), bytes) << c.file;
    EXPECT_EQ(name, c.entry);
    // No spool file stays behind.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
    // c refers into cases, so the subtraction gives its index: at spooled.zip that is 2, and 3
    // archives must stand in the folder. Iterating by copy would break this.
    EXPECT_EQ(files, static_cast<size_t>(&c - cases) + 1) << c.file;
  }
}

TEST(ZipTest, EncryptedArchivesAreAESAndNeedTheirPassword) {
  strxtest::requireTool("7z");
  strxtest::TempDir dir;
  const std::string bytes = sampleBytes(200000);
  for (auto level : {CZipWriter::compLevelDefault, CZipWriter::compLevelStore}) {
    const std::string path = dir / (level == CZipWriter::compLevelStore ? "stored.zip" : "deflated.zip");
    writeArchive(path, u"secret.doc", bytes, u"p\u00e4ss word", level);
    EXPECT_EQ(runTool("7z t -p" + shellQuote("p\xc3\xa4ss word") + " " + shellQuote(path) + " >&2").exitCode, 0);
    // Without this, an archive that was never encrypted would pass the check above as well.
    EXPECT_NE(runTool("7z t -pwrong " + shellQuote(path) + " >&2").exitCode, 0);
    // AES, never ZipCrypto: 7z names the method.
    const std::string listing = mustRunTool("7z l -slt -p" + shellQuote("p\xc3\xa4ss word") + " " + shellQuote(path));
    EXPECT_NE(listing.find("AES-256"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Encrypted = +"), std::string::npos);
    EXPECT_EQ(readEntry(path, u"p\u00e4ss word"), bytes);
    EXPECT_THROW(readEntry(path, u"wrong"), basq::CError);
    EXPECT_THROW(readEntry(path, String()), basq::CError);
  }
}

TEST(ZipTest, ReadsArchivesOfZipAndRefusesDamage) {
  strxtest::TempDir dir;
  strxtest::writeFile(dir / "in.txt", "from zip(1)\n");
  // The folder entry comes before in.txt, so this passes only if a single nextFile steps over
  // folders to the first file.
  mustRunTool("cd " + shellQuote(dir.str()) + " && mkdir sub && zip -q tool.zip sub in.txt");
  EXPECT_EQ(readEntry(dir / "tool.zip", String()), "from zip(1)\n");
  // An archive with no file entry.
  mustRunTool("cd " + shellQuote(dir.str()) + " && zip -q folders.zip sub");
  P<CZipReader> folders = new CZipReader(fs(), uriOf(dir / "folders.zip"), String());
  EXPECT_FALSE(folders->nextFile());
  writeArchive(dir / "none.zip", u"x", "", String(), CZipWriter::compLevelStore);
  strxtest::writeFile(dir / "junk.zip", "not a zip archive at all");
  // The constructor alone must throw; no entry is asked for.
  EXPECT_THROW(CZipReader(fs(), uriOf(dir / "junk.zip"), String()), basq::CError);
  try {
    CZipReader(fs(), uriOf(dir / "missing.zip"), String());
    ADD_FAILURE() << "a missing archive opened";
  } catch (const basq::CError& e) {
    EXPECT_TRUE(basq::isFileOrFolderNotFoundError(e)) << e.toString().toUTF8();
  }
}

// Archives of python's zipfile and 7z (ZipCrypto) made as whoever writes the storage
// without its password could: each is refused as damaged, never read as
// the stored file.
TEST(ZipTest, HostileEntriesAreRefusedAsDamaged) {
  strxtest::requireTool("7z");
  strxtest::TempDir dir;
  const std::string text(4000, 'z');
  strxtest::writeFile(dir / "a.txt", text);
  // The entry's size in its local (offset 22) and central (24) headers.
  const std::string makeArchives = R"(
import sys, zipfile
def plain(name):
    with zipfile.ZipFile(name, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("a.txt", b"z" * 4000)
def stated(name, size):
    plain(name)
    data = bytearray(open(name, "rb").read())
    for signature, offset in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
        at = data.find(signature)
        data[at + offset:at + offset + 4] = size.to_bytes(4, "little")
    open(name, "wb").write(bytes(data))
plain("plain.zip")
stated("lying.zip", 8)
stated("beyond.zip", 0x7fffffff)
)";
  // The script patches both headers alike, so they agree on the false size while the deflated data
  // still unpacks to 4000 bytes. 0x7fffffff is the 2147483647 expected in the message below.
  strxtest::writeFile(dir / "make.py", makeArchives);
  mustRunTool("cd " + shellQuote(dir.str()) + " && python3 make.py && 7z a -tzip -bso0 -pword -mem=ZipCrypto zipcrypto.zip a.txt");
  writeArchive(dir / "aes.zip", u"a.txt", text, u"word", CZipWriter::compLevelDefault);
  struct Case {
    const char* archive;
    const char* password;
    const char* says;  // empty: read whole
  };
  // The first two cases show that well-formed archives of the same text can be read, so the
  // refusals come from what differs.
  for (const Case& c : {Case{"plain.zip", "", ""}, Case{"aes.zip", "word", ""},
                        Case{"plain.zip", "word", "is not AES-encrypted"},
                        Case{"zipcrypto.zip", "word", "is not AES-encrypted"},
                        Case{"lying.zip", "", "holds more than the 8 bytes it states"},
                        Case{"beyond.zip", "", "states 2147483647 bytes, more than its"}}) {
    SCOPED_TRACE(std::string(c.archive) + " with password '" + c.password + "'");
    if (!*c.says) {
      EXPECT_EQ(readEntry(dir / c.archive, String(c.password)), text);
      continue;
    }
    // Only CFileCorruptedError is caught; another type escapes and fails the test.
    try {
      readEntry(dir / c.archive, String(c.password));
      ADD_FAILURE() << "read as the stored file";
    } catch (const basq::CFileCorruptedError& e) {
      EXPECT_NE(e.getMessage().toUTF8().find(c.says), std::string::npos) << e.getMessage().toUTF8();
      // Damage must stay distinguishable from a wrong password, which the last block checks from
      // the other side.
      EXPECT_FALSE(CZipReader::isWrongPasswordError(e));
    }
  }
  try {
    readEntry(dir / "aes.zip", u"wrong");
    ADD_FAILURE() << "a wrong password opened the entry";
  } catch (const basq::CError& e) {
    EXPECT_TRUE(CZipReader::isWrongPasswordError(e)) << e.toString().toUTF8();
  }
}

TEST(ZipTest, AWriterReleasedWithoutCloseLeavesAnIncompleteArchiveAndNoSpool) {
  strxtest::TempDir dir;
  {
    P<CZipWriter> w = new CZipWriter(fs(), uriOf(dir / "cut.zip"), String(), CZipWriter::compLevelDefault);
    P<basq::IOutStream> out = w->beginAddFile(CURI(basq::CUnixPath(u"a"), true), basq::CTimeFields());
    const std::string bytes = sampleBytes(6 << 20);
    // Neither stream nor writer is closed; both are released at the end of this block, before the
    // folder is counted.
    out->write(bytes.data(), static_cast<int64_t>(bytes.size()));
  }
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  // The one file is cut.zip itself.
  EXPECT_EQ(files, 1u);
  // Release must not finish the archive, or cut-off data would pass for a whole entry.
  EXPECT_NE(runTool("unzip -tq " + shellQuote(dir / "cut.zip") + " 2>/dev/null").exitCode, 0);
}

}  // namespace
}  // namespace archiva
