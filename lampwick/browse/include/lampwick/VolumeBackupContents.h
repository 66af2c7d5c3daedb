#pragma once
// The file system inside one backed-up volume (NTFS, FAT or exFAT), read
// with The Sleuth Kit over the volume's data stream from the bridge.
//
// Paths come in two forms: the "/" form without leading or trailing "/"
// (the root is "/" or empty), and the reader's form with "\" separators
// and a leading "\" ("\" is the root). Names are the file system's own, in
// UTF-8, and may be anything a crafted volume holds: whoever makes a local
// path of one checks it first.
//
// Any thread: the stream has one position that every read moves, so each
// operation, and each read of an opened file, holds the object's one lock.
// An opened file keeps what it reads from alive after Release.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lampwick/ApiLogger.h"

namespace hgwy {
class ImageBackupVolume;
class NativeInStream;
}  // namespace hgwy

namespace lampwickLib::FileSystem {

// A volume whose folders cannot be as read: a folder that holds itself, one
// that two entries name, a walk deeper than any path or larger than the
// volume. The message says so in the user's words.
class VolumeDamagedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class VolumeBackupContents {
 public:
  class Impl;
  struct FileDetails {
    int64_t Length = 0;
    int64_t LastWriteUnixTime = 0;  // whole seconds, UTC
  };
  struct FolderEntry {
    std::string Path;  // "/" form
    std::string Name;  // as the file system holds it
    bool IsDirectory = false;
    // Of a file whose record the listing read; absent, ask by Path.
    std::optional<FileDetails> Details;
    uint64_t Record = 0;  // the file system's record of a folder, or of a file with Details
  };
  // A file opened for reading, from its start.
  class FileReader {
   public:
    virtual ~FileReader() = default;
    // Up to buffer.size() bytes; 0 at the end.
    virtual size_t Read(std::span<std::byte> buffer) = 0;
    virtual int64_t Length() const = 0;
  };

  // Opens the volume's data with the password and the file system in it; a
  // failure is raised with nothing left open.
  VolumeBackupContents(const std::shared_ptr<hgwy::ImageBackupVolume>& volume, const std::string& password,
                       std::shared_ptr<Lampwick::IApiLogger> logger);
  // Over a stream already open, which it owns from now on.
  VolumeBackupContents(std::shared_ptr<hgwy::NativeInStream> stream, std::shared_ptr<Lampwick::IApiLogger> logger);
  ~VolumeBackupContents();
  VolumeBackupContents(const VolumeBackupContents&) = delete;
  VolumeBackupContents& operator=(const VolumeBackupContents&) = delete;

  // "NTFS", "FAT" or "exFAT".
  std::string FileSystemName() const;
  // The volume data's length in bytes: what one walk of it can hold.
  int64_t VolumeLength() const;

  // Where a walk down the volume's folders stands: the file system's record
  // of each folder from the root down, and every folder the walk entered. A
  // damaged volume can make a folder hold itself (FAT: an entry naming the
  // cluster of a folder above it) or make two entries name one folder, which
  // doubles the tree below at every such folder; file systems give a folder
  // one name only, so a walk into a folder it entered before, or deeper than
  // any file system's path limit allows, is refused as damage
  // (VolumeDamagedError).
  class FolderTrail {
   public:
    size_t Depth() const { return m_folders.size(); }

   private:
    friend class VolumeBackupContents::Impl;
    std::vector<std::vector<uint64_t>> m_folders;  // each folder's identities
    std::unordered_multiset<uint64_t> m_seen;
    std::unordered_map<uint64_t, std::string> m_entered;  // by the whole walk, with its path; Leave keeps them
  };
  // NTFS's 32,767 characters of a path hold at most 16,383 folders.
  static constexpr size_t kMaxFolderDepth = 16384;

  // The folder's entries in the reader's order, without "." and "..", the
  // reader's own records and, for the two internal system entries, those
  // that carry both the hidden and the system attribute. A folder that
  // cannot be listed is an error, and so is one whose entries name one
  // folder twice. The path is walked down from the root,
  // each folder on it checked as a FolderTrail does.
  std::vector<FolderEntry> ListFolder(const std::string& path);
  // The same, leaving trail standing in the folder listed.
  std::vector<FolderEntry> ListFolder(const std::string& path, FolderTrail& trail);
  // A folder of the listing of the folder trail stands in: lists it, and
  // trail stands in it. A failure leaves trail as it was.
  std::vector<FolderEntry> EnterFolder(const FolderEntry& folder, FolderTrail& trail);
  // Back to the folder that holds the one trail stands in.
  static void LeaveFolder(FolderTrail& trail);
  FileDetails GetFileDetails(const std::string& path);
  bool FolderExists(const std::string& readerPath);
  // A regular file; anything else is an error.
  std::unique_ptr<FileReader> OpenFile(const std::string& readerPath);
  // A file of a listing, by its record where the listing has it: a lookup
  // by path reads the whole folder again, which for each file of a large
  // folder makes a copy of it quadratic.
  std::unique_ptr<FileReader> OpenFile(const FolderEntry& entry);

  // Once; the file system and then the stream go when the last opened file
  // is closed too. Later operations fail.
  void Release();

  // Exactly "\System Volume Information" and "\bootTel.dat".
  static bool IsInternalSystemEntryPath(std::string_view readerPath);
  static std::string GetNameFromPosixPath(std::string_view path);
  static std::string ToReaderPath(std::string_view path);

 private:
  std::shared_ptr<Impl> m_impl;
};

}  // namespace lampwickLib::FileSystem
