// The Dropbox storage: path mapping, the argument header, the error maps
// as tables; then every request sequence against the Dropbox server of
// ours, as the server recorded it, with the faults the service answers
// with: conflicts, rate limits, an expired sign-in, an answer dropped after
// an upload's append.

#include <gtest/gtest.h>

#include <json/value.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "DropBoxTestSupport.h"
#include "basq/FileStream.h"
#include "basq/Log.h"
#include "basq/Path.h"
#include "basq/Stream.h"
#include "netloom/NetRequestError.h"
#include "skyvault/DropBoxRequests.h"
#include "skyvault/OAuthClient.h"
#include "skyvault/RequestRateLimiter.h"
#include "strxtest/FileSystemContract.h"
#include "strxtest/SparseFile.h"

using basq::CError;
using basq::CFileSystemError;
using basq::CProps;
using basq::CURI;
using basq::P;
using basq::String;
using dropboxtest::Account;
using dropboxtest::DropBoxServer;
using skyvault::CDropBoxFileSystem;
using skyvault::CDropBoxRequestMaker;

namespace {

// Turns what a call throws into a number that EXPECT_EQ can compare: the problem of a
// CFileSystemError, -2 for another CError, -1 when nothing was thrown. The order of the handlers
// matters, since CFileSystemError is a CError and would otherwise be caught by the wider one and
// lose its problem. Exceptions of other types pass through and fail the test.
int dropboxProblemOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const CFileSystemError& e) {
    return e.getProblem();
  } catch (const CError& e) {
    // Kept apart from -1, so that a failure of the wrong type is not taken for success.
    return -2;
  }
  return -1;
}

// What tryThrowBetterError makes of an error: its problem, -1 when it lets
// the error through.
int mapped(const CError& e) {
  try {
    CDropBoxFileSystem::tryThrowBetterError(e);
  } catch (const CFileSystemError& fe) {
    return fe.getProblem();
  }
  return -1;
}

std::string pathOf(const char* uriPath) {
  return CDropBoxFileSystem::getDropBoxPath(CURI(String(std::string("dropbox://ann@") + uriPath))).toUTF8();
}

// Counts records, not occurrences: a message that holds the text twice adds one.
int countLog(const basq::CLogCapture& log, const std::string& text) {
  int n = 0;
  for (const auto& r : log.records())
    if (r.message.toUTF8().find(text) != std::string::npos) ++n;
  return n;
}

// Makes the same bytes for the same size and seed, so a test can compare whole files. The i / 4093
// term keeps the pattern from repeating every 256 bytes. With it, two 20 MiB parts differ: at
// offset 20971520 the product adds 0 modulo 256, but 20971520 / 4093 is 5123, which adds 3.
// Swapped or repeated parts therefore change the content.
std::string bytesOf(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) + i / 4093) & 0xff);
  return s;
}

}  // namespace

// The "!!" prefix goes to the last segment alone: "/app/Thumbs.db" would be escaped,
// "/app/Thumbs.db/y" is not. A name that already starts with "!!" gets a second prefix, "!!x"
// becoming "!!!!x", so that taking one prefix off when reading gives back the name the caller
// used. The match ignores case, as THUMBS.DB shows, and "~$" counts at the start of a name but not
// inside it.
TEST(DropBoxMapping, PathsAndNameEscapes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/app", ""},
      {"/app/", ""},
      {"/app/a/b.txt", "/a/b.txt"},
      {"/app/a/Thumbs.db", "/a/!!Thumbs.db"},
      {"/app/Desktop.ini", "/!!Desktop.ini"},
      {"/app/THUMBS.DB", "/!!THUMBS.DB"},
      {"/app/~$report.docx", "/!!~$report.docx"},
      {"/app/~tmp1.tmp", "/!!~tmp1.tmp"},
      {"/app/.~lock", "/!!.~lock"},
      {"/app/ lead", "/!! lead"},
      {"/app/.DS_Store", "/!!.DS_Store"},
      {"/app/.dropbox.attr", "/!!.dropbox.attr"},
      {"/app/~notes.txt", "/~notes.txt"},
      {"/app/a~$b", "/a~$b"},
      {"/app/!!x", "/!!!!x"},
      {"/app/~$x/y", "/~$x/y"},
      {"/app/Thumbs.db/y", "/Thumbs.db/y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(out, pathOf(in)) << in;
  // Asked on the bare name, as this one ends in a carriage return and is awkward to write in a
  // URI.
  EXPECT_TRUE(CDropBoxFileSystem::needsNameEscape(String("Icon\r")));

  // What follows must be settled from the URIs alone, before a request is sent.
  P<CDropBoxFileSystem> fs = new CDropBoxFileSystem(CURI("http://127.0.0.1:1/oauth"), "app");
  // User, host and port stay in the root; of the path, the first segment stays, so /app/a/b gives
  // /app.
  CURI root = fs->getVolumeRootPath(CURI("dropbox://ann@host:77/app/a/b"));
  EXPECT_EQ("dropbox://ann@host:77/app", root.toString(false).toUTF8());
  EXPECT_EQ(CFileSystemError::notSupported, dropboxProblemOf([&] { fs->getVolumeRootPath(CURI("googledrive://ann@/app")); }));
  // The message is compared in full, because it has to name the URI that was refused. ADD_FAILURE
  // covers the case that nothing is thrown.
  try {
    fs->getFileInfo(CURI("googledrive://ann@/app/x"), true);
    ADD_FAILURE();
  } catch (const CFileSystemError& e) {
    EXPECT_EQ("Dropbox URI expected. Got googledrive://ann@/app/x", e.getMessage().toUTF8());
  }
  // Null, not an error, is the answer when no background copy is offered, so a caller has to test
  // the result before using it.
  EXPECT_EQ(nullptr, fs->backgroundCopyFileOrFolder(CURI("dropbox://ann@/app/a"), CURI("dropbox://ann@/app/b"), false,
                                                    nullptr));
  // A background operation with the wrong scheme is a failed operation.
  P<basq::IBackgroundOp> op = fs->backgroundDeleteFile(CURI("file:///x"), nullptr);
  // The call itself does not throw. It returns an operation that has already finished and keeps
  // the error until throwErrorIfFailed asks for it.
  ASSERT_TRUE(op);
  EXPECT_TRUE(op->hasFinished());
  EXPECT_EQ(CFileSystemError::notSupported, dropboxProblemOf([&] { op->throwErrorIfFailed(); }));
}

// The path holds a letter beyond ASCII, the DEL character, a character beyond 16 bits, quotes and
// a backslash. The header must stay plain ASCII on one line, and a parser that shares no code with
// the encoder must read the same path from it.
TEST(DropBoxMapping, TheArgumentHeaderIsOneASCIILineThatPythonReadsBack) {
  Json::Value v(Json::objectValue);
  v["path"] = String(u"/Bericht \u00e4\u007f\U0001F600 \"q\" \\").toUTF8();
  v["mute"] = true;
  const String header = CDropBoxFileSystem::encodeAPIArgHeader(v);
  const std::string text = header.toUTF8();
  EXPECT_EQ(std::string::npos, text.find('\n'));
  EXPECT_EQ(std::string::npos, text.find('\r'));
  // The cast is needed: where char is signed, a byte of 0x80 or more is negative and would pass as
  // less than 0x7f. The bound leaves out 0x7f itself, so DEL has to be escaped too.
  for (char c : text) EXPECT_LT(static_cast<unsigned char>(c), 0x7f) << text;
  EXPECT_NE(std::string::npos, text.find("\\u00e4"));
  EXPECT_NE(std::string::npos, text.find("\\u007f"));
  // JSON writes a character above U+FFFF as a surrogate pair. 0x1F600 - 0x10000 is 0xF600; its
  // upper ten bits, 0x3D, give d83d and its lower ten, 0x200, give de00.
  EXPECT_NE(std::string::npos, text.find("\\ud83d\\ude00"));
  strxtest::TempDir dir;
  strxtest::writeFile(dir.file("arg"), text);
  // The header reaches Python through a file, so its quotes and backslashes never meet the shell.
  // The path comes back as hex digits, which keeps the output independent of the locale's
  // encoding.
  const std::string back = strxtest::mustRunTool(
      "python3 -c \"import json,sys; print(json.load(open(sys.argv[1]))['path'].encode('utf-8').hex())\" " +
      dir.file("arg"));
  std::string hex;
  for (unsigned char c : v["path"].asString()) {
    // Two hex digits and the closing null. The loop variable is unsigned, so a byte such as 0xc3
    // prints as "c3" and is not sign-extended to more digits.
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  EXPECT_EQ(hex + "\n", back);
}

// A value read from text keeps its comments; the header drops them, since a
// "//" comment would swallow the rest of the one line.
TEST(DropBoxMapping, TheArgumentHeaderOfAParsedValueWithCommentsParsesBack) {
  for (const char* json : {"//\r-/", "{\"path\": \"/a\" // note\n, \"mute\": true /* x */}", "[1, // a\n 2]"}) {
    SCOPED_TRACE(json);
    Json::Value v;
    ASSERT_TRUE(skyvault::tryParseJSON(String(json), v));
    const std::string header = CDropBoxFileSystem::encodeAPIArgHeader(v).toUTF8();
    EXPECT_EQ(std::string::npos, header.find("//")) << header;
    EXPECT_EQ(std::string::npos, header.find("/*")) << header;
    Json::Value back;
    ASSERT_TRUE(skyvault::tryParseJSON(String::fromUTF8(header), back)) << header;
    // Json::Value compares contents and leaves comments out, so the two can be equal although v
    // still carries its comments.
    EXPECT_EQ(v, back) << header;
  }
}

// Each row pairs an error with the problem it must become; -1 stands for an error that is let
// through as it is. That holds for "io 3" and for an error that already is a CFileSystemError,
// whose own problem must not be overwritten.
TEST(DropBoxMapping, ErrorsBecomeTheProblemsTheEngineActsOn) {
  // Builds an HTTP error with the service's code as a property beside its status. With the default
  // of 409 the code decides: "path.not_found" and "path.conflict" share the status and end in
  // different problems.
  auto withCode = [](const char* code, int status = 409) {
    CError e("x", "http", status);
    e.setProp("dropBox.errorCode", code);
    return e;
  };
  struct Case {
    const char* what;
    // A pointer to a clone, because a CError held by value would slice COAuthError, CIOError and
    // CURIIncompatibleError down to their base and lose what tells them apart.
    P<CError> error;
    int problem;
  } cases[] = {
      {"not found code", (withCode("path.not_found")).clone(), CFileSystemError::notFound},
      {"lookup not found", (withCode("path_lookup.not_found")).clone(), CFileSystemError::notFound},
      {"insufficient space", (withCode("path.insufficient_space")).clone(), CFileSystemError::insufficientSpace},
      {"no write permission", (withCode("path.no_write_permission")).clone(), CFileSystemError::accessDenied},
      {"409 of another code", (withCode("path.conflict")).clone(), CFileSystemError::unspecified},
      {"401", (CError("x", "http", 401)).clone(), CFileSystemError::accessDenied},
      {"403", (CError("x", "http", 403)).clone(), CFileSystemError::accessDenied},
      {"404", (CError("x", "http", 404)).clone(), CFileSystemError::notFound},
      {"429", (CError("x", "http", 429)).clone(), CFileSystemError::networkFailure},
      {"503", (CError("x", "http", 503)).clone(), CFileSystemError::deviceLost},
      {"504", (CError("x", "http", 504)).clone(), CFileSystemError::deviceLost},
      {"507", (CError("x", "http", 507)).clone(), CFileSystemError::insufficientSpace},
      {"500", (CError("x", "http", 500)).clone(), CFileSystemError::unspecified},
      {"cannot connect", (CError("x", "sys", 12029)).clone(), CFileSystemError::deviceLost},
      {"invalid_grant", (skyvault::COAuthError("invalid_grant", "")).clone(), CFileSystemError::loginExpired},
      {"temporarily_unavailable", (skyvault::COAuthError("temporarily_unavailable", "")).clone(), CFileSystemError::deviceLost},
      {"invalid_scope", (skyvault::COAuthError("invalid_scope", "")).clone(), CFileSystemError::unspecified},
      {"io 14", (basq::CIOError(static_cast<basq::CIOError::Code>(14))).clone(), CFileSystemError::notSupported},
      {"io 3", (basq::CIOError(static_cast<basq::CIOError::Code>(3))).clone(), -1},
      {"uri incompatible", (basq::CURIIncompatibleError("x")).clone(), CFileSystemError::notSupported},
      {"file-system error", (CFileSystemError(CFileSystemError::folderNotEmpty, "x")).clone(), -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.problem, mapped(*c.error)) << c.what;
}

// The code is the outer tag and, if there is one, the tag nested below it, joined by a dot. The
// nested object may sit under the outer tag's own name or under "reason". A third level is
// dropped, so path, conflict, folder gives "path.conflict". An answer without "error", or one that
// is not an object, gives an empty code and no exception.
TEST(DropBoxMapping, ErrorDescriptionsAndReasons) {
  struct Case {
    const char* json;
    const char* code;
    // The text of the "dropBox.retryAfterSeconds" property, empty when it was not set. A wait of 0
    // or -4 is not taken over.
    const char* retryAfter;
  } cases[] = {
      {R"({"error_summary": "path/conflict/folder/", "error": {".tag": "path", "path": {".tag": "conflict",
          "conflict": {".tag": "folder"}}}})", "path.conflict", ""},
      {R"({"error": {".tag": "path", "reason": {".tag": "conflict"}}})", "path.conflict", ""},
      {R"({"error": {".tag": "too_many_files"}})", "too_many_files", ""},
      {R"({"error": {".tag": "too_many_write_operations", "retry_after": 3}})", "too_many_write_operations", "3"},
      {R"({"error": {".tag": "x", "retry_after": 0}})", "x", ""},
      {R"({"error": {".tag": "x", "retry_after": -4}})", "x", ""},
      {R"({"error_summary": "s"})", "", ""},
      {R"([1, 2])", "", ""},
  };
  for (const auto& c : cases) {
    Json::Value v;
    ASSERT_TRUE(skyvault::tryParseJSON(String(c.json), v)) << c.json;
    // A fresh error for each row: the wait is written into it as a side effect, and the 3 of one
    // row would otherwise still be there in the next.
    CError e("x");
    EXPECT_EQ(c.code, CDropBoxRequestMaker::readErrorDescription(v, e).toUTF8()) << c.json;
    EXPECT_EQ(c.retryAfter, e.getProp("dropBox.retryAfterSeconds").toUTF8()) << c.json;
  }
  // At most the first two parts of the slash-separated reason count, so "a/b/.." and "a/b/c/.."
  // both give "a.b". A trailing slash adds no empty part: "a/" gives "a" and not "a.".
  const std::pair<const char*, const char*> reasons[] = {
      {"a/b/..", "a.b"}, {"a/b/c/..", "a.b"}, {"plain", "plain"}, {"a/", "a"}, {"", ""}, {"to/conflict/file/", "to.conflict"}};
  for (const auto& [reason, code] : reasons)
    EXPECT_EQ(code, CDropBoxRequestMaker::errorCodeFromReason(String(reason)).toUTF8()) << reason;
}

namespace {

// The request base's reading of a failed answer, without a request: the
// description then comes from the error's "serverMessage", or from its
// status line.
class CDetailsProbe : public CDropBoxRequestMaker {
 public:
  // The base wants a full request description, but no test sends this one.
  CDetailsProbe(CDropBoxFileSystem* fs)
      : CDropBoxRequestMaker(new skyvault::CRequestRecycler(1), skyvault::COAuthLogin(), fs,
                             CURI("https://127.0.0.1:1/2/files/x"), "POST") {}
  String details(CError& error, int32_t status) { return updateErrorObjectWithDetails(error, nullptr, status); }
};

}  // namespace

TEST(DropBoxMapping, ErrorDetailsFromTheServerMessageOrTheStatusLine) {
  P<CDropBoxFileSystem> fs = new CDropBoxFileSystem(CURI("http://127.0.0.1:1/oauth"), "app");
  P<CDetailsProbe> probe = new CDetailsProbe(fs);
  // The message is JSON, so the code comes from its tags. The user's text and the summary are kept
  // as properties of the error for later readers.
  CError fromMessage("x", "http", 409,
                     CProps{{"serverMessage", R"({"error_summary": "to/conflict/", "user_message": "taken",
                                                  "error": {".tag": "to", "to": {".tag": "conflict"}}})"}});
  EXPECT_EQ("to.conflict", probe->details(fromMessage, 409).toUTF8());
  EXPECT_EQ("taken", fromMessage.getProp("dropBox.userMessage").toUTF8());
  EXPECT_EQ("to/conflict/", fromMessage.getProp("dropBox.errorSummary").toUTF8());
  // "not json" cannot be parsed, so the text after the status number in the status line,
  // "path/not_found/..", serves as the summary, and the code is made from it.
  CError fromLine("x", "http", 409, CProps{{"serverMessage", "not json"}, {"httpStatusLine", "HTTP/1.1 409 path/not_found/.."}});
  EXPECT_EQ("path.not_found", probe->details(fromLine, 409).toUTF8());
  EXPECT_EQ("path/not_found/..", fromLine.getProp("dropBox.errorSummary").toUTF8());
  // Only 401 and 409 are read.
  CError other("x", "http", 403, CProps{{"serverMessage", R"({"error": {".tag": "x"}})"}});
  EXPECT_EQ("", probe->details(other, 403).toUTF8());
  // The property must be absent, not merely empty, so the error looks as it did before the call.
  EXPECT_FALSE(other.hasProp("dropBox.errorCode"));
}

// --- against the server ---------------------------------------------------------

class DropBox : public ::testing::Test {
 protected:
  // The order of these three members matters: they are built from top to bottom and destroyed in
  // reverse, so the account finds a running server and fs refers into an account that already
  // exists.
  DropBoxServer server;
  Account account{server};
  CDropBoxFileSystem& fs = *account.fs;

  // Writes straight to the server's disk. No request is made, so nothing is added to the server's
  // log and a test can prepare files between two checks of it.
  void put(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(server.onDisk(path)).parent_path());
    strxtest::writeFile(server.onDisk(path), content);
  }
  void mkdir(const std::string& path) { std::filesystem::create_directories(server.onDisk(path)); }
  // Uploads the content with overwriting allowed, waits for the end and returns the error's
  // message, or an empty string on success. Callers compare with "", so a failure prints its
  // reason.
  std::string store(const std::string& path, const std::string& content) {
    P<basq::TBuffer<unsigned char>> b =
        new basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(content.data()), content.size());
    P<basq::IBackgroundOp> op = fs.backgroundStore(Account::uri(path), static_cast<int64_t>(content.size()),
                                                   P<basq::CBufferStream>(new basq::CBufferStream(b)).get(), true,
                                                   nullptr);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns a string.
    EXPECT_TRUE(op->waitFinished(600000));
    try {
      op->throwErrorIfFailed();
    } catch (const CError& e) {
      return e.getMessage().toUTF8();
    }
    return "";
  }
};

TEST_F(DropBox, TheFileSystemKeepsTheContract) {
  mkdir("/contract");
  strxtest::expectFileSystemContract(fs, Account::uri("/contract"));
}

TEST_F(DropBox, InformationExistenceAndAccount) {
  put("/f", "12345");
  mkdir("/d");
  // log() returns the calls recorded since it was last asked and starts afresh. A bare call like
  // this one empties it before a check.
  server.log();
  // The root of the location is a folder without any request.
  EXPECT_TRUE(fs.folderExists(Account::uri("")));
  EXPECT_TRUE(fs.quickCheckFolderAccessible(Account::uri("")));
  EXPECT_FALSE(fs.fileExists(Account::uri("")));
  EXPECT_EQ("", server.log());
  EXPECT_TRUE(fs.fileExists(Account::uri("/f")));
  EXPECT_EQ(5, fs.getFileInfo(Account::uri("/f"), true)->getSize());
  EXPECT_TRUE(fs.getFileInfo(Account::uri("/f"), true)->getDataModifiedTime().isValid());
  EXPECT_TRUE(fs.folderExists(Account::uri("/d")));
  EXPECT_FALSE(fs.fileExists(Account::uri("/d")));
  // The existence checks answer false for a missing path, also when its parent is missing, while
  // getFileInfo has nothing to return and throws notFound.
  EXPECT_FALSE(fs.pathExists(Account::uri("/missing")));
  EXPECT_FALSE(fs.folderExists(Account::uri("/missing/deeper")));
  EXPECT_EQ(CFileSystemError::notFound, dropboxProblemOf([&] { fs.getFileInfo(Account::uri("/missing"), true); }));
  EXPECT_EQ(4000, fs.getFreeSpaceInFolder(Account::uri("")));
  EXPECT_EQ("Ann Tester", fs.getAccountOrUserNameUsedForAccess(Account::uri("")).toUTF8());
  // Where the service has no counterpart, the call must fail with notSupported and not return a
  // made-up value.
  EXPECT_EQ(CFileSystemError::notSupported, dropboxProblemOf([&] { fs.getFileSectorSize(Account::uri("/f")); }));
  EXPECT_EQ(CFileSystemError::notSupported,
            dropboxProblemOf([&] { fs.createFileHardLink(Account::uri("/f"), Account::uri("/g")); }));
  // The escaped name goes to the service with its prefix and reads back.
  ASSERT_EQ("", store("/Thumbs.db", "t"));
  EXPECT_TRUE(std::filesystem::exists(server.onDisk("/!!Thumbs.db")));
  EXPECT_TRUE(fs.fileExists(Account::uri("/Thumbs.db")));
}

TEST_F(DropBox, ListingsOfThreePagesAndCraftedNames) {
  mkdir("/list");
  for (const char* n : {"a", "b", "c", "d", "e"}) put(std::string("/list/") + n, n);
  // Five items in pages of two make three pages, 2 + 2 + 1: one list_folder and two continue
  // requests. The iterator has to fetch the later pages by itself.
  server.control("pagesize=2");
  server.log();
  P<basq::IFolderContentsIterator> it = fs.getFolderContents(Account::uri("/list"));
  std::string names;
  while (it->nextItem()) names += it->getItemName().toUTF8();
  EXPECT_EQ("abcde", names);
  EXPECT_EQ("/2/files/list_folder path=/list\n/2/files/list_folder/continue\n/2/files/list_folder/continue\n",
            server.log());

  basq::P<basq::CLogCapture> log = new basq::CLogCapture();
  mkdir("/crafted");
  // Of these seven names one can be a file name: "!!ok", which loses its prefix and is listed as
  // "ok". "!!.." looks harmless until its prefix is gone and ".." is left, so the check has to
  // look at the unescaped name.
  server.control("crafted=/crafted", R"(["..", "a/b", "!!..", "", "!!ok", ".", "x\\u0001"])");
  it = fs.getFolderContents(Account::uri("/crafted"));
  names.clear();
  while (it->nextItem()) names += it->getItemName().toUTF8() + ";";
  EXPECT_EQ("ok;", names);
  // One record for each of the six refused names.
  EXPECT_EQ(6, countLog(*log, "Skipping listed item whose name cannot be a file name"));
}

TEST_F(DropBox, ABigDeleteGoesFolderByFolderAndStaysInside) {
  mkdir("/big/A/inner");
  mkdir("/big/B");
  put("/big/file", "f");
  mkdir("/sibling");
  // Makes the server refuse to delete /big in one go, which sends deleteFile down its slower path:
  // list the folder, delete its subfolders one by one, then ask for the folder again.
  server.control("toomany=/big");
  server.log();
  fs.deleteFile(Account::uri("/big"), false);
  // A and B get a request of their own. "file" does not, as it goes with the last delete, and
  // neither does "inner", as it goes with A.
  EXPECT_EQ("/2/files/delete path=/big\n/2/files/list_folder path=/big\n/2/files/delete path=/big/B\n"
            "/2/files/delete path=/big/A\n/2/files/delete path=/big\n",
            server.log());
  EXPECT_FALSE(std::filesystem::exists(server.onDisk("/big")));
  EXPECT_TRUE(std::filesystem::exists(server.onDisk("/sibling")));

  // Crafted names never leave the folder: ".." is not deleted as a child.
  mkdir("/crafted");
  mkdir("/crafted/keep");
  server.control("toomany=/crafted");
  // Joined to the folder, ".." and "!!.." without its prefix would both name the parent of
  // /crafted, here the root, and deleting that would take /sibling with it. "a/.." is refused as
  // well, so "keep" is the one child that gets a request.
  server.control("crafted=/crafted", R"(["..", "!!..", "a/..", "keep"])");
  fs.deleteFile(Account::uri("/crafted"), false);
  EXPECT_EQ("/2/files/delete path=/crafted\n/2/files/list_folder path=/crafted\n/2/files/delete path=/crafted/keep\n"
            "/2/files/delete path=/crafted\n",
            server.log());
  EXPECT_TRUE(std::filesystem::exists(server.onDisk("/sibling")));
  EXPECT_TRUE(std::filesystem::exists(server.onDisk("")));
  // A missing item is problem 1 unless the caller allows it.
  EXPECT_EQ(CFileSystemError::notFound, dropboxProblemOf([&] { fs.deleteFile(Account::uri("/never"), false); }));
  // Needs no assertion: an error that escapes here fails the test.
  fs.deleteFile(Account::uri("/never"), true);
}

TEST_F(DropBox, MovesAndCopiesOntoExistingItems) {
  put("/src", "new");
  put("/dst", "old");
  mkdir("/folder");
  server.log();
  // Without overwriting, the conflict ends the move after a single request, and the target is not
  // looked at.
  EXPECT_EQ(CFileSystemError::alreadyExists,
            dropboxProblemOf([&] { fs.moveFileOrFolder(Account::uri("/src"), Account::uri("/dst"), false); }));
  EXPECT_EQ("/2/files/move from_path=/src to_path=/dst\n", server.log());
  fs.moveFileOrFolder(Account::uri("/src"), Account::uri("/dst"), true);
  // With overwriting, the move is tried first and the target is looked at only after the conflict.
  // The metadata request has to come before the delete, since the service's delete takes whole
  // folders as readily as files.
  EXPECT_EQ("/2/files/move from_path=/src to_path=/dst\n/2/files/get_metadata path=/dst\n"
            "/2/files/delete path=/dst\n/2/files/move from_path=/src to_path=/dst\n",
            server.log());
  EXPECT_EQ("new", strxtest::readFile(server.onDisk("/dst")));
  // The target vanishes between the check and its delete: the second move
  // still goes, and the move succeeds.
  put("/src2", "again");
  put("/dst2", "old");
  server.control("gone=/dst2");
  server.log();
  fs.moveFileOrFolder(Account::uri("/src2"), Account::uri("/dst2"), true);
  EXPECT_EQ("/2/files/move from_path=/src2 to_path=/dst2\n/2/files/get_metadata path=/dst2\n"
            "/2/files/delete path=/dst2\n/2/files/move from_path=/src2 to_path=/dst2\n",
            server.log());
  EXPECT_EQ("again", strxtest::readFile(server.onDisk("/dst2")));
  // A folder in the way is never replaced.
  EXPECT_EQ(CFileSystemError::alreadyExists,
            dropboxProblemOf([&] { fs.moveFileOrFolder(Account::uri("/dst"), Account::uri("/folder"), true); }));
  EXPECT_TRUE(std::filesystem::is_directory(server.onDisk("/folder")));
  // Drops the requests of the refused move, so the copies below start with an empty log.
  server.log();

  put("/c1", "one");
  put("/c2", "two");
  try {
    fs.copyFile(Account::uri("/c1"), Account::uri("/c2"), false);
    ADD_FAILURE();
  } catch (const CFileSystemError& e) {
    EXPECT_EQ(CFileSystemError::alreadyExists, e.getProblem());
  }
  EXPECT_EQ("/2/files/copy from_path=/c1 to_path=/c2\n", server.log());
  fs.copyFile(Account::uri("/c1"), Account::uri("/c2"), true);
  // A copy goes from the conflict to the delete without asking for metadata, so it takes three
  // requests where the move takes four.
  EXPECT_EQ("/2/files/copy from_path=/c1 to_path=/c2\n/2/files/delete path=/c2\n"
            "/2/files/copy from_path=/c1 to_path=/c2\n",
            server.log());
  EXPECT_EQ("one", strxtest::readFile(server.onDisk("/c2")));
}

// Every token expires after one request: each step of a move over a file
// (move, the target's metadata, its delete, the second move) meets an
// expired token, refreshes it and goes on.
TEST_F(DropBox, AMoveOverAFileGoesOnWhenItsTokenExpiresOnTheWay) {
  put("/src", "new");
  put("/dst", "old");
  server.log();
  server.proxyControl("expire=1&uses=1");
  basq::P<basq::CLogCapture> log = new basq::CLogCapture();
  fs.moveFileOrFolder(Account::uri("/src"), Account::uri("/dst"), true);
  EXPECT_EQ("/2/files/move from_path=/src to_path=/dst\n/2/files/get_metadata path=/dst\n"
            "/2/files/delete path=/dst\n/2/files/move from_path=/src to_path=/dst\n",
            server.log());
  EXPECT_EQ("new", strxtest::readFile(server.onDisk("/dst")));
  EXPECT_FALSE(std::filesystem::exists(server.onDisk("/src")));
  // One refresh for each of the four steps. The log above still holds each step once, so a request
  // turned away for its token does not show up there as a second call.
  EXPECT_EQ(4, countLog(*log, "Skyvault: Finished refreshing authorization"));
}

// Each step of a move over a file whose answer breaks off once, inside its
// head or its body, or is lost after the service acted: the step is asked
// again as any request is, and the move ends with the new bytes in place
// and the source gone. A broken answer to the target's metadata is no
// reason to report the first move's conflict.
TEST_F(DropBox, AMoveOverAFileGoesOnWhenAnAnswerOfAStepBreaksOff) {
  // In force for the whole test, so the limiter works by this clock while the answers break off.
  skyvaulttest::TestClock clock;
  // Three steps with three modes each make nine rounds.
  const char* steps[] = {"/2/files/move", "/2/files/get_metadata", "/2/files/delete"};
  int n = 0;
  for (const char* step : steps) {
    for (const char* mode : {"head-cut", "cut", "drop-after"}) {
      SCOPED_TRACE(std::string(step) + " " + mode);
      // The first declarator is complete before the second starts, so both names carry the raised
      // number: /s1 and /d1, then /s2 and /d2. With new names and new content in each round, files
      // left by an earlier one cannot satisfy the checks.
      const std::string src = "/s" + std::to_string(++n), dst = "/d" + std::to_string(n);
      put(src, "new " + std::to_string(n));
      put(dst, "old");
      // count=1 breaks one answer, so the repeated request gets through. For the move step that is
      // the first move, whose answer is the conflict. For a delete with drop-after the target is
      // already gone when the step is asked again, and the move must still go on.
      server.call("/_control/fail?match=POST%20" + std::string(step) + "&mode=" + mode + "&count=1");
      fs.moveFileOrFolder(Account::uri(src), Account::uri(dst), true);
      EXPECT_EQ("new " + std::to_string(n), strxtest::readFile(server.onDisk(dst)));
      EXPECT_FALSE(std::filesystem::exists(server.onDisk(src)));
      // Takes the rule away, so that it cannot reach into the next round.
      server.call("/_control/fail?clear=1");
    }
  }
  // What the limiter learned on the test clock means nothing to the tests after.
  skyvault::CRequestRateLimiterManager::get()->clearAllLimiters();
}

// The index's write-back: a replace goes through only while the file is at
// the rev its writer read (an outside write in between changes it), and a
// retried upload whose first answer was lost counts as done.
TEST_F(DropBox, AReplaceGoesThroughOnlyOverTheRevisionItsWriterRead) {
  skyvaulttest::TestClock clock;
  struct Case {
    const char* what;
    bool replacedBetween;
    const char* fault;  // a mode of the upload's one fault, or none
    // The expected result. It is the opposite of replacedBetween in each of the four rows: a lost
    // answer must not change the outcome.
    bool moved;
  };
  const Case cases[] = {
      {"unchanged", false, nullptr, true},
      {"replaced by another writer", true, nullptr, false},
      {"unchanged, the upload's answer lost", false, "drop-after", true},
      {"replaced, the upload's answer lost", true, "drop-after", false},
  };
  EXPECT_EQ(fs.getFileVersionTag(Account::uri("/index")), String()) << "a missing file has no version";
  // Asks for versions the way a caller with any file system would. The assertion stops the test on
  // null, since the loop calls through this pointer.
  P<basq::IVersionedFiles> versions = basq::versionedFilesOf(&fs, Account::uri("/index"));
  ASSERT_TRUE(versions) << "Dropbox offers versions";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("/index", "read");
    // Read before the other writer's change, as the index's writer would. Taken after it, the tag
    // would match the new file and the replace would go through.
    const String tag = versions->getFileVersionTag(Account::uri("/index"));
    ASSERT_FALSE(tag.isEmpty());
    put("/index.new", "ours");
    if (c.replacedBetween) put("/index", "theirs, longer");
    // Compares two booleans: the tag is unchanged exactly when nobody wrote in between.
    EXPECT_NE(versions->getFileVersionTag(Account::uri("/index")) == tag, c.replacedBetween) << "the rev follows writes";
    // Armed after the files are in place and the tag is read, so it meets the replace's upload.
    // With drop-after the service has already stored the bytes and changed the rev when the answer
    // is lost. The repeated upload still names the old rev, so the mismatch is the writer's own
    // doing and must not be reported as another writer's.
    if (c.fault)
      server.call("/_control/fail?match=POST%20/2/files/upload&mode=" + std::string(c.fault) + "&count=1");
    server.log();
    EXPECT_EQ(versions->moveOverIfVersion(Account::uri("/index.new"), Account::uri("/index"), tag), c.moved);
    const std::string calls = server.log();
    // The condition travels in the upload itself, as "update" mode, so the service compares and
    // writes in one step. A check by the client beforehand would leave time for another write
    // between the two.
    EXPECT_NE(calls.find("mode={\".tag\": \"update\""), std::string::npos) << calls;
    if (c.fault) {
      // Without this, a rule that matched nothing would let the row pass with no fault in it.
      EXPECT_NE(server.call("/_faults").find("upload"), std::string::npos) << "the fault fired";
    }
    server.call("/_control/fail?clear=1");
    // A refused replace leaves the other writer's bytes alone and keeps /index.new; one that went
    // through has used it up.
    EXPECT_EQ(strxtest::readFile(server.onDisk("/index")), c.moved ? "ours" : "theirs, longer");
    EXPECT_EQ(std::filesystem::exists(server.onDisk("/index.new")), !c.moved);
    // Does nothing, and does not throw, when the file is already gone.
    std::filesystem::remove(server.onDisk("/index.new"));
  }
  skyvault::CRequestRateLimiterManager::get()->clearAllLimiters();
}

TEST_F(DropBox, FoldersWithMissingParentsAndUniqueNames) {
  // True means the folder was made, along with its missing parents; false means it was there
  // already.
  EXPECT_TRUE(fs.ensureFolderExists(Account::uri("/p/q/r"), 511));
  EXPECT_TRUE(std::filesystem::is_directory(server.onDisk("/p/q/r")));
  EXPECT_FALSE(fs.ensureFolderExists(Account::uri("/p/q/r"), 511));
  server.log();
  EXPECT_FALSE(fs.ensureFolderExists(Account::uri("/p"), 511));
  // For an existing folder a single look is enough, and no create request follows. createFolder
  // below treats the same folder as an error.
  EXPECT_EQ("/2/files/get_metadata path=/p\n", server.log());
  EXPECT_EQ(CFileSystemError::alreadyExists, dropboxProblemOf([&] { fs.createFolder(Account::uri("/p"), 511); }));

  // The name is also taken on the server when the call returns: an ordinary file of that name
  // exists there.
  const CURI unique = fs.createUniqueFilename(Account::uri("/p"), "u-");
  EXPECT_TRUE(std::filesystem::is_regular_file(server.onDisk("/p/" + unique.getName().toUTF8())));
  // Makes each name that starts with "t-" count as taken, so no try can succeed and the limit on
  // tries has to end the loop.
  server.control("taken=t-");
  server.log();
  try {
    fs.createUniqueFilename(Account::uri("/p"), "t-");
    ADD_FAILURE();
  } catch (const CFileSystemError& e) {
    EXPECT_EQ(CFileSystemError::unspecified, e.getProblem());
    EXPECT_EQ("Unable to find unique DropBox filename even after 10 tries.", e.getMessage().toUTF8());
  }
  const std::string log = server.log();
  // The log ends each call with a newline, so ten newlines are ten requests, one for each try.
  EXPECT_EQ(10, static_cast<int>(std::count(log.begin(), log.end(), '\n'))) << log;
}

// The limit for one request is 20 MiB, 20 * 1048576 = 20971520 bytes, and a file of exactly that
// size still fits. One byte more opens a session whose finish carries the last byte. 50 MiB goes
// as 20 + 20 + 10, with the rest again in the finish. An empty file still needs its one request,
// or it would not exist.
TEST_F(DropBox, UploadsInOneRequestOrInSessionsOfTwentyMiB) {
  struct Case {
    size_t size;
    std::string calls;
  } cases[] = {
      {0, "/2/files/upload path=/up mode=overwrite bytes=0\n"},
      {20971520, "/2/files/upload path=/up mode=overwrite bytes=20971520\n"},
      {20971521,
       "/2/files/upload_session/start bytes=20971520\n/2/files/upload_session/finish offset=20971520 bytes=1\n"},
      {52428800,
       "/2/files/upload_session/start bytes=20971520\n"
       "/2/files/upload_session/append_v2 offset=20971520 bytes=20971520\n"
       "/2/files/upload_session/finish offset=41943040 bytes=10485760\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // The two sizes that are one byte apart get different seeds, 3 and 4, so their contents differ
    // from the first byte on.
    const std::string content = bytesOf(c.size, static_cast<int>(c.size % 7));
    server.log();
    ASSERT_EQ("", store("/up", content));
    EXPECT_EQ(c.calls, server.log());
    EXPECT_EQ(content, strxtest::readFile(server.onDisk("/up")));
  }
  // Without overwrite an existing file is "already exists".
  P<basq::TBuffer<unsigned char>> b = new basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>("x"), 1);
  P<basq::IBackgroundOp> op = fs.backgroundStore(Account::uri("/up"), 1,
                                                 P<basq::CBufferStream>(new basq::CBufferStream(b)).get(), false,
                                                 nullptr);
  op->waitFinished(60000);
  EXPECT_EQ(CFileSystemError::alreadyExists, dropboxProblemOf([&] { op->throwErrorIfFailed(); }));
}

// Offsets above 2^32: 4.5 GiB from a sparse file go up in one session of
// 20 MiB parts, the server's file is the source's, and reads above 2^32
// come back.
TEST(DropBoxBigFiles, AFileAbove4GiBGoesUpInSessionPartsAndComesBack) {
  strxtest::TempDir local;
  DropBoxServer server(local.file("server"));
  Account account(server);
  const std::string path = local.file("big.bin");
  // 9 * 2^29 is 4831838208 bytes, 4.5 GiB. The int64_t is needed before the shift, as the result
  // does not fit in 32 bits.
  const int64_t size = int64_t(9) << 29, part = 20971520;
  // Marks at the start, just below 2^32, beyond it and in the last 8 bytes. An offset cut to 32
  // bits would turn the third into 123456, where no mark was written, and the read back would
  // fail.
  const std::vector<int64_t> marks{0, (int64_t(1) << 32) - 5, (int64_t(1) << 32) + 123456, size - 8};
  strxtest::writeSparseFile(path, size, marks);
  P<basq::CFileStream> in = new basq::CFileStream(basq::fromHostPath(path), basq::IIOStream::accessRead,
                                                  basq::TFlags<basq::IIOStream::Flags>());
  server.log();
  P<basq::IBackgroundOp> op = account.fs->backgroundStore(Account::uri("/big.bin"), size, in.get(), false, nullptr);
  ASSERT_TRUE(op->waitFinished(1200000));
  op->throwErrorIfFailed();
  // The operation reads from this stream while it runs, so it is closed only after the wait.
  in->close();
  std::string expected = "/2/files/upload_session/start bytes=" + std::to_string(part) + "\n";
  int64_t offset = part;
  // Runs while more than one part is left, so the last piece, full or short, belongs to the
  // finish. Here that makes 229 appends after the start, and a finish of 8388608 bytes at offset
  // 4823449600.
  for (; size - offset > part; offset += part)
    expected += "/2/files/upload_session/append_v2 offset=" + std::to_string(offset) + " bytes=" + std::to_string(part) + "\n";
  expected += "/2/files/upload_session/finish offset=" + std::to_string(offset) +
              " bytes=" + std::to_string(size - offset) + "\n";
  // A part whose answer did not come in time (a loaded machine, a full
  // disk) is sent again at its offset: a retry, not another part.
  std::string calls;
  {
    std::istringstream lines(server.log());
    std::string line, last;
    // Drops a line only when it equals the one just before it. The offsets make the lines of
    // different parts differ, so a part that is missing or out of order still shows in the
    // comparison.
    while (std::getline(lines, line))
      if (line != last) calls += (last = line) + "\n";
  }
  EXPECT_EQ(expected, calls);
  // Hashed here: the server's own hash of 4.5 GiB can outlast a request's answer time under load.
  const auto sha256 = [](const std::string& file) {
    // sha256sum prints 64 hex digits and then the file's name. The name is cut off, as the two
    // paths differ.
    return strxtest::mustRunTool("sha256sum " + strxtest::shellQuote(file)).substr(0, 64);
  };
  EXPECT_EQ(sha256(path), sha256(server.onDisk("/big.bin")));
  P<basq::IIOStream> back =
      account.fs->createStream(Account::uri("/big.bin"), basq::IIOStream::accessRead, basq::IIOStream::flagNone);
  EXPECT_EQ(size, back->getLength());
  // Reads at the marks only, which tests the high offsets without fetching 4.5 GiB again.
  strxtest::expectMarks(*back, marks);
  back->close();
}

TEST_F(DropBox, StreamsReadRangesAndWriteWholeFiles) {
  const std::string content = bytesOf(300000, 3);
  put("/s", content);
  server.log();
  P<basq::IIOStream> s = fs.createStream(Account::uri("/s"), basq::IIOStream::accessRead, basq::IIOStream::flagNone);
  EXPECT_EQ(300000, s->getLength());
  std::string part(1000, '\0');
  // Moving before the first read costs nothing: the download starts at 200000 and no byte before
  // it is fetched.
  s->seek(200000);
  s->read(part.data(), 1000);
  EXPECT_EQ(content.substr(200000, 1000), part);
  s->close();
  const std::string log = server.log();
  // Compares the beginning of the log, so further requests after the first download do not matter.
  EXPECT_EQ(0u, log.find("/2/files/get_metadata path=/s\n/2/files/download path=/s range=bytes=200000-")) << log;

  P<basq::IIOStream> w = fs.createStream(Account::uri("/w"), basq::IIOStream::accessReadWrite,
                                         basq::IIOStream::flagNone);
  // Small writes are collected and sent as one upload; one large write is
  // one upload of its own.
  for (size_t at = 0; at < 100000; at += 4096) w->write(content.data() + at, std::min<int64_t>(4096, 100000 - at));
  // The file must be complete after close, including what was still being collected: 24 writes of
  // 4096 bytes and a last one of 1696 make 100000.
  w->close();
  EXPECT_EQ(content.substr(0, 100000), strxtest::readFile(server.onDisk("/w")));
  // /w exists by now, so it is opened with flagTruncate to be written anew from position 0.
  w = fs.createStream(Account::uri("/w"), basq::IIOStream::accessReadWrite, basq::IIOStream::flagTruncate);
  w->write(content.data(), 300000);
  w->close();
  EXPECT_EQ(content, strxtest::readFile(server.onDisk("/w")));
  // No partial uploads: a write into an existing file elsewhere than at 0.
  P<basq::IIOStream> again = fs.createStream(Account::uri("/w"), basq::IIOStream::accessReadWrite,
                                             basq::IIOStream::flagNone);
  again->seek(10);
  // Write and flush stand together because a small write may just be collected, and the refusal
  // then comes with the flush.
  EXPECT_EQ(CFileSystemError::partialWriteUnsupported, dropboxProblemOf([&] {
              again->write("zz", 2);
              again->flush();
            }));
  // The refused write must leave the stored file as it was.
  EXPECT_EQ(content, strxtest::readFile(server.onDisk("/w")));
}

// 50 MiB is the size that gives a session with one append. The service has taken that part, but
// the client never learns it, so the upload must report an error and send no finish. Since the
// file comes into being with the finish, nothing may appear at the path.
TEST_F(DropBox, AnAnswerDroppedAfterAnAppendFailsTheUpload) {
  server.control("dropafter=/2/files/upload_session/append_v2");
  const std::string message = store("/dropped", bytesOf(52428800, 5));
  EXPECT_NE("", message);
  EXPECT_FALSE(std::filesystem::exists(server.onDisk("/dropped")));
  const std::string log = server.log();
  // Shows that the upload got as far as the append and did not fail earlier for another reason.
  EXPECT_NE(std::string::npos, log.find("/2/files/upload_session/append_v2 offset=20971520")) << log;
  EXPECT_EQ(std::string::npos, log.find("/2/files/upload_session/finish")) << log;
}

TEST_F(DropBox, RateLimitsAndAnExpiredTokenAreWaitedOutAndRefreshed) {
  put("/f", "x");
  server.control("status429=4&writes=2");
  // The 429 answers must not reach the caller: each of the four checks waits as needed and still
  // returns true.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(fs.fileExists(Account::uri("/f")));
  // Asks the manager for the limiter that the file system's own requests to this address use, to
  // read the rate they have left it with.
  P<skyvault::CRequestRateLimiter> limiter = skyvault::CRequestRateLimiterManager::get()->getLimiterForURI(
      fs.apiURI("/2/files/get_metadata"), "-dropbox-", -1, 2.0);
  // However far the 429 answers have slowed it, the rate may not be below the 2.0 passed in above.
  EXPECT_GE(limiter->getCurrRateLimit(), 2.0);

  basq::CProps before, after;
  ASSERT_TRUE(account.logins->getLoginInfo(dropboxtest::kAccount, before));
  // Set up after the rate-limit part, so the count below covers the expired token alone.
  basq::P<basq::CLogCapture> log = new basq::CLogCapture();
  server.expireTokens();
  EXPECT_TRUE(fs.fileExists(Account::uri("/f")));
  // The second check finds the new token in place, so two calls cause one refresh.
  EXPECT_TRUE(fs.fileExists(Account::uri("/f")));
  EXPECT_EQ(1, countLog(*log, "Skyvault: Refreshing authorization"));
  ASSERT_TRUE(account.logins->getLoginInfo(dropboxtest::kAccount, after));
  // The new token must have reached the stored login, or the next reader of it would start with
  // the expired one.
  EXPECT_NE(before.get("accessToken"), after.get("accessToken"));
  const auto records = log->records();
  for (const auto& r : records) {
    // Neither the old token nor the new one may appear in a log message, not even in those written
    // during the refresh.
    EXPECT_EQ(std::string::npos, r.message.toUTF8().find(before.get("accessToken").toUTF8()));
    EXPECT_EQ(std::string::npos, r.message.toUTF8().find(after.get("accessToken").toUTF8()));
  }
}
