#include "tabula/SQLiteDB.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basq/FileSystem.h"
#include "basq/Log.h"
#include "basq/MTRand.h"
#include "basq/Mutex.h"
#include "basq/Path.h"
#include "tabula/SQLiteStatement.h"

namespace tbla {

CSQLiteError::CSQLiteError(int resultCode, const basq::String& message, const basq::CProps& props)
    : basq::CError(message, errorCodeDomain(), resultCode & 0xff, props) {
  if (!m_props.has("extendedCode")) m_props.set("extendedCode", basq::toString(resultCode));
}

int CSQLiteError::getExtendedResultCode() const {
  basq::String s = m_props.get("extendedCode");
  return s.isEmpty() ? static_cast<int>(m_code) : std::stoi(s.toUTF8());
}

CSQLiteError CSQLiteError::fromDB(sqlite3* db, int rc, const basq::String& description) {
  int extended = db ? sqlite3_extended_errcode(db) : rc;
  if ((extended & 0xff) != (rc & 0xff)) extended = rc;
  const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
  basq::String dbPath = basq::String(file ? file : "");
  basq::String text = basq::String(db && sqlite3_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  return CSQLiteError(extended, "Database error while " + description + ": " + text +
                                    (dbPath.isEmpty() ? basq::String() : " (" + dbPath + ")"),
                      {{"description", description}, {"db", dbPath}, {"extendedCode", basq::toString(extended)}});
}

namespace {

bool isWindowsPath(const basq::String& p) {
  return basq::CWindowsPathTraits::getDriveLength(p) > 0 || basq::CWindowsPathTraits::isUNCPath(p);
}

// SQLite opens host paths; the engine speaks Windows paths and URIs.
std::string hostPathOf(const basq::String& path) {
  if (path == ":memory:" || path.startsWith("file:") || !isWindowsPath(path)) return path.toUTF8();
  return basq::toHostPath(basq::TPathImpl<basq::CWindowsPathTraits>(path));
}

}  // namespace

CSQLiteDB::CSQLiteDB(const basq::String& path, int busyTimeoutMs, Guard guard) : m_path(path) {
  open(hostPathOf(path), busyTimeoutMs, false, guard);
}

// A database kept on a file system SQLite cannot lock: one local copy per
// URI for the whole process, shared by its connections.
struct CSQLiteDB::WorkingCopy {
  basq::P<basq::IFileSystem> fileSystem;
  basq::CURI uri, folder;
  std::string hostPath;
  std::mutex writeMutex;  // one write-back at a time
  // The file was replaced on its storage since this copy was read: what
  // changed here is never written back over it.
  bool retired = false;
  std::function<void()> guard;  // before each write-back
  // Where the file system offers versions: the file's version when it was
  // last read or written back here, which a write-back must still find
  // (empty: written back unconditionally, as before the file existed).
  basq::P<basq::IVersionedFiles> versions;
  basq::String readVersion;
  // Set once a write-back found the file replaced by another writer: every
  // later one is refused too.
  basq::String replacedBy;
  // Size and file change counter (the header's bytes 24 to 27, which every
  // committed write transaction, a schema change too, counts up) of the
  // copy when it was last read or written back.
  std::pair<int64_t, int64_t> written{-1, -1};
  // The copy was made where the storage held no file: until its first
  // write-back it goes only where there still is none, since another
  // writer's file made meanwhile holds what this copy never saw.
  bool readAbsent = false;
  // Size and hash of the bytes of such a write-back that failed: its move
  // may have been done all the same (an answer lost), and the file found
  // in place next is then this copy's own.
  std::optional<std::pair<size_t, size_t>> failedWhileAbsent;

  static std::pair<size_t, size_t> fingerprintOf(std::string_view bytes) {
    return {bytes.size(), std::hash<std::string_view>()(bytes)};
  }

  std::pair<size_t, size_t> fingerprintOfFile() const {
    basq::P<basq::IIOStream> in =
        fileSystem->createStream(uri, basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>());
    std::string bytes;
    std::vector<char> buffer(1 << 20);
    while (true) {
      const int64_t n = in->readLax(buffer.data(), static_cast<int64_t>(buffer.size()));
      if (n <= 0) break;
      bytes.append(buffer.data(), static_cast<size_t>(n));
    }
    in->close();
    return fingerprintOf(bytes);
  }

  std::pair<int64_t, int64_t> state() const {
    struct stat st {};
    if (::stat(hostPath.c_str(), &st) != 0) return {-1, -1};
    int64_t counter = -1;
    if (std::FILE* f = std::fopen(hostPath.c_str(), "rb")) {
      unsigned char header[28];
      if (std::fread(header, 1, sizeof header, f) == sizeof header)
        counter = (int64_t(header[24]) << 24) | (int64_t(header[25]) << 16) | (int64_t(header[26]) << 8) | header[27];
      std::fclose(f);
    }
    return {static_cast<int64_t>(st.st_size), counter};
  }

  int lockFD = -1;  // holds an flock on the copy while it lives

  ~WorkingCopy() {
    removeWithJournals(hostPath);
    if (lockFD >= 0) ::close(lockFD);
  }

  static void removeWithJournals(const std::string& path) {
    std::error_code ignored;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ignored);
  }

  // Makes the copy's file under a name of its own, locked for as long as the
  // copy lives: the lock goes with the process however it ends, which tells
  // the copies of killed processes from those in use.
  void claim(const std::string& folder, const std::string& dbName) {
    for (;;) {
      int64_t number;
      {
        basq::CMutexLock l(basq::CMTRand::getGlobalInstanceMutex());
        number = basq::CMTRand::getGlobal().rand63();
      }
      hostPath = folder + "/" + kPrefix + basq::toHexString(number).toUTF8() + "-" + dbName;
      const int fd = ::open(hostPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        basq::throwSysError("creating the working copy " + basq::String(hostPath));
      }
      int rc;
      while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
      }
      // Another process's sweep may have taken the new file away before
      // the lock: then it starts again under another name.
      struct stat held {}, now {};
      if (rc == 0 && ::fstat(fd, &held) == 0 && ::stat(hostPath.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
          held.st_dev == now.st_dev) {
        lockFD = fd;
        return;
      }
      ::close(fd);
    }
  }

  // Removes the copies in folder that no process holds, with their
  // journals: left by runs that were killed or failed before they closed.
  // Copies of earlier versions carried no lock; they go once a day old.
  static void sweep(const std::string& folder) {
    std::error_code ec;
    std::vector<std::string> journals;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      const bool ours = name.starts_with(kPrefix), earlier = name.starts_with("tbla-");
      if (!ours && !earlier) continue;
      if (name.ends_with("-journal") || name.ends_with("-wal") || name.ends_with("-shm")) {
        journals.push_back(entry.path().string());
        continue;
      }
      const std::string path = entry.path().string();
      if (earlier) {
        std::error_code timeError;
        const auto age = std::filesystem::file_time_type::clock::now() - std::filesystem::last_write_time(path, timeError);
        if (!timeError && age > std::chrono::hours(24)) removeWithJournals(path);
        continue;
      }
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) continue;
      struct stat held {}, now {};
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 &&
          held.st_ino == now.st_ino && held.st_dev == now.st_dev && S_ISREG(now.st_mode))
        removeWithJournals(path);
      ::close(fd);
    }
    // A journal outlives its database only when its process was killed.
    for (const std::string& journal : journals) {
      const std::string base = journal.substr(0, journal.rfind('-'));
      std::error_code missing;
      if (!std::filesystem::exists(base, missing) && !missing) std::filesystem::remove(journal, missing);
    }
  }

  static constexpr const char* kPrefix = "tblw-";

  // A write-back puts the copy under a name of its own beside the file,
  // "<name>.new-<number, 8 hex digits>-<random>", then moves it over the
  // file, and then removes the copies that earlier write-backs left. The
  // move is the storage's: WebDAV tries MOVE with "Overwrite: F", then with
  // "T" after a 412, one step on the server; OneDrive's PATCH replaces in
  // one step too; Google Drive DELETEs the file, then PATCHes the copy's
  // title, and Dropbox deletes the file, then moves again after the first
  // move's conflict. A kill between those two leaves the new state under
  // the copy's name alone, and the next open puts it in place
  // (completeCutWriteBack). The number is the copy's change counter, but
  // above that of every copy already in the folder: the highest number is
  // the write-back begun last, whatever counter a killed process reached.
  std::string newPrefix() const { return uri.getName().toUTF8() + ".new-"; }

  // The change counter in a write-back's name, or -1 for any other name.
  int64_t newCounterOf(const std::string& name) const { return writeBackCounterOf(name, uri.getName().toUTF8()); }

  static int64_t writeBackCounterOf(const std::string& name, const std::string& dbName) {
    const std::string prefix = dbName + ".new-";
    if (name.size() < prefix.size() + 10 || name.compare(0, prefix.size(), prefix) != 0 ||
        name[prefix.size() + 8] != '-')
      return -1;
    const std::string digits = name.substr(prefix.size(), 8);
    if (digits.find_first_not_of("0123456789abcdef") != std::string::npos) return -1;
    return std::stoll(digits, nullptr, 16);
  }

  // The names of write-backs in the folder that were not moved into place.
  std::vector<std::string> leftNewCopies() const { return leftNewCopiesOf(fileSystem.get(), folder, uri); }

  static std::vector<std::string> leftNewCopiesOf(basq::IFileSystem* fs, const basq::CURI& folder,
                                                  const basq::CURI& uri) {
    std::vector<std::string> names;
    basq::P<basq::IFolderContentsIterator> it = fs->getFolderContents(folder);
    while (it->nextItem()) {
      const std::string name = it->getItemName().toUTF8();
      if (writeBackCounterOf(name, uri.getName().toUTF8()) >= 0 &&
          it->getItemInfo()->getType() == basq::IFileInfoBase::typeFile)
        names.push_back(name);
    }
    return names;
  }

  bool completeCutWriteBack() { return completeCutWriteBackOf(fileSystem.get(), folder, uri); }

  // A missing file whose write-back was cut between its two steps: the
  // copy of the highest number, the last write-back begun, moves into
  // place.
  static bool completeCutWriteBackOf(basq::IFileSystem* fs, const basq::CURI& folder, const basq::CURI& uri) {
    std::string newest;
    int64_t best = -1;
    for (const std::string& name : leftNewCopiesOf(fs, folder, uri)) {
      const int64_t counter = writeBackCounterOf(name, uri.getName().toUTF8());
      if (counter > best || (counter == best && name > newest)) {
        best = counter;
        newest = name;
      }
    }
    if (newest.empty()) return false;
    fs->moveFileOrFolder(folder << basq::String(newest), uri, true);
    return true;
  }

  // Read before the bytes: a replace between the two makes the version
  // older than the bytes, which refuses the write-back, never the reverse.
  void readVersionTag() { readVersion = versions ? versions->getFileVersionTag(uri) : basq::String(); }

  void download(bool mustExist) {
    basq::P<basq::IIOStream> in;
    try {
      try {
        readVersionTag();
        in = fileSystem->createStream(uri, basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>());
      } catch (const basq::CFileSystemError& e) {
        if (e.getProblem() != basq::CFileSystemError::notFound || !completeCutWriteBack()) throw;
        readVersionTag();
        in = fileSystem->createStream(uri, basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>());
      }
    } catch (const basq::CFileSystemError& e) {
      if (e.getProblem() != basq::CFileSystemError::notFound) throw;
      if (mustExist)
        throw CSQLiteError(SQLITE_CANTOPEN, "Database error while opening database " + uri.toString(true) +
                                                ": the database file does not exist");
      readAbsent = true;
      return;
    }
    std::vector<char> buffer(1 << 20);
    std::FILE* out = std::fopen(hostPath.c_str(), "wb");
    if (!out) basq::throwSysError("creating the working copy " + basq::String(hostPath));
    try {
      while (true) {
        const int64_t n = in->readLax(buffer.data(), static_cast<int64_t>(buffer.size()));
        if (n <= 0) break;
        if (std::fwrite(buffer.data(), 1, static_cast<size_t>(n), out) != static_cast<size_t>(n))
          basq::throwSysError("writing the working copy " + basq::String(hostPath));
      }
    } catch (...) {
      std::fclose(out);
      throw;
    }
    if (std::fclose(out) != 0) basq::throwSysError("writing the working copy " + basq::String(hostPath));
    in->close();
    written = state();
  }

  // Writes the copy back when it changed since it was last read or written.
  void upload() {
    std::lock_guard<std::mutex> lock(writeMutex);
    const auto now = state();
    if (now == written || now.first <= 0) return;
    if (retired)
      throw CSQLiteError(SQLITE_ABORT, "Database error while writing back database " + uri.toString(true) +
                                           ": the database was replaced on its storage since it was read here");
    if (!replacedBy.isEmpty()) throw basq::CLockLostError(replacedBy, {{"uri", uri.toString(true)}});
    const std::string bytes = copyBytes();
    // The copies left by killed or failed write-backs: this one is numbered
    // above them, and they go once it is in place.
    std::vector<std::string> earlier;
    if (leftNewCopiesMayBeThere) earlier = leftNewCopies();
    const basq::CURI temporary = nextCopyName(now.second, earlier);
    try {
      putUp(temporary, bytes);
      moveIntoPlace(temporary, bytes);
    } catch (const basq::CLockLostError&) {
      throw;
    } catch (...) {
      // Its copy stays: it may be all that holds the newest state (the
      // move deleted the file, then failed).
      leftNewCopiesMayBeThere = true;
      // Its copy gone with another writer's start, which took the lock
      // over: the failure says what the guard says.
      if (guard) guard();
      throw;
    }
    written = now;
    if (leftNewCopiesMayBeThere) removeEarlierCopies(earlier);
  }

  std::string copyBytes() const {
    std::string bytes;
    std::FILE* f = std::fopen(hostPath.c_str(), "rb");
    if (!f) basq::throwSysError("reading the working copy " + basq::String(hostPath));
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    std::fclose(f);
    return bytes;
  }

  // A write-back's name of its own, numbered above the copy's change
  // counter, this process's last write-back and every earlier copy.
  basq::CURI nextCopyName(int64_t changeCounter, const std::vector<std::string>& earlier) {
    int64_t number;
    {
      basq::CMutexLock l(basq::CMTRand::getGlobalInstanceMutex());
      number = basq::CMTRand::getGlobal().rand63();
    }
    int64_t order = std::max(changeCounter & 0xffffffff, lastNumber + 1);
    for (const std::string& name : earlier) order = std::max(order, newCounterOf(name) + 1);
    order = std::min<int64_t>(order, 0xffffffff);
    char counter[9];
    std::snprintf(counter, sizeof counter, "%08llx", static_cast<unsigned long long>(order));
    lastNumber = order;
    return folder << basq::String(newPrefix() + counter + "-" + basq::toHexString(number).toUTF8());
  }

  void removeRefusedCopy(const basq::CURI& temporary) {
    try {
      fileSystem->deleteFile(temporary, true);
    } catch (const std::exception& e) {
      basq::logWarning(e, "Cannot remove the refused copy of " + uri.toString(true) + ".");
    }
  }

  // The copy under its own name beside the file. The guard is asked once
  // it is up, right before its move: a writer whose lock is taken over
  // after this finds its copy gone with the newcomer's start
  // (settleWriteBackCopies), and moves nothing.
  void putUp(const basq::CURI& temporary, const std::string& bytes) {
    basq::P<basq::IIOStream> out = fileSystem->createStream(
        temporary, basq::IIOStream::accessWrite, basq::TFlags<basq::IIOStream::Flags>(basq::IIOStream::flagCreate));
    out->write(bytes.data(), static_cast<int64_t>(bytes.size()));
    out->close();
    if (!guard) return;
    try {
      guard();
    } catch (...) {
      removeRefusedCopy(temporary);
      throw;
    }
  }

  // The copy moved over the file: only where none is yet when this copy
  // was made where the storage held none, only over the version read where
  // the file system offers versions.
  void moveIntoPlace(const basq::CURI& temporary, const std::string& bytes) {
    const auto refuse = [&](const basq::String& why) {
      replacedBy = "The index " + uri.toString(true) + why + ": this run writes it no more";
      // Only this run's state is in the copy, and it must not come back.
      removeRefusedCopy(temporary);
      throw basq::CLockLostError(replacedBy, {{"uri", uri.toString(true)}});
    };
    bool moved = false;
    if (readAbsent) {
      try {
        fileSystem->moveFileOrFolder(temporary, uri, false);
        moved = true;
      } catch (const basq::CFileSystemError& e) {
        if (e.getProblem() != basq::CFileSystemError::alreadyExists) {
          failedWhileAbsent = fingerprintOf(bytes);
          throw;
        }
      } catch (...) {
        failedWhileAbsent = fingerprintOf(bytes);
        throw;
      }
      if (!moved) {
        if (!failedWhileAbsent || fingerprintOfFile() != *failedWhileAbsent)
          refuse(" was made on its storage by another writer after this run found none");
        // This copy's own failed write-back is in place: this one goes
        // over it as over any write-back of its own.
        readVersionTag();
      }
      readAbsent = false;
      failedWhileAbsent.reset();
    }
    if (!moved) {
      if (readVersion.isEmpty())
        fileSystem->moveFileOrFolder(temporary, uri, true);
      else if (!versions->moveOverIfVersion(temporary, uri, readVersion))
        refuse(" was replaced on its storage by another writer since this run read it");
    }
    if (!versions) return;
    try {
      readVersionTag();
    } catch (const std::exception& e) {
      // The next write-back then goes unconditionally: the lock still
      // guards it, and our own move must not read as another writer's.
      readVersion = basq::String();
      basq::logWarning(e, "Cannot read the version of " + uri.toString(true) + " after writing it back.");
    }
  }

  // The file holds the newest state now: earlier write-backs left by this
  // process or by killed ones go.
  void removeEarlierCopies(const std::vector<std::string>& earlier) {
    try {
      for (const std::string& name : earlier) fileSystem->deleteFile(folder << basq::String(name), true);
      leftNewCopiesMayBeThere = false;
    } catch (const std::exception& e) {
      basq::logWarning(e, "Cannot remove earlier copies of " + uri.toString(true) + ". They are removed later.");
    }
  }

  bool leftNewCopiesMayBeThere = true;  // until a write-back has removed them
  int64_t lastNumber = -1;              // of this process's last write-back
};

namespace {

std::mutex g_copiesMutex;
std::map<std::string, std::weak_ptr<CSQLiteDB::WorkingCopy>>& workingCopies() {
  static auto* copies = new std::map<std::string, std::weak_ptr<CSQLiteDB::WorkingCopy>>();
  return *copies;
}

}  // namespace

CSQLiteDB::CSQLiteDB(basq::IFileSystem* fileSystem, const basq::CURI& dbURI, const basq::CURI& tempFolderURI,
                     const basq::CURI& dbFolderURI, int busyTimeoutMs, bool mustExist, Guard guard)
    : m_path(dbURI.toString(true)) {  // it names the database in errors: never with a password
  // SQLite needs a file it can lock: a database on a network share is
  // kept as a local copy, as on any other remote file system.
  if (dbURI.isFileURI() && !dbURI.isNetworkFileURI()) {
    open(basq::toHostPath(dbURI.toFilePath()), busyTimeoutMs, mustExist, guard);
    return;
  }
  if (!fileSystem || !tempFolderURI.isFileURI() || tempFolderURI.isNetworkFileURI())
    throw basq::CNotImplementedError("databases outside the local file system without a local temporary folder: " +
                                     dbURI.toString(true));
  const std::string key = dbURI.toNormalized().toString(false).toUTF8();
  {
    std::lock_guard<std::mutex> lock(g_copiesMutex);
    m_copy = workingCopies()[key].lock();
    if (!m_copy) {
      auto copy = std::make_shared<WorkingCopy>();
      copy->fileSystem = fileSystem;
      copy->uri = dbURI;
      copy->folder = dbFolderURI.isEmpty() ? dbURI.getParent() : dbFolderURI;
      copy->versions = basq::versionedFilesOf(fileSystem, dbURI);
      const std::string folder = basq::toHostPath(tempFolderURI.toFilePath());
      WorkingCopy::sweep(folder);
      copy->claim(folder, dbURI.getName().toUTF8());
      copy->download(mustExist);
      m_copy = copy;
      workingCopies()[key] = copy;
    }
  }
  open(m_copy->hostPath, busyTimeoutMs, false, guard);
}

void CSQLiteDB::retireWorkingCopy(const basq::CURI& dbURI) {
  std::shared_ptr<WorkingCopy> copy;
  {
    std::lock_guard<std::mutex> lock(g_copiesMutex);
    auto it = workingCopies().find(dbURI.toNormalized().toString(false).toUTF8());
    if (it == workingCopies().end()) return;
    copy = it->second.lock();
    workingCopies().erase(it);
  }
  if (!copy) return;
  std::lock_guard<std::mutex> lock(copy->writeMutex);
  copy->retired = true;
}

bool CSQLiteDB::readsCurrentWorkingCopy() const {
  if (!m_copy) return true;
  std::lock_guard<std::mutex> lock(g_copiesMutex);
  auto it = workingCopies().find(m_copy->uri.toNormalized().toString(false).toUTF8());
  return it != workingCopies().end() && it->second.lock() == m_copy;
}

void CSQLiteDB::settleWriteBackCopies(basq::IFileSystem* fileSystem, const basq::CURI& dbURI,
                                      const basq::CURI& dbFolderURI) {
  if (dbURI.isFileURI() && !dbURI.isNetworkFileURI()) return;
  const basq::CURI folder = dbFolderURI.isEmpty() ? dbURI.getParent() : dbFolderURI;
  if (!fileSystem->fileExists(dbURI)) WorkingCopy::completeCutWriteBackOf(fileSystem, folder, dbURI);
  for (const std::string& name : WorkingCopy::leftNewCopiesOf(fileSystem, folder, dbURI)) {
    basq::logWarning("Removing a copy of " + dbURI.toString(true) + " that an earlier writer left on its way in: " +
                     basq::String(name));
    fileSystem->deleteFile(folder << basq::String(name), true);
  }
}

bool CSQLiteDB::isWriteBackCopyName(const basq::String& name, const basq::String& dbName) {
  return WorkingCopy::writeBackCounterOf(name.toUTF8(), dbName.toUTF8()) >= 0;
}

void CSQLiteDB::setWriteBackGuard(std::function<void()> guard) {
  if (!m_copy) return;
  std::lock_guard<std::mutex> lock(m_copy->writeMutex);
  m_copy->guard = std::move(guard);
}

void CSQLiteDB::writeBackIfChanged() {
  if (m_copy && m_db) m_copy->upload();
}

void CSQLiteDB::open(const std::string& hostPath, int busyTimeoutMs, bool mustExist, Guard guard) {
  // SQLite's allocation counters take a process-wide mutex on every
  // allocation, and nothing here reads them. Set before SQLite first
  // starts; where it started already (the call fails) they stay on.
  static const int noMemoryStatus = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)noMemoryStatus;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | (mustExist ? 0 : SQLITE_OPEN_CREATE) |
                    (guard == Guard::serialized ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX);
  int rc = sqlite3_open_v2(hostPath.c_str(), &m_db, flags, nullptr);
  if (rc != SQLITE_OK) {
    CSQLiteError e = CSQLiteError::fromDB(m_db, rc, "opening database " + m_path);
    sqlite3_close_v2(m_db);
    m_db = nullptr;
    throw e;
  }
  sqlite3_extended_result_codes(m_db, 1);
  sqlite3_busy_timeout(m_db, busyTimeoutMs < 0 ? 0 : busyTimeoutMs);
}

CSQLiteDB::~CSQLiteDB() {
  if (m_copy && m_depth == 0) {
    try {
      writeBackIfChanged();
    } catch (const std::exception&) {
      basq::onExceptionInDestructorIgnored("tbla::CSQLiteDB");
    }
  }
  m_beginStatements.clear();
  m_commitStatements.clear();
  // Statements still alive keep the handle open until they are finalised.
  if (m_db) sqlite3_close_v2(m_db);
  if (m_copy) {
    std::lock_guard<std::mutex> lock(g_copiesMutex);
    m_copy.reset();
  }
}

void CSQLiteDB::execUTF8(const char* sql, const basq::String& description) {
  char* msg = nullptr;
  int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &msg);
  sqlite3_free(msg);
  if (rc != SQLITE_OK) throw CSQLiteError::fromDB(m_db, rc, description);
}

void CSQLiteDB::exec(const basq::String& sql, const basq::String& description) {
  execUTF8(sql.toUTF8().c_str(), description);
  // Outside a transaction every statement commits by itself.
  if (m_depth == 0) writeBackIfChanged();
}

basq::P<CSQLiteStatement> CSQLiteDB::newStatement(const basq::String& sql, const basq::String& description) {
  return basq::P<CSQLiteStatement>(new CSQLiteStatement(this, sql, description));
}

bool CSQLiteDB::hasTable(const basq::String& name) {
  basq::P<CSQLiteStatement> s =
      newStatement(u"SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?", u"looking for a table");
  s->bindText(0, name);
  basq::P<CSQLiteCursor> c = s->beginExec();
  return c->next() && c->getInt64(0) > 0;
}

namespace {
std::string savepointName(int level) { return "tbla_sp" + std::to_string(level); }
}  // namespace

void CSQLiteDB::execTransactionStatement(std::vector<basq::P<CSQLiteStatement>>& made, int level,
                                         const std::string& sql, const char* description) {
  if (made.size() <= static_cast<size_t>(level)) made.resize(static_cast<size_t>(level) + 1);
  if (!made[level]) made[level] = new CSQLiteStatement(this, basq::String::fromUTF8(sql), description);
  made[level]->exec();
}

void CSQLiteDB::begin() {
  if (m_depth == 0)
    execTransactionStatement(m_beginStatements, 0, "BEGIN", "beginning a transaction");
  else
    execTransactionStatement(m_beginStatements, m_depth, "SAVEPOINT " + savepointName(m_depth),
                             "beginning a nested transaction");
  ++m_depth;
}

void CSQLiteDB::commit() {
  if (m_depth == 0) throw basq::CBadStateError("commit without an open transaction on " + m_path);
  if (m_depth == 1) {
    // A failed COMMIT (busy readers) leaves the transaction open to retry.
    execTransactionStatement(m_commitStatements, 0, "COMMIT", "committing a transaction");
    --m_depth;
    writeBackIfChanged();
    return;
  } else {
    execTransactionStatement(m_commitStatements, m_depth - 1, "RELEASE " + savepointName(m_depth - 1),
                             "committing a nested transaction");
  }
  --m_depth;
}

bool CSQLiteDB::rollback() {
  if (m_depth == 0) throw basq::CBadStateError("rollback without an open transaction on " + m_path);
  ++m_rollbacks;
  if (sqlite3_get_autocommit(m_db)) {
    // SQLite already ended the whole transaction; every level is gone.
    m_depth = 0;
    return false;
  }
  if (m_depth == 1) {
    execUTF8("ROLLBACK", "rolling back a transaction");
  } else {
    std::string sp = savepointName(m_depth - 1);
    execUTF8(("ROLLBACK TO " + sp + "; RELEASE " + sp).c_str(), "rolling back a nested transaction");
  }
  --m_depth;
  return true;
}

bool CSQLiteDB::wasTransactionAutoCancelled() const { return m_depth > 0 && sqlite3_get_autocommit(m_db); }

int64_t CSQLiteDB::getLastInsertedRowID() const { return sqlite3_last_insert_rowid(m_db); }

int64_t CSQLiteDB::getLastChangedRowCount() const { return sqlite3_changes64(m_db); }

}  // namespace tbla
