// Restores a storage into a folder, as a restore thread drives the
// restorer: a data-based storage through the restorer (every root folder
// as of a time, or the selected items), a file-copy storage ("fileCopy" or
// "fileZIP", told by its parameters file) through the file-copy restorer.
// No name from the storage is written before it is checked, nothing is
// written through a link, and every refusal is an entry of the restore
// log. Without a $WINSIM_ROOT the program makes a machine of its own in a
// temporary folder (the folders that killed runs left there are removed
// at the next start). The command line: strx_restore --help.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ToolCommon.h"
#include "ToolPassword.h"
#include "archiva/Zip.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "basq/Process.h"
#include "basq/SystemPaths.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/RestoreNames.h"
#include "strx/AppConfig.h"
#include "strx/BackupItem.h"
#include "strx/BackupItemLoader.h"
#include "strx/FileCopyBackupItemLoader.h"
#include "strx/FileCopyRestorer.h"
#include "strx/FileCopyStorage.h"
#include "strx/FileSystemBackupChest.h"
#include "strx/IndexCopies.h"
#include "strx/InternalEncrypt.h"
#include "strx/RestoreController.h"
#include "strx/RestoreLog.h"
#include "strx/BackupOptions.h"
#include "strx/PlanFiles.h"
#include "strx/RestoreRunChoice.h"
#include "strx/RestoreTimeKept.h"
#include "strx/RestoreSelectedItemsController.h"
#include "strx/Restorer.h"

namespace fs = std::filesystem;
using basq::P;
using basq::String;

namespace {

// Fills the item on the loader's thread; load waits for the result.
class CDirectHandler : public basq::CBase, public virtual strx::IBackupItemLoader::ILoadedSubItemHandler {
 public:
  void handleLoadedSubItems(strx::CBackupItem* item, strx::IBackupItemLoader::ItemArray* subItems) override {
    P<strx::IBackupItemLoader::CUpdateBackupItemAction> action(
        new strx::IBackupItemLoader::CUpdateBackupItemAction(item, subItems));
    action->performAction();
  }
  void load(strx::IBackupItemLoader& loader, strx::CBackupItem* item, const basq::CTime& time) {
    std::unique_lock<std::mutex> lock(m_mutex);
    bool done = false;
    std::string error;
    loader.loadFolderContents(strx::CBackupPath(item->getName()), item, time, [&](const std::exception* e) {
      std::lock_guard<std::mutex> inner(m_mutex);
      if (e) error = e->what();
      done = true;
      m_done.notify_all();
    });
    m_done.wait(lock, [&] { return done; });
    if (!error.empty()) throw std::runtime_error(error);
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_done;
};

// The machine folder of this run, held locked until the process ends; the
// folders of runs that were killed (nobody holds their lock) are removed
// first. One lock file orders the making and the sweeping.
fs::path makeMachineFolder() {
  const fs::path temp = fs::temp_directory_path();
  const int order = ::open((temp / "strx_restore.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (order < 0 || ::flock(order, LOCK_EX) != 0) throw std::runtime_error("cannot lock the temporary folder");
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(temp, ec)) {
    if (e.path().filename().string().rfind("strx_restore-", 0) != 0 || !e.is_directory() || e.is_symlink()) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) fs::remove_all(e.path(), ec);
    ::close(fd);
  }
  std::string templ = (temp / "strx_restore-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("cannot make a temporary folder");
  const int held = ::open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // kept open to the end
  if (held < 0 || ::flock(held, LOCK_EX) != 0) throw std::runtime_error("cannot lock the temporary folder");
  ::close(order);
  return templ;
}

// The restore log, and on stderr a line for every item that damage in the
// storage kept from coming back, in the words that verify uses; the
// engine's own text goes into the log (and to stderr with --verbose).
class CToolRestoreLog : public strx::CRestoreLogWriter {
 public:
  using CRestoreLogWriter::CRestoreLogWriter;
  void onNextFolderError(const strx::CBackupPath& path, const basq::CError& error) override {
    CRestoreLogWriter::onNextFolderError(path, error);
    tellFailure(path, error);
  }
  void onNextItemError(const strx::CBackupPath& path, const basq::CError& error) override {
    CRestoreLogWriter::onNextItemError(path, error);
    tellFailure(path, error);
  }
  void onRestoreItemError(const strx::CBackupPath& path, const basq::CError& error) override {
    CRestoreLogWriter::onRestoreItemError(path, error);
    tellFailure(path, error);
  }
  void onCreateDestFolderError(const basq::CURI& uri, const basq::CError& error) override {
    CRestoreLogWriter::onCreateDestFolderError(uri, error);
    strxtools::printError("strx_restore",
                          "the folder '" + uri.toString(false).toUTF8() + "' was not made: " + error.getMessage().toUTF8(),
                          strxtools::errorDetail(error));
  }

 private:
  // Every item that did not come back is named, with why: damage in the
  // storage, a storage out of reach, or what the destination refused.
  static void tellFailure(const strx::CBackupPath& path, const basq::CError& e) {
    if (!tellDamage(path, e))
      strxtools::printError("strx_restore",
                            "'" + path.getPath().toUTF8() + "' was not restored: " + e.getMessage().toUTF8(),
                            strxtools::errorDetail(e));
  }
  // False when the error tells no damage and no lost storage.
  static bool tellDamage(const strx::CBackupPath& path, const basq::CError& e) {
    const std::string where = path.getPath().toUTF8(), message = e.getMessage().toUTF8(),
                      part = e.getProp("part").toUTF8();
    static const std::string engineSays = "The storage is damaged: ";
    // A storage out of reach under the item (a share's connection reset)
    // is no damage: the item is named with the reason, and a run again
    // restores it.
    if (const std::string lost = strxtools::storageLostMessage(e); !lost.empty()) {
      strxtools::printError("strx_restore", lost + " (while restoring '" + where + "')", message);
      return true;
    }
    // A folder whose state of then the plan's retention let go: no damage.
    if (e.getProp(strx::kStateNotKeptProp) == u"1") {
      strxtools::printError("strx_restore", message, std::string());
      return true;
    }
    std::string damage;
    if (!part.empty()) {
      damage = "its folder index part '" + part + "' of '" + where + "': " + strxtools::storedFileDamage(e);
    } else if (message.rfind(engineSays, 0) == 0) {
      damage = message.substr(engineSays.size());
      // "its" is the item's or the folder's that the restore names.
      static const std::string entry = "its folder index entry ", index = "its folder index (";
      if (damage.rfind(entry, 0) == 0)
        damage = "the folder index entry of '" + where + "' " + damage.substr(entry.size());
      else if (damage.rfind(index, 0) == 0)
        damage = "the folder index of '" + where + "' " + damage.substr(index.size() - 1);
    } else if (dynamic_cast<const basq::CBadPathError*>(&e) && message.rfind("Refused to restore an item ", 0) == 0) {
      damage = "the folder index of '" + where + "' holds an entry that is no plain file name";
    } else if (const std::string words = strxtools::storedFileDamage(e);
               words != "it cannot be read" && words != "its data is cut short or damaged") {
      // Cut short or unreadable may be the destination's doing; these are the stored bytes'.
      damage = "the stored data of '" + where + "': " + words;
    }
    if (damage.empty()) return false;
    strxtools::printError("strx_restore", "the storage is damaged: " + damage, message);
    return true;
  }
};

// How many files the restore restores before the process stops itself
// (tests of what another program does meanwhile); 0: it does not.
int g_stopAfterFiles = 0;

// Works the restorer to its end, with the progress line, and prints where
// the trees went (the folders written into) and what it restored.
int restoreToTheEnd(strx::IRestorer& restorer, const std::function<std::vector<fs::path>()>& writtenInto) {
  strx::IRestorer::StateInfo info;
  const auto figures = [&] {
    restorer.getStateInfo(info);
    strxtools::ProgressFigures f;
    f.items = info.restoredFiles;
    f.bytes = info.totalRestoredBytes;
    f.totalBytes = info.totalSize;
    f.fraction = restorer.getProgress();
    return f;
  };
  strxtools::CProgressLine& progress = strxtools::progressLine();
  bool stopped = false;
  while (!restorer.isFinished()) {
    restorer.work();
    progress.update(figures);
    if (g_stopAfterFiles > 0 && !stopped && figures().items >= g_stopAfterFiles) {
      stopped = true;
      ::raise(SIGSTOP);
    }
  }
  progress.finish(figures);
  restorer.getStateInfo(info);
  for (const fs::path& folder : writtenInto()) std::printf("restoredInto %s\n", folder.c_str());
  std::printf("restoredBytes %lld\nerrors %lld\n", static_cast<long long>(info.totalRestoredBytes),
              static_cast<long long>(restorer.getErrorCount()));
  return restorer.getErrorCount() == 0 ? strxtools::exitDone : strxtools::exitItemErrors;
}

// The engine's configuration, and a machine of this process's own unless
// $WINSIM_ROOT names one; the folder to remove at the end, or empty.
fs::path prepareMachine() {
  strx::CAppConfig::get();
  strx::CInternalEncrypt::get();
  if (std::getenv("WINSIM_ROOT")) return fs::path();
  const fs::path machine = makeMachineFolder();
  std::ofstream(machine / "drives.ini") << "[drives]\nC=/\n";
  std::ofstream(machine / "folders.ini");
  ::setenv("WINSIM_ROOT", machine.c_str(), 1);
  if (!std::getenv("TMPDIR")) ::setenv("TMPDIR", "/tmp", 1);
  basq::CCachedEnvVars::clear();
  return machine;
}

bool isFileCopyStorage(basq::IFileSystem& files, const basq::CURI& storage) {
  return !files.fileExists(storage << String(u"index")) &&
         (files.fileExists(storage << String(u"params")) ||
          files.fileExists(storage << String(u"fallback") << String(u"params")));
}

// Calls visit on each zip archive below folder, depth first, until it
// answers true.
bool visitZipArchives(basq::IFileSystem& files, const basq::CURI& folder, const std::function<bool(const basq::CURI&)>& visit) {
  std::vector<basq::CURI> folders;
  P<basq::IFolderContentsIterator> it = files.getFolderContents(folder);
  while (it->nextItem()) {
    const String name = it->getItemName();
    const auto type = it->getItemInfo()->getType();
    if (type == basq::IFileInfoBase::typeFile && name.endsWith(u".zip") && visit(folder << name)) return true;
    if (type == basq::IFileInfoBase::typeFolder) folders.push_back(folder << name);
  }
  for (const basq::CURI& sub : folders)
    if (visitZipArchives(files, sub, visit)) return true;
  return false;
}

// Lists every folder of the storage through the item loader, depth first.
class CListingHandler : public basq::CBase, public virtual strx::IBackupItemLoader::ILoadedSubItemHandler {
 public:
  void handleLoadedSubItems(strx::CBackupItem*, strx::IBackupItemLoader::ItemArray* subItems) override {
    m_items = subItems;
  }
  P<strx::IBackupItemLoader::ItemArray> load(strx::IBackupItemLoader& loader, const strx::CBackupPath& path,
                                             strx::CBackupItem* item, const basq::CTime& time) {
    std::unique_lock<std::mutex> lock(m_mutex);
    bool done = false;
    std::string error;
    m_items = nullptr;
    loader.loadFolderContents(path, item, time, [&](const std::exception* e) {
      std::lock_guard<std::mutex> inner(m_mutex);
      if (e) error = e->what();
      done = true;
      m_done.notify_all();
    });
    m_done.wait(lock, [&] { return done; });
    if (!error.empty()) throw std::runtime_error(error);
    return m_items;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_done;
  P<strx::IBackupItemLoader::ItemArray> m_items;
};

void listFolder(strx::IBackupItemLoader& loader, CListingHandler& handler, const strx::CBackupPath& path,
                const std::string& shown, const basq::CTime& time) {
  P<strx::CBackupItem> folder(new strx::CBackupItem());
  P<strx::IBackupItemLoader::ItemArray> items = handler.load(loader, path, folder.get(), time);
  for (const P<strx::CBackupItem>& item : *items) {
    const std::string name = (shown.empty() ? "" : shown + "/") + item->getName().toUTF8();
    const bool isFolder = item->getType() == basq::IFileInfoBase::typeFolder;
    std::printf("%s\t%s\t%lld\t%lld\n", isFolder ? "folder" : "file", name.c_str(),
                static_cast<long long>(isFolder ? -1 : item->getSize()),
                static_cast<long long>(isFolder ? -1 : item->getModifiedTime().toMicros()));
    if (isFolder)
      listFolder(loader, handler, path.isEmpty() ? strx::CBackupPath(item->getOverridePathComponent())
                                                 : path.cloneAddBackupPathComponent(item->getName()),
                 name, time);
  }
}

int restoreFileCopy(const P<basq::IFileSystem>& files, const basq::CURI& storageURI, const std::string& shown,
                    const fs::path& dest, const fs::path& log, const basq::CTime& time, bool list) {
  P<strx::CFileCopyStorageParams> params =
      strx::CFileCopyStorageParams::loadWithoutLegacyFallback(files.get(), storageURI);
  const strx::BackupFormat format = params->getFilesZIPWrapped() ? strx::backupFormatFileZIP : strx::backupFormatFileCopy;
  const String password =
      params->getFilesZIPWrapped() && params->getEncryptZIPFiles() ? String::fromUTF8(strxtools::storagePassword()) : String();
  const basq::CURI temp(basq::CSystemPaths::getTempFolder(true), false);
  P<strx::IFileCopyStorage> store(new strx::CFileCopyStorage(files.get(), storageURI, temp, format, false, password, nullptr));
  if (!password.isEmpty()) {
    // The password must open the storage before anything is written: the
    // first archive found is read whole.
    const basq::CURI data = storageURI << String(u"dataz");
    const size_t prefix = data.toString(false).size();
    if (files->folderExists(data))
      visitZipArchives(*files, data, [&](const basq::CURI& archive) {
        const String rel = archive.toString(false).substr(prefix);
        try {
          P<basq::IInStream> in =
              store->openFileInStream(strx::CStoragePath::fromNormalizedText(rel.left(rel.size() - 4)));
          std::vector<char> buffer(65536);
          while (in->readLax(buffer.data(), static_cast<int64_t>(buffer.size())) > 0) {
          }
        } catch (const basq::CError& e) {
          // A damaged archive says nothing of the password: its item fails
          // on its own, and the next archive tells.
          if (!archiva::CZipReader::isWrongPasswordError(e)) return false;
          throw strxtools::wrongPassword(shown, strxtools::errorDetail(e));
        }
        return true;
      });
  }
  if (list) {
    P<strx::IBackupChest> chest(new strx::CFileSystemBackupChest(
        files, strx::CFileSystemBackupLocation(storageURI.getName(), strx::CVolumeBasedURI(), storageURI.getParent()),
        strx::CNativePath(), format, strx::kNoChestCreatorsFlag, strx::CFileSystemBackupChest::kReadOnlyChest));
    P<CListingHandler> handler(new CListingHandler());
    P<strx::CFileCopyBackupItemLoader> loader(new strx::CFileCopyBackupItemLoader(handler.get(), chest.get(), password));
    listFolder(*loader, *handler, strx::CBackupPath(), std::string(), time);
    return strxtools::exitDone;
  }
  fs::create_directories(dest);
  const basq::CURI destURI(basq::fromHostPath(dest.string()), false);
  const P<basq::IFileSystem> destFiles = strx::holdRestoreDestination(files.get(), destURI);
  P<strx::CRestoreLogWriter> handler(new CToolRestoreLog(basq::fromHostPath(log.string()), CToolRestoreLog::kTruncate,
                                                         CToolRestoreLog::kNoWaitAfterTruncate));
  P<strx::CFileCopyRestorer> restorer(
      new strx::CFileCopyRestorer(store.get(), destFiles.get(), destURI, nullptr, time, handler.get(), false));
  return restoreToTheEnd(*restorer, [&] { return std::vector<fs::path>{dest}; });
}

// The machine folder the program made, removed however it ends.
struct CMadeMachine {
  fs::path folder;
  ~CMadeMachine() {
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
  }
};

// The tree a user would pick from: each selection's parent folder loaded
// as of the time (a backed-up root stands for itself), the selection
// marked in it.
P<strx::CBackupItem> selectionTree(strx::IBackupChest* chest, reliq::CPasswordKeyCache* keys,
                                   const std::vector<fs::path>& selected, const basq::CTime& time) {
  P<CDirectHandler> handler(new CDirectHandler());
  P<strx::CBackupItemLoader> loader(new strx::CBackupItemLoader(handler.get(), chest, keys));
  P<strx::CBackupItem> base(new strx::CBackupItem());
  // A backed-up root is no entry of its parent, which the backup need not hold.
  P<strx::CBackupItem> roots(new strx::CBackupItem());
  handler->load(*loader, roots.get(), time);
  auto baseFolder = [&](const String& name) {
    for (int32_t i = 0; i < base->getSubItemCount(); ++i)
      if (base->getSubItem(i)->getName() == name) return base->getSubItem(i);
    P<strx::CBackupItem> folder(new strx::CBackupItem());
    folder->setName(name);
    folder->setType(basq::IFileInfoBase::typeFolder);
    base->addSubItem(folder.get());
    return folder;
  };
  for (const fs::path& p : selected) {
    const String path = basq::fromHostPath(p.string()).toString();
    if (roots->findSubItemByName(path, 0) >= 0) {
      baseFolder(path)->setSelected(strx::CBackupItem::SelectedAll);
      continue;
    }
    const String parent = basq::fromHostPath(p.parent_path().string()).toString();
    P<strx::CBackupItem> folder = baseFolder(parent);
    // Below a selected root: selected with it.
    if (folder->getSelected() == strx::CBackupItem::SelectedAll && !folder->getSubItemsInitialized()) continue;
    if (!folder->getSubItemsInitialized()) handler->load(*loader, folder.get(), time);
    const int32_t index = folder->findSubItemByName(String::fromUTF8(p.filename().string()), 0);
    if (index < 0) throw basq::CError("The backup holds no '" + String::fromUTF8(p.string()) + "' at that time.");
    folder->getSubItem(index)->setSelected(strx::CBackupItem::SelectedAll);
  }
  return base;
}

// A folder that holds no storage to restore from is refused by name.
void refuseNoStorage(strx::StorageFolderState state, const std::string& storageText) {
  switch (state) {
    case strx::StorageFolderState::absent: throw strxtools::CToolError("no storage folder at '" + storageText + "'");
    case strx::StorageFolderState::empty:
      throw strxtools::CToolError("not a backup storage: '" + storageText + "' is empty");
    case strx::StorageFolderState::begun:
      throw strxtools::CToolError("the storage '" + storageText +
                                  "' holds nothing yet: its first backup was stopped before it stored anything");
    default: break;
  }
}

// Of several copies of the index that the stored files cannot tell
// apart, any could hold the newest state; a time asked for reads one of
// them as it always did.
void refuseUndecidedIndexes(const strxtools::StoragePlace& place) {
  const strx::CIndexCopies copies =
      strx::inspectIndexCopies(place.files.get(), place.folder, strxtools::folderURI(fs::temp_directory_path()));
  if (copies.undecided())
    throw strxtools::CToolError(
        "cannot tell which state is the newest: the storage folder holds " + std::to_string(copies.count) +
        " indexes, and its stored files do not tell which one holds the newest finished run; restore a chosen "
        "point in time (--time), or run strx_storage rebuild-index first");
}

// What the command line asks for.
struct RestoreCommand {
  basq::CTime time;  // invalid: no limit
  bool timeGiven = false, unfinished = false, list = false;
  strx::CRunOptions runOptions;
  std::vector<fs::path> selected;
  fs::path log, logins;
  bool allowHttpLogin = false;
  std::vector<std::string> args;  // the storage and the destination
};

RestoreCommand parseRestoreCommand(int argc, char** argv) {
  RestoreCommand c;
  strxtools::CToolOptions o("strx_restore", "Restores the backup in a storage into a folder: every backed-up folder "
                                            "as of a time (by default the newest run that finished), or only the "
                                            "files and folders selected.");
  o.usage("STORAGE DEST [OPTION]...")
      .argument("STORAGE", "The folder that holds the storage, data-based or file-copy (told by what it holds), a "
                           "folder of a network share as strx_backup takes it, the "
                           "http or https URL of a WebDAV folder, or the URL of a folder of a cloud account (its "
                           "sign-in from --logins). It is only read.")
      .argument("DEST", "The folder to restore into (made when missing): each backed-up folder below it under its "
                        "condensed name, or, where DEST holds that name already (an earlier restore), under the name "
                        "with \"#2\" (then \"#3\", ...), so that nothing there is overwritten; a restore that was "
                        "killed is finished in its folder. Each top folder of a file-copy storage goes under its "
                        "stored name; a file DEST holds there already is left as it is, refused in the restore log, "
                        "but for one a killed restore into DEST put there whole, which counts as restored.")
      .option("--time", "UNIX_SECONDS", "Restore the backup as of this time.", "the newest run that finished",
              [&](const std::string& v) {
                c.time = basq::CTime::fromCTime(std::atoll(v.c_str()));
                c.timeGiven = true;
              })
      .flag("--unfinished", "Restore a newer run that did not finish (it runs, or it was killed) as far as it got.",
            c.unfinished)
      .option("--select", "PATH",
              "Restore only PATH, the host path that was backed up, with everything below it, into DEST/<its parent "
              "folder's condensed name>/ (a backed-up folder itself: into DEST/<its condensed name>/); may be given "
              "more than once (data-based storages).",
              "", [&](const std::string& v) { c.selected.push_back(fs::absolute(v).lexically_normal()); })
      .flag("--list",
            "Print the stored tree of a file-copy storage as of the time instead: a line per item, \"file\" or "
            "\"folder\", its path, size and modified time in microseconds, tab-separated.",
            c.list)
      .option("--log", "FILE", "The restore log.", "DEST/../restoreLog.txt",
              [&](const std::string& v) { c.log = fs::absolute(v); })
      .number("--threads", "N", "Threads that write the restored files of a data-based storage; 1 writes them on the "
                                "driving thread.", "0, one per usable CPU up to 4", c.runOptions.workers, 0)
      .option("--logins", "CONTROL", "The control folder whose logins hold a cloud account's sign-in (strx_oauth).", "",
              [&](const std::string& v) { c.logins = fs::absolute(v); })
      .number("--stop-after-files", "N", "Stop the process (SIGSTOP) once it has restored N files, until it is "
                                         "continued (tests of what another program does meanwhile).", "",
              g_stopAfterFiles, 0)
      .flag(strxtools::httpLoginOption(),
            "Send a WebDAV login over plain http all the same (anyone on the way can read it).", c.allowHttpLogin)
      .text(strxtools::kUsableCpusText)
      .text("It prints \"restoredInto FOLDER\" for each folder it wrote a tree into, then \"restoredBytes N\" and "
            "\"errors N\"; each item that did not come back is named on stderr: one that damage in the storage "
            "kept back as \"the storage is damaged: ...\", any other as \"'PATH' was not restored: why\" "
            "(a special file the destination cannot make, a link where a folder goes). A folder that holds no "
            "storage, or a password that does not open it, is refused before anything is written.");
  strxtools::progressOptions(o);
  strxtools::storageEnvironment(o, "a temporary folder");
  o.environment("TMPDIR", "Where the temporary machine and the restore's temporary files go (default /tmp).");
  o.example("STRX_PASSWORD=secret strx_restore /mnt/backup/docs /tmp/restored");
  c.args = o.parse(argc, argv, {.min = 2, .max = 2});
  return c;
}

// A restore as of a time whose data the storage no longer keeps (its
// plan's retention let the maintenance remove it) is refused with what is
// so, naming the oldest run it keeps, not read as a damaged storage.
void refuseTimeNotKept(strx::IReadOnlyBackupStorage* store, reliq::CPasswordKeyCache* keys, const basq::CTime& asOf,
                       const std::vector<strx::CBackupPath>& folders) {
  basq::CTimeSpan retention = basq::CTimeSpan::invalid();
  try {
    constexpr bool kNoWarnings = false, kMayBeMissing = false;
    if (P<strx::IBackupPlan> plan = strx::loadBackupPlanFromStorage(store, *keys, kNoWarnings, kMayBeMissing))
      retention = plan->getOptions()->getDataRetentionPeriod(false);
  } catch (const basq::CError& e) {
    // Without its plan file the storage's retention is not known.
    basq::logWarning(e, "Could not read the storage's plan file for its retention period.");
  }
  const std::string refusal = strx::refusalOfTimeNotKept(store, keys, asOf, retention, folders);
  if (!refusal.empty()) throw strxtools::CToolError(refusal);
}

// The storage's chest, read only: a remote one by its URL, else the local
// folder.
P<strx::IBackupChest> openReadOnlyChest(const P<basq::IFileSystem>& files, const basq::CURI& url,
                                        const fs::path& storage) {
  const bool remote = !url.isEmpty();
  const basq::CURI parent =
      remote ? url.getParent() : basq::CURI(basq::fromHostPath(storage.parent_path().string()), false);
  return new strx::CFileSystemBackupChest(
      files,
      strx::CFileSystemBackupLocation(remote ? url.getName() : String::fromUTF8(storage.filename().string()),
                                      strx::CVolumeBasedURI(), parent),
      strx::CNativePath(), strx::CFileSystemBackupChest::kDetectFormat, strx::kNoChestCreatorsFlag,
      strx::CFileSystemBackupChest::kReadOnlyChest);
}

// The folders a restore made its roots in, outermost only.
std::vector<fs::path> restoredRootFolders(strx::CRestoreAllController& controller, const fs::path& dest) {
  std::vector<fs::path> roots, folders;
  for (const basq::CURI& root : controller.getRootDestURIs()) roots.push_back(basq::toHostPath(root.toFilePath()));
  // A root backed up inside another went into that one's tree.
  for (const fs::path& root : roots)
    if (std::none_of(roots.begin(), roots.end(),
                     [&](const fs::path& outer) { return outer != root && strxtools::isInside(root, outer); }))
      folders.push_back(root);
  if (folders.empty()) folders.push_back(dest);
  return folders;
}

int restoreMain(int argc, char** argv) {
  RestoreCommand c = parseRestoreCommand(argc, argv);
  const bool remote = strxtools::isStorageURL(c.args[0]);
  const fs::path storage = remote ? fs::path() : fs::absolute(c.args[0]), dest = fs::absolute(c.args[1]);
  if (c.log.empty()) c.log = dest.parent_path() / "restoreLog.txt";
  CMadeMachine made;
  fs::path& machine = made.folder;
  const basq::CURI url = remote ? strxtools::storageURL(c.args[0]) : basq::CURI();
  if (!remote || url.isNetworkFileURI()) {
    // A file-copy storage: a local folder or a share's.
    const strxtools::StoragePlace copies =
        remote ? strxtools::remoteStorage(url) : strxtools::localStorage(storage.lexically_normal());
    if (isFileCopyStorage(*copies.files, copies.folder)) {
      if (c.unfinished || !c.selected.empty())
        throw strxtools::CToolError("--unfinished and --select are not for file-copy storages");
      machine = prepareMachine();
      return restoreFileCopy(copies.files, copies.folder, copies.shown, dest, c.log, c.time, c.list);
    }
  }
  const std::string storageText = remote ? url.toString(true).toUTF8() : storage.string();
  // A remote storage is read through the storage file systems, which reach
  // the local destination too. A sign-in is read on the machine it was
  // sealed for.
  if (remote && strxtools::isSignInScheme(url.getScheme())) machine = prepareMachine();
  const strxtools::StoragePlace place =
      remote ? strxtools::remoteStorage(url, c.logins, c.allowHttpLogin) : strxtools::localStorage(storage);
  const P<basq::IFileSystem>& files = place.files;
  refuseNoStorage(strxtools::inspectStorage(place), storageText);
  // Read once: the environment or the settings file may change during the restore.
  const std::string password = strxtools::storagePassword();
  strxtools::checkStoragePassword(place, password);
  if (machine.empty()) machine = prepareMachine();

  if (remote && !c.timeGiven) refuseUndecidedIndexes(place);
  P<strx::IBackupChest> chest = openReadOnlyChest(files, remote ? url : basq::CURI(), storage);
  P<strx::IReadOnlyBackupStorage> store = chest->createReadOnlyStorageObject();
  // A first run killed before its run record stored nothing a restore can
  // find: that is no empty backup.
  if (strx::findNewestFinishedRun(store.get()).newestRunID < 0)
    throw strxtools::CToolError("no run of the storage has finished: its first backup was stopped before it "
                                "recorded a run, so it holds nothing to restore");
  const strx::CRestoreRunDecision run = strx::decideRestoreRun(
      c.unfinished ? strx::findNewestFinishedRun(store.get()) : strx::findNewestFinishedRun(store.get(), c.time),
      {c.time, c.timeGiven, c.unfinished});
  if (!run.refusal.empty()) throw std::runtime_error(run.refusal);
  if (!run.warning.empty()) {
    basq::logWarning(String::fromUTF8(run.warning));
    std::fprintf(stderr, "strx_restore: warning: %s\n", run.warning.c_str());
  }
  c.time = run.time;
  P<reliq::CPasswordKeyCache> keys(
      new reliq::CPasswordKeyCache(basq::TCryptBuffer<char>::fromString(password)));
  const P<strx::CBackupItem> base = c.selected.empty() ? nullptr : selectionTree(chest.get(), keys.get(), c.selected, c.time);
  // Before anything is written.
  if (c.timeGiven && !c.unfinished)
    refuseTimeNotKept(store.get(), keys.get(), c.time,
                      base ? strx::CRestoreSelectedItemsController::selectedFolders(base.get())
                           : strx::rootFoldersAsOf(store.get(), keys.get(), c.time));
  fs::create_directories(dest);
  const basq::CURI destURI(basq::fromHostPath(dest.string()), false);
  const P<basq::IFileSystem> destFiles = strx::holdRestoreDestination(files.get(), destURI);
  P<strx::CRestoreLogWriter> handler(new CToolRestoreLog(basq::fromHostPath(c.log.string()), CToolRestoreLog::kTruncate,
                                                         CToolRestoreLog::kNoWaitAfterTruncate));
  P<strx::CRestoreAllController> controller;
  if (!base)
    controller = new strx::CRestoreAllController(store.get(), keys.get(), destFiles.get(), destURI, c.time);
  else
    controller = new strx::CRestoreSelectedItemsController(store.get(), keys.get(), destFiles.get(), destURI, base.get(),
                                                           nullptr, c.time, false);
  P<strx::CRestorer> restorer(new strx::CRestorer(store.get(), keys.get(), controller.get(), destFiles.get(), destURI,
                                                  handler.get(), false, c.runOptions));
  return restoreToTheEnd(*restorer, [&] { return restoredRootFolders(*controller, dest); });
}

}  // namespace

int main(int argc, char** argv) {
  // The program holds a password.
  return strxtools::runToolMain("strx_restore", true, [&] { return restoreMain(argc, argv); });
}
