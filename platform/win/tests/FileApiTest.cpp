/*
 * Drives the file calls on real files in a temporary folder and checks the outcome from outside,
 * with getfattr, stat and plain reads. Most tests build backup records with a script, open a
 * target with CreateFileW and push the records through BackupWrite by way of feed, which also ends
 * the context. Named streams and other metadata are expected in extended attributes, access lists
 * in the mode bits.
 */
#include "win/FileApi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace {

using namespace win;
using strxtest::mustRunTool;
using strxtest::shellQuote;

// Widens byte by byte, which is right for ASCII paths only.
std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Records from the python maker of the Windows backup stream format.
std::string makeRecords(const strxtest::TempDir& dir, const std::string& json, bool winmeta = false) {
  // The two files are overwritten by the next call; the returned string is a copy and stays valid.
  strxtest::writeFile(dir / "streams.json", json);
  mustRunTool("python3 winstreams.py " + shellQuote(dir / "streams.json") + " " + shellQuote(dir / "records.bin") +
              (winmeta ? " --winmeta" : ""));
  return strxtest::readFile(dir / "records.bin");
}

// Closes the handle at the end of its scope, so a loop pass lets go of its file before the next
// one begins. Assigning h again does not close the earlier handle, and a copy would close it
// twice.
struct Opened {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Opened() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Feeds the bytes in pieces of the given size (0: all at once) and ends the
// context; the result of the last failing call, or ERROR_SUCCESS.
DWORD feed(HANDLE h, const std::string& bytes, size_t piece, bool security) {
  // Null asks BackupWrite for a new context. The same variable has to go through each call up to
  // the closing one, since it carries the position inside a record that was cut between pieces.
  LPVOID ctx = nullptr;
  DWORD result = ERROR_SUCCESS;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size() - at);
    DWORD written = 0;
    if (!BackupWrite(h, reinterpret_cast<const uint8_t*>(bytes.data()) + at, static_cast<DWORD>(n), &written, 0,
                     security, &ctx)) {
      // Read at once, before the closing call can change the last error.
      result = GetLastError();
      break;
    }
    EXPECT_EQ(written, n);
    at += n;
  }
  // Runs after a failure too, because the context has to be released either way; it must come back
  // as null.
  EXPECT_TRUE(BackupWrite(h, nullptr, 0, nullptr, 1, security, &ctx));
  EXPECT_EQ(ctx, nullptr);
  return result;
}

// The pattern takes in both user.winstrm and user.winmeta names. A file without them gives an
// empty string, so a search for an absent name simply finds nothing.
std::string attrs(const std::string& path) {
  return mustRunTool("getfattr -d -m '^user\\.win' --absolute-names " + shellQuote(path) + " 2>/dev/null");
}

class FileApi : public ::testing::Test {
 protected:
  strxtest::TempDir dir;
};

TEST_F(FileApi, RecordsBecomeFileDataStreamsOwnerAndModeInAnyPieces) {
  // The ids are those of the Windows stream format: 3 security, 1 file data, 4 named stream, 7
  // object id, 9 sparse block. The SIDs under S-1-22-1 and S-1-22-2 stand for Unix user 1234 and
  // group 4321. The access masks are 0x1F01FF, full access, and 0x1200A9, read and execute, which
  // become 7 and 5; nobody else is listed, so the mode is 750.
  const std::string streams = R"([
    {"id": 3, "sd": {"owner": "S-1-22-1-1234", "group": "S-1-22-2-4321",
                     "dacl": [["S-1-22-1-1234", 2032127], ["S-1-22-2-4321", 1179817]]}},
    {"id": 1, "data": "main data of the file"},
    {"id": 4, "name": "s1", "data": "first stream"},
    {"id": 4, "name": "empty", "data": ""},
    {"id": 7, "hex": "00112233445566778899aabbccddeeff"},
    {"id": 9, "offset": 100, "data": "sparse"}
  ])";
  std::string records = makeRecords(dir, streams);
  // A stream header without its name is 20 bytes long: pieces of 1 and 7 cut through it, 20 ends
  // exactly behind the first one. 0 passes the lot in one call.
  for (size_t piece : {size_t(0), size_t(1), size_t(7), size_t(20), size_t(65536)}) {
    SCOPED_TRACE(piece);
    std::string file = dir / ("f" + std::to_string(piece));
    Opened f;
    f.h = CreateFileW(u16(file).c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_OWNER | WRITE_DAC, 0, nullptr,
                      CREATE_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(f.h, INVALID_HANDLE_VALUE);
    ASSERT_EQ(feed(f.h, records, piece, true), ERROR_SUCCESS);
    // No context may be left over once feed has ended its own.
    EXPECT_EQ(getOpenBackupContextCount(), 0);
    std::string content = strxtest::readFile(file);
    // The sparse block puts 6 bytes at offset 100, so the file ends at 106, with a gap after the
    // 21 bytes of main data.
    ASSERT_EQ(content.size(), 106u);
    EXPECT_EQ(content.substr(0, 21), "main data of the file");
    EXPECT_EQ(content.substr(100), "sparse");
    std::string a = attrs(file);
    EXPECT_NE(a.find("user.winstrm.s1=\"first stream\""), std::string::npos) << a;
    EXPECT_NE(a.find("user.winstrm.empty"), std::string::npos) << a;
    // 0s is getfattr's mark for base64, used as the value is not text; the bytes themselves are
    // compared as hex next.
    EXPECT_NE(a.find("user.winmeta.7=0s"), std::string::npos) << a;
    EXPECT_EQ(mustRunTool("getfattr --absolute-names --only-values -n user.winmeta.7 " + shellQuote(file) + " | xxd -p"),
              "00112233445566778899aabbccddeeff\n");
    std::string st = mustRunTool("stat -c '%a %u %g' " + shellQuote(file));
    // Changing the owner takes root, so other users can check the mode alone.
    if (::geteuid() == 0) EXPECT_EQ(st, "750 1234 4321\n");
    else EXPECT_EQ(st.substr(0, 3), "750");
  }
}

TEST_F(FileApi, SecurityIsSkippedUnlessProcessedAndNeedsTheRightsToWriteIt) {
  // The descriptor names Everyone alone, which does not fit the mode 600 set below; a mode still
  // at 600 therefore shows that it was not applied.
  std::string records = makeRecords(dir, R"([{"id": 3, "sd": {"dacl": [["S-1-1-0", 1]]}}, {"id": 1, "data": "x"}])");
  std::string file = dir / "f";
  Opened f;
  f.h = CreateFileW(u16(file).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(f.h, INVALID_HANDLE_VALUE);
  ::chmod(file.c_str(), 0600);
  // With security processing off the record is passed over and the call still succeeds, although
  // the handle lacks WRITE_DAC.
  EXPECT_EQ(feed(f.h, records, 0, false), ERROR_SUCCESS);
  EXPECT_EQ(mustRunTool("stat -c %a " + shellQuote(file)), "600\n");
  // Without WRITE_DAC the descriptor cannot go on.
  EXPECT_EQ(feed(f.h, records, 0, true), ERROR_ACCESS_DENIED);
  EXPECT_EQ(mustRunTool("stat -c %a " + shellQuote(file)), "600\n");
}

TEST_F(FileApi, FolderTakesStreamsButNoFileData) {
  std::string folder = dir / "d";
  std::filesystem::create_directory(folder);
  Opened f;
  f.h = CreateFileW(u16(folder).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(f.h, INVALID_HANDLE_VALUE);
  // Pieces of 3 bytes cut through header, name and data on a folder as well.
  EXPECT_EQ(feed(f.h, makeRecords(dir, R"([{"id": 4, "name": "tag", "data": "on a folder"}])"), 3, false),
            ERROR_SUCCESS);
  EXPECT_NE(attrs(folder).find("user.winstrm.tag=\"on a folder\""), std::string::npos);
  // A folder has no main data to write to, so record id 1 is refused on the same handle that just
  // took a stream.
  EXPECT_EQ(feed(f.h, makeRecords(dir, R"([{"id": 1, "data": "x"}])"), 0, false), ERROR_ACCESS_DENIED);
  // Without backup semantics a folder does not open.
  EXPECT_EQ(CreateFileW(u16(folder).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(FileApi, RefusedAttributesAndBadRecordsFailTheirRecordOnly) {
  struct Case {
    const char* what;
    std::string streams;
    DWORD error;
  };
  // The broken records differ in where they fail: in the size field, in the name or in the
  // descriptor. A name size of 3 bytes is odd because UTF-16 names come in units of 2.
  const std::vector<Case> cases = {
      // More than any extended attribute may hold: refused at its header.
      {"huge stream", R"([{"id": 4, "name": "big", "data": ")" + std::string(70000, 'a') + R"("}])",
       ERROR_EAS_NOT_SUPPORTED},
      // More than one ext4 block: refused by the file system at its end.
      {"stream over a block", R"([{"id": 4, "name": "mid", "data": ")" + std::string(10000, 'b') + R"("}])",
       ERROR_EAS_NOT_SUPPORTED},
      {"negative size", R"([{"id": 7, "size": -5}])", ERROR_INVALID_DATA},
      {"odd name size", R"([{"id": 4, "rawname": "xy", "namesize": 3, "data": ""}])", ERROR_INVALID_DATA},
      {"empty stream name", R"([{"id": 4, "rawname": ":" , "data": ""}])", ERROR_INVALID_NAME},
      {"bad descriptor", R"([{"id": 3, "hex": "0100"}])", ERROR_INVALID_SECURITY_DESCR},
      // A list offset that wraps past the descriptor's end in 32 bits.
      {"DACL offset near 4 GiB", R"([{"id": 3, "hex": "01000480000000000000000000000000f9ffffff"}])",
       ERROR_INVALID_SECURITY_DESCR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string records = makeRecords(dir, c.streams);
    Opened f;
    f.h = CreateFileW(u16(dir / "f").c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC | WRITE_OWNER, 0, nullptr,
                      CREATE_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(f.h, INVALID_HANDLE_VALUE);
    // In pieces of 4096 the 10000-byte stream is complete only in the third call, so its error
    // comes from there; feed returns whichever call failed.
    EXPECT_EQ(feed(f.h, records, 4096, true), c.error);
    EXPECT_EQ(getOpenBackupContextCount(), 0);
  }
  // After a refused record the context takes the next header.
  std::string big = makeRecords(dir, R"([{"id": 4, "name": "big", "size": 70000}])", true);
  std::string next = makeRecords(dir, R"([{"id": 4, "name": "ok", "data": "fine"}])");
  Opened f;
  f.h = CreateFileW(u16(dir / "g").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  LPVOID ctx = nullptr;
  DWORD written = 0;
  // Called directly instead of through feed, since feed would end the context at the first failure
  // and this case needs it to live on.
  EXPECT_FALSE(BackupWrite(f.h, reinterpret_cast<const uint8_t*>(big.data()), static_cast<DWORD>(big.size()),
                           &written, 0, 0, &ctx));
  EXPECT_EQ(GetLastError(), ERROR_EAS_NOT_SUPPORTED);
  EXPECT_TRUE(BackupWrite(f.h, reinterpret_cast<const uint8_t*>(next.data()), static_cast<DWORD>(next.size()),
                          &written, 0, 0, &ctx));
  EXPECT_TRUE(BackupWrite(f.h, nullptr, 0, nullptr, 1, 0, &ctx));
  EXPECT_NE(attrs(dir / "g").find("user.winstrm.ok=\"fine\""), std::string::npos);
  // The refused stream must not leave a partial attribute behind.
  EXPECT_EQ(attrs(dir / "g").find("user.winstrm.big"), std::string::npos);
}

TEST_F(FileApi, CreateFileWRefusals) {
  std::string file = dir / "f";
  strxtest::writeFile(file, "old");
  // The Windows read-only attribute as the base library keeps it.
  mustRunTool("setfattr -n user.basq.winattr -v 1 " + shellQuote(file));
  EXPECT_EQ(CreateFileW(u16(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // CREATE_ALWAYS empties an existing file, so the refusal has to come before the truncation; the
  // old content proves it did.
  EXPECT_EQ(strxtest::readFile(file), "old");

  std::string target = dir / "outside";
  strxtest::writeFile(target, "keep");
  std::filesystem::create_symlink(target, dir / "link");
  // The link is neither followed nor replaced: the open fails and the target keeps its content.
  EXPECT_EQ(CreateFileW(u16(dir / "link").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_STOPPED_ON_SYMLINK);
  EXPECT_EQ(strxtest::readFile(target), "keep");

  // The parent folder is missing, which Windows tells apart from a missing file.
  EXPECT_EQ(CreateFileW(u16(dir / "no/such").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  Opened again;
  again.h = CreateFileW(u16(target).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(again.h, INVALID_HANDLE_VALUE);
  // Success also sets the last error here: CREATE_ALWAYS on an existing file reports
  // ERROR_ALREADY_EXISTS with a valid handle. Callers must look at the handle first.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(strxtest::readFile(target), "");
  // The address of a local variable was never handed out as a handle and must be refused. The
  // handle in again stays open until its destructor runs.
  EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(&again)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(FileApiErrors, WindowsAndErrnoNumbersMapBothWays) {
  // The round trip demands a separate Windows code for each errno listed; if EACCES and EROFS
  // shared one, one of them would come back as the other.
  for (int err : {ENOENT, EACCES, EEXIST, ENOSPC, ENAMETOOLONG, ELOOP, EBUSY, EROFS, EINVAL})
    EXPECT_EQ(errnoFromWindowsError(windowsErrorFromErrno(err)), err) << err;
  // The second argument marks an error from setting an extended attribute. There ENOSPC means that
  // the value does not fit, so it must not be reported as a full disk.
  EXPECT_EQ(windowsErrorFromErrno(ENOTSUP, true), ERROR_EAS_NOT_SUPPORTED);
  EXPECT_EQ(windowsErrorFromErrno(ENOSPC, true), ERROR_EAS_NOT_SUPPORTED);
  // Codes without an errno twin stay as they are, above errno's range.
  for (DWORD e : {ERROR_EAS_NOT_SUPPORTED, ERROR_USER_MAPPED_FILE, ERROR_INVALID_SECURITY_DESCR})
    EXPECT_EQ(errnoFromWindowsError(e), static_cast<int>(e));
}

}  // namespace
