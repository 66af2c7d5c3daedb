/*
 * Lists the volumes and folders of an image backup revision and copies an item out of it into a
 * host folder. An item is named by an encoded id of volume URI and path; listing and copying both
 * decode it and fetch the volume's contents from one cache behind a mutex. A copy is a sequence
 * that its caller drives: the first step walks the backup and builds a list of to-dos, later steps
 * create a folder or move one piece of a file, and a record of progress comes out in between.
 * Errors on single items are collected and reported in the last record instead of ending the copy.
 */
#include "lampwick/ImageBackupRevisionFileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "hgwy/BackupAccessor.h"
#include "hgwy/UtilForCS.h"
#include "lampwick/DestinationFolder.h"
#include "lampwick/ModelUtil.h"
#include "lampwick/PosixPath.h"
#include "lampwick/ResponseRecords.h"
#include "lampwick/StatusRecords.h"

namespace LampwickLib::FileSystem {

using lampwickLib::Util::PosixPath;
using Lampwick::LogLevel;
namespace fs = std::filesystem;

namespace {

// Control characters shown as "?", so that one entry stays one line.
std::string Printable(const std::string& text) {
  std::string out = text;
  // Bytes from 0x80 up stay as they are, so UTF-8 names remain readable. The cast keeps such bytes
  // from counting as negative, and so as below 0x20, where char is signed.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

std::string ErrnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

// Sole owner of one descriptor, with -1 for none. The destructor closes without a word, while
// Close reports a failure, so a written file has to go through Close for a late write error to be
// seen.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
  ~FileDescriptor() { Reset(); }
  FileDescriptor(FileDescriptor&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
  FileDescriptor& operator=(FileDescriptor&& o) noexcept {
    // Without this test a move onto itself would close the descriptor and then keep nothing.
    if (this != &o) {
      Reset();
      m_fd = o.m_fd;
      o.m_fd = -1;
    }
    return *this;
  }
  int Get() const { return m_fd; }
  // The close's own failure (a write that the file system had held back).
  void Close() {
    // The member is cleared before the close, so that after a throw the destructor does not close
    // the same number again, which by then could belong to another file.
    const int fd = m_fd;
    m_fd = -1;
    if (fd >= 0 && ::close(fd) != 0) throw std::runtime_error("Cannot close the file: " + ErrnoText(errno));
  }

 private:
  void Reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  int m_fd;
};

// The destination: the host folder of the one the client named, then
// components of names from the backup, each walked without following a link.
// A target shares the components above it with its folder's, so that the
// to-dos of a deep tree do not each copy the whole path.
struct LocalTarget {
  // One name in a chain that runs from the last component up to the first. Components are const
  // once built, which lets many targets share them.
  struct Component {
    std::shared_ptr<const Component> Parent;
    std::string Name;
  };
  std::string Root;
  std::shared_ptr<const Component> Last;  // none: Root itself
  // Root opened once, made where missing: every copy goes below that very
  // folder, whatever takes its path's place meanwhile.
  std::shared_ptr<const FileDescriptor> RootDir;

  static LocalTarget Held(const std::string& root) {
    // The result is ignored because the open below decides: a folder that exists already is fine,
    // and one that could not be made fails there with its reason. Links in the root's own path are
    // followed; only the components below it refuse them.
    std::error_code ignored;
    fs::create_directories(root, ignored);
    auto dir = std::make_shared<FileDescriptor>(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir->Get() < 0) throw std::runtime_error("Cannot open the folder " + root + ": " + ErrnoText(errno));
    return {root, nullptr, dir};
  }

  std::vector<std::string> Components() const {
    std::vector<std::string> out;
    // The chain is read upwards, so "a/b/c" is collected as c, b, a and then reversed.
    for (const Component* c = Last.get(); c; c = c->Parent.get()) out.push_back(c->Name);
    std::reverse(out.begin(), out.end());
    return out;
  }
  std::string Text() const {
    fs::path path(Root);
    for (const auto& c : Components()) path /= c;
    return path.string();
  }
  LocalTarget Child(const std::string& name) const {
    // Only describes a place below this one; nothing is created on disk.
    return {Root, std::make_shared<const Component>(Component{Last, name}), RootDir};
  }
  // The folder that holds the last component.
  FileDescriptor OpenParent() const {
    const std::vector<std::string> components = Components();
    // A duplicate, because the walk replaces and closes its descriptor at each level, and the
    // shared RootDir must stay open for the other targets.
    FileDescriptor dir(::fcntl(RootDir->Get(), F_DUPFD_CLOEXEC, 0));
    if (dir.Get() < 0) throw std::runtime_error("Cannot open the folder " + Root + ": " + ErrnoText(errno));
    fs::path at(Root);
    // The last component is left out: for Docs, 2020, a.txt the loop opens Docs and then 2020.
    // With a single component it opens nothing and the root's duplicate is returned.
    for (size_t i = 0; i + 1 < components.size(); ++i) {
      at /= components[i];
      FileDescriptor next(::openat(dir.Get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.Get() < 0) {
        // Kept at once, since building the message could change errno.
        const int error = errno;
        throw std::runtime_error("Cannot open the folder " + at.string() + ": " +
                                 (error == ELOOP || error == ENOTDIR ? "not a folder (a link is not followed)"
                                                                     : ErrnoText(error)));
      }
      dir = std::move(next);
    }
    return dir;
  }
  // A folder that is there already counts as success, so a copy merges into it. The root needs no
  // work, as Held has made and opened it.
  void CreateFolder() const {
    if (!Last) return;
    FileDescriptor parent = OpenParent();
    if (::mkdirat(parent.Get(), Last->Name.c_str(), 0777) == 0) return;
    const int error = errno;
    struct stat st {};
    // The entry itself is examined, so a link to a folder is refused like a file in the folder's
    // place. If this look fails, the error of mkdirat is the one reported.
    if (error == EEXIST && ::fstatat(parent.Get(), Last->Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return;
      throw std::runtime_error(Text() + " is there and no folder (a link is not followed)");
    }
    throw std::runtime_error(ErrnoText(error));
  }
  // Created, or an existing regular file emptied.
  FileDescriptor CreateFile() const {
    // Needs a last component: a target that is the root itself cannot be a file.
    FileDescriptor parent = OpenParent();
    // Not blocking: a pipe in the file's place must not stall the copy.
    FileDescriptor file(::openat(parent.Get(), Last->Name.c_str(),
                                 O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
    if (file.Get() < 0) {
      const int error = errno;
      throw std::runtime_error("Cannot create " + Text() + ": " +
                               (error == ELOOP ? "a link is there and is not followed" : ErrnoText(error)));
    }
    // The type is read from the open descriptor and not from the path, so the thing checked is the
    // very thing written to.
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode))
      throw std::runtime_error("Cannot create " + Text() + ": something other than a file is there");
    // Emptying waits until the type is known, which is why the open has no O_TRUNC. F_SETFL with 0
    // takes the non-blocking mode off again before any data is written.
    if (::fcntl(file.Get(), F_SETFL, 0) != 0 || ::ftruncate(file.Get(), 0) != 0)
      throw std::runtime_error("Cannot create " + Text() + ": " + ErrnoText(errno));
    return file;
  }
};

void WriteAll(int fd, const std::byte* data, size_t size) {
  while (size > 0) {
    // A write may take fewer bytes than offered: if 4096 are offered and 1000 taken, the next
    // round offers the remaining 3096. An interrupted call is simply repeated.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("Cannot write the file: " + ErrnoText(errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// One step of the copy. Without PathInVolumeIfFile it is a folder, which only has to be created
// and has size 0; with it, a file whose data is read from the volume.
struct CopyToDo {
  std::shared_ptr<lampwickLib::FileSystem::VolumeBackupContents> VolumeContents;
  std::optional<std::string> PathInVolumeIfFile;
  LocalTarget Dest;
  int64_t FileSize = 0;
  // A file as its folder's listing gave it, opened without a lookup.
  std::optional<lampwickLib::FileSystem::VolumeBackupContents::FolderEntry> Listed;
};

// The copy as a state machine. Prepare fills the to-do list once, then each to-do goes from
// BeforeToDo to StartToDo, a file also through Copying, and NextToDo leads back to BeforeToDo
// until the list is used up. Every call of Next yields one record, reports the end or throws on
// cancellation.
class CopySequence : public Lampwick::Handlers::Util::IProgressSequence {
 public:
  // destFolder: a host folder; rootDescription: the volume's, for a copy of
  // its root.
  CopySequence(std::shared_ptr<ImageBackupRevisionFileSystem> fileSystem, std::string itemId, std::string destFolder,
               std::optional<std::string> rootDescription, Lampwick::CancellationToken token)
      : m_rootDescription(std::move(rootDescription)), m_fs(std::move(fileSystem)), m_itemId(std::move(itemId)),
        m_destFolder(std::move(destFolder)), m_token(std::move(token)) {}
  ~CopySequence() override { ReleaseFile(); }

  // For a folder with one file that fits into one piece, the calls give a record before the
  // folder, one before the file, one after the piece and the final one; the fifth call returns
  // End. Work is done on the way to the next record, so the folder is created during the second
  // call.
  Step Next(const Lampwick::CancellationToken& token, std::chrono::milliseconds, std::string& json) override {
    if (m_state == State::Done) return Step::End;
    if (m_state == State::NotStarted) Prepare();
    for (;;) {
      if (m_state == State::BeforeToDo) {
        if (m_index == m_todos.size()) {
          json = FinalRecord();
          EndCopy();
          return Step::Item;
        }
        m_state = State::StartToDo;
        json = ProgressRecord();
        return Step::Item;
      }
      // Asked before each step and each piece, so a large file can be stopped midway.
      ThrowIfCancelled(token);
      if (m_state == State::StartToDo) {
        StartToDo();
        continue;
      }
      // Copying a file's data: one piece, one record.
      if (CopyPiece()) {
        json = ProgressRecord();
        return Step::Item;
      }
    }
  }

  void Dispose() override { ReleaseFile(); }

 private:
  enum class State { NotStarted, BeforeToDo, StartToDo, Copying, Done };

  // Either token stops the copy: the one passed to Next or the one given at the start. The state
  // is Done before the throw, so a later Next returns End.
  void ThrowIfCancelled(const Lampwick::CancellationToken& token) {
    if (!token.IsCancellationRequested() && !m_token.IsCancellationRequested()) return;
    EndCopy();
    throw Lampwick::OperationCanceledError();
  }

  // Done: the file and the held destination folder are let go.
  void EndCopy() {
    ReleaseFile();
    m_todos.clear();
    m_index = 0;
    m_state = State::Done;
  }

  // These entries travel to the client in the final record, whereas LogError writes to the
  // server's log.
  void AddErrorLogEntry(const std::string& message) {
    Model::LogEntry entry;
    entry.UnixTime = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    entry.Text = message;
    m_errorLog.push_back(std::move(entry));
  }
  void LogError(const std::string& message) { m_fs->Logger().Log(LogLevel::Error, message); }
  void Fail(const std::string& logText, const std::string& entryText) {
    LogError(logText);
    AddErrorLogEntry(entryText);
  }

  // Runs inside the first call of Next. An ordinary failure is logged and the sequence goes on
  // with whatever to-dos were listed by then, so it still ends in a final record, one that carries
  // the error.
  void Prepare() {
    // Set before anything can throw, so that Next can carry on after a failure and does not
    // prepare a second time.
    m_state = State::BeforeToDo;
    try {
      const auto id = ImageBackupRevisionFileSystem::DecodeItemId(m_itemId);
      m_buffer.resize(ImageBackupRevisionFileSystem::kCopyBufferSize);
      auto contents = m_fs->GetVolumeContents(id.VolumeUri);
      if (!contents) throw Lampwick::LightServer::InternalApiError("Invalid filesystem item id.");
      std::string rootName;
      // The root has no name of its own in the path, so the volume's description stands in. A
      // description "Data (D:)" becomes the folder name "Data (D)" below.
      if (id.PathInVolume == "/") {
        rootName = m_rootDescription.value_or("");
      } else {
        rootName = PosixPath::ExtractNameFromPath(id.PathInVolume);
      }
      rootName = ImageBackupRevisionFileSystem::MakeValidLocalFileName(rootName);
      m_rootName = rootName;
      const bool isFolder = contents->FolderExists(VolumeBackupContents::ToReaderPath(id.PathInVolume));
      AddToDos(LocalTarget::Held(m_destFolder), contents, id.PathInVolume, rootName, isFolder);
    } catch (const Lampwick::OperationCanceledError&) {
      // Cancellation passes on to the caller and does not become an error entry. EndCopy may have
      // run already in ThrowIfCancelled; a second run finds nothing left to release.
      EndCopy();
      throw;
    } catch (const std::exception& e) {
      Fail("Exception while preparing todo list for copying item from image backup: " + std::string(e.what()),
           e.what());
    }
    // Summed once, before any data is copied, so the base of the progress fraction does not shift
    // during the copy.
    for (const auto& todo : m_todos) m_total += todo.FileSize;
  }

  using VolumeBackupContents = lampwickLib::FileSystem::VolumeBackupContents;

  // The copied item and, for a folder, everything below it, in the order of
  // a walk that descends into each folder where it is listed. One trail
  // serves the whole walk: a folder that holds itself ends its branch.
  void AddToDos(const LocalTarget& destFolder, const std::shared_ptr<VolumeBackupContents>& contents,
                const std::string& path, const std::string& name, bool isFolder) {
    ThrowIfCancelled(m_token);
    if (!AcceptedName(name, path)) return;
    const LocalTarget dest = destFolder.Child(name);
    if (!isFolder) {
      AddFileToDo(contents, path, dest, nullptr);
      return;
    }
    // A folder being walked, with the index of its next entry. The stack of levels takes the place
    // of recursion, so a deep tree does not use up the call stack.
    struct Level {
      LocalTarget Dest;
      std::vector<VolumeBackupContents::FolderEntry> Entries;
      size_t Next = 0;
    };
    std::vector<Level> levels;
    VolumeBackupContents::FolderTrail trail;
    // The folder's to-do goes in ahead of its contents. The copy follows this order, and
    // OpenParent can only open folders that exist by then.
    AddToDo({contents, std::nullopt, dest, 0, std::nullopt}, path);
    try {
      levels.push_back({dest, contents->ListFolder(path, trail)});
    } catch (const Lampwick::OperationCanceledError&) {
      throw;
    } catch (const std::exception& e) {
      // No level is pushed in this case, so the loop below does not run and the copy creates just
      // the empty folder.
      ListingFailed(path, e);
    }
    while (!levels.empty()) {
      if (levels.back().Next == levels.back().Entries.size()) {
        levels.pop_back();
        // Each level below the copied folder was entered from the one above.
        if (!levels.empty()) VolumeBackupContents::LeaveFolder(trail);
        continue;
      }
      // The index moves on before the entry is handled, so an entry that is refused or fails is
      // not met again.
      const VolumeBackupContents::FolderEntry entry = levels.back().Entries[levels.back().Next++];
      ThrowIfCancelled(m_token);
      // Refusing a folder's name drops everything below it as well, since the folder is never
      // entered.
      if (!AcceptedName(entry.Name, entry.Path)) continue;
      const LocalTarget child = levels.back().Dest.Child(entry.Name);
      if (!entry.IsDirectory) {
        AddFileToDo(contents, entry.Path, child, &entry);
        continue;
      }
      // Added before the folder is entered, so a folder that cannot be listed is still created.
      // The call stands outside the try: an error for a damaged volume ends the whole walk, not
      // just this branch.
      AddToDo({contents, std::nullopt, child, 0, std::nullopt}, entry.Path);
      try {
        auto entries = contents->EnterFolder(entry, trail);
        // A level is pushed only after EnterFolder has succeeded, so each LeaveFolder above
        // answers one successful entry.
        levels.push_back({child, std::move(entries)});
      } catch (const Lampwick::OperationCanceledError&) {
        throw;
      } catch (const std::exception& e) {
        ListingFailed(entry.Path, e);
      }
    }
  }

  // A refused name costs only that item: the reason goes to both logs and the walk continues.
  // Printable keeps control characters in the name from breaking up the log line.
  bool AcceptedName(const std::string& name, const std::string& path) {
    const auto refused = ImageBackupRevisionFileSystem::RefusedLocalName(name);
    if (!refused) return true;
    const std::string message =
        "Refused name from image backup: '" + Printable(name) + "' in " + Printable(path) + ": " + *refused;
    Fail(message, message);
    return false;
  }

  // The folder's remaining entries are skipped.
  void ListingFailed(const std::string& path, const std::exception& e) {
    const std::string message = "Error listing folder in image backup: " + Printable(path);
    Fail(message, message + ": " + e.what());
  }

  // listed: the entry of its folder's listing, none for the copied item.
  void AddFileToDo(const std::shared_ptr<VolumeBackupContents>& contents, const std::string& path,
                   const LocalTarget& dest, const VolumeBackupContents::FolderEntry* listed) {
    // With the details from the listing, the size is known and the entry itself is kept for
    // opening, which spares two lookups by path.
    if (listed && listed->Details) {
      AddToDo({contents, path, dest, listed->Details->Length, *listed}, path);
      return;
    }
    std::optional<VolumeBackupContents::FileDetails> details;
    try {
      details = contents->GetFileDetails(path);
    } catch (const std::exception& e) {
      // Only this file is left out; the rest of the folder is still copied.
      Fail("Error examining file in image backup: " + Printable(path), e.what());
      return;
    }
    // Kept outside the try above, so that the error for a damaged volume reaches Prepare and is
    // not taken for a problem of one file.
    AddToDo({contents, path, dest, details->Length, std::nullopt}, path);
  }

  // One copy holds no more than its volume can: each item takes an entry of
  // at least 32 bytes in a folder, and a FAT or exFAT file's data takes
  // clusters no other file takes (NTFS's compressed and sparse files and its
  // hard links may hold more than the volume). More is damage, such as
  // entries that name one file's clusters over and over.
  void AddToDo(CopyToDo todo, const std::string& pathInVolume) {
    const auto& contents = *todo.VolumeContents;
    const int64_t volume = contents.VolumeLength();
    m_listedBytes += todo.FileSize;
    // Compares the count before this to-do is added. A volume of 320 bytes gives 320 / 32 + 1 =
    // 11, so eleven to-dos pass and the twelfth throws. The extra one leaves room for a copied
    // root, which has no entry in any folder.
    const bool tooMany = static_cast<int64_t>(m_todos.size()) >= volume / kMinEntrySize + 1;
    const bool tooLarge = contents.FileSystemName() != "NTFS" && m_listedBytes > volume;
    if (tooMany || tooLarge) {
      throw lampwickLib::FileSystem::VolumeDamagedError(
          "the copy reached " + Printable(pathInVolume) + " with more " + (tooMany ? "items" : "bytes of files") +
          " than the volume's " + std::to_string(volume) + " bytes can hold: the volume is damaged");
    }
    m_todos.push_back(std::move(todo));
  }
  static constexpr int64_t kMinEntrySize = 32;

  // Handles a folder completely in one step, but for a file only opens both ends and leaves the
  // data to CopyPiece.
  void StartToDo() {
    CopyToDo& todo = m_todos[m_index];
    if (!todo.PathInVolumeIfFile) {
      try {
        todo.Dest.CreateFolder();
      } catch (const std::exception& e) {
        // The folder's contents stay in the list. If the folder is missing when their turn comes,
        // each of them reports an error of its own.
        LogError("Exception while creating destination directory: " + todo.Dest.Text());
        AddErrorLogEntry("Cannot create the folder " + todo.Dest.Text() + ": " + e.what());
      }
      NextToDo();
      return;
    }
    try {
      // The source is opened first, so a file that cannot be opened in the backup neither leaves
      // an empty file behind nor empties one that is already there.
      m_source = todo.Listed
                     ? todo.VolumeContents->OpenFile(*todo.Listed)
                     : todo.VolumeContents->OpenFile(VolumeBackupContents::ToReaderPath(*todo.PathInVolumeIfFile));
      m_dest = todo.Dest.CreateFile();
      m_state = State::Copying;
    } catch (const std::exception& e) {
      Fail("Exception while preparing to copy file from image backup: " + std::string(e.what()), e.what());
      // The source may be open already when creating the destination fails, so it is let go before
      // the next to-do.
      ReleaseFile();
      NextToDo();
    }
  }

  // True after a piece was copied; false when the file is done.
  bool CopyPiece() {
    try {
      // Nothing read means the end of the file. A failure takes the same way out after it is
      // logged: the file is closed, the next to-do follows and the copy goes on.
      const size_t got = m_source->Read(m_buffer);
      if (got > 0) {
        WriteAll(m_dest.Get(), m_buffer.data(), got);
        m_done += static_cast<int64_t>(got);
        return true;
      }
    } catch (const std::exception& e) {
      const std::string message =
          "Cannot copy " + *m_todos[m_index].PathInVolumeIfFile + " to " + m_todos[m_index].Dest.Text() + ": " + e.what();
      LogError("Exception while copying file data from image backup: " + message);
      AddErrorLogEntry(message);
    }
    ReleaseFile();
    NextToDo();
    return false;
  }

  void NextToDo() {
    ++m_index;
    m_state = State::BeforeToDo;
  }

  // The destination first, then the source; a partly written file stays.
  void ReleaseFile() {
    // May be called at any time and again: with no file open it does nothing. A failed close is
    // recorded as an error of the copy, and the source is released all the same.
    try {
      m_dest.Close();
    } catch (const std::exception& e) {
      Fail("Error disposing stream: " + std::string(e.what()), e.what());
    }
    m_source.reset();
  }

  // With 300 of 1200 bytes written this gives 0.25. A total of 0, as for folders alone, gives 0.0
  // without a division, and the cap holds if files yield more bytes than their listed lengths.
  double Fraction() const {
    if (m_total <= 0) return 0.0;
    return std::min(1.0, static_cast<double>(m_done) / static_cast<double>(m_total));
  }
  std::string ProgressRecord() const {
    Model::TaskProgress progress;
    progress.Progress = Fraction();
    progress.Action = "";
    progress.Finished = false;
    return Util::ModelUtil::ModelToJson(progress);
  }
  // A single logged error turns the whole result into an error that carries every entry, even if
  // all other items were copied. Progress is set to 1.0 outright, because files that failed never
  // added their bytes to m_done.
  std::string FinalRecord() {
    Model::TaskProgress progress;
    progress.Progress = 1.0;
    progress.Action = "";
    progress.Finished = true;
    if (!m_errorLog.empty()) {
      LogError("ImageBackupRevisionFileSystem.CopyItemToFolderAsync failed with " + std::to_string(m_errorLog.size()) +
               " errors");
      progress.Result = Util::ModelUtil::MakeLongTaskErrorResult(
          Util::ModelUtil::HttpStatusOfErrorCode(Model::ErrorCode::OperationHadErrors),
          Model::ErrorCode::OperationHadErrors, "The operation had errors.", m_errorLog);
    } else {
      Model::CopyFileSystemItemToFolderResult result;
      result.Path = (fs::path(m_destFolder) / m_rootName).string();
      progress.Result = Util::ModelUtil::MakeLongTaskResult(200, "OK", Util::ModelUtil::ModelToJson(result));
    }
    return Util::ModelUtil::ModelToJson(progress);
  }

  std::optional<std::string> m_rootDescription;
  std::shared_ptr<ImageBackupRevisionFileSystem> m_fs;
  std::string m_itemId, m_destFolder;
  Lampwick::CancellationToken m_token;
  State m_state = State::NotStarted;
  // Sized in Prepare and reused for every piece of every file.
  std::vector<std::byte> m_buffer;
  std::vector<CopyToDo> m_todos;
  std::vector<Model::LogEntry> m_errorLog;
  std::string m_rootName;
  size_t m_index = 0;
  // The sum of the listed lengths, and the bytes really written so far.
  int64_t m_total = 0, m_done = 0;
  int64_t m_listedBytes = 0;  // of the to-dos so far
  // Open together with m_dest while the state is Copying, and empty between files.
  std::unique_ptr<VolumeBackupContents::FileReader> m_source;
  FileDescriptor m_dest;
};

std::vector<std::shared_ptr<hgwy::ImageBackupVolume>> VolumesOf(hgwy::ImageBackupRevision& revision) {
  const auto volumes = revision.getVolumes();
  return {volumes.begin(), volumes.end()};
}

}  // namespace

// The revision must not be null, as its volumes are read here. They are taken from m_revision and
// not from the parameter, which has been moved from; this relies on m_revision being declared
// ahead of m_volumes.
ImageBackupRevisionFileSystem::ImageBackupRevisionFileSystem(std::string encryptionPassword,
                                                             std::shared_ptr<hgwy::ImageBackupRevision> revision,
                                                             std::shared_ptr<Lampwick::IApiLogger> logger,
                                                             ContentsOpener openContents)
    : m_password(std::move(encryptionPassword)),
      m_revision(std::move(revision)),
      m_volumes(VolumesOf(*m_revision)),
      m_logger(std::move(logger)),
      m_openContents(std::move(openContents)) {}

// Objects have to be held by a shared_ptr, because BeginCopyItemToFolderAsync calls
// shared_from_this.
std::shared_ptr<ImageBackupRevisionFileSystem> ImageBackupRevisionFileSystem::Create(
    std::string encryptionPassword, std::shared_ptr<hgwy::ImageBackupRevision> revision,
    std::shared_ptr<Lampwick::IApiLogger> logger, ContentsOpener openContents) {
  return std::shared_ptr<ImageBackupRevisionFileSystem>(new ImageBackupRevisionFileSystem(
      std::move(encryptionPassword), std::move(revision), std::move(logger), std::move(openContents)));
}

// For the URI "vol1" and the path "/Docs" the encoded text is "vol1|/Docs"; DecodeItemId takes it
// apart again.
std::string ImageBackupRevisionFileSystem::MakeItemId(const std::string& volumeUri, const std::string& pathInVolume) {
  return hgwy::UtilForCS::encodeUrlSafeId(volumeUri + "|" + pathInVolume);
}

ImageBackupRevisionFileSystem::ItemIdComponents ImageBackupRevisionFileSystem::DecodeItemId(const std::string& itemId) {
  const std::string decoded = hgwy::UtilForCS::decodeUrlSafeId(itemId);
  // The first bar divides, so "vol1|/a|b" gives "vol1" and "/a|b": a path may hold bars, a volume
  // URI may not.
  const auto bar = decoded.find('|');
  if (bar == std::string::npos)
    throw std::runtime_error("Image backup filesystem item id has invalid payload: '" + decoded + "'");
  return {decoded.substr(0, bar), decoded.substr(bar + 1)};
}

// Applied only to the name of the copied item itself, where "a/b:c" becomes "a_bc". The result may
// still be empty or "..", so AddToDos passes it through RefusedLocalName too. Names further down
// are refused rather than changed.
std::string ImageBackupRevisionFileSystem::MakeValidLocalFileName(std::string name) {
  std::string out;
  for (char c : name) {
    if (c == ':') continue;
    out += c == '/' || c == '\\' ? '_' : c;
  }
  return out;
}

// Returns the reason for a refusal, or nothing for a usable name. A name has to be exactly one
// component: ".." would climb out of the destination, and a slash would turn one name into
// several, which OpenParent's folder-by-folder walk would not see.
std::optional<std::string> ImageBackupRevisionFileSystem::RefusedLocalName(const std::string& name) {
  if (name.empty()) return "an empty name";
  if (name == "." || name == "..") return "a name of a folder's own entries";
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':') return std::string("a name with \"") + c + "\"";
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "a name with a control character";
  }
  return std::nullopt;
}

std::string ImageBackupRevisionFileSystem::FriendlyVolumeDescription(const hgwy::ImageBackupVolume& volume) const {
  return m_revision->getFriendlyVolumeDescription(volume.getVolumeId().toUTF8());
}

// The plain word "root" stands for the list of volumes and is tested before decoding, as it is not
// an encoded id.
std::vector<Model::FolderItem> ImageBackupRevisionFileSystem::ListFolderAsync(const std::string& itemId) {
  if (itemId == "root") return ListRoots();
  const auto id = DecodeItemId(itemId);
  return ListInVolume(id.VolumeUri, id.PathInVolume);
}

std::vector<Model::FolderItem> ImageBackupRevisionFileSystem::ListRoots() const {
  std::vector<Model::FolderItem> items;
  for (const auto& volume : m_volumes) {
    // Left out of the list only: GetVolumeContents still finds such a volume by its URI.
    if (volume->wasAutoAdded()) continue;
    Model::FolderItem item;
    item.ItemId = MakeItemId(volume->getUri(), "/");
    item.DisplayName = FriendlyVolumeDescription(*volume);
    item.ItemType = Model::FolderItemType::Folder;
    item.Size = 0;
    item.ModifiedTime = 0;
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<Model::FolderItem> ImageBackupRevisionFileSystem::ListInVolume(const std::string& volumeUri,
                                                                          const std::string& path) {
  const auto contents = GetVolumeContents(volumeUri);
  // The volume could not be opened, which GetVolumeContents has logged; the client gets an empty
  // list.
  if (!contents) return {};
  std::vector<VolumeBackupContents::FolderEntry> entries;
  try {
    entries = contents->ListFolder(path);
  } catch (const lampwickLib::FileSystem::VolumeDamagedError& e) {
    // The client's answer says which volume and why, not only that the server failed.
    std::string volumeName = volumeUri;
    for (const auto& volume : m_volumes)
      if (volume->getUri() == volumeUri) volumeName = FriendlyVolumeDescription(*volume);
    throw Lampwick::LightServer::InternalApiError(volumeName + ": " + e.what());
  }
  std::vector<Model::FolderItem> items;
  for (const auto& entry : entries) {
    Model::FolderItem item;
    item.ItemId = MakeItemId(volumeUri, entry.Path);
    item.DisplayName = entry.Name;
    item.ItemType = entry.IsDirectory ? Model::FolderItemType::Folder : Model::FolderItemType::File;
    item.Size = 0;
    item.ModifiedTime = 0;
    // Size and time come from the listing if it has them, and otherwise from one lookup per file.
    // If that lookup fails, the item is still listed with 0 for both.
    if (entry.Details) {
      item.Size = entry.Details->Length;
      item.ModifiedTime = entry.Details->LastWriteUnixTime;
    } else if (!entry.IsDirectory) {
      try {
        const auto details = contents->GetFileDetails(entry.Path);
        item.Size = details.Length;
        item.ModifiedTime = details.LastWriteUnixTime;
      } catch (const std::exception& e) {
        m_logger->Log(LogLevel::Error, "Error retrieving info about file " + entry.Path + " in backup volume: " + e.what());
      }
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::shared_ptr<lampwickLib::FileSystem::VolumeBackupContents> ImageBackupRevisionFileSystem::GetVolumeContents(
    const std::string& volumeUri) {
  // Held while the volume is opened, so two requests cannot open the same volume twice. Requests
  // for other volumes wait as well.
  basq::CMutexLock lock(m_cacheMutex);
  if (const auto it = m_contents.find(volumeUri); it != m_contents.end()) return it->second;
  std::shared_ptr<VolumeBackupContents> contents;
  try {
    std::shared_ptr<hgwy::ImageBackupVolume> volume;
    for (const auto& candidate : m_volumes)
      if (candidate->getUri() == volumeUri) {
        volume = candidate;
        break;
      }
    if (!volume) throw std::runtime_error("Volume with URI " + volumeUri + " not found");
    // An opener given at construction replaces the usual way of opening a volume.
    contents = m_openContents ? m_openContents(volume)
                              : std::make_shared<VolumeBackupContents>(volume, m_password, m_logger);
  } catch (const std::exception& e) {
    m_logger->Log(LogLevel::Error, "Error opening contents of volume " + volumeUri + ": " + e.what());
  }
  // A failed opening is stored as null too, so later calls return null from the cache without
  // another attempt.
  m_contents.emplace(volumeUri, contents);
  return contents;
}

std::unique_ptr<Lampwick::Handlers::Util::IProgressSequence> ImageBackupRevisionFileSystem::BeginCopyItemToFolderAsync(
    const std::string& itemId, const std::string& destFolderPath, Lampwick::CancellationToken token) {
  // Checked before the sequence exists, so a bad destination is thrown straight to the caller,
  // while a bad item id shows up in the sequence's records.
  std::string hostFolder = HostFolderOfDestination(ParseDestinationFolder(destFolderPath));
  // A copy of a volume's root is named after the volume's description.
  std::optional<std::string> rootDescription;
  try {
    const auto id = DecodeItemId(itemId);
    if (id.PathInVolume == "/")
      for (const auto& volume : m_volumes)
        if (volume->getUri() == id.VolumeUri) rootDescription = FriendlyVolumeDescription(*volume);
  } catch (const std::exception&) {
    // The sequence's preparation reports it.
  }
  // The shared pointer keeps this object and its cache alive for as long as the sequence exists.
  // No folder is touched before the first Next.
  return std::make_unique<CopySequence>(shared_from_this(), itemId, std::move(hostFolder), std::move(rootDescription),
                                        std::move(token));
}

}  // namespace LampwickLib::FileSystem
