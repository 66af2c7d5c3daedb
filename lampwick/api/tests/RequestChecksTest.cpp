// Client texts that would reach a path, a script, a disk or a log line:
// what passes, and the exact refusal of what does not.

#include <gtest/gtest.h>

#include "lampwick/ApiException.h"
#include "lampwick/RequestChecks.h"

namespace {

using namespace LampwickLib::Api;
using LampwickLib::Model::ErrorCode;
using LampwickLib::Model::StorageDrive;
using LampwickLib::Model::StorageDriveType;

// The message of the invalidRequestData the call raises, or "" when it passes.
template <class F>
std::string refusalOf(F&& call) {
  try {
    call();
    return "";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.Code(), ErrorCode::InvalidRequestData);
    EXPECT_EQ(e.HttpStatus(), 400);
    return e.ResponseMessage().value_or("(none)");
  }
}

TEST(RequestChecks, LanguageTags) {
  const std::string refused = "Invalid request data: isoCode must be a language tag (letters, digits and \"-\", at most 35 characters).";
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"de", true},
      {"de-AT", true},
      {"zh-Hant-TW", true},
      {"es-419", true},
      {std::string(35, 'a'), true},
      {std::string(36, 'a'), false},
      {"", false},
      {"../../x", false},
      {"de/AT", false},
      {"de\\AT", false},
      {"de_AT", false},
      {"de AT", false},
      {"de\"; rm -rf /", false},
      {"de\nAT", false},
      {std::string("de\0AT", 5), false},
      {"d\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLanguageTag(c.text), c.ok) << c.text;
    EXPECT_EQ(refusalOf([&] { CheckLanguageTag("isoCode", c.text); }), c.ok ? "" : refused) << c.text;
  }
}

StorageDrive drive(const char* root, StorageDriveType type) {
  StorageDrive d;
  d.RootPath = root;
  d.DriveType = type;
  return d;
}

TEST(RequestChecks, TargetUsbDriveIsARemovableDriveLetter) {
  const std::vector<StorageDrive> drives = {drive("C:\\", StorageDriveType::Fixed),
                                            drive("E:\\", StorageDriveType::Removable),
                                            drive("F:\\", StorageDriveType::Optical),
                                            drive("Z:\\", StorageDriveType::Remote)};
  const std::string form = "targetUsbDrive must of the form \"X:\"";
  const std::string notRemovable = "targetUsbDrive must name a removable drive";
  const struct {
    const char* text;
    std::string refusal;
  } cases[] = {
      {"E:", ""},
      {"e:", ""},
      {"", "targetUsbDrive must be set"},
      {"E", form},
      {"E:\\", form},
      {"1:", form},
      {"::", form},
      {"\xC3\x89:", form},
      {"C:", notRemovable},
      {"F:", notRemovable},
      {"Z:", notRemovable},
      {"G:", notRemovable},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusalOf([&] { CheckTargetUsbDrive(c.text, drives); }), c.refusal) << c.text;
  EXPECT_EQ(CheckTargetUsbDrive("e:", drives), "E:");
  EXPECT_EQ(refusalOf([&] { CheckTargetUsbDrive("E:", {}); }), notRemovable);
}

TEST(RequestChecks, LogTextStaysOneLine) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\r\nb", "a  b"},
      {"a\nERROR: forged entry", "a ERROR: forged entry"},
      {"tab\there", "tab here"},
      {std::string("nul\0x", 5), "nul x"},
      {"esc\x1b[31mred", "esc [31mred"},
      {"del\x7f", "del "},
      {"nel\xC2\x85x", "nel x"},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls ps "},
      {"umlaut \xC3\xA4 and euro \xE2\x82\xAC stay", "umlaut \xC3\xA4 and euro \xE2\x82\xAC stay"},
      {"cut\xC2", "cut\xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToSingleLine(c.in), c.out) << c.in;
}

}  // namespace
