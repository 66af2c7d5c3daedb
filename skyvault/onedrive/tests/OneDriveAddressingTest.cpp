// OneDrive names, paths, request URIs, cloud IDs, item answers and the
// error map: the pure pieces every OneDrive request is built from.

#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>

#include "basq/Error.h"
#include "basq/Log.h"
#include "netloom/NetRequestError.h"
#include "skyvault/OAuthClient.h"
#include "skyvault/OneDriveFileInfo.h"
#include "skyvault/OneDriveFileSystem.h"

using basq::CError;
using basq::CFileSystemError;
using basq::CURI;
using basq::String;
using skyvault::COneDriveFileInfo;
using skyvault::COneDriveFileSystem;

namespace {

// -1: returned without throwing.
int problemOf(const CError& error) {
  // Only CFileSystemError is caught here; an exception of another type escapes and fails the
  // calling test.
  try {
    COneDriveFileSystem::tryThrowBetterError(error);
  } catch (const CFileSystemError& e) {
    // Translation must not lose the original text: it has to survive as the cause's message or,
    // where there is no cause, as the error's own.
    EXPECT_EQ(e.getCause() ? e.getCause()->getMessage() : e.getMessage(), error.getMessage());
    return e.getProblem();
  }
  return -1;
}

// A syntax error is recorded as a test failure but does not stop the caller, which then goes on
// with whatever value the reader left.
Json::Value parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errors;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
  return v;
}

}  // namespace

// Two exclamation marks are the guard. One goes in front of a leading dot, tilde, space or guard,
// and one goes behind a trailing dot, space or guard. The name "!!" both starts and ends with a
// guard, so it gains one on each side and becomes six marks; "a!!b" has its guard inside and stays
// as it is.
TEST(OneDriveAddressing, NamesAreProtectedAtBothEndsAndComeBack) {
  const std::pair<const char*, const char*> cases[] = {
      {".", "!!.!!"},        {".config", "!!.config"}, {"~tmp", "!!~tmp"}, {"name.", "name.!!"},
      {"name ", "name !!"},  {" name", "!! name"},     {"!!", "!!!!!!"},   {"a!!b", "a!!b"},
      {"", ""},              {"..", "!!..!!"},         {"!!..", "!!!!..!!"}, {"plain", "plain"},
  };
  for (const auto& [name, escaped] : cases) {
    EXPECT_EQ(COneDriveFileSystem::toOneDriveName(name).toUTF8(), escaped) << name;
    EXPECT_EQ(COneDriveFileSystem::fromOneDriveName(escaped).toUTF8(), name) << escaped;
  }
  // Decoding must also cope with names the encoder would not have produced. One guard comes off
  // the end of "x!!", and a name that is a single guard becomes empty, without being stripped a
  // second time.
  EXPECT_EQ(COneDriveFileSystem::fromOneDriveName("x!!").toUTF8(), "x");
  EXPECT_EQ(COneDriveFileSystem::fromOneDriveName("!!").toUTF8(), "");
}

// Each component is escaped on its own, so in "/a./ b/~c" the first gets a guard behind it and the
// other two get one in front. Empty components stay empty, which keeps doubled, leading and
// trailing slashes in place.
TEST(OneDriveAddressing, PathsMapEveryComponentAndKeepTheSeparators) {
  const std::pair<const char*, const char*> cases[] = {
      {"/Backups/.hidden/", "/Backups/!!.hidden/"}, {"a//b", "a//b"}, {"/", "/"}, {"", ""},
      {"/a./ b/~c", "/a.!!/!! b/!!~c"},
  };
  for (const auto& [path, escaped] : cases) {
    EXPECT_EQ(COneDriveFileSystem::toOneDrivePath(path).toUTF8(), escaped) << path;
    EXPECT_EQ(COneDriveFileSystem::fromOneDrivePath(escaped).toUTF8(), path) << escaped;
  }
}

TEST(OneDriveAddressing, RequestURIs) {
  // The host is static state shared by the whole process, so it must be reset at the end of this
  // test. The checks in between are EXPECTs, which let the test run on to that reset after a
  // mismatch.
  COneDriveFileSystem::setGraphHost("127.0.0.1:4443");
  // A relative address goes below "/v1.0/me/", while one that starts with "/me/" or "/drives/"
  // gets only "/v1.0" in front. A closing colon with nothing after it is dropped, and "root:/"
  // shrinks to "root", because the root has no item path to enclose.
  const std::pair<const char*, const char*> cases[] = {
      {"drive/root:/a/b:/children", "/v1.0/me/drive/root:/a/b:/children"},
      {"drive/root:/", "/v1.0/me/drive/root"},
      {"drive/root:/a/b:", "/v1.0/me/drive/root:/a/b"},
      {"/me/drive/items/X", "/v1.0/me/drive/items/X"},
      {"/drives/D/items/X", "/v1.0/drives/D/items/X"},
      {"", "/v1.0/me/"},
      {"drive", "/v1.0/me/drive"},
      {"drive/items/X/content", "/v1.0/me/drive/items/X/content"},
      // Item paths below the root are the user's own names.
      {"drive/root:/me/media:/content", "/v1.0/me/drive/root:/me/media:/content"},
      {"drive/root:/me:/children", "/v1.0/me/drive/root:/me:/children"},
      {"drive/root:/x/me/drives/y:", "/v1.0/me/drive/root:/x/me/drives/y"},
  };
  for (const auto& [relative, path] : cases) {
    const CURI uri = COneDriveFileSystem::makeRequestURI(relative, String());
    EXPECT_EQ(uri.getPath().toUTF8(), path) << relative;
    EXPECT_EQ(uri.getScheme().toUTF8(), "https");
    EXPECT_EQ(uri.getHost().toUTF8(), "127.0.0.1");
    EXPECT_EQ(uri.getPort(), 4443);
    EXPECT_TRUE(uri.getQuery().isEmpty());
  }
  // The query is handed over separately from the path and must come back unchanged, with its "@"
  // and "=" unescaped.
  const CURI withQuery =
      COneDriveFileSystem::makeRequestURI("drive/root:/a:/content", "@microsoft.graph.conflictBehavior=fail");
  EXPECT_EQ(withQuery.getQuery().toUTF8(), "@microsoft.graph.conflictBehavior=fail");

  // A folder may be given as a path or as a cloud ID. A path is wrapped in colons before
  // "/children", an ID gets the suffix directly, and the root has nothing to wrap. The folder
  // "/me" is an ordinary user folder, since only the longer "/me/drive/items/X" form counts as an
  // ID.
  const std::pair<const char*, const char*> children[] = {
      {"/", "/v1.0/me/drive/root/children"},
      {"", "/v1.0/me/drive/root/children"},
      {"/a", "/v1.0/me/drive/root:/a:/children"},
      {"/me", "/v1.0/me/drive/root:/me:/children"},
      {"/drives/D/items/X", "/v1.0/drives/D/items/X/children"},
      {"/me/drive/items/X", "/v1.0/me/drive/items/X/children"},
  };
  for (const auto& [folder, path] : children)
    EXPECT_EQ(COneDriveFileSystem::makeFolderChildrenRequestURI(folder).getPath().toUTF8(), path) << folder;
  // An empty host brings back the public Graph host, so tests that run later in this process do
  // not inherit the local address.
  COneDriveFileSystem::setGraphHost(String());
  EXPECT_EQ(COneDriveFileSystem::makeRequestURI("drive", String()).getHost().toUTF8(), "graph.microsoft.com");
}

TEST(OneDriveAddressing, SchemesUserAgentAndServiceID) {
  // The scheme is compared without regard to case, and a URI with neither account nor item path is
  // accepted too.
  for (const char* ok : {"ONEDRIVEGRAPH://x/a", "onedrivegraphbusiness://x/a", "onedrivegraph:///"})
    EXPECT_NO_THROW(COneDriveFileSystem::verifyOneDriveURI(CURI(ok))) << ok;
  // "onedrive" is refused as a scheme here, although getOAuthServiceID(false) returns the same
  // word as a service ID; the two sets of names are not interchangeable.
  for (const char* bad : {"onedrive://x/a", "dropbox://x/a"}) {
    try {
      COneDriveFileSystem::verifyOneDriveURI(CURI(bad));
      // Reached only when verifyOneDriveURI() returns normally, which would otherwise let the bad
      // scheme pass unnoticed.
      ADD_FAILURE() << bad;
    } catch (const CFileSystemError& e) {
      EXPECT_EQ(e.getProblem(), CFileSystemError::notSupported);
      // This one is an ASSERT because the next line dereferences the cause.
      ASSERT_TRUE(e.getCause());
      EXPECT_TRUE(e.getCause()->getMessage().startsWith("OneDrive Graph URI expected. Got ")) << bad;
    }
  }
  // Spaces are removed from the vendor and the application but kept in the version, as "1 2" shows
  // in the next check.
  EXPECT_EQ(COneDriveFileSystem::makeUserAgentOverride("Big Vendor", "Backup App", "1.2.3").toUTF8(),
            "NONISV|BigVendor|BackupApp/1.2.3");
  EXPECT_EQ(COneDriveFileSystem::makeUserAgentOverride("V", "A", "1 2").toUTF8(), "NONISV|V|A/1 2");
  // All three parts are required: if one is empty, there is no override at all rather than a
  // partly filled one.
  for (const auto& [v, a, n] : {std::tuple{"", "A", "1"}, std::tuple{"V", "", "1"}, std::tuple{"V", "A", ""}})
    EXPECT_TRUE(COneDriveFileSystem::makeUserAgentOverride(v, a, n).isEmpty());
  EXPECT_EQ(COneDriveFileSystem::getOAuthServiceID(true).toUTF8(), "onedrivegraph");
  EXPECT_EQ(COneDriveFileSystem::getOAuthServiceID(false).toUTF8(), "onedrive");
}

TEST(OneDriveAddressing, ErrorsTranslateToProblems) {
  // Without a code the property stays unset, so those cases can be decided by the HTTP status
  // alone.
  auto http = [](int status, const char* code = nullptr) {
    netloom::CNetRequestError e(status, "reason", "body", "https://h/v1.0/me/drive", "GET");
    if (code) e.setProp("oneDrive.code", code);
    return e;
  };
  // Carries a service code but no HTTP status, so the expected problem can only come from the
  // code.
  auto plain = [](const char* code) {
    CError e("graph said no");
    e.setProp("oneDrive.code", code);
    return e;
  };
  struct Case {
    const char* what;
    // The factory returns CError by value, so a network, OAuth or I/O error reaches the translator
    // as a plain CError. What the translator needs to tell them apart must therefore survive the
    // copy into the base type; it cannot rely on a dynamic cast.
    std::function<CError()> make;
    int problem;
  };
  // The cases fix an order of precedence. A known service code beats the status: itemNotFound with
  // 409 gives notFound. An unknown code falls back to the status: resourceLocked with 423 gives
  // accessDenied. A bare 409 stays unspecified, because no code says what the conflict was.
  const Case cases[] = {
      {"code wins over status", [&] { return http(409, "itemNotFound"); }, CFileSystemError::notFound},
      {"nameAlreadyExists", [&] { return plain("nameAlreadyExists"); }, CFileSystemError::alreadyExists},
      {"quotaLimitReached", [&] { return plain("quotaLimitReached"); }, CFileSystemError::insufficientSpace},
      {"BadRequest", [&] { return plain("BadRequest"); }, CFileSystemError::notSupported},
      {"serviceNotAvailable", [&] { return plain("serviceNotAvailable"); }, CFileSystemError::deviceLost},
      {"unknown code falls to status", [&] { return http(423, "resourceLocked"); }, CFileSystemError::accessDenied},
      {"404", [&] { return http(404); }, CFileSystemError::notFound},
      {"401", [&] { return http(401); }, CFileSystemError::accessDenied},
      {"403", [&] { return http(403); }, CFileSystemError::accessDenied},
      {"414", [&] { return http(414); }, CFileSystemError::notSupported},
      {"415", [&] { return http(415); }, CFileSystemError::notSupported},
      {"429", [&] { return http(429); }, CFileSystemError::networkFailure},
      {"502", [&] { return http(502); }, CFileSystemError::deviceLost},
      {"503", [&] { return http(503); }, CFileSystemError::deviceLost},
      {"504", [&] { return http(504); }, CFileSystemError::deviceLost},
      {"507", [&] { return http(507); }, CFileSystemError::insufficientSpace},
      {"409 without a code", [&] { return http(409); }, CFileSystemError::unspecified},
      {"oauth invalid_grant with a status",
       [&] {
         // The OAuth code must win over the HTTP status. Judged by its 503 alone, this error would
         // become deviceLost, and the caller would not learn that the login has expired.
         skyvault::COAuthError e("invalid_grant", "expired");
         e.setProp("responseCodeDomain", "http");
         e.setProp("responseCode", "503");
         return CError(e);
       },
       CFileSystemError::loginExpired},
      {"oauth temporarily_unavailable", [&] { return CError(skyvault::COAuthError("temporarily_unavailable", "")); },
       CFileSystemError::deviceLost},
      {"oauth other", [&] { return CError(skyvault::COAuthError("invalid_request", "")); },
       CFileSystemError::unspecified},
      {"io lock", [&] { return CError(basq::CIOError(basq::CIOError::lockNotSupported, "no locks")); },
       CFileSystemError::notSupported},
      {"io read", [&] { return CError(basq::CIOError(basq::CIOError::readError, "read")); }, -1},
      {"anything else", [&] { return CError("odd"); }, CFileSystemError::unspecified},
  };
  for (const Case& c : cases) EXPECT_EQ(problemOf(c.make()), c.problem) << c.what;
  // Errors of their own kind are thrown as they are, not copied.
  EXPECT_EQ(problemOf(CFileSystemError(CFileSystemError::insufficientSpace, CError("full"))), -1);
  // Passed directly instead of through a Case factory, so this error keeps its own type when it
  // reaches the translator.
  EXPECT_EQ(problemOf(basq::CURIIncompatibleError("not ours")), CFileSystemError::notSupported);
}

TEST(OneDriveFileInfo, ItemAnswers) {
  // Must exist before the first item is built, since the warnings are logged during construction.
  basq::CLogCapture log;
  const CURI uri("onedrivegraph:///Backups/!!.plan");
  // The answer carries both a folder and a file member, and the folder must win. Its name has a
  // guard at each end, and both come off to give ".plan".
  COneDriveFileInfo folder(uri, parse(R"({"id":"F1","name":"!!.plan!!","folder":{"childCount":0},"file":{},
      "parentReference":{"driveId":"D7"},"createdDateTime":"2024-05-01T10:00:00Z",
      "lastModifiedDateTime":"2024-05-02T11:30:15.250Z"})"));
  EXPECT_EQ(folder.getType(), basq::IFileInfoBase::typeFolder);
  EXPECT_EQ(folder.getItemName().toUTF8(), ".plan");
  EXPECT_EQ(folder.getCloudID().toUTF8(), "/drives/D7/items/F1");
  // A folder has no size to report, so asking for one throws instead of returning zero.
  EXPECT_THROW(folder.getSize(), CError);
  EXPECT_TRUE(folder.getCreatedTime().isValid());
  EXPECT_LT(folder.getCreatedTime(), folder.getDataModifiedTime());
  EXPECT_FALSE(folder.getMetaModifiedTime().isValid());
  EXPECT_TRUE(log.records().empty());

  // The size is 2^32 + 5; cut down to 32 bits it would read as 5. The empty name makes the item
  // take the last component of its URI, which is decoded like any other name.
  COneDriveFileInfo file(uri, parse(R"({"id":"A!1","name":"","file":{},"size":4294967301})"));
  EXPECT_EQ(file.getType(), basq::IFileInfoBase::typeFile);
  EXPECT_EQ(file.getSize(), 4294967301LL);
  EXPECT_EQ(file.getItemName().toUTF8(), ".plan");  // from the URI
  // Without a parentReference the drive is unknown, so the ID takes the form that refers to the
  // signed-in user's own drive.
  EXPECT_EQ(file.getCloudID().toUTF8(), "/me/drive/items/A!1");
  EXPECT_TRUE(log.contains("COneDriveFileInfo: Missing parentReference in JSON response for item '",
                           basq::LogWarning));

  // Drops the earlier records, so that the checks below can only be met by messages about the next
  // item.
  log.clear();
  // A damaged answer still gives a usable object: the type is unknown, the cloud ID is empty for
  // want of an id, and the unreadable date becomes an invalid time instead of an exception.
  COneDriveFileInfo neither(uri, parse(R"({"name":"x","parentReference":{},"size":"12",
      "lastModifiedDateTime":"not a date"})"));
  EXPECT_EQ(neither.getType(), basq::IFileInfoBase::typeUnknown);
  EXPECT_TRUE(neither.getCloudID().isEmpty());
  EXPECT_FALSE(neither.getDataModifiedTime().isValid());
  EXPECT_TRUE(log.contains("Missing driveId", basq::LogWarning));
  EXPECT_TRUE(log.contains("COneDriveFileInfo: Missing id in JSON response", basq::LogError));
  // JsonCpp raises an error when a member is looked up by name in an array, so the constructor has
  // to recognise such an answer before it reads any member.
  COneDriveFileInfo notAnObject(uri, parse("[1,2]"));
  EXPECT_EQ(notAnObject.getType(), basq::IFileInfoBase::typeUnknown);
}

TEST(OneDriveFileInfo, CloudIDs) {
  String drive, item;
  EXPECT_EQ(COneDriveFileInfo::encodeCloudId("", "").toUTF8(), "");
  // A drive without an item identifies nothing, so the result is empty and not a half-built path.
  EXPECT_EQ(COneDriveFileInfo::encodeCloudId("D", "").toUTF8(), "");
  // The exclamation marks inside both IDs are ordinary characters here; the name guards play no
  // part, and decoding gives back exactly what was encoded.
  const String id = COneDriveFileInfo::encodeCloudId("b!x-9", "01ABC!22");
  EXPECT_EQ(id.toUTF8(), "/drives/b!x-9/items/01ABC!22");
  EXPECT_TRUE(COneDriveFileInfo::decodeCloudId(id, drive, item));
  EXPECT_EQ(drive.toUTF8(), "b!x-9");
  EXPECT_EQ(item.toUTF8(), "01ABC!22");
  // This form names no drive, so the drive left over from the previous decode must be cleared.
  EXPECT_TRUE(COneDriveFileInfo::decodeCloudId("/me/drive/items/Q", drive, item));
  EXPECT_TRUE(drive.isEmpty());
  EXPECT_EQ(item.toUTF8(), "Q");
  // Near misses: root paths, a version prefix, IDs that stop too early and an unknown first
  // component must all be refused.
  for (const char* no : {"/me/drive/root:/a", "/drives/D/root", "/v1.0/me/drive", "/me", "/drives/D", "/x/items/Y",
                         ""}) {
    // Filled with junk first, to prove that a failed decode empties both outputs and cannot leave
    // an earlier ID behind.
    drive = "stale";
    item = "stale";
    EXPECT_FALSE(COneDriveFileInfo::decodeCloudId(no, drive, item)) << no;
    EXPECT_TRUE(drive.isEmpty() && item.isEmpty()) << no;
  }
}
