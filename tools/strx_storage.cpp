// Checks and repairs of a local data-based storage, as commands a user runs:
//
//   strx_storage verify STORAGE [--logins CONTROL] [--allow-http-login]
//   strx_storage rebuild-index STORAGE
//
// verify reads every stored file and tests it against its own digest and
// against the storage's index, every index row for its file, and every data
// batch and base data item that the index's links name for a row, and, with
// the storage password (STRX_PASSWORD or strx-tools.ini), every complete
// revision of every folder's index as a restore reads it; it changes
// nothing and names each problem on stderr ("problems N" on stdout). Its
// STORAGE may be a remote storage's URL, as strx_restore takes it (a cloud
// account's sign-in from the logins of CONTROL; a WebDAV login over http
// only with --allow-http-login).
// rebuild-index makes the index again from the stored files (when it is
// lost or damaged, or verify found rows and files that disagree); no backup
// or restore may use the storage meanwhile. Exit codes as in ToolCommon.h:
// 3 when verify found problems.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "ToolCommon.h"
#include "ToolPassword.h"
#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/AppConfig.h"
#include "strx/CompressEncrypt.h"
#include "strx/FileSystemBackupChest.h"
#include "strx/FolderBasedFileGrouper.h"
#include "strx/FolderRevisionView.h"
#include "strx/LocalStorageDBRebuilder.h"
#include "strx/LocalStorageVerifier.h"

namespace fs = std::filesystem;
using basq::P;
using strxtools::CToolError;

namespace {

const char* problemText(strx::CLocalStorageVerifier::CVerifyError::Type type) {
  using E = strx::CLocalStorageVerifier::CVerifyError;
  switch (type) {
    case E::dbCorrupted: return "the index is damaged or missing (run strx_storage rebuild-index)";
    case E::missingFile: return "the index names a file that is missing";
    case E::missingDBEntry: return "a stored file that the index does not name";
    case E::badDBData: return "a stored file whose name or size differs from its index row";
    case E::badFileData: return "a damaged stored file";
    case E::resumeFileNotFound: return "the listing lost its place";
    case E::nextItemNotObtainable: return "a folder of the storage could not be listed";
  }
  return "unknown problem";
}

// A temporary folder for the database library, removed at the end.
class CTempFolder {
 public:
  CTempFolder() {
    std::string templ = (fs::temp_directory_path() / "strx_storage-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw CToolError("cannot make a temporary folder");
    m_path = templ;
  }
  ~CTempFolder() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

// Every complete revision of every folder's index, read with the storage
// password as a restore reads it: a missing part, a part that does not
// decrypt or read, entries that do not rise in name order. The stored
// files' own checks cannot see a part rewritten with the right key. Returns
// the count of problems, each named on stderr with its folder.
size_t checkFolderIndexes(const P<basq::IFileSystem>& files, const basq::CURI& storageURI, const std::string& password) {
  P<strx::IBackupChest> chest(new strx::CFileSystemBackupChest(
      files, strx::CFileSystemBackupLocation(storageURI.getName(), strx::CVolumeBasedURI(), storageURI.getParent()),
      strx::CNativePath(), static_cast<strx::BackupFormat>(-1), false, true));
  P<strx::IReadOnlyBackupStorage> store = chest->createReadOnlyStorageObject();
  P<reliq::CPasswordKeyCache> keys(new reliq::CPasswordKeyCache(basq::TCryptBuffer<char>::fromString(password)));
  P<strx::CFolderBasedFileGrouper> folders(new strx::CFolderBasedFileGrouper(store->createFolderBasedFileEnum(basq::String())));
  size_t problems = 0;
  while (folders->nextFolder()) {
    std::string folder = folders->getCurrEncryptedFolderPath().toUTF8();
    try {
      folder = strx::decryptPath(folders->getCurrEncryptedFolderPath(), *keys).getPath().toUTF8();
    } catch (const basq::CError& e) {
      std::fprintf(stderr, "strx_storage: folder index damaged: the folder name '%s' does not decrypt: %s\n",
                   folder.c_str(), e.what());
      ++problems;
      continue;
    }
    struct Run {
      strx::FolderIndexFileType type = strx::folderIndexFileTypeNone;
      bool complete = false;
      std::map<int64_t, strx::CFolderIndexFileID> parts;
    };
    std::map<int64_t, Run> runs;
    const auto& descs = folders->getCurrDescs();
    for (size_t i = 0; i < descs.getCount(); ++i) {
      const strx::CFolderBasedFileID& id = descs[i].getID();
      if (id.getType() != strx::CFolderBasedFileID::typeFolderIndexPart) continue;
      Run& run = runs[id.getRunID()];
      run.type = id.getFolderIndexType();
      run.complete = run.complete || id.isLastFolderIndexPart();
      run.parts[id.getPartNum()] = strx::CFolderIndexFileID(
          id.getEncryptedFolderPath(), id.getRunID(), static_cast<int32_t>(id.getPartNum()), id.getFolderIndexType(),
          id.isLastFolderIndexPart(), id.getFolderIndexLastPartTotalFolderDataSize());
    }
    for (const auto& [runID, run] : runs) {
      // A run cut off before its last part left an unfinished revision
      // that no restore reads.
      if (!run.complete) continue;
      strx::CFolderRevisionParts revision;
      revision.runID = runID;
      revision.type = run.type;
      std::string problem;
      int64_t expected = 0;
      for (const auto& [number, part] : run.parts) {
        if (number != expected++) {
          problem = "it lacks its part " + std::to_string(expected - 1);
          break;
        }
        revision.parts.add(part);
      }
      if (problem.empty()) {
        try {
          P<strx::CFolderIndexView> view(new strx::CFolderIndexView(store.get(), keys.get(), {revision}, -1));
          for (bool has = true; has;)
            while (!view->advance(has)) {
            }
        } catch (const basq::CError& e) {
          problem = e.what();
        }
      }
      if (problem.empty()) continue;
      std::fprintf(stderr, "strx_storage: folder index damaged: '%s' (run %lld): %s\n", folder.c_str(),
                   static_cast<long long>(runID), problem.c_str());
      ++problems;
    }
  }
  return problems;
}

int verify(const strxtools::StoragePlace& place) {
  if (strxtools::inspectStorage(place) != strx::StorageFolderState::storage)
    throw CToolError("not a backup storage: '" + place.shown + "' is missing or empty");
  CTempFolder temp;
  P<strx::CLocalStorageVerifier> verifier(
      new strx::CLocalStorageVerifier(place.files.get(), place.folder, strxtools::folderURI(temp.path())));
  while (!verifier->isFinished()) verifier->work();
  const auto& problems = verifier->getErrorList();
  for (const auto& p : problems) {
    // A problem of no one file (-1) has no place in the folder; a linked
    // file that the index lacks has only its name.
    const std::string name =
        (p.getFileName().isEmpty() ? verifier->getErrorFileName(p.getFileID()) : p.getFileName()).toUTF8();
    std::string where;
    if (p.getFileID() != -1)
      where = ": file " + strx::CLocalStorageVerifier::fileIDToRelURI(p.getFileID()).toString().toUTF8();
    if (!name.empty()) where += (where.empty() ? ": '" : " ('") + name + (p.getFileID() != -1 ? "')" : "'");
    std::fprintf(stderr, "strx_storage: %s%s\n", problemText(p.getType()), where.c_str());
  }
  size_t count = problems.getCount();
  // The indexes are read with the storage password, when there is one.
  std::string password;
  try {
    password = strxtools::storagePassword();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "strx_storage: the folder indexes are not read: %s\n", e.what());
  }
  if (!password.empty()) {
    strxtools::checkStoragePassword(place, password);
    count += checkFolderIndexes(place.files, place.folder, password);
  }
  std::printf("problems %zu\n", count);
  return count == 0 ? strxtools::exitDone : strxtools::exitItemErrors;
}

int rebuildIndex(const fs::path& storage) {
  if (!fs::is_directory(storage)) throw CToolError("no storage folder at '" + storage.string() + "'");
  P<basq::IFileSystem> files(new basq::CFileSystem());
  // The index, or what a local storage stores beside it.
  switch (strx::inspectStorage(*files, strxtools::folderURI(storage), strx::backupFormatStandard)) {
    case strx::StorageFolderState::lostIndex:
    case strx::StorageFolderState::storage:
    case strx::StorageFolderState::otherFormat: break;
    default: throw CToolError("not a backup storage: '" + storage.string() + "' holds no stored files");
  }
  CTempFolder temp;
  P<strx::CLocalStorageDBRebuilder> rebuilder(new strx::CLocalStorageDBRebuilder(
      files.get(), strxtools::folderURI(storage), strxtools::folderURI(temp.path())));
  while (!rebuilder->isFinished()) rebuilder->work();
  std::printf("rebuilt %s\n", (storage / "index").c_str());
  return strxtools::exitDone;
}

int storageMain(int argc, char** argv) {
  const std::string command = argc >= 3 ? argv[1] : "";
  fs::path logins;
  bool allowHttpLogin = false, usage = command != "verify" && (command != "rebuild-index" || argc != 3);
  for (int i = 3; i < argc && !usage; ++i) {
    const std::string a = argv[i];
    if (a == "--logins" && i + 1 < argc) logins = fs::absolute(argv[++i]);
    else if (a == strxtools::httpLoginOption()) allowHttpLogin = true;
    else usage = true;
  }
  if (usage) {
    std::fprintf(stderr,
                 "usage: %s verify STORAGE [--logins CONTROL] [--allow-http-login]\n       %s rebuild-index STORAGE\n",
                 argv[0], argv[0]);
    return strxtools::exitUsage;
  }
  const bool remote = strxtools::isStorageURL(argv[2]);
  if (remote && command != "verify")
    throw CToolError("rebuild-index takes a local storage folder only", strxtools::exitUsage);
  const fs::path storage = remote ? fs::path() : fs::absolute(argv[2]).lexically_normal();
  strx::CAppConfig::get();
  if (remote) return verify(strxtools::remoteStorage(strxtools::storageURL(argv[2]), logins, allowHttpLogin));
  return command == "verify" ? verify(strxtools::localStorage(storage)) : rebuildIndex(storage);
}

}  // namespace

int main(int argc, char** argv) {
  return strxtools::runToolMain("strx_storage", true, [&] { return storageMain(argc, argv); });
}
