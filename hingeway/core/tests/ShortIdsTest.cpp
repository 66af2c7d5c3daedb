// Short ids of the API and the fixed default exclusions of file plans.

#include <gtest/gtest.h>

#include "basq/Error.h"
#include "hgwy/FixedDefaultExclusions.h"
#include "hgwy/UrlSafeShortId.h"
#include "strx/BackupPlan.h"
#include "strx/BackupRules.h"
#include "strx/Rule.h"
#include "strxtest/RunTool.h"

using basq::P;
using basq::String;

namespace {

// A decode that succeeds gives "no error", so a missing exception shows up as a readable mismatch
// in the caller's comparison. Only basq::CError is caught; an exception of another type leaves the
// helper and fails the test.
String decodeError(const String& id) {
  try {
    hgwy::decodeUrlSafeShortId(id);
  } catch (const basq::CError& e) {
    return e.getMessage();
  }
  return u"no error";
}

// Keeps the enumeration's order and makes no copies of its own, so callers can compare rules by
// position and by object identity.
std::vector<P<strx::CRule>> rulesOf(const strx::IBackupRules& rules) {
  std::vector<P<strx::CRule>> all;
  for (P<basq::ITEnum<P<strx::CRule>>> e = rules.getIEnum(); e->hasMore();) all.push_back(e->next());
  return all;
}

// The file set is the same for each rule made here, so a different verdict can come only from the
// including flag or the two ids.
P<strx::CRule> rule(bool including, const char16_t* id1, const char16_t* id2 = u"") {
  P<strx::CRule> r(new strx::CRule(new strx::CFileSet(strx::CBackupPathSet(String(u"C:\\x")), u"*",
                                                     strx::CFileSet::Recursive, strx::CFileSet::FoldersTransparent,
                                                     strx::CFileSet::CaseInsensitive),
                                   including));
  r->setID1(id1);
  r->setID2(id2);
  return r;
}

}  // namespace

TEST(UrlSafeShortIds, IdsRoundTripStandInUrlsAndLongOnesBecomeTokensOfThisProcess) {
  // The text's UTF-8 in RFC 4648's URL-safe alphabet, as python3 writes it.
  const String text = String::fromUTF8("C:\\Daten\\Fotos ÄÖ €?>>~");
  // The text's 27 UTF-8 bytes make 36 characters without padding. The bytes 82 AC 3F end in the
  // six-bit value 63 and 3E 3E 7E in 62, the two values that standard Base64 writes as '/' and
  // '+', so the checks below really exercise the URL-safe alphabet.
  const String id = hgwy::encodeUrlSafeShortId(text);
  const strxtest::ToolResult python = strxtest::runTool(
      "python3 -c \"import base64,sys; print(base64.urlsafe_b64encode(sys.argv[1].encode()).decode().rstrip('='))\" " +
      strxtest::shellQuote(text.toUTF8()));
  ASSERT_EQ(python.exitCode, 0) << python.out;
  EXPECT_EQ(id.toUTF8() + "\n", python.out);
  EXPECT_EQ(id.find(u'/'), String::npos);
  EXPECT_EQ(id.find(u'+'), String::npos);
  for (const String& t : {text, String(), String(u"\\\\?\\Volume{0b1c}\\"), String(u"r/d/f")})
    EXPECT_EQ(hgwy::decodeUrlSafeShortId(hgwy::encodeUrlSafeShortId(t)), t) << t.toUTF8();

  // 186 bytes are 248 Base64 characters, the id itself; 187 bytes are 250,
  // a token, the same one for the same text.
  const String shorter(std::string(186, 'a')), longer(std::string(187, 'a'));
  // 186 bytes are 62 full groups of three; the 187th byte opens a new group that needs two
  // characters, so no length of 249 can occur.
  EXPECT_EQ(hgwy::encodeUrlSafeShortId(shorter).length(), 248u);
  EXPECT_FALSE(hgwy::encodeUrlSafeShortId(shorter).endsWith(u".id"));
  const String token = hgwy::encodeUrlSafeShortId(longer);
  EXPECT_TRUE(token.endsWith(u".id")) << token.toUTF8();
  EXPECT_EQ(hgwy::encodeUrlSafeShortId(longer), token);
  // A text one byte longer needs a token of its own, or decoding could not tell the two apart.
  EXPECT_NE(hgwy::encodeUrlSafeShortId(String(std::string(188, 'a'))), token);
  EXPECT_EQ(hgwy::decodeUrlSafeShortId(token), longer);

  EXPECT_EQ(decodeError(u"7fffffff.id"), String(u"Invalid shortened ID: 7fffffff.id")) << "never handed out";
  EXPECT_EQ(hgwy::decodeUrlSafeShortId(u"YWJj"), String(u"abc"));
}

TEST(FixedDefaultExclusions, OnlyExcludingRulesWithAFixedIdAreFixed) {
  // Either id is enough, as the second row shows, but it must match whole and in exact case:
  // "PAGEFILE" and a trailing ".old" both fail. An including rule is not fixed even with a listed
  // id.
  const std::tuple<bool, const char16_t*, const char16_t*, bool> cases[] = {
      {false, u"stratum-2.0-sys-windows-pagefile.sys", u"", true},
      {false, u"user-rule", u"stratum-2.0-sys-windows-pagefile.sys", true},
      {false, u"x-windows-hybernate.sys", u"", true},
      {false, u"x-windows-StoreApps-PackageRoot", u"", true},
      {true, u"stratum-2.0-sys-windows-pagefile.sys", u"", false},
      {false, u"stratum-2.0-sys-windows-PAGEFILE.sys", u"", false},
      {false, u"stratum-2.0-sys-windows-pagefile.sys.old", u"", false},
      {false, u"stratum-2.0-sys-windows-hibernate.sys", u"", false},
  };
  for (const auto& [including, id1, id2, fixed] : cases) {
    SCOPED_TRACE(String(id1).toUTF8() + " / " + String(id2).toUTF8());
    EXPECT_EQ(hgwy::FixedDefaultExclusionManager::isFixedDefaultExclusionRule(*rule(including, id1, id2)), fixed);
  }
}

TEST(FixedDefaultExclusions, AreTheFixedOnesOfAFilePlansDefaultsAddedAsCopies) {
  strx::CBackupPlan plan;
  plan.restoreDefaultRules();
  std::vector<String> expected;
  for (const P<strx::CRule>& r : rulesOf(*plan.getExclusionRules()))
    if (hgwy::FixedDefaultExclusionManager::isFixedDefaultExclusionRule(*r)) expected.push_back(r->getID1());
  // The ten root files of a system drive and its "System Volume Information"
  // at least; special folders only where this machine has them.
  EXPECT_GE(expected.size(), 11u);

  // Both calls fill the same list, which shows that adding appends without dropping duplicates.
  P<strx::CBackupRules> rules(new strx::CBackupRules());
  hgwy::FixedDefaultExclusionManager::get()->addFixedDefaultExclusions(*rules);
  hgwy::FixedDefaultExclusionManager::get()->addFixedDefaultExclusions(*rules);
  const std::vector<P<strx::CRule>> added = rulesOf(*rules);
  // Stops the test before the modulo below could divide by zero, should expected be empty while
  // rules were added. With 11 expected ids, entry 11 is compared with id 0 and must be another
  // object than entry 0.
  ASSERT_EQ(added.size(), 2 * expected.size());
  for (size_t i = 0; i < added.size(); ++i) {
    EXPECT_EQ(added[i]->getID1(), expected[i % expected.size()]);
    EXPECT_FALSE(added[i]->isIncluding());
    if (i >= expected.size()) {
      EXPECT_NE(added[i].get(), added[i - expected.size()].get()) << "a fresh copy each time";
    }
  }
}
