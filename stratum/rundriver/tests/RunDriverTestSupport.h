#pragma once
// Shared by the run driver's tests: a run report written into memory.

#include <string>

#include <vector>

#include "basq/Stream.h"
#include "strx/BackupReportWriter.h"
#include "strx/FileSet.h"
#include "strx/FileSystemProxyBase.h"
#include "strx/StructuredLogWriter.h"

namespace rundrivertest {

inline basq::P<strx::CFileSet> fileSet(const char16_t* base, const char16_t* pattern, bool recursive = true) {
  return basq::P<strx::CFileSet>(new strx::CFileSet(
      strx::CBackupPathSet(basq::String(base)), basq::String(pattern),
      recursive ? strx::CFileSet::Recursive : strx::CFileSet::NonRecursive, strx::CFileSet::FoldersTransparent,
      strx::CFileSet::CaseInsensitive));
}

inline basq::P<basq::ITEnum<basq::P<strx::IFileSet>>> fileSets(std::vector<basq::P<strx::IFileSet>> v) {
  return basq::P<basq::ITEnum<basq::P<strx::IFileSet>>>(new basq::TEnum<basq::P<strx::IFileSet>>(std::move(v)));
}

// Refuses the information of one path, as a folder closed to us would
// (as root, chmod 000 denies nothing).
class CDenyingFileSystem : public strx::CFileSystemProxyBase {
 public:
  explicit CDenyingFileSystem(strx::IBackupFileSystem* inner) : CFileSystemProxyBase(inner) {}
  basq::P<strx::IBackupFileInfo> getFileInfo(const strx::CBackupPath& path, bool follow) override {
    if (path.getPath() == denied) throw basq::CError(u"Access is denied.", u"sys", 5);
    return CFileSystemProxyBase::getFileInfo(path, follow);
  }
  basq::String denied;
};

struct MemoryReport {
  MemoryReport()
      : stream(new basq::CBufferStream(&bytes)),
        writer(new strx::CBackupReportWriter(
            basq::P<strx::IStructuredLogWriter>(new strx::CStructuredLogWriterBase(stream)), nullptr)) {}
  std::string text() const { return std::string(bytes.begin(), bytes.end()); }
  // Lines holding the text.
  int count(const std::string& what) const {
    int n = 0;
    const std::string t = text();
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
    return n;
  }

  basq::TBuffer<unsigned char> bytes;
  basq::P<basq::CBufferStream> stream;
  basq::P<strx::CBackupReportWriter> writer;
};

}  // namespace rundrivertest
