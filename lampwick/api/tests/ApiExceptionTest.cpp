// Every error code's HTTP status and reason, and the rules that turn a
// bridge's error text into a code.

#include <gtest/gtest.h>

#include <vector>

#include "hgwy/ApiCoreError.h"
#include "lampwick/ApiException.h"

namespace {

using LampwickLib::Api::ApiException;
using LampwickLib::Model::ErrorCode;
using Context = ApiException::Context;

// The row number is the enumerator's value, so a code added to ErrorCode needs its row at exactly
// that place. Rows 0 and 36 lie outside the enumerators and pin the fallback for a number that has
// no name: status 500 and unknownError.
TEST(ApiException, EveryCodeHasItsStatusAndReason) {
  const std::vector<std::pair<int, const char*>> table = {
      {500, "unknownError"},  // 0: no member
      {500, "unknownError"},
      {500, "internalError"},
      {500, "adminElevationDeclined"},
      {500, "missingAdminRights"},
      {404, "planNotFound"},
      {422, "planHasNoBackupData"},
      {502, "errorConnectingToBackupService"},
      {400, "invalidRequestData"},
      {403, "adminAccessRequired"},
      {502, "storageUnavailable"},
      {507, "notEnoughFreeSpace"},
      {409, "allImageBackupSourceVolumesInaccessible"},
      {423, "planBlocked"},
      {502, "storageSpeedLimitExceeded"},
      {500, "folderNotEmpty"},
      {500, "restoreHadErrors"},
      {500, "adkError"},
      {500, "rescueCreationError"},
      {500, "abortedByUser"},
      {404, "invalidBackupHandle"},
      {404, "invalidFileSystemHandle"},
      {400, "invalidBackupType"},
      {404, "invalidImageBackupRevision"},
      {404, "invalidFileSystemItemId"},
      {500, "operationHadErrors"},
      {500, "invalidImageBackupVolume"},
      {404, "invalidStorageType"},
      {500, "uiWindowNotFound"},
      {500, "planAlreadyExists"},
      {500, "bitLockerVolumeNotUnlocked"},
      {409, "invalidLogin"},
      {500, "vorlaneLoginNotSet"},
      {500, "notSupported"},
      {404, "deviceNotFound"},
      {500, "internetConnectionError"},
      {500, "unknownError"},  // 36: no member
  };
  for (int value = 0; value < static_cast<int>(table.size()); ++value) {
    const ApiException e(static_cast<ErrorCode>(value), "m");
    EXPECT_EQ(e.HttpStatus(), table[value].first) << value;
    EXPECT_EQ(e.HttpReason(), table[value].second) << value;
    // what() is the reason, a colon and the message: value 5 gives "planNotFound: m".
    EXPECT_EQ(std::string(e.what()), std::string(table[value].second) + ": m") << value;
  }
}

// A bridge text carries its code as a bracketed tag of domain and code. The tag picks the code,
// and what stands before it, without the blank, becomes the message: "Plan not found
// [lwk:planNotFound]" gives PlanNotFound and "Plan not found".
TEST(ApiException, BridgeTextsBecomeCodes) {
  struct Case {
    std::string text;
    // The same text can mean different things by context: a JSON parse error is InvalidRequestData
    // with a fixed message while a request is parsed, and otherwise UnknownError with its text
    // left whole.
    Context context;
    ErrorCode code;
    std::string message;
  };
  // Numbers without a mapping, such as startBackup 7 and 11, fall back to UnknownError, as do x
  // and -10; the sign must not be dropped, or -10 would read as PlanBlocked. Text behind the tag
  // is cut as well, as {path=C:} shows. In the last row the lwk tag decides although the sys tag
  // stands first, so the message is cut at lwk and keeps "[sys:12029]".
  const std::vector<Case> cases = {
      {"Plan not found [lwk:planNotFound]", Context::Default, ErrorCode::PlanNotFound, "Plan not found"},
      {"Odd [lwk:noSuchCode]", Context::Default, ErrorCode::UnknownError, "Odd"},
      {"s [startBackup:1]", Context::Default, ErrorCode::PlanNotFound, "s"},
      {"s [startBackup:5]", Context::Default, ErrorCode::StorageUnavailable, "s"},
      {"s [startBackup:6]", Context::Default, ErrorCode::NotEnoughFreeSpace, "s"},
      {"s [startBackup:9]", Context::Default, ErrorCode::AllImageBackupSourceVolumesInaccessible, "s"},
      {"s [startBackup:10]", Context::Default, ErrorCode::PlanBlocked, "s"},
      {"s [startBackup:12]", Context::Default, ErrorCode::StorageSpeedLimitExceeded, "s"},
      {"s [startBackup:7]", Context::Default, ErrorCode::UnknownError, "s"},
      {"s [startBackup:11]", Context::Default, ErrorCode::UnknownError, "s"},
      {"s [startBackup:x]", Context::Default, ErrorCode::UnknownError, "s"},
      {"s [startBackup:-10]", Context::Default, ErrorCode::UnknownError, "s"},
      {"No connection [sys:12029]", Context::Default, ErrorCode::InternetConnectionError, "No connection"},
      {"No host [sys:12007]", Context::Default, ErrorCode::InternetConnectionError, "No host"},
      {"Denied [sys:5] {path=C:}", Context::Default, ErrorCode::UnknownError, "Denied"},
      // A blank in place of the colon; the code ends at the first blank.
      {"Inner [lwk internalError more]", Context::Default, ErrorCode::InternalError, "Inner"},
      {"[json.exception.parse_error.101] bad", Context::ParseRequest, ErrorCode::InvalidRequestData,
       "Invalid request data: invalid json"},
      {"[json.exception.parse_error.101] bad", Context::Default, ErrorCode::UnknownError,
       "[json.exception.parse_error.101] bad"},
      {"Something broke", Context::Default, ErrorCode::UnknownError, "Something broke"},
      // The first domain of lwk, startBackup, sys decides.
      {"a [sys:12029] b [lwk:planBlocked]", Context::Default, ErrorCode::PlanBlocked, "a [sys:12029] b"},
  };
  for (const auto& c : cases) {
    const auto e = ApiException::FromCoreExceptionMessage(c.text, c.context, nullptr);
    EXPECT_EQ(e.Code(), c.code) << c.text;
    EXPECT_EQ(e.ResponseMessage(), c.message) << c.text;
  }
}

// FromCoreException is given an ApiException, a bridge error, standard exceptions and a plain int
// in turn; each has to come out as an ApiException with a code.
TEST(ApiException, CaughtErrorsKeepTheirCodeOrBecomeOne) {
  const auto body = ApiException::AdminAccessRequired("{\"a\":1}");
  const auto same = ApiException::FromCoreException(std::make_exception_ptr(body), Context::Default);
  EXPECT_EQ(same.Code(), ErrorCode::AdminAccessRequired);
  // The body travels inside the exception, so converting an ApiException must hand it through
  // unchanged.
  EXPECT_EQ(same.AdminRequestBody(), "{\"a\":1}");
  EXPECT_TRUE(same.IsAdminAccessRequired());

  const auto bridge = std::make_exception_ptr(hgwy::ApiCoreError::planNotFound());
  const auto mapped = ApiException::FromCoreException(bridge, Context::Default);
  EXPECT_EQ(mapped.Code(), ErrorCode::PlanNotFound);
  EXPECT_EQ(mapped.ResponseMessageOrFull(), "Plan not found");
  EXPECT_EQ(std::string(mapped.what()), "planNotFound: Plan not found");
  EXPECT_TRUE(mapped.Cause());

  // Neither text has a tag, so it is the exception type that leads to 400 here, even in the
  // Default context.
  for (const auto& argumentError : {std::make_exception_ptr(std::invalid_argument("null wstring")),
                                    std::make_exception_ptr(std::out_of_range("key already exists"))}) {
    const auto e = ApiException::FromCoreException(argumentError, Context::Default);
    EXPECT_EQ(e.Code(), ErrorCode::InvalidRequestData);
    EXPECT_EQ(e.HttpStatus(), 400);
  }
  // An int is no std::exception, so a handler for that class alone would let it through.
  EXPECT_EQ(ApiException::FromCoreException(std::make_exception_ptr(42), Context::Default).Code(),
            ErrorCode::UnknownError);
}

// A run log gives domain, number and properties apart instead of one text; the message comes from
// the "-msg-" property.
TEST(ApiException, RunLogErrorsComeBackWithTheirCodes) {
  EXPECT_EQ(ApiException::FromBackupError("lwk", 0, {{"-msg-", "x"}}).Code(), ErrorCode::UnknownError);
  // The same pair as "[startBackup:10]" in the bridge texts, with the same code.
  const auto blocked = ApiException::FromBackupError("startBackup", 10, {{"-msg-", "Blocked"}});
  EXPECT_EQ(blocked.Code(), ErrorCode::PlanBlocked);
  EXPECT_EQ(blocked.ResponseMessage(), "Blocked");
  const auto other = ApiException::FromBackupError("basqbck", 1, {});
  EXPECT_EQ(other.Code(), ErrorCode::UnknownError);
  // With no properties there is no message, so what remains is a blank and the tag. For this
  // domain the tag is kept in the message, whereas the mapped startBackup error above loses it.
  EXPECT_EQ(other.ResponseMessage(), " [basqbck:1]");
  EXPECT_EQ(ApiException::FromBackupError("", 3, {{"-msg-", "plain"}}).ResponseMessage(), "plain");
}

}  // namespace
