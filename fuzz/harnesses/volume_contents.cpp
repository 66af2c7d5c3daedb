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

void walk(VolumeBackupContents& contents, const std::string& path, int depth, int& budget) {
  if (depth > 8 || budget <= 0) return;
  std::vector<VolumeBackupContents::FolderEntry> entries;
  strxfuzz::tolerate([&] { entries = contents.ListFolder(path); });
  for (const auto& entry : entries) {
    if (--budget <= 0) return;
    (void)LampwickLib::FileSystem::ImageBackupRevisionFileSystem::RefusedLocalName(entry.Name);
    if (entry.IsDirectory) {
      walk(contents, entry.Path, depth + 1, budget);
      continue;
    }
    strxfuzz::tolerate([&] {
      contents.GetFileDetails(entry.Path);
      auto reader = contents.OpenFile(VolumeBackupContents::ToReaderPath(entry.Path));
      std::byte buffer[4096];
      reader->Read(buffer);
    });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  strxfuzz::tolerate([&] {
    VolumeBackupContents contents(std::make_shared<MemoryStream>(data, size), std::make_shared<NoLog>());
    int budget = 200;
    walk(contents, "/", 0, budget);
  });
  return 0;
}
