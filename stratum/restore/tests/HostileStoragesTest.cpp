// Storages and servers changed the way an attacker would, against the real
// programs: hostile_storages.py says what each case changes and checks.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/BackupParams.h"
#include "strx/BackupStorageProperties.h"
#include "strx/FileSystemBackupChest.h"
#include "strx/FolderIndexFile.h"
#include "strx/LocalStorage.h"
#include "strx/LocalStorageFile.h"
#include "strxtest/FolderTree.h"
#include "strxtest/NginxServer.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace {

// A folder index part of a local storage as it is stored.
struct StoredIndexPart {
  basq::CURI uri;
  basq::String name;
  basq::CTime stored;
  basq::TBuffer<unsigned char> data;
};

// Every folder index part of the local storage, read whole.
std::vector<StoredIndexPart> folderIndexParts(basq::IFileSystem* fs, const std::string& storage) {
  std::vector<StoredIndexPart> parts;
  for (const auto& e : std::filesystem::recursive_directory_iterator(storage)) {
    if (!e.is_regular_file() || e.path().filename().string().find_first_not_of("0123456789") != std::string::npos)
      continue;
    const basq::CURI uri(basq::fromHostPath(e.path().string()), false);
    basq::P<strx::CLocalStorageFileReader> file = new strx::CLocalStorageFileReader(fs, uri);
    if (!file->getFilename().startsWith(u"F-") || !strx::CFolderIndexFileID::isValid(file->getFilename().substr(2)))
      continue;
    StoredIndexPart& part = parts.emplace_back();
    part.uri = uri;
    part.name = file->getFilename();
    part.stored = file->getStoreTime();
    file->readData(part.data, 0, -1);
  }
  return parts;
}

// Stores the bytes in the part's place, under its name and store time.
void storeIndexPart(basq::IFileSystem* fs, const StoredIndexPart& part, const unsigned char* data, size_t size) {
  basq::P<strx::CLocalStorageFileWriter> put = new strx::CLocalStorageFileWriter();
  put->writeFile(fs, part.uri, part.name, part.stored, data, static_cast<int32_t>(size));
}

// Stores the writer's part in the part's place.
void storeIndexPart(basq::IFileSystem* fs, const StoredIndexPart& part, strx::CFolderIndexWriter& writer) {
  basq::CBufferStream out;
  basq::CDataOutStream dout(&out);
  writer.store(dout);
  storeIndexPart(fs, part, out.getBuffer().getData(), out.getBuffer().getUsed());
}

// Stores the writer's part under the part's name through the storage, which
// dates it now.
void storeIndexPartByTheStorage(basq::IFileSystem* fs, const strxtest::TempDir& dir, const std::string& storage,
                                const StoredIndexPart& part, strx::CFolderIndexWriter& writer) {
  basq::CBufferStream out;
  basq::CDataOutStream dout(&out);
  writer.store(dout);
  const std::string temp = dir / "storeTemp";
  std::filesystem::create_directories(temp);
  const strx::CFolderIndexFileID id(part.name.substr(2));
  basq::P<strx::CLocalStorage> local = new strx::CLocalStorage(fs, basq::CURI(basq::fromHostPath(storage), false),
                                                               basq::CURI(basq::fromHostPath(temp), false), false,
                                                               basq::TPathImpl<basq::CWindowsPathTraits>(), nullptr);
  local->uploadFolderIndexPart(id.getEncryptedFolderPath() + "-" + basq::toHexString(id.getRunID()), id.getPartNum(),
                               out.getBuffer().getData(), static_cast<int32_t>(out.getBuffer().getUsed()),
                               id.getLastPart(), id.getLastPartTotalFolderDataSize(), id.getType());
}

// What rewrites a storage's index parts with the right key: its file
// system, and the keys and parameters of the password "hostile pw".
struct IndexRewriter {
  basq::P<basq::IFileSystem> fs = new basq::CFileSystem();
  basq::P<reliq::CPasswordKeyCache> keys =
      new reliq::CPasswordKeyCache(basq::TCryptBuffer<char>::fromString("hostile pw"));
  basq::P<strx::CBackupParams> params = new strx::CBackupParams();
  IndexRewriter() { params->setEncryptPassword(basq::TCryptBuffer<char>::fromString("hostile pw")); }
};

// The part's entries, each a reader standing on it, and their names.
void readIndexPart(StoredIndexPart& part, reliq::CPasswordKeyCache* keys,
                   std::vector<basq::P<strx::CFolderIndexReader>>& entries, std::vector<basq::String>& names) {
  basq::CBufferStream in(&part.data);
  basq::CDataInStream din(&in);
  strx::CFolderIndexReader reader;
  reader.load(din, keys);
  while (reader.next()) {
    entries.push_back(reader.cloneCurrEntry());
    names.push_back(reader.getCurrName());
  }
}

// An entry as it stands under the name, with the data records of another.
void addEntryWithDataOf(strx::CFolderIndexWriter& writer, const basq::String& name,
                        const strx::CFolderIndexReader& entry, const strx::CFolderIndexReader& data) {
  std::vector<strx::CFolderIndexData> refs;
  for (int32_t k = 0; k < data.getCurrDataCount(); ++k) refs.push_back(data.getCurrData(k));
  writer.addEntry(name, entry.getCurrChanged(), entry.getCurrNodeID(), entry.getCurrMetaInfo(),
                  refs.empty() ? nullptr : refs.data(), static_cast<int32_t>(refs.size()));
}

struct HostileCase {
  const char* name;
  bool webdav;  // goes through the script's recording proxy in front of nginx
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileStorages : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileStorages, HoldAgainstTheRealPrograms) {
  const char* bin = std::getenv("STRX_TEST_BINARY_DIR");
  ASSERT_TRUE(bin);
  strxtest::TempDir dir;
  std::unique_ptr<strxtest::NginxServer> nginx;
  std::string dav;
  if (GetParam().webdav) {
    nginx = std::make_unique<strxtest::NginxServer>(false, false, true);
    dav = " --dav " + strxtest::shellQuote("http://127.0.0.1:" + std::to_string(nginx->plainPort));
  }
  const strxtest::ToolResult r = strxtest::runTool(
      "python3 restore/tests/hostile_storages.py --tools " + strxtest::shellQuote(std::string(bin) + "/../tools") +
      " --work " + strxtest::shellQuote(dir / "work") + " --case " + GetParam().name + dav + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("held"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileStorages,
                         ::testing::Values(HostileCase{"zip-unencrypted-swap", false},
                                           HostileCase{"zip-bombs", false},
                                           HostileCase{"zip-damaged-entry", false},
                                           HostileCase{"file-copy-links", false},
                                           HostileCase{"open-files", false},
                                           HostileCase{"webdav-login-over-http", true},
                                           HostileCase{"webdav-huge-propfind", true},
                                           HostileCase{"oauth-huge-lifetime", false}),
                         [](const ::testing::TestParamInfo<HostileCase>& i) {
                           // "webdav-login-over-http" is WebdavLoginOverHttp.
                           std::string name;
                           bool upper = true;
                           for (const char* c = i.param.name; *c; ++c) {
                             if (*c == '-') {
                               upper = true;
                               continue;
                             }
                             name += upper ? char(std::toupper(static_cast<unsigned char>(*c))) : *c;
                             upper = false;
                           }
                           return name;
                         });

// A part of the storage's folder index rewritten by someone who holds the
// password: one entry renamed. Whatever the restore cannot read whole and
// sound names its folder, in the restore and in verify.
struct RenamedEntry {
  const char* name;
  const char16_t* to;         // XX's new name; none: the part's sealed bytes changed
  const char* logged;         // in the restore's log
  const char* loggedFolder;   // the folder the log names, below the source
  const char* verifyLine;     // in verify's first line, after the folder
  int problems;
  bool engineDetail;          // the library's own text, with --verbose
};

void PrintTo(const RenamedEntry& c, std::ostream* out) { *out << c.name; }

class RenamedFolderIndexEntries : public ::testing::TestWithParam<RenamedEntry> {};

TEST_P(RenamedFolderIndexEntries, AreNamedByTheRestoreAndByVerify) {
  const RenamedEntry& c = GetParam();
  const char* bin = std::getenv("STRX_TEST_BINARY_DIR");
  ASSERT_TRUE(bin);
  const std::string tools = std::string(bin) + "/../tools/";
  strxtest::TempDir dir;
  const std::string source = dir / "source", storage = dir / "storage", control = dir / "control";
  std::filesystem::create_directories(source + "/XX");
  std::filesystem::create_directories(source + "/YY");
  strxtest::writeFile(source + "/XX/x.txt", std::string(58, 'x'));
  strxtest::writeFile(source + "/YY/y.txt", std::string(11, 'y'));
  const std::string env = "STRX_PASSWORD=" + strxtest::shellQuote("hostile pw") + " ";
  auto run = [&](const std::string& command) { return strxtest::runTool(env + tools + command + " 2>&1"); };
  ASSERT_EQ(run("strx_backup " + strxtest::shellQuote(source) + " " + strxtest::shellQuote(storage) + " " +
                strxtest::shellQuote(control))
                .exitCode,
            0);
  basq::P<basq::IFileSystem> fs = new basq::CFileSystem();
  basq::P<reliq::CPasswordKeyCache> keys = new reliq::CPasswordKeyCache(basq::TCryptBuffer<char>::fromString("hostile pw"));
  basq::P<strx::CBackupParams> params = new strx::CBackupParams();
  params->setEncryptPassword(basq::TCryptBuffer<char>::fromString("hostile pw"));
  int rewritten = 0;
  for (StoredIndexPart& part : folderIndexParts(fs.get(), storage)) {
    basq::CBufferStream in(&part.data);
    basq::CDataInStream din(&in);
    strx::CFolderIndexReader reader;
    reader.load(din, keys.get());
    if (!c.to) {
      // The source folder's part (the one that names XX), its sealed bytes
      // changed near their end.
      bool names = false;
      while (reader.next()) names |= reader.getCurrName() == u"XX";
      if (!names) continue;
      part.data.getData()[part.data.getUsed() - 20] ^= 0x55;
      storeIndexPart(fs.get(), part, part.data.getData(), part.data.getUsed());
      ++rewritten;
      continue;
    }
    strx::CFolderIndexWriter writer(params.get());
    bool renamed = false;
    while (reader.next()) {
      basq::String entry = reader.getCurrName();
      if (entry == u"XX") {
        entry = basq::String(c.to);
        renamed = true;
      }
      std::vector<strx::CFolderIndexData> refs;
      for (int32_t i = 0; i < reader.getCurrDataCount(); ++i) refs.push_back(reader.getCurrData(i));
      writer.addEntry(entry, reader.getCurrChanged(), reader.getCurrNodeID(), reader.getCurrMetaInfo(),
                      refs.empty() ? nullptr : refs.data(), static_cast<int32_t>(refs.size()));
    }
    if (!renamed) continue;
    storeIndexPart(fs.get(), part, writer);
    ++rewritten;
  }
  ASSERT_EQ(rewritten, 1);
  // The source folder's entries now read c.to and YY: the restore names the
  // folder it cannot restore whole, and so does verify.
  const std::string sourceFolder = "C:" + std::filesystem::path(source).string();
  std::string windowsFolder = sourceFolder;
  for (char& ch : windowsFolder)
    if (ch == '/') ch = '\\';
  strxtest::ToolResult r = run("strx_restore " + strxtest::shellQuote(storage) + " " + strxtest::shellQuote(dir / "dest"));
  // Both folders' files come back, but not as a success.
  EXPECT_EQ(r.exitCode, 3) << r.out;
  EXPECT_NE(("\n" + r.out).find("\nrestoredBytes 69\n"), std::string::npos) << r.out;
  // Its first line says what is damaged, in words, as verify's does.
  const std::string restoreFirst = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(restoreFirst.rfind("strx_restore: the storage is damaged: ", 0), 0u) << r.out;
  for (const char* library : {"Decryption failed", "decompress", "error:", "Invalid", "Refused"})
    EXPECT_EQ(restoreFirst.find(library), std::string::npos) << r.out;
  const std::string log = strxtest::readFile(dir / "restoreLog.txt");
  EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  std::string logged;  // the log doubles each backslash
  for (char ch : windowsFolder + c.loggedFolder) logged += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
  EXPECT_NE(log.find(",\"" + logged + "\","), std::string::npos) << log;
  r = run("strx_storage verify " + strxtest::shellQuote(storage));
  EXPECT_EQ(r.exitCode, 3) << r.out;
  const std::string first = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(first.rfind("strx_storage: the storage is damaged: ", 0), 0u) << r.out;
  EXPECT_NE(first.find(windowsFolder + "'" + c.verifyLine), std::string::npos) << r.out;
  for (const char* library : {"Decryption failed", "decompress", "error:", "Invalid"})
    EXPECT_EQ(first.find(library), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("problems " + std::to_string(c.problems)), std::string::npos) << r.out;
  // The engine's detail of the damage only when asked for.
  EXPECT_EQ(r.out.find("strx_storage: detail: "), std::string::npos) << r.out;
  r = run("strx_storage verify --verbose " + strxtest::shellQuote(storage));
  EXPECT_EQ(r.exitCode, 3) << r.out;
  EXPECT_EQ(r.out.find("strx_storage: detail: ") != std::string::npos, c.engineDetail) << r.out;
  // Without the password verify reads no folder index and says so.
  r = strxtest::runTool("STRX_PASSWORD=" + strxtest::shellQuote("another") + " " + tools + "strx_storage verify " +
                        strxtest::shellQuote(storage) + " 2>&1");
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find("the password does not open the storage"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Renames, RenamedFolderIndexEntries,
    ::testing::Values(
        // Out of order: the part is damaged; its folder is not restored whole.
        RenamedEntry{"OutOfOrder", u"ZZ", "does not sort after 'ZZ'", "", " (run 1) holds an entry 'YY' that does not sort after 'ZZ'", 1, true},
        // In order: XX's index names a folder no parent names, XY one without an index.
        RenamedEntry{"InOrder", u"XY", "The storage is damaged: the folder index of '", "\\XX",
                     " does not name its folder 'XX', of which the storage holds an index", 1, false},
        RenamedEntry{"ParentName", u"..", "Refused to restore an item '..'", "",
                     " (run 1) holds an entry '..', which is no plain file name", 1, false},
        // What the cipher and the decompressor make of it varies with the
        // run's key: the words say which, the library's text stays out.
        RenamedEntry{"SealedBytes", nullptr, "", "", " (run 1): it", 1, true}),
                         [](const ::testing::TestParamInfo<RenamedEntry>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// The source folder's index part rewritten with the right key by someone
// who changes its file entries: what the part holds no longer fits the
// items the run stored. Verify names it; the restore names it, exits 3 and
// brings back every file that still reads as itself.
struct EntryRewrite {
  const char* name;
  // Changes the entries (in their stored order).
  std::function<void(std::vector<strx::CFolderIndexReader*>&, std::vector<basq::String>&)> change;
  std::vector<std::string> lost;  // the files that do not come back
  const char* damage;              // in verify's line and the restore's, after the folder
};

void PrintTo(const EntryRewrite& c, std::ostream* out) { *out << c.name; }

// How the rewritten part goes back: in its place under its name and store
// time, or through the storage as a writer stores it, which dates it when it
// is stored, after its run ended.
enum class StoredBack { inPlace, byTheStorage };

class RewrittenFileEntries : public ::testing::TestWithParam<std::tuple<EntryRewrite, StoredBack>> {};

size_t indexOf(const std::vector<basq::String>& names, const char16_t* name) {
  return static_cast<size_t>(std::find(names.begin(), names.end(), basq::String(name)) - names.begin());
}

TEST_P(RewrittenFileEntries, AreDamageThatVerifyAndTheRestoreNameWhileTheOtherFilesComeBack) {
  const EntryRewrite& c = std::get<0>(GetParam());
  const StoredBack storedBack = std::get<1>(GetParam());
  const char* bin = std::getenv("STRX_TEST_BINARY_DIR");
  ASSERT_TRUE(bin);
  const std::string tools = std::string(bin) + "/../tools/";
  strxtest::TempDir dir;
  const std::string source = dir / "source", storage = dir / "storage", control = dir / "control";
  const std::map<std::string, std::string> files = {{"XX", std::string(20, 'x')},   {"aXb", std::string(15, 'a')},
                                                    {"Yetc", std::string(12, 'y')}, {"s", std::string(10, 's')},
                                                    {"d/pwned.txt", std::string(12, 'p')}};
  std::filesystem::create_directories(source + "/d");
  for (const auto& [path, data] : files) strxtest::writeFile(source + "/" + path, data);
  const std::string env = "STRX_PASSWORD=" + strxtest::shellQuote("hostile pw") + " ";
  auto run = [&](const std::string& command) { return strxtest::runTool(env + tools + command); };
  ASSERT_EQ(run("strx_backup " + strxtest::shellQuote(source) + " " + strxtest::shellQuote(storage) + " " +
                strxtest::shellQuote(control) + " 2>&1")
                .exitCode,
            0);
  IndexRewriter rw;
  int rewritten = 0;
  for (StoredIndexPart& part : folderIndexParts(rw.fs.get(), storage)) {
    std::vector<basq::P<strx::CFolderIndexReader>> entries;
    std::vector<basq::String> names;
    readIndexPart(part, rw.keys.get(), entries, names);
    if (indexOf(names, u"XX") == names.size()) continue;
    std::vector<strx::CFolderIndexReader*> order;
    for (auto& entry : entries) order.push_back(entry.get());
    c.change(order, names);
    strx::CFolderIndexWriter writer(rw.params.get());
    for (size_t i = 0; i < order.size(); ++i) addEntryWithDataOf(writer, names[i], *order[i], *order[i]);
    if (storedBack == StoredBack::inPlace)
      storeIndexPart(rw.fs.get(), part, writer);
    else
      storeIndexPartByTheStorage(rw.fs.get(), dir, storage, part, writer);
    ++rewritten;
  }
  ASSERT_EQ(rewritten, 1);
  std::string windowsFolder = "C:" + source;
  for (char& ch : windowsFolder)
    if (ch == '/') ch = '\\';
  const std::string said = "the storage is damaged: the folder index of '" + windowsFolder + "' (run 1) " + c.damage;

  strxtest::ToolResult r = run("strx_storage verify " + strxtest::shellQuote(storage) + " 2>&1");
  EXPECT_EQ(r.exitCode, 3) << r.out;
  EXPECT_NE(r.out.find("strx_storage: " + said), std::string::npos) << r.out;

  r = run("strx_restore " + strxtest::shellQuote(storage) + " " + strxtest::shellQuote(dir / "dest") + " 2>" +
          strxtest::shellQuote(dir / "stderr"));
  EXPECT_EQ(r.exitCode, 3) << r.out;
  const std::string err = strxtest::readFile(dir / "stderr");
  EXPECT_NE(err.find("strx_restore: the storage is damaged: "), std::string::npos) << err;
  EXPECT_NE(err.find(said), std::string::npos) << err;
  const std::string into = "restoredInto ";
  const size_t at = r.out.find(into);
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string tree = r.out.substr(at + into.size(), r.out.find('\n', at) - at - into.size());
  for (const auto& [path, data] : files) {
    SCOPED_TRACE(path);
    const bool lost = std::find(c.lost.begin(), c.lost.end(), path) != c.lost.end();
    EXPECT_EQ(std::filesystem::exists(tree + "/" + path), !lost);
    if (!lost) {
      EXPECT_EQ(strxtest::readFile(tree + "/" + path), data);
    }
  }
  // Nothing under a name the backup never saw.
  size_t count = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tree)) count += e.is_regular_file();
  EXPECT_EQ(count, files.size() - c.lost.size());
}

void swapContents(std::vector<strx::CFolderIndexReader*>& order, std::vector<basq::String>& names, const char16_t* a,
                  const char16_t* b) {
  std::swap(order[indexOf(names, a)], order[indexOf(names, b)]);
}

const EntryRewrite kEntryRewrites[] = {
    EntryRewrite{"RenamedFile",
                 [](auto&, auto& names) { names[indexOf(names, u"XX")] = u"XY"; },
                 {"XX"},
                 "holds an entry 'XY' that points to the data that run stored for 'XX'"},
    EntryRewrite{"DroppedFile",
                 [](auto& order, auto& names) {
                   const size_t i = indexOf(names, u"aXb");
                   order.erase(order.begin() + static_cast<std::ptrdiff_t>(i));
                   names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
                 },
                 {"aXb"},
                 "names no entry for 'aXb', which that run stored in the folder"},
    // The names stay in order; each reads the other's data.
    EntryRewrite{"SwappedFiles", [](auto& order, auto& names) { swapContents(order, names, u"aXb", u"Yetc"); },
                 {"aXb", "Yetc"},
                 "holds an entry 'aXb' that points to the data that run stored for 'Yetc'"},
    // Out of order: each entry still reads as itself.
    EntryRewrite{"SwappedPlaces",
                 [](auto& order, auto& names) {
                   const size_t a = indexOf(names, u"aXb"), b = indexOf(names, u"Yetc");
                   std::swap(order[a], order[b]);
                   std::swap(names[a], names[b]);
                 },
                 {},
                 "holds an entry 'Yetc' that does not sort after 'aXb'"}};

INSTANTIATE_TEST_SUITE_P(Rewrites, RewrittenFileEntries,
                         ::testing::Combine(::testing::ValuesIn(kEntryRewrites),
                                            ::testing::Values(StoredBack::inPlace, StoredBack::byTheStorage)),
                         [](const ::testing::TestParamInfo<std::tuple<EntryRewrite, StoredBack>>& i) {
                           return std::string(std::get<0>(i.param).name) +
                                  (std::get<1>(i.param) == StoredBack::inPlace ? "InPlace" : "ByTheStorage");
                         });

// A storage that another writer of the same records made: one run of src
// (files XX, Yetc, aXb, s, d/pwned.txt and links c, r), then the root
// folder's index part stored back through the storage with its entry XX
// renamed XY. Every entry that still reads as itself comes back, XY is
// named, and the restore is no success, with one writer or several.
TEST(RenamedEntryStorage, GivesBackEveryEntryThatStillReadsAsItselfAndNamesTheRenamedOne) {
  const char* bin = std::getenv("STRX_TEST_BINARY_DIR");
  ASSERT_TRUE(bin);
  const std::string tools = std::string(bin) + "/../tools/";
  strxtest::TempDir dir;
  strxtest::mustRunTool("tar -xf restore/tests/data/renamed-entry-storage.tar -C " + strxtest::shellQuote(dir.str()));
  const std::string src = dir / "src";
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    const std::string dest = dir / (std::string("dest") + threads), err = dir / (std::string("stderr") + threads);
    const strxtest::ToolResult r = strxtest::runTool(
        "STRX_PASSWORD=hostile-restore-pw " + tools + "strx_restore " + strxtest::shellQuote(dir / "storage") + " " +
        strxtest::shellQuote(dest) + " --threads " + threads + " 2>" + strxtest::shellQuote(err));
    EXPECT_EQ(r.exitCode, 3) << r.out;
    EXPECT_NE(("\n" + r.out).find("\nerrors 2\n"), std::string::npos) << r.out;
    const std::string said = strxtest::readFile(err);
    EXPECT_NE(said.find("strx_restore: the storage is damaged: the folder index entry of '"), std::string::npos)
        << said;
    EXPECT_NE(said.find("\\XY' points to the data a run stored for 'XX'"), std::string::npos) << said;
    const std::string tree = dest + "/C_tmp_renamed-entry_src";
    for (const char* file : {"Yetc", "aXb", "s", "d/pwned.txt"}) {
      SCOPED_TRACE(file);
      ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(tree + "/" + file)));
      EXPECT_EQ(strxtest::readFile(tree + "/" + file), strxtest::readFile(src + "/" + file));
    }
    for (const char* link : {"c", "r"}) {
      SCOPED_TRACE(link);
      ASSERT_TRUE(std::filesystem::is_symlink(tree + "/" + link));
      EXPECT_EQ(std::filesystem::read_symlink(tree + "/" + link), std::filesystem::read_symlink(src + "/" + link));
    }
    // Nothing under a name the backup never saw, nor XX from XY's data.
    size_t entries = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tree))
      entries += e.is_symlink() || !e.is_directory();
    EXPECT_EQ(entries, 6u);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tree + "/XY")));
  }
}

// Two files whose second run found them changed and their bytes as they
// were: their entries keep the first run's batch records. The second run's
// index part rewritten with the right key, each entry holding the other's
// record: verify names it as the restore does, which restores neither.
TEST(KeptDataRewritten, AnEntryPointingToDataKeptForAnotherNameIsNamedByVerifyAndTheRestore) {
  const char* bin = std::getenv("STRX_TEST_BINARY_DIR");
  ASSERT_TRUE(bin);
  const std::string tools = std::string(bin) + "/../tools/";
  strxtest::TempDir dir;
  const std::string source = dir / "source", storage = dir / "storage", control = dir / "control";
  std::filesystem::create_directories(source);
  strxtest::writeFile(source + "/aXb", std::string(15, 'a'));
  strxtest::writeFile(source + "/Yetc", std::string(12, 'y'));
  strxtest::writeFile(source + "/s", std::string(10, 's'));
  const std::string env = "STRX_PASSWORD=" + strxtest::shellQuote("hostile pw") + " ";
  auto run = [&](const std::string& command) { return strxtest::runTool(env + tools + command); };
  const std::string backup = "strx_backup " + strxtest::shellQuote(source) + " " + strxtest::shellQuote(storage) + " " +
                             strxtest::shellQuote(control) + " 2>&1";
  ASSERT_EQ(run(backup).exitCode, 0);
  for (const char* name : {"aXb", "Yetc"})
    std::filesystem::last_write_time(source + "/" + name,
                                     std::filesystem::last_write_time(source + "/" + name) - std::chrono::hours(30));
  ASSERT_EQ(run(backup).exitCode, 0);
  ASSERT_EQ(run("strx_storage verify " + strxtest::shellQuote(storage) + " 2>&1").exitCode, 0);

  IndexRewriter rw;
  int rewritten = 0;
  for (StoredIndexPart& part : folderIndexParts(rw.fs.get(), storage)) {
    if (strx::CFolderIndexFileID(part.name.substr(2)).getRunID() != 2) continue;
    std::vector<basq::P<strx::CFolderIndexReader>> entries;
    std::vector<basq::String> names;
    readIndexPart(part, rw.keys.get(), entries, names);
    const size_t a = indexOf(names, u"aXb"), y = indexOf(names, u"Yetc");
    if (a == names.size() || y == names.size()) continue;
    ASSERT_GT(entries[a]->getCurrDataCount(), 0);
    ASSERT_EQ(entries[a]->getCurrData(0).getContainerType(), strx::DataBatchContainer);
    ASSERT_EQ(entries[a]->getCurrData(0).getContainerID().find(u"-1-B-"), entries[a]->getCurrData(0).getContainerID().find(u"-"))
        << "not a record kept from the first run: " << entries[a]->getCurrData(0).getContainerID().toUTF8();
    strx::CFolderIndexWriter writer(rw.params.get());
    for (size_t i = 0; i < entries.size(); ++i)
      addEntryWithDataOf(writer, names[i], *entries[i], *entries[i == a ? y : i == y ? a : i]);
    storeIndexPart(rw.fs.get(), part, writer);
    ++rewritten;
  }
  ASSERT_EQ(rewritten, 1);

  strxtest::ToolResult r = run("strx_storage verify " + strxtest::shellQuote(storage) + " 2>&1");
  EXPECT_EQ(r.exitCode, 3) << r.out;
  EXPECT_NE(r.out.find("holds an entry 'aXb' that points to the data a run stored for 'Yetc' (renamed or swapped with "
                       "another): a restore does not restore it"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("holds an entry 'Yetc' that points to the data a run stored for 'aXb'"), std::string::npos)
      << r.out;
  r = run("strx_restore " + strxtest::shellQuote(storage) + " " + strxtest::shellQuote(dir / "dest") + " 2>&1");
  EXPECT_EQ(r.exitCode, 3) << r.out;
  EXPECT_NE(r.out.find("points to the data a run stored for 'Yetc'"), std::string::npos) << r.out;
}

// A storage of an earlier version kept a folder's last revision as its
// newest after files and a link took the place of folders (one holding a folder) (see
// tests/data/README.md): the newest restore gives the file and the link,
// with no word of damage; as of the first run, the folders.
TEST(OldTypeChangeStorage, RestoresTheItemsThatTookAFoldersPlaceAndTheFoldersAsOfBefore) {
  const char* bin = std::getenv("STRX_TEST_BINARY_DIR");
  ASSERT_TRUE(bin);
  const std::string tools = std::string(bin) + "/../tools/";
  strxtest::TempDir dir;
  strxtest::mustRunTool("tar -xf restore/tests/data/old-type-change-storage.tar -C " + strxtest::shellQuote(dir.str()));
  struct Case {
    const char* name;
    const char* time;  // empty: the newest
    std::map<std::string, std::string> tree;  // path -> "->target" for a link, else the bytes; "/" a folder
  };
  const Case cases[] = {
      {"newest", "", {{"keep.txt", "keep\n"}, {"x", "the file x\n"}, {"y", "->keep.txt"}, {"z", "the file z\n"}}},
      {"asOfTheFirstRun",
       "1798770743",
       {{"keep.txt", "keep\n"},
        {"x", "/"},
        {"x/in.txt", "inner x\n"},
        {"y", "/"},
        {"y/in.txt", "inner y\n"},
        {"z", "/"},
        {"z/sub", "/"},
        {"z/sub/in.txt", "inner z\n"}}},
  };
  for (const Case& c : cases) {
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string(c.name) + " threads " + threads);
      const std::string dest = dir / (std::string("dest-") + c.name + threads);
      const std::string err = dir / (std::string("stderr-") + c.name + threads);
      const strxtest::ToolResult r = strxtest::runTool(
          "STRX_PASSWORD=old-types-pw " + tools + "strx_restore " + strxtest::shellQuote(dir / "storage") + " " +
          strxtest::shellQuote(dest) + " --threads " + threads + (*c.time ? std::string(" --time ") + c.time : "") +
          " 2>" + strxtest::shellQuote(err));
      EXPECT_EQ(r.exitCode, 0) << r.out << strxtest::readFile(err);
      EXPECT_NE(("\n" + r.out).find("\nerrors 0\n"), std::string::npos) << r.out;
      EXPECT_EQ(strxtest::readFile(err).find("damaged"), std::string::npos) << strxtest::readFile(err);
      const std::filesystem::path tree = dest + "/C_tmp_old-types_src";
      std::map<std::string, std::string> got;
      for (const auto& e : std::filesystem::recursive_directory_iterator(tree)) {
        const std::string rel = e.path().lexically_relative(tree).string();
        if (e.is_symlink()) got[rel] = "->" + std::filesystem::read_symlink(e.path()).string();
        else if (e.is_directory()) got[rel] = "/";
        else got[rel] = strxtest::readFile(e.path().string());
      }
      EXPECT_EQ(got, c.tree);
    }
  }
}

// A fileZIP storage of the version before, in which a file took a folder's
// place and that version kept the folder beside the file (see
// tests/data/README.md): this version's first run into it leaves that
// folder as it was, not superseded by its own run, so every restore as of
// an earlier time gives what it gave before. A folder this version sets
// aside marks the storage, which the version before then refuses.
TEST(ZipUpgradeStorage, EveryOlderRestoreIsTheSameAfterThisVersionsFirstRun) {
  const char* bin = std::getenv("STRX_TEST_BINARY_DIR");
  ASSERT_TRUE(bin);
  const std::string tools = "STRX_PASSWORD=zip-upgrade-pw " + std::string(bin) + "/../tools/";
  strxtest::TempDir dir;
  const std::filesystem::path root = dir / "zip-upgrade";
  std::filesystem::create_directories(root);
  strxtest::mustRunTool("tar -xf restore/tests/data/zip-upgrade-storage.tar -C " + strxtest::shellQuote(root.string()));
  // The storage mirrors C:\tmp\zip-upgrade\src, and the tools' drive C: is
  // the host's "/": the mirror goes where the source now is.
  const std::filesystem::path data = root / "storage" / "dataz" / "C";
  const std::filesystem::path mirror = data / root.relative_path() / "src";
  std::filesystem::create_directories(mirror.parent_path());
  std::filesystem::rename(data / "tmp" / "zip-upgrade" / "src", mirror);
  std::filesystem::remove(data / "tmp" / "zip-upgrade");

  const auto restoreAsOf = [&](const std::string& time, const std::string& into) {
    const std::filesystem::path dest = dir / into;
    const strxtest::ToolResult r =
        strxtest::runTool(tools + "strx_restore " + strxtest::shellQuote((root / "storage").string()) + " " +
                          strxtest::shellQuote(dest.string()) + (time.empty() ? "" : " --time " + time) + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << time << ": " << r.out;
    return strxtest::folderTree(dest);
  };
  // Before run 1, after it, after the change and before run 2, after run 2, the newest.
  const std::vector<std::string> times = {"1799063970", "1799063985", "1799064010", "1799064041", ""};
  std::map<std::string, std::map<std::string, std::string>> before;
  for (const std::string& t : times) before[t] = restoreAsOf(t, "before-" + t);
  const std::string src = (std::filesystem::path("C") / root.relative_path() / "src").string();
  EXPECT_EQ(before["1799063985"][src + "/D/x.txt"].rfind("7 bytes", 0), 0u);
  EXPECT_EQ(before["1799064041"][src + "/D"], strxtest::folderTree(root)["src/D"]) << "the file, as run 2 stored it";

  const strxtest::ToolResult run =
      strxtest::runTool(tools + "strx_backup " + strxtest::shellQuote((root / "src").string()) + " " +
                        strxtest::shellQuote((root / "storage").string()) + " " +
                        strxtest::shellQuote((root / "control").string()) + " --format fileZIP --compress --encrypt 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.out;
  for (const std::string& t : times) {
    SCOPED_TRACE(t.empty() ? "newest" : t);
    EXPECT_EQ(restoreAsOf(t, "after-" + t), before[t]);
  }
  basq::P<basq::IFileSystem> files(new basq::CFileSystem());
  const basq::CURI properties(basq::fromHostPath((root / "storage" / "__storageProperties__").string()), false);
  const auto dataVersion = [&] {
    return strx::CBackupStorageProperties::loadFromFile(files.get(), properties)->getDataVersion();
  };
  EXPECT_EQ(dataVersion(), strx::CFileSystemBackupChest::kChestDataVersion) << "the version before still reads it";
  // Then this version sets a folder aside itself: keep becomes a file.
  std::filesystem::remove_all(root / "src" / "keep");
  strxtest::writeFile((root / "src" / "keep").string(), "a file now");
  const strxtest::ToolResult second = strxtest::runTool(
      tools + "strx_backup " + strxtest::shellQuote((root / "src").string()) + " " +
      strxtest::shellQuote((root / "storage").string()) + " " + strxtest::shellQuote((root / "control").string()) +
      " --format fileZIP --compress --encrypt 2>&1");
  ASSERT_EQ(second.exitCode, 0) << second.out;
  EXPECT_EQ(dataVersion(), strx::CFileSystemBackupChest::kFoldersKeptAsideDataVersion)
      << "the version before would restore the kept folder as a plain one";
  const std::map<std::string, std::string> newest = restoreAsOf("", "newest");
  EXPECT_EQ(newest.at(src + "/keep").rfind("10 bytes", 0), 0u) << "the file that took keep's place";
  const strxtest::ToolResult verify = strxtest::runTool(tools + "strx_storage verify " +
                                                        strxtest::shellQuote((root / "storage").string()) + " 2>&1");
  EXPECT_EQ(verify.exitCode, 0) << verify.out;
}

}  // namespace
