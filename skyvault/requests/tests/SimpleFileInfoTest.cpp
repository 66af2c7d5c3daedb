// File information record and in-memory folder listing, with the check
// that keeps unsafe names a server sends out of every listing.

#include <gtest/gtest.h>

#include "basq/Log.h"
#include "skyvault/SimpleFileInfo.h"

using basq::String;
using skyvault::CSimpleFileInfoBase;
using skyvault::CSimpleFolderContentsIterator;

namespace {
// Fills in the type and size that the plain base class leaves at their defaults.
class Info : public CSimpleFileInfoBase {
 public:
  Info(const char* uri, Type t, int64_t s) : CSimpleFileInfoBase(basq::CURI(String(uri))) {
    type = t;
    size = s;
  }
};
}  // namespace

// A record built from a URI alone reports a file without IDs, flags or a valid time.
TEST(SimpleFileInfo, FixedAnswersAndUnknownSize) {
  basq::P<CSimpleFileInfoBase> fresh = new CSimpleFileInfoBase(basq::CURI(String("https://u:pw@cloud.example/a%20b")));
  EXPECT_EQ(basq::IFileInfoBase::typeFile, fresh->getType());
  EXPECT_EQ(-1, fresh->tryGetID());
  EXPECT_EQ(-1, fresh->tryGetTemporaryVolumeID());
  EXPECT_TRUE(fresh->isIndexable());
  EXPECT_FALSE(fresh->isHidden() || fresh->isReadOnly() || fresh->isHardLinked() || fresh->hasWindowsInfo() ||
               fresh->hasUnixInfo());
  EXPECT_EQ(0x3ffffffu, fresh->getCachedInfoMask());
  EXPECT_FALSE(fresh->getDataModifiedTime().isValid());
  // An unknown size is an error, not a special return value. The error carries the URI for
  // diagnosis, with the password removed.
  try {
    fresh->getSize();
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ("File size is unknown", e.getMessage().toUTF8());
    EXPECT_EQ(-1, e.getCode());
    const std::string uri = e.getProps().get("uri").toUTF8();
    EXPECT_NE(std::string::npos, uri.find("cloud.example"));
    EXPECT_EQ(std::string::npos, uri.find("pw"));
  }
  EXPECT_EQ(0, Info("https://c/f", basq::IFileInfoBase::typeFolder, 0).getSize());
  // A negative size that was set comes back as it is and does not count as unknown.
  EXPECT_EQ(-5, Info("https://c/f", basq::IFileInfoBase::typeFile, -5).getSize());
}

// Order goes by UTF-16 code unit, not by language: "Z" (5A) comes before "a" (61), and U+1F600,
// stored as D83D DE00, comes before U+FF21. Seven calls to addItem give six items, because the
// second "b" takes the place of the first.
TEST(SimpleFolderContents, WalksInOrdinalOrderAndReplacesDuplicates) {
  basq::P<CSimpleFolderContentsIterator> it = new CSimpleFolderContentsIterator();
  basq::P<Info> first = new Info("https://c/b", basq::IFileInfoBase::typeFile, 1);
  basq::P<Info> second = new Info("https://c/b", basq::IFileInfoBase::typeFile, 2);
  it->addItem("b", first.get());
  it->addItem(String(u"\u00e4"), nullptr);
  it->addItem("Z", nullptr);
  it->addItem("a", nullptr);
  it->addItem("b", second.get());
  it->addItem(String(u"\U0001F600"), nullptr);  // a surrogate pair sorts below U+E000..U+FFFF
  it->addItem(String(u"\uff21"), nullptr);
  // Ends the filling phase; the walk starts after it.
  it->allItemsAdded();
  std::vector<String> names;
  // The iterator starts before the first item, so nextItem has to be called before a name or info
  // is read.
  while (it->nextItem()) {
    names.push_back(it->getItemName());
    if (names.back() == "b") {
      // Compares addresses, so it proves that the later object was kept and not merely an equal
      // one.
      EXPECT_EQ(second.get(), dynamic_cast<Info*>(it->getItemInfo().get()));
    } else {
      EXPECT_FALSE(it->getItemInfo());
    }
  }
  const std::vector<String> expected = {"Z", "a", "b", String(u"\u00e4"), String(u"\U0001F600"), String(u"\uff21")};
  EXPECT_EQ(expected, names);
  // Asking again at the end keeps giving false, and the iterator is then on no item, so reading a
  // name throws.
  EXPECT_FALSE(it->nextItem());
  EXPECT_FALSE(it->nextItem());
  EXPECT_THROW(it->getItemName(), basq::CError);
}

// Reading is refused both before the first nextItem and after the end, and the message names the
// method that was called.
TEST(SimpleFolderContents, EmptyListing) {
  basq::P<CSimpleFolderContentsIterator> it = new CSimpleFolderContentsIterator();
  it->allItemsAdded();
  try {
    it->getItemInfo();
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ("CSimpleFolderContentsIterator::getItemInfo called but iterator is not on an item.",
              e.getMessage().toUTF8());
  }
  EXPECT_FALSE(it->nextItem());
  try {
    it->getItemName();
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ("CSimpleFolderContentsIterator::getItemName called but iterator is not on an item.",
              e.getMessage().toUTF8());
  }
}

TEST(SimpleFolderContents, UnsafeNamesAreSkippedWithAWarning) {
  struct Case {
    String name;
    bool safe;
  };
  // The name with a NUL needs its explicit length of 3, or the string would end after "a". Dots
  // are refused only as the whole names "." and "..", so "..." and "x.." pass. "a%2Fb" passes
  // because the check does not decode percent escapes.
  const std::vector<Case> cases = {
      {String(""), false},          {String("."), false},           {String(".."), false},
      {String("a/b"), false},       {String("../x"), false},        {String("a\\b"), false},
      {String(std::u16string(u"a\0b", 3)), false},                  {String("tab\there"), false},
      {String("new\nline"), false}, {String(u"del\u007f"), false},  {String("..."), true},
      {String(".hidden"), true},    {String("a b"), true},          {String(u"\u00e4\U0001F600"), true},
      {String("a%2Fb"), true},      {String("x.."), true},
  };
  basq::CLogCapture log;
  basq::P<CSimpleFolderContentsIterator> it = new CSimpleFolderContentsIterator();
  size_t safe = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(c.safe, CSimpleFolderContentsIterator::isSafeItemName(c.name)) << c.name.toUTF8();
    it->addItem(c.name, nullptr);
    // Adds 1 for each safe name, which gives 6 of the 16. They are all different, so none replaces
    // another and the item count must match.
    safe += c.safe;
  }
  it->allItemsAdded();
  EXPECT_EQ(safe, it->getItemCount());
  while (it->nextItem()) EXPECT_TRUE(CSimpleFolderContentsIterator::isSafeItemName(it->getItemName()));
  int warnings = 0;
  for (const auto& r : log.records())
    if (r.message.toUTF8().find("Skipping listed item") != std::string::npos) ++warnings;
  // Each refused name must leave one warning: 16 - 6 = 10.
  EXPECT_EQ(static_cast<int>(cases.size() - safe), warnings);
}
