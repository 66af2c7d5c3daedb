// The string enums and the API error: the texts both sides of the bridge
// rely on, byte for byte.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hgwy/ApiCoreError.h"
#include "hgwy/Enums.h"
#include "hgwy/JsonText.h"
#include "ModelTestSupport.h"

namespace {

using hgwytest::errorText;

// The API program parses these texts of the JSON library; a library update
// that changed them would break it, so they are pinned here first.
TEST(JsonLibraryTexts, AreTheOnesTheApiProgramParses) {
  // The first type named is the one the caller asked for, the second the one the JSON holds;
  // nothing is converted between them, so 5 is not read as "5".
  const nlohmann::json number = 5;
  EXPECT_EQ(errorText([&] { (void)number.get<std::string>(); }),
            "[json.exception.type_error.302] type must be string, but is number");
  const nlohmann::json text = "7";
  EXPECT_EQ(errorText([&] { (void)text.get<int>(); }),
            "[json.exception.type_error.302] type must be number, but is string");
  EXPECT_EQ(errorText([&] { (void)number.get<bool>(); }),
            "[json.exception.type_error.302] type must be boolean, but is number");
  EXPECT_EQ(errorText([] { (void)Ziza::parseJsonText(""); }),
            "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
            "unexpected end of input; expected '[', '{', or a literal");
  // Comments are refused.
  EXPECT_NE(errorText([] { (void)Ziza::parseJsonText("/* c */ 1"); }).find("[json.exception.parse_error.101]"),
            std::string::npos);
  // 0xFF never occurs in UTF-8, so writing throws here instead of replacing the byte or passing it
  // on.
  EXPECT_EQ(errorText([] { (void)Ziza::toJsonText(std::string("\xff")); }),
            "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF");
}

// One input for the constructor that takes a text. When value is nullopt the constructor must
// throw and json holds the error text; an empty value stands for the null enum, which writes as
// null.
struct EnumCase {
  std::string valueText;
  std::optional<std::string> value;  // nullopt: the null enum
  std::string json;                  // toJson, compact; or the error text
};

// A text that opens with a quote is parsed as JSON, the bare word null gives the null enum, and
// the other non-empty texts are kept as they stand, in their own case: nul and Null are plain
// values. The empty text and an unclosed quote throw; "image has six characters, so its error
// points at column 7.
TEST(GenericEnum, ConstructedFromValueText) {
  const EnumCase cases[] = {
      {"null", "", "null"},
      {"\"null\"", "null", "\"null\""},  // the four-letter value, not the null enum
      {"nul", "nul", "\"nul\""},
      {"Null", "Null", "\"Null\""},
      {"image", "image", "\"image\""},
      {"\"image\"", "image", "\"image\""},
      {"no constant", "no constant", "\"no constant\""},
      {"", std::nullopt,
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"\"image", std::nullopt, "[json.exception.parse_error.101] parse error at line 1, column 7: syntax error "
                                "while parsing value - invalid string: missing closing quote; last read: '\"image'"},
  };
  for (const EnumCase& c : cases) {
    SCOPED_TRACE(c.valueText);
    if (!c.value) {
      EXPECT_EQ(errorText([&] { Ziza::BackupPlanType e(c.valueText); }), c.json);
      continue;
    }
    Ziza::BackupPlanType e(c.valueText);
    EXPECT_EQ(e.getValue(), *c.value);
    // An enum is null just when its text is empty, so there is no separate empty value.
    EXPECT_EQ(e.isNull(), c.value->empty());
    EXPECT_EQ(Ziza::toJsonText(e.toJson()), c.json);
  }
}

// fromJson must check the type before it stores anything; each failed read below leaves image in
// place.
TEST(GenericEnum, FromJsonKeepsTheValueOnAWrongType) {
  Ziza::BackupPlanType e = Ziza::BackupPlanType::Image();
  for (const char* text : {"5", "true", "{}", "[\"file\"]"}) {
    SCOPED_TRACE(text);
    // rfind from position 0 can match only at the start, so this tests the prefix; the rest of the
    // message varies with the JSON type, from number for 5 to array for ["file"].
    EXPECT_EQ(errorText([&] { e.fromJson(text); }).rfind("[json.exception.type_error.302] type must be string, but is ", 0),
              0u);
    EXPECT_EQ(e.getValue(), "image");
  }
  EXPECT_EQ(errorText([&] { e.fromJson("5"); }), "[json.exception.type_error.302] type must be string, but is number");
  e.fromJson("\"file\"");
  EXPECT_EQ(e.getValue(), "file");
  // JSON null is a valid input that clears the value, and the blanks around it are skipped.
  e.fromJson(" null ");
  EXPECT_TRUE(e.isNull());
  EXPECT_TRUE(e.toJson().is_null());
  // Set a value first, so that the empty text is seen to clear it.
  e.setValue("x");
  e.setValue("");
  EXPECT_TRUE(e.isNull());
}

// Only the text counts, not the class: two null enums of different classes are equal, quoted and
// bare image are equal, but file and File differ.
TEST(GenericEnum, ComparesByTextAcrossClasses) {
  EXPECT_TRUE(Ziza::FolderItemType::File().EqualTo(Ziza::BackupPlanType::File()));
  EXPECT_TRUE(Ziza::BackupPlanType("image").EqualTo(Ziza::BackupPlanType("\"image\"")));
  EXPECT_TRUE(Ziza::LogLevel().EqualTo(Ziza::StorageDriveType("null")));
  EXPECT_FALSE(Ziza::BackupPlanType::File().EqualTo(Ziza::BackupPlanType("File")));
  EXPECT_FALSE(Ziza::BackupPlanType::Image().EqualTo(Ziza::BackupPlanType()));
}

TEST(GenericEnum, ConstantsAreTheirNamesWithTheFirstLetterLowered) {
  // The pairs hold the base class, so the derived constants are copied into it and only their text
  // has to survive.
  const std::pair<Ziza::GenericEnum, std::string> cases[] = {
      {Ziza::StorageTypeId::DropBox(), "dropBox"},
      {Ziza::StorageTypeId::OneDrivePersonal(), "oneDrivePersonal"},
      {Ziza::RescueSystemArchitecture::X64(), "x64"},
      {Ziza::BackupStorageFormat::ImageVdke(), "imageVdke"},
      {Ziza::FileBackupSmartRuleType::WindowsCommApps(), "windowsCommApps"},
      {Ziza::VorInetMenuItemId::ServiceChannelSettings(), "serviceChannelSettings"},
      {Ziza::UiGoTarget::BackupAndShutdown(), "backupAndShutdown"},
  };
  for (const auto& [e, wire] : cases) EXPECT_EQ(e.getValue(), wire);
}

TEST(ApiCoreError, TextEndsWithTheCode) {
  using hgwy::ApiCoreError;
  // The separating blank is written even when the message is empty, so unknownError("") gives a
  // text that begins with a blank. folderNotEmpty shows just the folder it was given, with no
  // wording of its own.
  const std::pair<ApiCoreError, std::string> cases[] = {
      {ApiCoreError::abortedByUser("Stopped"), "Stopped [lwk:abortedByUser]"},
      {ApiCoreError::adkError("No ADK"), "No ADK [lwk:adkError]"},
      {ApiCoreError::deviceNotFound(), "Device not found [lwk:deviceNotFound]"},
      {ApiCoreError::errorConnectingToBackupService(),
       "Error connecting to backup service [lwk:errorConnectingToBackupService]"},
      {ApiCoreError::folderNotEmpty("D:\\x"), "D:\\x [lwk:folderNotEmpty]"},
      {ApiCoreError::internetConnectionError(), "Internet connection error [lwk:internetConnectionError]"},
      {ApiCoreError::invalidImageBackupRevision(), "Image backup revision not found. [lwk:invalidImageBackupRevision]"},
      {ApiCoreError::invalidImageBackupVolume(), "Image backup volume not found. [lwk:invalidImageBackupVolume]"},
      {ApiCoreError::invalidLogin(), "Invalid login [lwk:invalidLogin]"},
      {ApiCoreError::invalidRequestData("bad"), "bad [lwk:invalidRequestData]"},
      {ApiCoreError::notSupported(), "Not supported [lwk:notSupported]"},
      {ApiCoreError::planAlreadyExists(), "A plan with the same ID already exists [lwk:planAlreadyExists]"},
      {ApiCoreError::planHasNoBackupData(), "Plan has no backup data [lwk:planHasNoBackupData]"},
      {ApiCoreError::planNotFound(), "Plan not found [lwk:planNotFound]"},
      {ApiCoreError::rescueCreationError("Burn failed"), "Burn failed [lwk:rescueCreationError]"},
      {ApiCoreError::restoreHadErrors("3 errors"), "3 errors [lwk:restoreHadErrors]"},
      {ApiCoreError::uiWindowNotFound(), "Main UI window not found [lwk:uiWindowNotFound]"},
      {ApiCoreError::unknownError(""), " [lwk:unknownError]"},
      {ApiCoreError::vorlaneLoginNotSet(), "Vorlane login is not set [lwk:vorlaneLoginNotSet]"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.getMessage(), text);
    // what() must give the same bytes as getMessage, since a handler that catches std::exception
    // has only this text to go by.
    EXPECT_STREQ(error.what(), text.c_str());
  }
  EXPECT_EQ(ApiCoreError::domain(), "lwk");
  EXPECT_EQ(ApiCoreError(Ziza::ErrorCode("unknownError"), "Disk full — voll").getMessage(),
            "Disk full — voll [lwk:unknownError]");
  // Caught as any standard exception, as the bridge's entry points catch it.
  EXPECT_EQ(errorText([] { throw ApiCoreError::planNotFound(); }), "Plan not found [lwk:planNotFound]");
}

}  // namespace
