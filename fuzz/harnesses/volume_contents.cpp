// Volume data as the browsing of image backups reads it: the file system
// inside (NTFS, FAT, exFAT, whichever opens) listed folder by folder, file
// details and the first bytes of each file read, and every name checked as
// a copy would before it becomes a local path.

#include <cstring>

#include "../FuzzSupport.h"
#include "hgwy/NativeInStream.h"
#include "lampwick/ImageBackupRevisionFileSystem.h"
#include "lampwick/VolumeBackupContents.h"

namespace {

using lampwickLib::FileSystem::VolumeBackupContents;

class MemoryStream : public hgwy::NativeInStream {
 public:
  MemoryStream(const uint8_t* data, size_t size) : m_data(data), m_size(static_cast<int64_t>(size)) {}
  int64_t getPosition() override { return m_at; }
  int64_t getLength() override { return m_size; }
  int32_t read(void* buffer, int32_t count) override {
    const int64_t n = std::max<int64_t>(0, std::min<int64_t>(count, m_size - m_at));
    if (n > 0) std::memcpy(buffer, m_data + m_at, static_cast<size_t>(n));
    m_at += n;
    return static_cast<int32_t>(n);
  }
  void seek(int64_t position) override { m_at = position; }
  void close() override {}

 private:
  const uint8_t* m_data;
  int64_t m_size, m_at = 0;
};

struct NoLog : Lampwick::IApiLogger {
  void Log(Lampwick::LogLevel, const std::string&) override {}
};

template <typename F>
bool succeeds(F&& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The walk of a copy: down from the root folder by folder on one trail, as
// far as the volume goes. A folder that holds itself, or that the walk
// entered before by another name, must end its branch (refused as damage),
// so the walk enters each folder once and ends by itself; the budget only
// keeps an input fast.
void visit(VolumeBackupContents& contents, const VolumeBackupContents::FolderEntry& entry) {
  (void)LampwickLib::FileSystem::ImageBackupRevisionFileSystem::RefusedLocalName(entry.Name);
  strxfuzz::tolerate([&] {
    contents.GetFileDetails(entry.Path);
    auto reader = contents.OpenFile(entry);
    std::byte buffer[4096];
    reader->Read(buffer);
  });
}

void walk(VolumeBackupContents& contents, int budget, size_t size) {
  size_t entered = 0;
  struct Level {
    std::vector<VolumeBackupContents::FolderEntry> entries;
    size_t next = 0;
  };
  VolumeBackupContents::FolderTrail trail;
  std::vector<Level> levels(1);
  if (!succeeds([&] { levels[0].entries = contents.ListFolder("/", trail); })) return;
  while (!levels.empty() && budget-- > 0) {
    if (levels.back().next == levels.back().entries.size()) {
      levels.pop_back();
      if (!levels.empty()) VolumeBackupContents::LeaveFolder(trail);
      continue;
    }
    const auto entry = levels.back().entries[levels.back().next++];
    if (!entry.IsDirectory) {
      visit(contents, entry);
      continue;
    }
    // The listing by path walks the same folders again from the root.
    if (trail.Depth() < 4) strxfuzz::tolerate([&] { contents.ListFolder(entry.Path); });
    Level child;
    if (succeeds([&] { child.entries = contents.EnterFolder(entry, trail); })) {
      if (trail.Depth() != levels.size() + 1) __builtin_trap();
      // Each folder takes an entry of 32 bytes at least.
      if (++entered > size / 32) __builtin_trap();
      levels.push_back(std::move(child));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  strxfuzz::tolerate([&] {
    VolumeBackupContents contents(std::make_shared<MemoryStream>(data, size), std::make_shared<NoLog>());
    walk(contents, 2000, size);
  });
  return 0;
}
