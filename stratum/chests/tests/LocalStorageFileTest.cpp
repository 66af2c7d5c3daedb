/*
 * Builds local storage files in a temporary folder and checks them from both sides: an outside
 * decoder and shell tools read what the writer made, and the reader and the verifier meet whole
 * and damaged files. The damaged ones start as bytes of a well-formed file, which a test then
 * alters or cuts, so the offsets used there depend on the layout: version byte, 32-bit data
 * length, data, time, name count, name, digest. The last test needs no files and maps numeric file
 * IDs to four-level relative paths and back.
 */
#include <gtest/gtest.h>

#include "ChestsTestUtil.h"
#include "basq/Stream.h"
#include "basq/Error.h"
#include "basq/LocalFileSystem.h"
#include "strx/EngineErrors.h"
#include "strx/LocalStorageFile.h"

using basq::CURI;
using basq::String;
using chesttest::md5Hex;
using chesttest::uriOf;
using strx::CLocalStorageFileReader;
using strx::CLocalStorageFileVerifier;
using strx::CLocalStorageFileWriter;

namespace {

class StoredFileTest : public ::testing::Test {
 protected:
  basq::P<basq::CFileSystem> fs{new basq::CFileSystem()};
  strxtest::TempDir dir;
  CLocalStorageFileWriter writer;

  // Returns the full path, not the short name passed in, so the result can go straight to uriOf,
  // readFile or a shell command.
  std::string write(const std::string& file, const String& name, int64_t micros, const std::string& data) {
    writer.writeFile(fs.get(), uriOf(dir.file(file)), name, basq::CTime::fromMicros(micros), data.data(),
                     static_cast<int32_t>(data.size()));
    return dir.file(file);
  }
};

// An outside reader of the documented layout gets back what was written, and
// the last 16 bytes are the MD5 of everything before them. One writer writes
// a long file and then a short one: nothing of the first leaks into the second.
// A file from kDigestBesideFrom on is digested on another thread while it is
// written, and ends the same.
TEST_F(StoredFileTest, OutsideReaderDecodesWhatWasWritten) {
  // The order matters because one writer handles the rows in turn: the two big ones come before
  // "short" and "empty", where leftover data would show. "large" is three bytes past
  // kDigestBesideFrom, so it takes the threaded digest. The negative time and the accented name
  // check that sign and non-ASCII characters survive.
  struct Case {
    std::string file;
    String name;
    int64_t micros;
    std::string data;
  } cases[] = {
      {"long", "D-10-10000-4-5-AAAA-1-BBBB-H", 1700000000123456, std::string(70000, 'x') + "end"},
      {"large", "D-10-10000-4-5-AAAA-1-BBBB-P-0", 42,
       std::string(CLocalStorageFileWriter::kDigestBesideFrom, 'y') + "end"},
      {"short", "F-enc-1-B-0", -5, "abc"},
      {"empty", String("R-1f-\xc3\xa9t\xc3\xa9"), 0, ""},
  };
  std::vector<std::string> files;
  for (const Case& c : cases) files.push_back(write(c.file, c.name, c.micros, c.data));
  // Rows are matched to cases by position, so the files are passed in case order. The decoder
  // gives the MD5 of the data instead of the data itself.
  auto rows = chesttest::decode("stored", files);
  ASSERT_EQ(rows.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const Case& c = cases[i];
    ASSERT_EQ(rows[i].size(), 5u);
    EXPECT_EQ(rows[i][0], c.name.toUTF8());
    EXPECT_EQ(rows[i][1], std::to_string(c.micros));
    EXPECT_EQ(rows[i][2], std::to_string(c.data.size()));
    EXPECT_EQ(rows[i][3], md5Hex(c.data));
    EXPECT_EQ(rows[i][4], "ok");
    // A negative count makes head print all but the last 16 bytes. md5sum adds a file name after
    // its 32 hex digits and xxd a line end, so just the first 32 characters are compared.
    auto head = strxtest::runTool("head -c -16 " + strxtest::shellQuote(files[i]) + " | md5sum");
    auto tail = strxtest::runTool("tail -c 16 " + strxtest::shellQuote(files[i]) + " | xxd -p");
    EXPECT_EQ(head.out.substr(0, 32), tail.out.substr(0, 32));
  }
  // Header 5, time 8, name count 4 + 2 per unit, digest 16.
  EXPECT_EQ(strxtest::readFile(files[2]).size(), 5u + 3 + 8 + 4 + 2 * 11 + 16);
  // Written to a stream, each is the same bytes as its file.
  for (size_t i = 0; i < 4; ++i) {
    const Case& c = cases[i];
    basq::P<basq::TBuffer<unsigned char>> bytes(new basq::TBuffer<unsigned char>());
    basq::CBufferStream out(bytes.get());
    writer.writeFile(&out, c.name, basq::CTime::fromMicros(c.micros), c.data.data(),
                     static_cast<int32_t>(c.data.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes->getData()), bytes->getUsed()),
              strxtest::readFile(files[i]))
        << c.file;
  }
}

TEST_F(StoredFileTest, ReaderRanges) {
  std::string data = "0123456789";
  CLocalStorageFileReader reader(fs.get(), uriOf(write("f", "R-1", 42, data)));
  EXPECT_EQ(reader.getFilename(), String("R-1"));
  EXPECT_EQ(reader.getStoreTime().toMicros(), 42);
  EXPECT_EQ(reader.getDataSize(), 10);
  // A size of -1 reads to the end, and a size past the end is cut down: offset 7 with size 100
  // gives the 3 bytes left. Offset 10, equal to the data size, is still valid and gives nothing;
  // 11 is refused.
  struct Case {
    int64_t offset;
    int32_t size;
    const char* expected;  // null: "Invalid start offset."
  } cases[] = {{0, -1, "0123456789"}, {3, 4, "3456"}, {7, 100, "789"}, {10, -1, ""}, {10, 5, ""},
               {11, -1, nullptr}, {-1, 1, nullptr}};
  for (const Case& c : cases) {
    basq::TBuffer<unsigned char> buffer;
    if (!c.expected) {
      try {
        reader.readData(buffer, c.offset, c.size);
        ADD_FAILURE() << c.offset;
      } catch (const basq::CError& e) {
        EXPECT_EQ(e.getMessage(), String("Invalid start offset."));
      }
      continue;
    }
    reader.readData(buffer, c.offset, c.size);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.getData()), buffer.getUsed()), c.expected) << c.offset;
  }
  CLocalStorageFileReader empty(fs.get(), uriOf(write("e", "R-2", 1, "")));
  basq::TBuffer<unsigned char> buffer(3);
  empty.readData(buffer, 0, -1);
  EXPECT_EQ(buffer.getUsed(), 0u);
}

// A damaged length field is a damaged file, found before any allocation:
// negative, past the end, or just too long for the fields that follow.
TEST_F(StoredFileTest, ReaderRefusesDamagedHeaders) {
  std::string good = strxtest::readFile(write("g", "R-1", 1, "abcdef"));
  // The length sits right after the version byte, hence offset 1. The digest at the end is not
  // recomputed, so it no longer fits the changed bytes.
  auto withLength = [&](int32_t l) {
    std::string s = good;
    std::memcpy(&s[1], &l, 4);
    return s;
  };
  // The good file has 45 bytes: 5 header, 6 data, 8 time, 4 count, 6 name, 16 digest. A length of
  // 14 leaves 26 bytes after the data, but time, count and digest alone take 28, so even an empty
  // name would not fit.
  struct Case {
    const char* label;
    std::string bytes;
    int code;
  } cases[] = {
      {"negative", withLength(-1), strx::CStreamFormatError::invalidContent},
      {"2 GiB", withLength(0x7fffffff), strx::CStreamFormatError::invalidContent},
      {"one too long", withLength(7 + 2 * 3 + 1), strx::CStreamFormatError::invalidContent},
      {"version 2", "\x02" + good.substr(1), strx::CStreamFormatError::unsupportedVersion},
  };
  for (const Case& c : cases) {
    strxtest::writeFile(dir.file("bad"), c.bytes);
    // Another exception type is not caught here and fails the test, so damage must surface as a
    // CStreamFormatError.
    try {
      CLocalStorageFileReader reader(fs.get(), uriOf(dir.file("bad")));
      ADD_FAILURE() << c.label;
    } catch (const strx::CStreamFormatError& e) {
      EXPECT_EQ(e.getCode(), c.code) << c.label;
      if (c.code == strx::CStreamFormatError::unsupportedVersion) {
        EXPECT_EQ(e.getMessage(), "Invalid version in local storage file '" + uriOf(dir.file("bad")).toString() + "'.");
      }
    }
  }
  // Cut in the middle of the name: the stream's own end-of-data error.
  strxtest::writeFile(dir.file("cut"), good.substr(0, good.size() - 20));
  // 25 of the 45 bytes remain. Data, time and count end at byte 23, so one of the three name units
  // is left.
  EXPECT_THROW(CLocalStorageFileReader(fs.get(), uriOf(dir.file("cut"))), basq::CError);
}

TEST_F(StoredFileTest, VerifierTable) {
  std::string good = strxtest::readFile(write("g", "D-x", 7, "payload"));
  std::string flipped = good;
  // Data starts at offset 5, so this changes the second byte of "payload" and leaves the length
  // intact; the digest has to reveal it.
  flipped[6] ^= 0x01;
  struct Case {
    const char* label;
    std::string bytes;
    const char* error;  // null: verifies
  } cases[] = {
      {"written", good, nullptr},
      {"empty data", strxtest::readFile(write("e", "D-y", 7, "")), nullptr},
      {"15 bytes", good.substr(0, 15), "file too small"},
      {"one flipped byte", flipped, "Local storage file hash mismatch"},
  };
  CLocalStorageFileVerifier verifier(fs.get());
  for (const Case& c : cases) {
    strxtest::writeFile(dir.file("v"), c.bytes);
    if (!c.error) {
      EXPECT_NO_THROW(verifier.verifyFile(uriOf(dir.file("v")))) << c.label;
      continue;
    }
    try {
      verifier.verifyFile(uriOf(dir.file("v")));
      ADD_FAILURE() << c.label;
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getMessage(), String(c.error)) << c.label;
    }
  }
}

TEST(StoredFilePlace, BothWaysAndRefusals) {
  // The ID is read as 16 decimal digits in four groups, written without leading zeros: 123456789
  // is 0000 0001 2345 6789, hence "0/1/2345/6789". Four groups of 9999 give the largest ID.
  struct Case {
    int64_t id;
    const char* path;
  } cases[] = {{1, "0/0/0/1"}, {9999, "0/0/0/9999"}, {10000, "0/0/1/0"}, {123456789, "0/1/2345/6789"},
               {9999999999999999, "9999/9999/9999/9999"}};
  for (const Case& c : cases) {
    EXPECT_EQ(strx::localStorageFileIDToRelURI(c.id).toString(), String(c.path));
    EXPECT_EQ(strx::localStorageRelURIToFileID(CURI(String(c.path))), c.id) << c.path;
  }
  // Signs, spaces and leading zeros are refused although they could parse as numbers; accepting
  // "0005" would give ID 5 a second path.
  struct Bad {
    const char* path;
    const char* what;
  } bad[] = {{"0/0/1", "does not have the correct number of components."},
             {"0/0/0/0/1", "does not have the correct number of components."},
             {"0/0/0/10000", "contains an invalid component."},
             {"0/0/0/-1", "contains an invalid component."},
             {"0/0/0/ab", "contains an invalid component."},
             {"0/0/0/0005", "contains an invalid component."},
             {"0/0/0/+5", "contains an invalid component."},
             {"0/0/0/ 5", "contains an invalid component."},
             {"0/0/-0/5", "contains an invalid component."},
             {"0/0//5", "contains an invalid component."}};
  for (const Bad& b : bad) {
    try {
      strx::localStorageRelURIToFileID(CURI(String(b.path)));
      ADD_FAILURE() << b.path;
    } catch (const basq::CInvalidArgError& e) {
      // The reported location carries the CLocalStorage name, not that of the free function called
      // here.
      EXPECT_EQ(e.getLocation(), String("CLocalStorage::relURIToFileID"));
      // The path goes through CURI again so that the expected text has the same form as the URI in
      // the message.
      EXPECT_EQ(e.getMessage(), "relURI '" + CURI(String(b.path)).toString() + "' " + b.what) << b.path;
    }
  }
  // Zero and -1 lie below the smallest ID, 1; the last value is one past the largest that four
  // groups can hold.
  for (int64_t id : {int64_t(0), int64_t(-1), int64_t(10000000000000000)})
    EXPECT_THROW(strx::localStorageFileIDToRelURI(id), basq::CInvalidArgError) << id;
}

}  // namespace
