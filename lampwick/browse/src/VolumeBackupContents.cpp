/*
 * Hands a backed-up volume's byte stream to the Sleuth Kit library (tsk) as a disk image, and
 * lists folders and reads files through the file system found there. The constructor opens the
 * volume at once; later calls go to a shared Impl whose one mutex guards the stream and the
 * library handles. Library calls come back into ReadImage, which notes a stream failure so that
 * the calling method can throw it afterwards. Folder walks carry a FolderTrail that stops loops
 * and cross-links. After Release new operations are refused, but open readers keep the volume
 * until the last one is gone.
 */
#include "lampwick/VolumeBackupContents.h"

#include <tsk/libtsk.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "basq/Mutex.h"
#include "hgwy/BackupAccessor.h"
#include "hgwy/NativeInStream.h"
#include "lampwick/FileSystemReaderSetup.h"
#include "lampwick/PosixPath.h"
#include "lampwick/StreamFromNativeInStream.h"

// Of the reader library, whose declaring headers are not installed: the
// allocation of an image record that the library may free, and the loader
// of a FAT or exFAT directory entry by its inode address.
extern "C" {
// Declared by hand, so the signatures must match the library's: C linkage compares names alone,
// and a wrong parameter type would still link.
void* tsk_img_malloc(size_t size);
void tsk_img_free(void* image);
// Fills a 32-byte buffer at dentry; the callers below take a result other than 0 as failure.
uint8_t fatfs_dentry_load(void* fatfs, void* dentry, TSK_INUM_T inum);
}

namespace lampwickLib::FileSystem {

using Util::StreamFromNativeInStream;

namespace {

// The same two bits serve NTFS, FAT and exFAT, so one mask test in HasHiddenAndSystem covers all
// three.
constexpr uint32_t kAttributeHidden = 0x02, kAttributeSystem = 0x04;
// NTFS keeps its own records in the first 16 of its file table.
constexpr TSK_INUM_T kNtfsFirstUserRecord = 16;

// Takes the library's pending error text and clears it, so that it cannot turn up in a later
// message. Without a pending error the text is what alone.
std::string ReaderError(const std::string& what) {
  const char* detail = tsk_error_get();
  std::string message = what;
  if (detail && *detail) message += ": " + std::string(detail);
  tsk_error_reset();
  return message;
}

// The reader's path ("\a\b") in the library's form ("/a/b").
std::string LibraryPath(std::string_view readerPath) {
  std::string path(readerPath);
  std::replace(path.begin(), path.end(), '\\', '/');
  // A relative or empty path is read from the root: "a\b" gives "/a/b" and "" gives "/".
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

// The library's handles refer to the open file system, so a FilePtr has to be gone before
// tsk_fs_close runs.
struct FileCloser {
  void operator()(TSK_FS_FILE* file) const { tsk_fs_file_close(file); }
};
using FilePtr = std::unique_ptr<TSK_FS_FILE, FileCloser>;
}  // namespace

// Held by shared_ptr because readers share it and may outlive the VolumeBackupContents that opened
// it. Methods ending in Locked expect the caller to hold m_mutex and to have passed RequireOpen.
class VolumeBackupContents::Impl {
 public:
  Impl(std::shared_ptr<hgwy::NativeInStream> stream, std::shared_ptr<Lampwick::IApiLogger> logger)
      : m_stream(std::move(stream)), m_logger(std::move(logger)) {}
  ~Impl() { Close(); }

  // Tries the kinds in the order of setup.Kinds() and keeps the first that opens. When none does,
  // the caller gets the first stream failure met, if there was one, since an unreadable volume is
  // a different matter from an unknown file system.
  void Open() {
    basq::CMutexLock lock(m_mutex);
    const auto& setup = FileSystemReaderSetup::EnsureInitialized();
    const int64_t length = m_stream.Length();
    m_volumeLength = length;
    // Allocated by the library because CloseImage gives it back with tsk_img_free. Until
    // tsk_img_open_external succeeds the record is still ours to free.
    auto* image = static_cast<ExternalImage*>(tsk_img_malloc(sizeof(ExternalImage)));
    if (!image) throw std::bad_alloc();
    image->owner = this;
    // 512: the image's sector unit; the file systems take their own sizes from their boot records.
    m_image = tsk_img_open_external(image, length, 512, &ReadImage, &CloseImage, &DescribeImage);
    if (!m_image) {
      tsk_img_free(image);
      throw std::runtime_error(ReaderError("Cannot read the volume data"));
    }
    std::optional<std::string> firstStreamError;
    for (const auto& kind : setup.Kinds()) {
      // Reset for each candidate, so that a failure noted here belongs to this attempt.
      m_lastStreamError.reset();
      m_fs = tsk_fs_open_img(m_image, 0, static_cast<TSK_FS_TYPE_ENUM>(kind.Type));
      if (m_fs) {
        // FAT detection opens exFAT too.
        m_kind = m_fs->ftype == TSK_FS_TYPE_EXFAT ? "exFAT" : kind.Name;
        return;
      }
      tsk_error_reset();
      // A candidate that the data does not match opens nothing; a failing
      // stream is remembered, the first failure only.
      if (m_lastStreamError && !firstStreamError) firstStreamError = m_lastStreamError;
    }
    m_logger->Log(Lampwick::LogLevel::Error,
                  "No supported fileSystems found in volume: " + firstStreamError.value_or(""));
    // Sets the handles to null, so the second Close from the destructor does not free them again.
    Close();
    throw std::runtime_error(firstStreamError.value_or("No supported filesystems found in volume data"));
  }

  // Kind and Length need no lock: their fields are written in Open alone, which runs inside the
  // constructor before another thread can have the object.
  std::string Kind() const { return m_kind; }
  int64_t Length() const { return m_volumeLength; }

  // From the root down to path, each folder entered as EnterLocked does.
  std::vector<FolderEntry> ListFolder(const std::string& path, FolderTrail& trail) {
    basq::CMutexLock lock(m_mutex);
    RequireOpen();
    // The walk is built in a local trail and handed over at the end, so a failed listing leaves
    // the caller's trail as it was.
    FolderTrail walked;
    DirPtr dir = OpenDirLocked(m_fs->root_inum, "\\");
    Enter(walked, dir.get(), "/");
    std::string posix;
    for (const std::string& name : Components(path)) {
      const std::string readerPath = ToReaderPath(posix);
      // The name as listed; else as the file systems compare names, without
      // regard to ASCII case.
      std::optional<FolderEntry> child, caseless;
      // Each level is listed in full on the way down, so damage in a parent's listing ends the
      // walk even when the wanted child is intact.
      for (auto& entry : EntriesLocked(dir.get(), readerPath)) {
        if (!entry.IsDirectory) continue;
        if (entry.Name == name) {
          child = std::move(entry);
          break;
        }
        // The first caseless match is kept, but the loop goes on, since an exact match may still
        // follow: for "docs", a listed "DOCS" loses to a later "docs".
        if (!caseless && strcasecmp(entry.Name.c_str(), name.c_str()) == 0) caseless = std::move(entry);
      }
      if (!child) child = std::move(caseless);
      if (!child)
        throw std::runtime_error("Cannot list the folder " + ToReaderPath(posix.empty() ? name : posix + "/" + name) +
                                 ": there is no such folder");
      // The path continues with the spelling found in the volume, so entries and messages show the
      // listed names and not the caller's.
      posix = child->Path;
      dir = OpenDirLocked(static_cast<TSK_INUM_T>(child->Record), ToReaderPath(posix));
      Enter(walked, dir.get(), posix);
    }
    auto entries = EntriesLocked(dir.get(), ToReaderPath(posix));
    trail = std::move(walked);
    return entries;
  }

  // Goes one level down from where the trail stands. The folder must come from a listing of this
  // volume, as it is opened by its record number. If this throws, the trail stands where it did
  // before, so the caller must not call LeaveFolder for it.
  std::vector<FolderEntry> EnterFolder(const FolderEntry& folder, FolderTrail& trail) {
    basq::CMutexLock lock(m_mutex);
    RequireOpen();
    if (trail.m_folders.empty()) throw std::logic_error("EnterFolder on a walk that stands nowhere");
    DirPtr dir = OpenDirLocked(static_cast<TSK_INUM_T>(folder.Record), ToReaderPath(folder.Path));
    Enter(trail, dir.get(), folder.Path);
    try {
      return EntriesLocked(dir.get(), ToReaderPath(folder.Path));
    } catch (...) {
      // Enter has already pushed the folder; without this the trail would be one level too deep
      // for the caller's next step.
      Leave(trail);
      throw;
    }
  }

  // Takes the last folder off the current path. Its identities stay in m_entered, which is how a
  // second way to the same folder is noticed later in the walk. An empty trail is left alone.
  static void Leave(FolderTrail& trail) {
    if (trail.m_folders.empty()) return;
    for (const uint64_t id : trail.m_folders.back()) trail.m_seen.erase(trail.m_seen.find(id));
    trail.m_folders.pop_back();
  }

  FileDetails GetFileDetails(const std::string& path) {
    basq::CMutexLock lock(m_mutex);
    RequireOpen();
    FilePtr file = OpenLocked(ToReaderPath(path));
    // The library can return a file although a read of the stream failed on the way, so success is
    // checked against the stream too.
    ThrowIfStreamFailed("Cannot read the details of " + ToReaderPath(path));
    return {static_cast<int64_t>(file->meta->size), static_cast<int64_t>(file->meta->mtime)};
  }

  bool FolderExists(const std::string& readerPath) {
    basq::CMutexLock lock(m_mutex);
    RequireOpen();
    FilePtr file(tsk_fs_file_open(m_fs, nullptr, LibraryPath(readerPath).c_str()));
    // A missing path is an answer here, not an error, so the library's complaint is dropped. A
    // failed stream still throws, as false would claim that the folder is absent.
    tsk_error_reset();
    ThrowIfStreamFailed("Cannot look for the folder " + readerPath);
    return file && file->meta && TSK_FS_IS_DIR_META(file->meta->type);
  }

  // By the record when there is one, else by the path.
  std::unique_ptr<FileReader> OpenFile(const std::shared_ptr<Impl>& self, const std::string& readerPath,
                                       std::optional<TSK_INUM_T> record) {
    basq::CMutexLock lock(m_mutex);
    RequireOpen();
    FilePtr file = OpenLocked(readerPath, record);
    ThrowIfStreamFailed("Cannot open " + readerPath);
    // OpenLocked returns a file with metadata or throws, so meta can be used without a check.
    if (file->meta->type != TSK_FS_META_TYPE_REG)
      throw std::runtime_error("Not a file in the volume: " + readerPath);
    return std::make_unique<Reader>(self, std::move(file), readerPath);  // counts itself under the lock
  }

  // With no reader open the volume closes now. Otherwise the flag makes the last Reader's
  // destructor do it: with two readers the count goes 2, 1, 0, and Close runs at 0.
  void Release() {
    basq::CMutexLock lock(m_mutex);
    m_released = true;
    if (m_openReaders == 0) Close();
  }

 private:
  // The library's image over our stream; it must begin with the library's
  // own record, which the library allocates and frees.
  struct ExternalImage {
    TSK_IMG_INFO info;
    Impl* owner;
  };

  // A forward-only reader of one file with its own offset. Readers of one volume share the library
  // handle and the stream, so they take turns under the Impl's mutex.
  class Reader : public FileReader {
   public:
    // The length is read from m_file, not from the parameter, which has been moved from by then.
    // This relies on m_file being declared before m_length.
    Reader(std::shared_ptr<Impl> impl, FilePtr file, std::string path)
        : m_impl(std::move(impl)), m_file(std::move(file)), m_path(std::move(path)),
          m_length(static_cast<int64_t>(m_file->meta->size)) {
      ++m_impl->m_openReaders;
    }
    ~Reader() override {
      // The lock ends with this body, before m_impl is released. Were this the last reference, the
      // mutex would otherwise be destroyed while held.
      basq::CMutexLock lock(m_impl->m_mutex);
      // Closed before Close can run, as the file handle must not outlive its file system.
      m_file.reset();
      if (--m_impl->m_openReaders == 0 && m_impl->m_released) m_impl->Close();
    }
    size_t Read(std::span<std::byte> buffer) override {
      basq::CMutexLock lock(m_impl->m_mutex);
      // Tests the handle and not m_released: a reader opened before Release may go on reading.
      if (!m_impl->m_fs) throw Util::ObjectDisposedError();
      if (m_at >= m_length || buffer.empty()) return 0;
      // Never asks past the end of the file: with length 10, offset 8 and a buffer of 4, want is
      // 2.
      const auto want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), m_length - m_at));
      // Cleared so that a failure left by another operation is not charged to this read.
      m_impl->m_lastStreamError.reset();
      const ssize_t got = tsk_fs_file_read(m_file.get(), m_at, reinterpret_cast<char*>(buffer.data()), want,
                                           TSK_FS_FILE_READ_FLAG_NONE);
      // The reader passes over some failed reads of the stream (FAT file
      // data among them) with the bytes it did not get: a failure of the
      // stream during the call fails the call.
      if (got < 0 || (got == 0 && want > 0) || m_impl->m_lastStreamError) {
        // Built before anything is thrown and while m_at is still the offset that failed. The
        // offset is not advanced on failure.
        const std::string what = "Cannot read " + m_path + " at " + std::to_string(m_at);
        m_impl->ThrowIfStreamFailed(what);
        throw Util::StreamIOError(ReaderError(what));
      }
      m_at += got;
      return static_cast<size_t>(got);
    }
    int64_t Length() const override { return m_length; }

   private:
    std::shared_ptr<Impl> m_impl;
    FilePtr m_file;
    std::string m_path;
    int64_t m_length;
    int64_t m_at = 0;
  };

  struct DirCloser {
    void operator()(TSK_FS_DIR* dir) const { tsk_fs_dir_close(dir); }
  };
  using DirPtr = std::unique_ptr<TSK_FS_DIR, DirCloser>;

  // Splits at slashes and drops empty parts: "a//b/" gives "a" and "b", while "" and "/" give
  // nothing, which makes ListFolder list the root.
  static std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> out;
    for (size_t at = 0; at <= path.size();) {
      const size_t slash = std::min(path.find('/', at), path.size());
      if (slash > at) out.push_back(path.substr(at, slash - at));
      at = slash + 1;
    }
    return out;
  }

  // Throws instead of returning null. A stream failure that still yielded a directory stays noted,
  // and EntriesLocked throws it after reading the entries.
  DirPtr OpenDirLocked(TSK_INUM_T record, const std::string& readerPath) {
    DirPtr dir(tsk_fs_dir_open_meta(m_fs, record));
    if (!dir) {
      ThrowIfStreamFailed("Cannot list the folder " + readerPath);
      throw std::runtime_error(ReaderError("Cannot list the folder " + readerPath));
    }
    return dir;
  }

  // What makes two entries one folder: its file record, and on FAT and
  // exFAT, whose entries name their folder's first cluster, that cluster.
  std::vector<uint64_t> FolderIdentities(const TSK_FS_DIR* dir) const {
    // The top bit keeps the two number ranges apart: record 5 stays 5, while cluster 5 becomes
    // 2^63 + 5, so one cannot be mistaken for the other.
    constexpr uint64_t kCluster = uint64_t(1) << 63;
    std::vector<uint64_t> ids{dir->addr & ~kCluster};
    const TSK_FS_META* meta = dir->fs_file ? dir->fs_file->meta : nullptr;
    if (TSK_FS_TYPE_ISFAT(m_fs->ftype) && meta && meta->content_ptr && meta->content_len >= sizeof(TSK_DADDR_T))
      ids.push_back(static_cast<const TSK_DADDR_T*>(meta->content_ptr)[0] | kCluster);
    return ids;
  }

  // Puts a folder on the trail or throws VolumeDamagedError. The checks all come before the first
  // insertion, so a refused folder leaves no trace. The root counts towards kMaxFolderDepth.
  void Enter(FolderTrail& trail, const TSK_FS_DIR* dir, const std::string& posixPath) const {
    const std::string shown = posixPath.empty() ? "/" : posixPath;
    if (trail.m_folders.size() >= kMaxFolderDepth)
      throw VolumeDamagedError("the folder " + shown + " lies deeper than " + std::to_string(kMaxFolderDepth) +
                               " folders: the volume is damaged");
    auto ids = FolderIdentities(dir);
    // Asked before m_entered, because a folder on the current path is in both sets; the other
    // order would report a loop as two folders that are one.
    for (const uint64_t id : ids)
      if (trail.m_seen.count(id)) throw VolumeDamagedError("the folder " + shown + " holds itself: the volume is damaged");
    for (const uint64_t id : ids)
      if (const auto it = trail.m_entered.find(id); it != trail.m_entered.end())
        throw VolumeDamagedError(OneFolderTwice(it->second, shown));
    for (const uint64_t id : ids) {
      trail.m_seen.insert(id);
      trail.m_entered.emplace(id, shown);
    }
    trail.m_folders.push_back(std::move(ids));
  }

  static std::string OneFolderTwice(const std::string& first, const std::string& second) {
    return "the folders " + first + " and " + second + " are one folder: the volume is damaged";
  }

  // How a listed folder entry names its folder, as FolderIdentities does;
  // none where the entry does not say.
  std::optional<uint64_t> ListedFolderIdentity(const TSK_FS_FILE* file) const {
    constexpr uint64_t kCluster = uint64_t(1) << 63;
    // Outside FAT and exFAT the record number identifies the folder by itself. On those two the
    // record number belongs to the entry, so two entries for one folder would have different
    // numbers.
    if (!TSK_FS_TYPE_ISFAT(m_fs->ftype)) return file->name->meta_addr & ~kCluster;
    const TSK_FS_META* meta = file->meta;
    if (!meta || !meta->content_ptr || meta->content_len < sizeof(TSK_DADDR_T)) return std::nullopt;
    const TSK_DADDR_T cluster = static_cast<const TSK_DADDR_T*>(meta->content_ptr)[0];
    // Cluster 0 names no folder data, so two such entries must not count as the same folder.
    if (cluster == 0) return std::nullopt;
    return cluster | kCluster;
  }

  // Builds the listing that callers see. readerPath must begin with a backslash. Two subfolders of
  // one identity in the same listing are damage, found here before either is entered.
  std::vector<FolderEntry> EntriesLocked(TSK_FS_DIR* dir, const std::string& readerPath) {
    std::vector<FolderEntry> entries;
    std::unordered_map<uint64_t, std::string> folders;  // identity to the entry's path
    // The root becomes empty so that joining does not double the separator. For "\docs\nested" and
    // an entry x, the reader path is "\docs\nested\x" and the entry's Path is "docs/nested/x".
    const std::string parent = readerPath == "\\" ? std::string() : readerPath;
    std::string parentPosix = parent.empty() ? std::string() : parent.substr(1);
    std::replace(parentPosix.begin(), parentPosix.end(), '\\', '/');
    for (size_t i = 0, n = tsk_fs_dir_getsize(dir); i < n; ++i) {
      FilePtr file(tsk_fs_dir_get(dir, i));
      if (!file || !file->name) continue;
      const TSK_FS_NAME& name = *file->name;
      // Deleted entries and the reader's own additions are not in the
      // volume as it was.
      if (!(name.flags & TSK_FS_NAME_FLAG_ALLOC)) continue;
      if (name.type == TSK_FS_NAME_TYPE_VIRT || name.type == TSK_FS_NAME_TYPE_VIRT_DIR) continue;
      if (file->meta && (file->meta->type == TSK_FS_META_TYPE_VIRT || file->meta->type == TSK_FS_META_TYPE_VIRT_DIR))
        continue;
      if (IsFileSystemRecord(name)) continue;
      const std::string entryName = name.name ? name.name : "";
      if (entryName.empty()) continue;
      // The file record decides when it could be loaded; the type in the directory entry is the
      // fallback.
      const bool isDirectory = file->meta ? TSK_FS_IS_DIR_META(file->meta->type) : TSK_FS_IS_DIR_NAME(name.type);
      // The folder itself and its parent; a crafted file of that name is
      // left for the copy to refuse.
      if ((entryName == "." || entryName == "..") && isDirectory) continue;
      const std::string entryReaderPath = parent + "\\" + entryName;
      // The name is compared first, so attributes are read for just two root paths. An ordinary
      // file with one of those names, lacking either attribute, is still listed.
      if (IsInternalSystemEntryPath(entryReaderPath) && HasHiddenAndSystem(file.get())) continue;
      FolderEntry entry{parentPosix.empty() ? entryName : parentPosix + "/" + entryName, entryName, isDirectory,
                        std::nullopt, isDirectory ? name.meta_addr : 0};
      if (isDirectory)
        if (const auto id = ListedFolderIdentity(file.get())) {
          const auto [it, added] = folders.emplace(*id, entry.Path);
          if (!added) throw VolumeDamagedError(OneFolderTwice(it->second, entry.Path));
        }
      // Details and Record are set together for files. A file without metadata keeps no Details
      // and record 0, and OpenFile then goes by path.
      if (!isDirectory && file->meta) {
        entry.Details = FileDetails{static_cast<int64_t>(file->meta->size), static_cast<int64_t>(file->meta->mtime)};
        entry.Record = file->meta->addr;
      }
      entries.push_back(std::move(entry));
    }
    // A failure at any entry fails the whole listing, because a shortened one would look complete.
    ThrowIfStreamFailed("Cannot list the folder " + readerPath);
    return entries;
  }

  // Before each operation; StreamFailed after it.
  void RequireOpen() REQUIRES(m_mutex) {
    if (m_released || !m_fs) throw Util::ObjectDisposedError();
    // Cleared at the start, so that whatever ThrowIfStreamFailed finds later was noted during this
    // operation.
    m_lastStreamError.reset();
  }
  // Gives the stream's own text priority over the library's, whose pending error is dropped so
  // that it does not leak into a later message.
  void ThrowIfStreamFailed(const std::string& what) {
    if (!m_lastStreamError) return;
    tsk_error_reset();
    throw Util::StreamIOError(what + ": " + *m_lastStreamError);
  }

  // Returns a file whose meta is not null, or throws. A given record wins over the path, which
  // then serves for messages alone.
  FilePtr OpenLocked(const std::string& readerPath, std::optional<TSK_INUM_T> record = std::nullopt) {
    FilePtr file(record ? tsk_fs_file_open_meta(m_fs, nullptr, *record)
                        : tsk_fs_file_open(m_fs, nullptr, LibraryPath(readerPath).c_str()));
    if (!file || !file->meta) {
      ThrowIfStreamFailed("Cannot open " + readerPath);
      throw std::runtime_error(ReaderError("No such file in the volume: " + readerPath));
    }
    return file;
  }

  // NTFS's metadata files, FAT's volume label, exFAT's label, bitmap and
  // case table: the file system's own records, which the reader lists.
  bool IsFileSystemRecord(const TSK_FS_NAME& name) {
    if (m_fs->ftype == TSK_FS_TYPE_NTFS) return name.meta_addr < kNtfsFirstUserRecord;
    if (!TSK_FS_TYPE_ISFAT(m_fs->ftype)) return false;
    unsigned char entry[32] = {};
    // If the entry cannot be loaded it counts as the user's, and so is listed. A stream failure
    // behind it still fails the listing afterwards.
    if (fatfs_dentry_load(m_fs, entry, name.meta_addr) != 0) {
      tsk_error_reset();
      return false;
    }
    // The mask removes the top bit, so 0x85, a file entry, becomes 0x05 and is kept; another type
    // counts as the file system's own.
    if (m_fs->ftype == TSK_FS_TYPE_EXFAT) return (entry[0] & 0x7f) != 0x05;
    // Bit 0x08 marks a volume label, but long-name entries have all four low bits set and so are
    // excluded: 0x28 is a label, 0x0f is not.
    return (entry[11] & 0x08) != 0 && (entry[11] & 0x0f) != 0x0f;
  }

  // The attributes in the file system's own record of the entry.
  bool HasHiddenAndSystem(TSK_FS_FILE* file) {
    uint32_t attributes = 0;
    if (m_fs->ftype == TSK_FS_TYPE_NTFS) {
      // The standard information's flags, 32 bytes into it.
      const TSK_FS_ATTR* info = tsk_fs_file_attr_get_type(file, TSK_FS_ATTR_TYPE_NTFS_SI, 0, 0);
      unsigned char flags[4] = {};
      if (!info || tsk_fs_attr_read(info, 32, reinterpret_cast<char*>(flags), 4, TSK_FS_FILE_READ_FLAG_NONE) != 4) {
        tsk_error_reset();
        return false;
      }
      // The four bytes are little-endian: 06 00 00 00 gives 6.
      attributes = flags[0] | flags[1] << 8 | flags[2] << 16 | static_cast<uint32_t>(flags[3]) << 24;
    } else if (TSK_FS_TYPE_ISFAT(m_fs->ftype) && file->name) {
      unsigned char entry[32] = {};
      if (fatfs_dentry_load(m_fs, entry, file->name->meta_addr) != 0) {
        tsk_error_reset();
        return false;
      }
      // exFAT's file entry (type 0x85) keeps them at 4, FAT's entry at 11.
      attributes = (entry[0] & 0x7f) == 0x05 ? entry[4] : entry[11];
    }
    // Both bits are required: 0x26 passes, 0x22 (hidden without system) does not. For other file
    // systems attributes stays 0 and the answer is false.
    return (attributes & (kAttributeHidden | kAttributeSystem)) == (kAttributeHidden | kAttributeSystem);
  }

  // The library's read callback, run inside calls made under m_mutex. Exceptions must not pass
  // through C code, so a std::exception becomes -1 and its text is kept for ThrowIfStreamFailed.
  static ssize_t ReadImage(TSK_IMG_INFO* image, TSK_OFF_T offset, char* buffer, size_t length) {
    Impl& self = *reinterpret_cast<ExternalImage*>(image)->owner;
    try {
      // Consecutive reads skip the seek. The position is marked unknown first, so a SetPosition
      // that throws cannot leave a stale value behind.
      if (self.m_at != offset) {
        self.m_at = -1;
        self.m_stream.SetPosition(offset);
        self.m_at = offset;
      }
      const std::span<std::byte> target(reinterpret_cast<std::byte*>(buffer), length);
      size_t done = 0;
      while (done < length) {
        const size_t got = self.m_stream.Read(target, done, length - done);
        // The end of the stream gives a short count, which is not an error.
        if (got == 0) break;
        done += got;
        self.m_at += static_cast<int64_t>(got);
      }
      return static_cast<ssize_t>(done);
    } catch (const std::exception& e) {
      self.m_at = -1;
      self.m_lastStreamError = e.what();
      tsk_error_reset();
      tsk_error_set_errno(TSK_ERR_IMG_READ);
      // The text goes in as an argument, since a percent sign in it would otherwise be taken as a
      // format.
      tsk_error_set_errstr("%s", e.what());
      return -1;
    }
  }
  static void CloseImage(TSK_IMG_INFO* image) { tsk_img_free(image); }
  static void DescribeImage(TSK_IMG_INFO*, FILE* out) { std::fputs("Backed-up volume data\n", out); }

  // Closes the file system before the image it reads through. Failures of the stream's Close are
  // logged, not thrown, as destructors call this.
  void Close() {
    if (m_fs) tsk_fs_close(m_fs);
    m_fs = nullptr;
    if (m_image) tsk_img_close(m_image);
    m_image = nullptr;
    try {
      m_stream.Close();
    } catch (const std::exception& e) {
      m_logger->Log(Lampwick::LogLevel::Error, "Error closing volume stream: " + std::string(e.what()));
    }
  }

  basq::CMutex m_mutex;
  StreamFromNativeInStream m_stream;
  std::shared_ptr<Lampwick::IApiLogger> m_logger;
  TSK_IMG_INFO* m_image = nullptr;
  TSK_FS_INFO* m_fs = nullptr;
  std::string m_kind;
  int64_t m_volumeLength = 0;
  bool m_released GUARDED_BY(m_mutex) = false;
  int m_openReaders = 0;  // under m_mutex
  // Must be changed together with m_stream's position: a wrong value here would make ReadImage
  // skip a needed seek and return bytes from elsewhere.
  int64_t m_at = -1;  // the stream's position as the last read left it; -1 unknown
  // Set by ReadImage and cleared at the start of an operation, of a reader's Read and of each
  // attempt in Open.
  std::optional<std::string> m_lastStreamError;
};

VolumeBackupContents::VolumeBackupContents(const std::shared_ptr<hgwy::ImageBackupVolume>& volume,
                                           const std::string& password, std::shared_ptr<Lampwick::IApiLogger> logger)
    : VolumeBackupContents(volume->openStream(basq::String(password)), std::move(logger)) {}

VolumeBackupContents::VolumeBackupContents(std::shared_ptr<hgwy::NativeInStream> stream,
                                           std::shared_ptr<Lampwick::IApiLogger> logger)
    : m_impl(std::make_shared<Impl>(std::move(stream), std::move(logger))) {
  // If this throws, the constructor fails and the Impl's destructor closes what was opened.
  m_impl->Open();
}

VolumeBackupContents::~VolumeBackupContents() { Release(); }

std::string VolumeBackupContents::FileSystemName() const { return m_impl->Kind(); }

int64_t VolumeBackupContents::VolumeLength() const { return m_impl->Length(); }

// Starts a trail of its own, so loops are found on the way from the root to path, but not across
// separate calls.
std::vector<VolumeBackupContents::FolderEntry> VolumeBackupContents::ListFolder(const std::string& path) {
  FolderTrail trail;
  return m_impl->ListFolder(path, trail);
}

std::vector<VolumeBackupContents::FolderEntry> VolumeBackupContents::ListFolder(const std::string& path,
                                                                                FolderTrail& trail) {
  return m_impl->ListFolder(path, trail);
}

std::vector<VolumeBackupContents::FolderEntry> VolumeBackupContents::EnterFolder(const FolderEntry& folder,
                                                                                 FolderTrail& trail) {
  return m_impl->EnterFolder(folder, trail);
}

// Touches the caller's trail alone and takes no lock, so one trail must not be used by two threads
// at once.
void VolumeBackupContents::LeaveFolder(FolderTrail& trail) { Impl::Leave(trail); }

VolumeBackupContents::FileDetails VolumeBackupContents::GetFileDetails(const std::string& path) {
  return m_impl->GetFileDetails(path);
}

bool VolumeBackupContents::FolderExists(const std::string& readerPath) { return m_impl->FolderExists(readerPath); }

std::unique_ptr<VolumeBackupContents::FileReader> VolumeBackupContents::OpenFile(const std::string& readerPath) {
  // m_impl is passed along so that the reader can hold a share in it.
  return m_impl->OpenFile(m_impl, readerPath, std::nullopt);
}

std::unique_ptr<VolumeBackupContents::FileReader> VolumeBackupContents::OpenFile(const FolderEntry& entry) {
  // Details tells whether Record was filled in for a file. Without it the 0 in Record would be
  // taken for a real record number.
  return m_impl->OpenFile(m_impl, ToReaderPath(entry.Path),
                          entry.Details ? std::optional<TSK_INUM_T>(entry.Record) : std::nullopt);
}

void VolumeBackupContents::Release() { m_impl->Release(); }

bool VolumeBackupContents::IsInternalSystemEntryPath(std::string_view readerPath) {
  // The whole path is compared, so the same names inside a subfolder do not match.
  return readerPath == "\\System Volume Information" || readerPath == "\\bootTel.dat";
}

std::string VolumeBackupContents::GetNameFromPosixPath(std::string_view path) {
  const auto slash = path.rfind('/');
  // "a/b.txt" gives "b.txt", "a/" gives an empty name, and a path without a slash is returned
  // whole.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string VolumeBackupContents::ToReaderPath(std::string_view path) {
  std::string readerPath(path);
  std::replace(readerPath.begin(), readerPath.end(), '/', '\\');
  // Adds the leading backslash where it is missing: "docs/a" gives "\docs\a" and "" gives "\". A
  // path already in this form comes back unchanged.
  if (readerPath.empty() || readerPath.front() != '\\') readerPath.insert(readerPath.begin(), '\\');
  return readerPath;
}

}  // namespace lampwickLib::FileSystem
