// Names of a file-copy storage: the worked examples (checked against an
// independent python reference), escaping round trips, parsing and the
// byte limit of stored names.

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "basq/Error.h"
#include "strx/FileCopyNameManager.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace strx {
namespace {

using basq::CTime;
using basq::String;

// Old-revision names hold the modified time as local time, so the expected texts depend on the
// zone: 13:07 UTC reads 14-07 here in March.
constexpr const char* kZone = "Europe/Berlin";

// The legacy escape set of storages made before the parameters file.
String legacyChars() {
  // The control characters 1 to 31 without the tab, and ten printable ones.
  String chars;
  for (char16_t c = 1; c < 32; ++c)
    if (c != 9) chars += c;
  return chars + u"*/:<>?\\|\"'";
}

// Asks the python reference; one answer per request, in order.
Json::Value askPython(const Json::Value& requests) {
  strxtest::TempDir dir;
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the tool reads it.
  std::ofstream(dir / "in.json") << Json::FastWriter().write(requests);
  const std::string out =
      strxtest::mustRunTool("python3 filecopyformat/tests/file_copy_names.py < " + strxtest::shellQuote(dir / "in.json"));
  Json::Value answers;
  std::string errors;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(out.data(), out.data() + out.size(), &answers, &errors)) << errors;
  return answers;
}

// Builds one question for askPython. Answers are found by position, so the order of the questions
// matters to the caller.
Json::Value request(const char* kind, std::initializer_list<std::pair<const char*, Json::Value>> fields) {
  Json::Value r(Json::objectValue);
  r["kind"] = kind;
  for (const auto& [k, v] : fields) r[k] = v;
  return r;
}

// Sets a fixed time zone for each test and puts the old one back, because the zone belongs to the
// whole process and other tests share it.
class FileCopyNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied at once: the pointer from getenv need not survive the setenv below. The
    // flag tells an unset variable from a set one, so that TearDown can unset it again.
    if (const char* tz = std::getenv("TZ")) m_oldTZ = tz, m_hadTZ = true;
    ::setenv("TZ", kZone, 1);
    ::tzset();
  }
  void TearDown() override {
    if (m_hadTZ)
      ::setenv("TZ", m_oldTZ.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  bool m_hadTZ = false;
  std::string m_oldTZ;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST_F(FileCopyNamesTest, WorkedExamplesAgreeWithTheReference) {
  const String minutes = u"Minutes of the northern regional planning committee, March 2024 (final).docx";
  Json::Value asks(Json::arrayValue);
  // The answers are used by index: 0 and 1 are the modified and superseded times, 2 is the
  // modified time cut to its minute, 3 and 4 belong to the 2019 name, 5 is the hash, and 6 to 8
  // are the names.
  asks.append(request("local", {{"zone", kZone}, {"wall", "2024-03-05 14:07:33.250000"}}));
  asks.append(request("utc", {{"wall", "2024-03-06 09:15:00"}}));
  asks.append(request("local", {{"zone", kZone}, {"wall", "2024-03-05 14:07:00"}}));
  asks.append(request("utc", {{"wall", "2019-11-02 07:00:00"}}));
  asks.append(request("local", {{"zone", kZone}, {"wall", "2019-11-02 08:00:00"}}));
  asks.append(request("hash", {{"text", "abc"}}));
  asks.append(request("oldName", {{"zone", kZone},
                                  {"name", "Budget 2024.xlsx"},
                                  {"modified", "2024-03-05 14:07:33.250000"},
                                  {"superseded", "2024-03-06 09:15:00"},
                                  {"maxLength", -1}}));
  asks.append(request("oldName", {{"zone", kZone},
                                  {"name", minutes.toUTF8()},
                                  {"modified", "2024-03-05 14:07:33.250000"},
                                  {"superseded", "2024-03-06 09:15:00"},
                                  {"maxLength", 80}}));
  asks.append(request("truncateName", {{"name", minutes.toUTF8()}, {"maxLength", 50}}));
  const Json::Value py = askPython(asks);
  // Asserted, because one missing answer would shift the meaning of those after it.
  ASSERT_EQ(py.size(), asks.size());
  const CTime modified = CTime::fromMicros(py[0].asInt64());
  const CTime superseded = CTime::fromMicros(py[1].asInt64());

  // -1 stands for no length limit; the other three managers have one.
  CFileCopyNameManager plain(-1, String());
  CFileCopyNameManager legacy(247, legacyChars());
  CFileCopyNameManager limited50(50, String());
  CFileCopyNameManager limited80(80, String());

  // The texts as the examples give them, and the reference agrees.
  EXPECT_EQ(py[6].asString(), "Budget 2024-[2024-03-05--14-07 [01b2cdab]].xlsx");
  EXPECT_EQ(py[7].asString(), "Minutes of the northern reg-5b246ae20ea3b939-[2024-03-05--14-07 [01b2cdab]].docx");
  EXPECT_EQ(py[8].asString(), "Minutes of the northern regi-b17799cccd30bd6c.docx");
  EXPECT_EQ(py[5].asString(), "46976fe5143330c2");

  EXPECT_EQ(plain.getNewestRevisionDestName(u"Budget 2024.xlsx"), u"Budget 2024.xlsx");
  // The eight hex digits are the superseded time in minutes since 1970: 01b2cdab is 28,495,275
  // minutes, which is 2024-03-06 09:15 UTC.
  EXPECT_EQ(plain.getOldRevisionDestName(u"Budget 2024.xlsx", modified, superseded), String(py[6].asString()));
  String assocID;
  CTime nameModified, nameSuperseded;
  plain.parseDestName(String(py[6].asString()), assocID, nameModified, nameSuperseded);
  EXPECT_EQ(assocID, u"Budget 2024.xlsx");
  // The name drops the seconds, so 14:07:33.25 comes back as 14:07:00. The superseded time was a
  // full minute and comes back unchanged.
  EXPECT_EQ(nameModified, CTime::fromMicros(py[2].asInt64()));
  EXPECT_EQ(nameSuperseded, superseded);

  // Six hex digits count hours instead of minutes: 06aa77 is 436,855 hours, which is 2019-11-02
  // 07:00 UTC.
  plain.parseDestName(u"Budget 2024-[2019-11-02--08-00 [06aa77]].xlsx", assocID, nameModified, nameSuperseded);
  EXPECT_EQ(assocID, u"Budget 2024.xlsx");
  EXPECT_EQ(nameSuperseded, CTime::fromMicros(py[3].asInt64()));
  EXPECT_EQ(nameModified, CTime::fromMicros(py[4].asInt64()));

  // An old-revision name has "]]" at the end of its title. A newest name whose title ends that way
  // gets one more bracket, so that the two cannot be confused.
  EXPECT_EQ(plain.getNewestRevisionDestName(u"notes [[final]].txt"), u"notes [[final]]].txt");
  EXPECT_EQ(plain.unescapeNewestRevisionDestName(u"notes [[final]]].txt"), u"notes [[final]].txt");
  // "?" becomes its hex code between exclamation marks, and "!$!" at the end of the title marks
  // the name as escaped.
  EXPECT_EQ(legacy.getNewestRevisionDestName(u"what?.txt"), u"what!3f!!$!.txt");
  // In an escaped name a plain "!" is doubled, so "done!" turns into "done!!" before the mark is
  // added.
  EXPECT_EQ(legacy.getNewestRevisionDestName(u"it's: done!.txt"), u"it!27!s!3a! done!!!$!.txt");
  // A name that already looks marked is escaped as well. Left as it is, it would lose its "!$!"
  // when decoded.
  EXPECT_EQ(legacy.getNewestRevisionDestName(u"a!$!.txt"), u"a!!$!!!$!.txt");
  EXPECT_EQ(limited50.getNewestRevisionDestName(minutes), String(py[8].asString()));
  // 28 characters of the title, a hyphen, 16 hash digits and ".docx" make exactly 50.
  EXPECT_EQ(limited50.getNewestRevisionDestName(minutes).length(), 50u);
  const String old80 = limited80.getOldRevisionDestName(minutes, modified, superseded);
  EXPECT_EQ(old80, String(py[7].asString()));
  // The time part takes 31 characters and the extension 5, which leaves 44 for the title: 27 of
  // its own, a hyphen and 16 hash digits.
  EXPECT_EQ(old80.length(), 80u);
  // The name has 76 characters and fits the limit of 80, yet its association ID is shortened as
  // its old revisions would be. Otherwise the two could not be matched.
  limited80.parseDestName(minutes, assocID, nameModified, nameSuperseded);
  EXPECT_EQ(assocID, u"Minutes of the northern reg-5b246ae20ea3b939.docx");
  EXPECT_FALSE(nameModified.isValid());
  EXPECT_FALSE(nameSuperseded.isValid());
  String oldAssocID;
  limited80.parseDestName(old80, oldAssocID, nameModified, nameSuperseded);
  EXPECT_EQ(oldAssocID, assocID);
  EXPECT_EQ(plain.calcStringHash(u"abc"), u"46976fe5143330c2");

  const String temp = CFileCopyNameManager::makeTempFileName();
  EXPECT_TRUE(temp.startsWith(u"[[") && temp.endsWith(u"-unfinished]]")) << temp.toUTF8();
  EXPECT_TRUE(CFileCopyNameManager::isTempFileName(temp));
  // Two calls must give different names, so that two unfinished files do not share one.
  EXPECT_NE(CFileCopyNameManager::makeTempFileName(), temp);

  // The drive letter becomes a folder without its colon, and the file name is escaped as usual. An
  // empty path gives the root.
  EXPECT_EQ(legacy.getNewestRevisionDestPath(CBackupPath(String(u"C:\\Reports\\what?.txt"))).toString(),
            u"/C/Reports/what!3f!!$!.txt");
  EXPECT_EQ(legacy.getNewestRevisionDestPath(CBackupPath()).toString(), u"/");
}
#pragma GCC diagnostic pop

TEST_F(FileCopyNamesTest, EscapingRoundTripsOverRandomNames) {
  // Rich in characters with a meaning in stored names: the escape marks, brackets, dots, control
  // characters and some outside ASCII.
  const std::u16string pool = u"aZ09!!$$]][[..  ?*:<|\"'\x01\x1f\t\u00e9\u4e2d";
  // A fixed seed, so a failing name turns up again on the next run.
  std::mt19937 rng(52);
  CFileCopyNameManager plain(-1, String());
  CFileCopyNameManager legacy(247, legacyChars());
  for (int i = 0; i < 3000; ++i) {
    std::u16string s;
    const int len = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < len; ++k) s += pool[rng() % pool.size()];
    const String name(s);
    for (const CFileCopyNameManager* m : {&plain, &legacy}) {
      const String dest = m->getNewestRevisionDestName(name);
      EXPECT_EQ(m->unescapeNewestRevisionDestName(dest), name) << dest.toUTF8();
      if (m == &legacy) {
        // Only the legacy manager was given characters to escape, so only its names must be free
        // of them.
        EXPECT_EQ(dest.findFirstOf(legacyChars()), String::npos) << dest.toUTF8();
      }
      String title, extension;
      CFileCopyNameManager::splitName(dest, title, extension);
      // Exactly two brackets at the end of the title are left to old revisions; three or more come
      // from the escaping.
      EXPECT_FALSE(title.endsWith(u"]]") && !title.endsWith(u"]]]")) << dest.toUTF8();
      // No name of a user's file may turn into that of a meta or temporary file, which the
      // timeline would leave out.
      EXPECT_FALSE(dest == CFileCopyNameManager::getFolderMetaFileName() ||
                   dest == CFileCopyNameManager::getInProgressFolderMetaFileName() ||
                   CFileCopyNameManager::isTempFileName(dest))
          << dest.toUTF8();
      // Old revisions of every name lead back to the newest one.
      const CTime t = CTime::fromMicros(1700000000000000 + static_cast<int64_t>(rng() % 100000000000));
      String newestID, oldID;
      CTime modified, superseded;
      m->parseDestName(dest, newestID, modified, superseded);
      EXPECT_FALSE(modified.isValid());
      m->parseDestName(m->getOldRevisionDestName(dest, t, t), oldID, modified, superseded);
      EXPECT_EQ(oldID, newestID) << dest.toUTF8();
      EXPECT_EQ(modified, CFileCopyNameManager::roundModifiedTimeToNameMinute(t));
      // The division drops the seconds, as the count of whole minutes in the name does.
      EXPECT_EQ(superseded.toMicros(), t.toMicros() / 60000000 * 60000000);
    }
  }
}

TEST_F(FileCopyNamesTest, SplittingShorteningAndEscapeEdges) {
  struct Split {
    String name, title, extension;
  };
  // An extension may have 31 characters after its dot. With 32 the whole name counts as title, as
  // it does when the only dot comes first.
  const String ext31 = u"." + String(31, u'x');
  const String ext32 = u"." + String(32, u'x');
  for (const Split& c : {Split{u"archive.tar.gz", u"archive.tar", u".gz"}, Split{u".profile", u".profile", u""},
                         Split{u"noext", u"noext", u""}, Split{u"a" + ext31, u"a", ext31},
                         Split{u"a" + ext32, u"a" + ext32, u""}}) {
    String title, extension;
    CFileCopyNameManager::splitName(c.name, title, extension);
    EXPECT_EQ(title, c.title) << c.name.toUTF8();
    EXPECT_EQ(extension, c.extension) << c.name.toUTF8();
  }
  CFileCopyNameManager plain(-1, String());
  CFileCopyNameManager legacy(247, legacyChars());
  // Without characters to escape, exclamation marks have no meaning, so even a name that looks
  // marked passes unchanged both ways.
  EXPECT_EQ(plain.getNewestRevisionDestName(u"x!$!.txt"), u"x!$!.txt");
  EXPECT_EQ(plain.unescapeNewestRevisionDestName(u"x!$!.txt"), u"x!$!.txt");
  // Three brackets become four. Left at three, they would be decoded to two.
  EXPECT_EQ(plain.getNewestRevisionDestName(u"odd]]].txt"), u"odd]]]].txt");
  EXPECT_EQ(plain.unescapeNewestRevisionDestName(u"odd]]]].txt"), u"odd]]].txt");
  // A sequence that does not read as hex stays, and decoding goes on from
  // its second "!".
  EXPECT_EQ(legacy.unescapeNewestRevisionDestName(u"a!zz!3f!b!$!.txt"), u"a!zz?b.txt");
  // Shortening keeps the extension and the exact length.
  CFileCopyNameManager limited(60, String());
  const String longName = String(100, u'n') + u".txt";
  const String shortened = limited.getNewestRevisionDestName(longName);
  // The shortened title takes up the whole limit, so the length is exact and not merely within it.
  EXPECT_EQ(shortened.length(), 60u);
  EXPECT_TRUE(shortened.endsWith(u".txt"));
  // Two names with the same start still differ.
  EXPECT_NE(limited.getNewestRevisionDestName(String(100, u'n') + u"a.txt"),
            limited.getNewestRevisionDestName(String(100, u'n') + u"b.txt"));
  // An old-revision name never passes the limit; a title budget too small
  // for a hash fails.
  const CTime t = CTime::fromMicros(1709647653250000);
  // The name is at the limit already, and the time part needs 31 more characters. With ".txt" that
  // leaves 25 for the title, so it is shortened a second time.
  EXPECT_LE(limited.getOldRevisionDestName(shortened, t, t).length(), 60u);
  CFileCopyNameManager tight(50, String());
  try {
    tight.getOldRevisionDestName(u"a" + String(u".") + String(31, u'e'), t, t);
    ADD_FAILURE() << "no error for a budget without room for a hash";
  } catch (const basq::CInvalidArgError& e) {
    // The limit of 50 less 31 for the time part and 32 for the extension with its dot leaves -13.
    EXPECT_EQ(e.getMessage(), u"maxTitleLength is too low (-13).");
  }
  try {
    // The name would have to hold this time, so an invalid one is refused with an error that
    // carries the file's name.
    plain.getOldRevisionDestName(u"a.txt", CTime(), t);
    ADD_FAILURE() << "no error for an invalid modified time";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), u"CFileCopyNameManager::getOldRevisionDestNameInParts with invalid modifiedTime");
    EXPECT_EQ(e.getProp(u"currRevisionDestName"), u"a.txt");
    EXPECT_EQ(e.getCode(), -1);
  }
  // As a params file may hold them: the check does no arithmetic on them.
  for (int32_t bad : {0, 49, -2, INT32_MIN, INT32_MIN + 1}) {
    try {
      // 49 is the largest limit refused and 50, below, the smallest accepted; -1 is the one
      // negative value with a meaning.
      CFileCopyNameManager m(bad, String());
      ADD_FAILURE() << bad << " accepted";
    } catch (const basq::CInvalidArgError& e) {
      EXPECT_EQ(e.getMessage(), u"maximum name length is too small (" + basq::toString(bad) + ").");
    }
  }
  EXPECT_NO_THROW(CFileCopyNameManager(50, String()));
  CFileCopyNameManager widest(INT32_MAX, String());
  // The highest limit must act like none at all: a sum that overflowed would shorten the name or
  // fail.
  EXPECT_EQ(widest.getOldRevisionDestName(u"a.txt", t, t).length(),
            plain.getOldRevisionDestName(u"a.txt", t, t).length());
}

TEST_F(FileCopyNamesTest, ParsingOldRevisionNames) {
  CFileCopyNameManager plain(-1, String());
  struct Case {
    String name;
    bool old;
    String assocID;
    // Left at 0 for names that are not old revisions; the superseded time must be invalid for
    // those.
    int64_t supersededMicros;  // meaningful when old
  };
  const int64_t minute = 60000000, hour = 3600000000;
  // Eight hex digits count minutes and six count hours. Digits that cannot be read give -1 of the
  // unit, and ffffff is read as a signed number, so it is -1 hour. A month 13, day 0, hour 24,
  // minute 60 or year 0 makes the name an ordinary one, which is its own association ID.
  const Case cases[] = {
      {u"f-[2024-03-05--14-07 [01b2cdab]].txt", true, u"f.txt", 0x01b2cdabLL * minute},
      {u"f-[2024-03-05--14-07 [06aa77]].txt", true, u"f.txt", 0x06aa77LL * hour},
      // Unreadable hex: one minute (or hour) before 1970.
      {u"f-[2024-03-05--14-07 [0000zzzz]].txt", true, u"f.txt", -minute},
      {u"f-[2024-03-05--14-07 [zzzzzz]].txt", true, u"f.txt", -hour},
      // Negative 24-bit legacy values.
      {u"f-[2024-03-05--14-07 [ffffff]].txt", true, u"f.txt", -hour},
      {u"f-[2024-13-05--14-07 [01b2cdab]].txt", false, u"f-[2024-13-05--14-07 [01b2cdab]].txt", 0},
      {u"f-[2024-03-00--14-07 [01b2cdab]].txt", false, u"f-[2024-03-00--14-07 [01b2cdab]].txt", 0},
      {u"f-[2024-03-05--24-07 [01b2cdab]].txt", false, u"f-[2024-03-05--24-07 [01b2cdab]].txt", 0},
      {u"f-[2024-03-05--14-60 [01b2cdab]].txt", false, u"f-[2024-03-05--14-60 [01b2cdab]].txt", 0},
      {u"f-[0000-03-05--14-07 [01b2cdab]].txt", false, u"f-[0000-03-05--14-07 [01b2cdab]].txt", 0},
      {u"[[meta]]-[2024-03-05--14-07 [01b2cdab]]", true, u"[[meta]]", 0x01b2cdabLL * minute},
      {u"[[meta]]", false, u"[[meta]]", 0},
  };
  for (const Case& c : cases) {
    String assocID;
    CTime modified, superseded;
    plain.parseDestName(c.name, assocID, modified, superseded);
    EXPECT_EQ(assocID, c.assocID) << c.name.toUTF8();
    // A valid modified time is how callers can tell an old revision from a newest one.
    EXPECT_EQ(modified.isValid(), c.old) << c.name.toUTF8();
    if (c.old) {
      EXPECT_EQ(superseded.toMicros(), c.supersededMicros) << c.name.toUTF8();
    } else {
      EXPECT_FALSE(superseded.isValid()) << c.name.toUTF8();
    }
  }
}

// A name that fits the source's 255 bytes must still get old revisions
// that the storage's file system accepts.
TEST_F(FileCopyNamesTest, OldRevisionNamesFitTheByteLimit) {
  strxtest::TempDir dir;
  // The limit of 247 counts characters and not bytes, so it alone would let the names below grow
  // past 255 bytes.
  CFileCopyNameManager manager(247, String());
  const CTime t = CTime::fromMicros(1709647653250000);
  String smileys;
  // Each takes four bytes in UTF-8 and two UTF-16 units: 63 of them make 252 bytes but a length of
  // only 126.
  for (int i = 0; i < 63; ++i) smileys += String::fromCodePoint(0x1F600);
  // 85 characters of three bytes are exactly 255 bytes; 81 of them with ".txt" are 247. Neither
  // has room for the 31 bytes of the time part.
  for (const String& source : {String(85, u'\u4e2d'), String(81, u'\u4e2d') + u".txt", smileys}) {
    const String newest = manager.getNewestRevisionDestName(source);
    ASSERT_LE(newest.toUTF8().size(), 255u);
    const String old = manager.getOldRevisionDestName(newest, t, t);
    EXPECT_LE(old.toUTF8().size(), 255u) << old.toUTF8();
    // Some slack is needed, because a cut falls between characters of up to four bytes.
    EXPECT_GE(old.toUTF8().size(), 240u) << "shortened more than needed: " << old.toUTF8();
    std::ofstream(dir / newest.toUTF8()) << "x";
    std::ofstream(dir / old.toUTF8()) << "x";
    // A stream that could not open its file reports nothing by itself, so the file is looked for.
    EXPECT_TRUE(std::filesystem::exists(dir / old.toUTF8())) << old.toUTF8();
    String newestID, oldID;
    CTime modified, superseded;
    manager.parseDestName(newest, newestID, modified, superseded);
    // Parsed second on purpose: it overwrites the two times, and the last check is about those of
    // the old name.
    manager.parseDestName(old, oldID, modified, superseded);
    // Shortening must give both names the same association ID, or the old revision would look like
    // one of a deleted file.
    EXPECT_EQ(oldID, newestID);
    EXPECT_TRUE(modified.isValid());
  }
  // Newest names too long in bytes are shortened the same way.
  const String longNewest = manager.getNewestRevisionDestName(String(120, u'\u4e2d') + u".txt");
  // 120 characters of three bytes and ".txt" are 364 bytes, although the 124 characters are well
  // within the limit of 247.
  EXPECT_LE(longNewest.toUTF8().size(), 255u);
  EXPECT_TRUE(longNewest.endsWith(u".txt"));
}

}  // namespace
}  // namespace strx
