/*
 * Checks the conversions between enumeration values and their texts with one table for all
 * enumerations. allEnums supplies the rows, and in and out wrap the typed functions so that the
 * same loops can call them with plain integers. One test walks the valid rows in both directions,
 * the next feeds bad input and compares the error's location and message, and the last uses the
 * named enumerators directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "basq/Error.h"
#include "strx/EngineEnums.h"

using basq::String;
using namespace strx;

namespace {

// One enumeration under test. Location and prefix are held separately for each direction because
// they can differ: a bad WindowBorderStyle text reports "Invalid style string: ", a bad number
// "Invalid border style: ".
struct EnumCase {
  const char* name;
  std::vector<std::pair<int, const char*>> rows;
  std::function<int(const String&)> toInt;
  std::function<String(int)> toText;
  const char* toIntLocation;
  const char* toTextLocation;
  const char* toIntPrefix;
  const char* toTextPrefix;
  std::vector<int> badValues;
  std::vector<const char*> badTexts;
};

// Hides the enumeration type behind int, so that functions of different types fit one table. E is
// deduced from the function passed in.
template <class E>
std::function<int(const String&)> in(E (*f)(const String&)) {
  return [f](const String& s) { return static_cast<int>(f(s)); };
}
// The cast does no range check, which is how the bad values of a row reach the converter.
template <class E>
std::function<String(int)> out(String (*f)(E)) {
  return [f](int v) { return f(static_cast<E>(v)); };
}

std::vector<EnumCase> allEnums() {
  // Enumerations with this location share one error wording, so their errors do not tell which
  // enumeration was meant. The others name the function that failed. The bad numbers sit just
  // outside each range: 0 is bad where numbering starts at 1, but valid where it starts at 0.
  const char* t = "_CIDMapBase";
  const char* u = "unknown ID: ";
  return {
      {"BackupFormat",
       {{1, "standard"}, {2, "fileCopy"}, {3, "image"}, {4, "imageGrist"}, {5, "fileZIP"}, {6, "imageVDKE"}},
       in(backupFormatToInt), out(backupFormatToString), t, t, u, u, {0, -1, 7}, {"Standard", "", "standard "}},
      {"BackupType", {{1, "fileBased"}, {2, "imageBased"}}, in(backupTypeToInt), out(backupTypeToString), t, t, u, u,
       {0, -1, 3}, {"filebased"}},
      {"CipherID",
       {{1, "aes256cbc"}, {2, "aes128cbc"}, {3, "bfcbc"}, {4, "cast128cbc"}, {5, "null"}, {6, "aes256ctr"}},
       in(cipherIDToInt), out(cipherIDToString), t, t, u, u, {0, -1, 7}, {"AES256CBC"}},
      {"CompressID", {{1, "zlib"}, {2, "lzma_normal"}, {3, "lzma_quick"}, {4, "lzma_best"}, {5, "null"}},
       in(compressIDToInt), out(compressIDToString), t, t, u, u, {0, -1, 6}, {"lzma"}},
      {"DigestID", {{1, "md4"}, {2, "md5"}, {3, "sha1"}, {4, "md4-sha1"}, {5, "md4-sha1-adler32"}},
       in(digestIDToInt), out(digestIDToString), t, t, u, u, {0, -1, 6}, {"sha256"}},
      {"ReportType", {{0, "none"}, {1, "summary"}, {2, "short"}, {3, "full"}}, in(reportTypeToInt),
       out(reportTypeToString), t, t, u, u, {-1, 4}, {"None"}},
      {"BackupReportMailType", {{0, "disabled"}, {1, "webAccount"}, {2, "smtp"}}, in(backupReportMailTypeToInt),
       out(backupReportMailTypeToString), "strx::backupReportMailTypeToInt", "strx::backupReportMailTypeToString",
       "Invalid value: ", "Invalid value: ", {-1, 3}, {"SMTP"}},
      {"NetAccessType", {{0, "login"}, {1, "userProxy"}}, in(netAccessTypeToInt), out(netAccessTypeToString),
       "strx::netAccessTypeToInt", "strx::netAccessTypeToString", "Invalid type: ", "Invalid type: ", {-1, 2},
       {"proxy"}},
      {"NotificationType", {{0, "none"}, {1, "all"}, {2, "errors"}}, in(notificationTypeToInt),
       out(notificationTypeToString), "strx::notificationTypeToInt", "strx::notificationTypeToString",
       "Invalid value: ", "Invalid value: ", {-1, 3}, {"error"}},
      {"SleepManagement", {{0, "prevent"}, {1, "allow"}, {2, "allowInBatteryMode"}}, in(sleepManagementToInt),
       out(sleepManagementToString), "strx::sleepManagementToInt", "strx::sleepManagementToString",
       "Invalid value: ", "Invalid value: ", {-1, 3}, {"Allow"}},
      {"UserInterfaceType", {{0, "standard"}, {1, "oneClick"}, {2, "rescueSystem"}}, in(userInterfaceTypeToInt),
       out(userInterfaceTypeToString), "strx::userInterfaceTypeToInt", "strx::userInterfaceTypeToString",
       "Invalid type: ", "Invalid type: ", {-1, 3}, {""}},
      {"VolumeBackupType", {{0, "full"}, {1, "reverseIncremental"}}, in(volumeBackupTypeToInt),
       out(volumeBackupTypeToString), "strx::volumeBackupTypeToInt", "strx::volumeBackupTypeToString",
       "Invalid type: ", "Invalid type: ", {-1, 2}, {"incremental"}},
      {"WindowBorderStyle", {{0, "none"}, {1, "resize"}}, in(windowBorderStyleToInt), out(windowBorderStyleToString),
       "strx::windowBorderStyleToInt", "strx::windowBorderStyleToString", "Invalid style string: ",
       "Invalid border style: ", {-1, 2}, {"resize "}},
      {"RunType", {{1, "F"}, {2, "P"}}, in(singleCharStringToRunType), out(runTypeToSingleCharString),
       "singleCharStringToRunType", "runTypeToSingleCharString", "Invalid run type string: ", "Invalid run type: ",
       {0, 3}, {"f", "FP"}},
  };
}

// Only CInvalidArgError is caught; an error outside that class leaves this helper and fails the
// test. The location is compared as well as the message, since several enumerations use the same
// message prefix.
void expectInvalidArg(const std::function<void()>& f, const String& location, const String& message) {
  try {
    f();
    ADD_FAILURE() << "no error for " << message.toUTF8();
  } catch (const basq::CInvalidArgError& e) {
    EXPECT_EQ(e.getLocation(), location);
    EXPECT_EQ(e.getMessage(), message);
  }
}

}  // namespace

TEST(EngineEnums, EveryValueToTextAndBack) {
  // The table is a temporary, but the range-for keeps it alive for the whole loop, so the
  // reference c stays valid.
  for (const auto& c : allEnums()) {
    SCOPED_TRACE(c.name);
    for (const auto& [value, text] : c.rows) {
      EXPECT_EQ(c.toText(value), text);
      EXPECT_EQ(c.toInt(text), value);
    }
  }
}

TEST(EngineEnums, UnknownValuesAndTextsNameTheFunction) {
  for (const auto& c : allEnums()) {
    SCOPED_TRACE(c.name);
    // The rejected input must follow the prefix unchanged. For BackupFormat, 7 gives "unknown ID:
    // 7", and the text "standard " keeps its trailing space in the message.
    for (int v : c.badValues)
      expectInvalidArg([&] { c.toText(v); }, c.toTextLocation, c.toTextPrefix + basq::toString(v));
    for (const char* text : c.badTexts)
      expectInvalidArg([&] { c.toInt(text); }, c.toIntLocation, c.toIntPrefix + String(text));
  }
}

TEST(EngineEnums, SharedTextsStayDistinctPerEnumeration) {
  // The table works with bare numbers; these checks tie the enumerator names to the texts. "null"
  // exists for both compressors and ciphers, so each lookup must stay within its own enumeration.
  EXPECT_EQ(compressIDToString(compressNull), "null");
  EXPECT_EQ(cipherIDToString(cipherNull), "null");
  EXPECT_EQ(compressIDToInt("null"), compressNull);
  EXPECT_EQ(backupFormatToInt("imageGrist"), backupFormatImageGrist);
}
