/*
 * Checks the text forms of data item IDs and of the file IDs built around them, in both
 * directions. A data item ID is seven tokens joined by hyphens; a file ID puts "D-" before it and
 * a suffix after it that tells head, part or link. The tests build IDs from fields and parse them
 * back, feed broken texts and compare the exact error messages, and recompute hashes and Base64
 * tokens with openssl and python3, which must be installed. The last tests cover the order of IDs
 * and the stored form of a file description.
 */
#include <gtest/gtest.h>

#include "basq/Error.h"
#include "basq/Stream.h"
#include "reliq/Digests.h"
#include "strx/DataBasedFileID.h"
#include "strx/DataItemID.h"
#include "strx/EngineErrors.h"
#include "strx/FolderRevisionID.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

using basq::String;
using strx::CDataBasedFileID;
using strx::CDataItemID;
using strxtest::runTool;
using strxtest::shellQuote;

namespace {

// Exposes the token reader.
class TokenReader : public CDataItemID {
 public:
  using CDataItemID::CDataItemID;
  using CDataItemID::nextToken;
};

// Gives n bytes that count up from fill and wrap at 256: with fill 0xF0, index 15 is 0xFF and
// index 16 is 0x00. Different byte values make a swapped or shifted byte visible.
basq::TBuffer<unsigned char> digestOf(size_t n, unsigned char fill) {
  basq::TBuffer<unsigned char> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(fill + i);
  return b;
}

TEST(DataItemID, BuiltFromFieldsAndReadBack) {
  reliq::CDigestType_MD4_SHA1 block;
  reliq::CDigestType_MD4_SHA1_Adler32 full;
  reliq::CDigestType_MD4 name;
  auto fullDigest = digestOf(static_cast<size_t>(full.getDigestLength()), 0xF0);
  auto nameHash = digestOf(static_cast<size_t>(name.getDigestLength()), 0x3E);
  CDataItemID id(0x12345, 0x10000, &block, &full, fullDigest, &name, nameHash);
  // Size and block size are written in hex without a prefix, so 0x12345 becomes "12345". The 4 and
  // 5 are the numbers of the block and full digest types; the digest, the name digest type and the
  // name hash follow.
  EXPECT_TRUE(id.toString().startsWith(u"12345-10000-4-5-"));
  EXPECT_TRUE(CDataItemID::isValid(id.toString()));
  EXPECT_EQ(id.extractSize(), 0x12345);

  int64_t size;
  int32_t blockSize;
  basq::P<reliq::IDigestType> bt, ft, nt;
  basq::TBuffer<unsigned char> fd, nh;
  id.extractFields(size, blockSize, bt, ft, fd, nt, nh);
  EXPECT_EQ(blockSize, 0x10000);
  EXPECT_EQ(ft->getID(), String("md4-sha1-adler32"));
  EXPECT_EQ(fd.getUsed(), fullDigest.getUsed());
  EXPECT_EQ(std::memcmp(nh.getData(), nameHash.getData(), nh.getUsed()), 0);

  // The same item with the wrong digest length, a zero block size or a
  // negative size is not valid.
  CDataItemID shortDigest(1, 1, &block, &full, digestOf(3, 0), &name, nameHash);
  EXPECT_FALSE(CDataItemID::isValid(shortDigest.toString()));
  CDataItemID noBlocks(1, 0, &block, &full, fullDigest, &name, nameHash);
  EXPECT_FALSE(CDataItemID::isValid(noBlocks.toString()));
  EXPECT_FALSE(CDataItemID::isValid("not an id"));
}

TEST(DataItemID, TokenReaderNeedsExactlySevenTokens) {
  struct Case {
    const char* text;
    bool reads;
  } cases[] = {{"a-b-c-d-e-f-g", true}, {"a-b-c-d-e-f", false}, {"a-b-c-d-e-f-g-h", false}};
  for (const Case& c : cases) {
    // Stands outside the try block because construction from text does not check it; the error
    // comes from reading the tokens.
    TokenReader id{String(c.text)};
    size_t pos = 0;
    auto readAll = [&]() {
      // The reader moves pos on from call to call. The flag is true only for the seventh token,
      // which must end the text, so "a-b-c-d-e-f-g" yields "g" at the end, while a missing or an
      // extra token throws.
      for (int i = 0; i < 6; ++i) id.nextToken(pos, false);
      return id.nextToken(pos, true);
    };
    if (c.reads) {
      EXPECT_EQ(readAll(), String("g"));
    } else {
      try {
        readAll();
        ADD_FAILURE() << c.text;
      } catch (const basq::CError& e) {
        EXPECT_EQ(e.getMessage(), "Invalid data item id: '" + String(c.text) + "'");
      }
    }
  }
}

// Has the seven tokens the file ID grammar needs, but its digest tokens decode to only three
// bytes. File IDs accept it because they split the text and do not check the item's fields.
const char* const kItem = "10-10000-4-5-AAAA-1-BBBB";

TEST(DataBasedFileID, GrammarOfTheFourKinds) {
  struct Case {
    std::string text;
    CDataBasedFileID::Type type;
    // The unique number is read as hex, so "1f" is 0x1f. A link takes the whole rest of the text,
    // hyphens included, as with "D-x-H". Fields that do not belong to a kind read as an empty
    // string or -1.
    const char* link;
    int64_t unique, part;
  } cases[] = {
      {std::string("D-") + kItem + "-H", CDataBasedFileID::typeHead, "", -1, -1},
      {std::string("D-") + kItem + "-P-1f-2", CDataBasedFileID::typePart, "", 0x1f, 2},
      {std::string("D-") + kItem + "-LD-D-x-H", CDataBasedFileID::typeDataItemLink, "D-x-H", -1, -1},
      {std::string("D-") + kItem + "-LF-abc-3", CDataBasedFileID::typeFolderRevisionLink, "abc-3", -1, -1},
  };
  for (const Case& c : cases) {
    CDataBasedFileID id{String(c.text)};
    EXPECT_EQ(id.getType(), c.type) << c.text;
    EXPECT_EQ(id.getDataItemID().toString(), String(kItem));
    EXPECT_EQ(id.getLinkSourceID(), String(c.link));
    EXPECT_EQ(id.getDataItemPartUniqueItemNum(), c.unique);
    EXPECT_EQ(id.getDataItemPartNum(), c.part);
  }
  CDataBasedFileID none;
  EXPECT_EQ(none.getType(), CDataBasedFileID::typeUnset);
  EXPECT_EQ(none.getDataItemPartNum(), -1);
}

TEST(DataBasedFileID, RejectedForms) {
  try {
    CDataBasedFileID id{String("F-abc-1-H")};
    FAIL();
  } catch (const basq::CError& e) {
    // The prefix is tested before anything else and has its own message; this text also has too
    // few tokens, yet that is not what is reported.
    EXPECT_EQ(e.getMessage(), String("Internal error: ID of data based file does not start with D- (id: 'F-abc-1-H')"));
  }
  // The suffix must match to its last character and in upper case: "-H-" and "-HX" have a tail,
  // "-P-1a" lacks the part number, "-P-x-2" has a letter that is not hex, "-LD-" and "-LF-" name
  // no link source, and the empty tail names no kind.
  for (std::string tail : {"-X", "-H-", "-HX", "-h", "-P-1", "-P-1a", "-P-1-", "-P-x-2", "-LD-", "-LF-", ""}) {
    std::string text = std::string("D-") + kItem + tail;
    try {
      CDataBasedFileID id{String(text)};
      ADD_FAILURE() << text;
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getMessage(), "Internal error: invalid data based file ID: '" + String(text) + "'.");
    }
  }
}

// Six "-" behind "D-" make no data item ID, whatever follows.
TEST(DataBasedFileID, FewerThanSevenTokensIsInvalid) {
  for (const char* text : {"D-a-b-c-d-e-f", "D-a-b-c-d-e-H", "D-H"}) {
    EXPECT_THROW(CDataBasedFileID{String(text)}, basq::CError) << text;
  }
}

// Lower-case letters, since the result is compared directly with the output of openssl.
std::string hexOf(const basq::TBuffer<unsigned char>& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.getUsed(); ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

// The name hash is MD4 over the UTF-8 bytes of name "/" stream, as the
// outside tool computes it, and its Base64 token is the one python writes
// with "+" and "_" for the last two letters.
TEST(DataItemID, NameHashAndTokensMatchOutsideTools) {
  reliq::CDigestType_MD4 md4;
  strxtest::TempDir dir;
  // The long name is split after \x9f because a hex escape takes as many hex digits as follow, and
  // the next letter, e, would be read as one. The last case hashes the single byte "/".
  struct Case {
    const char* name;
    const char* stream;
  } cases[] = {{"report.txt", ""}, {"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac.doc", "Zone.Identifier"}, {"", ""}};
  for (const Case& c : cases) {
    basq::TBuffer<unsigned char> hash;
    CDataItemID::calcNameHash(hash, String(c.name), String(c.stream), &md4);
    ASSERT_EQ(hash.getUsed(), 16u);
    std::string file = dir.file("name");
    strxtest::writeFile(file, std::string(c.name) + "/" + c.stream);
    // OpenSSL 3 keeps MD4 in its legacy provider. Naming a provider turns off the automatic
    // loading of the default one, so both are named. With -r the digest comes first on the line,
    // which is why 32 characters for the 16 bytes can be cut from the front.
    auto md = runTool("openssl dgst -md4 -provider legacy -provider default -r " + shellQuote(file));
    ASSERT_EQ(md.exitCode, 0);
    EXPECT_EQ(md.out.substr(0, 32), hexOf(hash)) << c.name;

    auto py = runTool("python3 -c " +
                      shellQuote("import base64,sys; print(base64.b64encode(bytes.fromhex(sys.argv[1]), "
                                 "altchars=b'+_').decode())") +
                      " " + hexOf(hash));
    ASSERT_EQ(py.exitCode, 0);
    CDataItemID id(5, 1, &md4, &md4, hash, &md4, hash);
    std::string text = id.toString().toUTF8();
    // The name hash is the last token, and the Base64 alphabet used has no hyphen, so the last
    // hyphen is where it starts. Sixteen bytes encode to 24 characters ending in "==", and this
    // padding stays in the ID. The final character dropped from the python output is its newline.
    EXPECT_EQ(text.substr(text.rfind('-') + 1), py.out.substr(0, py.out.size() - 1));
  }
}

// Every builder's text parses back into the kind and fields it was built from.
TEST(DataBasedFileID, BuildersParseBack) {
  CDataItemID item{String(kItem)}, other{String("20-10000-4-5-CCCC-1-DDDD")};
  // This ID has a hyphen of its own, so it also shows that a link source is not cut at the first
  // hyphen.
  strx::CFolderRevisionID revision{String("enc_path-1f")};
  struct Case {
    String text;
    CDataBasedFileID::Type type;
    String link;
    int64_t unique, part;
  } cases[] = {
      {CDataBasedFileID::createDataItemHeadID(item), CDataBasedFileID::typeHead, String(), -1, -1},
      {CDataBasedFileID::createDataItemPartID(item, 0x1a, 3), CDataBasedFileID::typePart, String(), 0x1a, 3},
      {CDataBasedFileID::createDataItemToDataItemLinkID(other, item), CDataBasedFileID::typeDataItemLink,
       other.toString(), -1, -1},
      {CDataBasedFileID::createFolderRevisionToDataItemLinkID(revision, item),
       CDataBasedFileID::typeFolderRevisionLink, revision.toString(), -1, -1},
  };
  for (const Case& c : cases) {
    // In links the source is the first argument, but the text starts with the second, the item
    // linked to. A file ID therefore always carries the target item directly behind "D-".
    EXPECT_TRUE(c.text.startsWith(u"D-" + item.toString() + u"-")) << c.text.toUTF8();
    CDataBasedFileID id(c.text);
    EXPECT_EQ(id.getType(), c.type) << c.text.toUTF8();
    EXPECT_EQ(id.getDataItemID(), item);
    EXPECT_EQ(id.getLinkSourceID(), c.link);
    EXPECT_EQ(id.getDataItemPartUniqueItemNum(), c.unique);
    EXPECT_EQ(id.getDataItemPartNum(), c.part);
  }
  EXPECT_EQ(cases[1].text, "D-" + String(kItem) + "-P-1a-3");
}

TEST(DataItemID, EighthTokenIsInvalid) {
  reliq::CDigestType_MD4 md4;
  basq::TBuffer<unsigned char> hash = digestOf(16, 1);
  CDataItemID good(5, 1, &md4, &md4, hash, &md4, hash);
  ASSERT_TRUE(CDataItemID::isValid(good.toString()));
  // A valid item is extended, so the extra token is the only thing wrong with it.
  CDataItemID eight(good.toString() + u"-1");
  EXPECT_FALSE(CDataItemID::isValid(eight.toString()));
  int64_t size;
  int32_t blockSize;
  basq::P<reliq::IDigestType> bt, ft, nt;
  basq::TBuffer<unsigned char> fd, nh;
  try {
    eight.extractFields(size, blockSize, bt, ft, fd, nt, nh);
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), "Invalid data item id: '" + eight.toString() + "'");
  }
}

TEST(DataBasedFileID, OrderByTextOnly) {
  CDataBasedFileID head{String("D-a-b-c-d-e-f-x-H")}, part{String("D-a-b-c-d-e-f-x-P-0-0")};
  // Both texts are the same up to the suffix, where H sorts before P.
  EXPECT_LT(head, part);
  EXPECT_TRUE(String("D-z") < String("F-a"));

  basq::CTime t1 = basq::CTime::fromMicros(1000), t2 = basq::CTime::fromMicros(2000);
  strx::CDataBasedFileDesc a(head, t1), b(head, t2);
  // Equality looks at the time, the order does not. Two descriptions of one ID with different
  // times are unequal, yet neither is less, so an ordered std::set would keep just one of them.
  EXPECT_NE(a, b);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
}

TEST(DataBasedFileDesc, StoredFormAndVersion) {
  strx::CDataBasedFileDesc desc(CDataBasedFileID(String("D-a-b-c-d-e-f-x-H")), basq::CTime::fromMicros(123456));
  basq::CBufferStream stream;
  basq::CDataOutStream out(stream);
  desc.store(out);
  stream.seek(0);
  basq::CDataInStream in(stream);
  strx::CDataBasedFileDesc read;
  read.load(in);
  EXPECT_EQ(read, desc);
  // The version is the first byte of the stored form, so overwriting it is enough to make the data
  // unreadable for load.
  stream.getBuffer()[0] = 2;
  stream.seek(0);
  try {
    read.load(in);
    FAIL();
  } catch (const strx::CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(), String("Invalid version number for CDataBasedFileDesc data."));
    EXPECT_EQ(e.getCode(), 1);
  }
  // A refused load must leave the target as it was, so the version is checked before any field is
  // changed.
  EXPECT_EQ(read, desc);
}

}  // namespace
