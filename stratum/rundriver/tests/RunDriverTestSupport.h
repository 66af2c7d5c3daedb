#pragma once
// Shared by the run driver's tests: a run report written into memory.

#include <string>

#include <cerrno>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "basq/Stream.h"
#include "strx/BackupFileInfo.h"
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

// The error a file system gives for a place closed to us.
inline basq::CError accessDenied() {
  return basq::CError(u"Permission denied", basq::sysErrorDomain(), EACCES,
                      basq::CProps{{basq::CFileSystemError::paramProblem(), u"5"}});
}

// The streams of a file that cannot be opened.
class CDenyingStreams : public basq::CBase, public virtual strx::IFileStreamManager {
 public:
  explicit CDenyingStreams(strx::IFileStreamManager* inner) : m_inner(inner) {}
  const basq::TArray<basq::String>& getStreamIDs() const override { return m_inner->getStreamIDs(); }
  basq::P<basq::IInStream> openStream(const basq::String&) override { throw accessDenied(); }
  void storeState(basq::CDataOutStream& out) const override { m_inner->storeState(out); }

 private:
  basq::P<strx::IFileStreamManager> m_inner;
};

// A file's streams with named ones after them, read from memory: the host
// stand-in keeps a main stream only. Its state is the inner one's, so a
// manager made from it again has the main stream only.
class CNamedStreams : public basq::CBase, public virtual strx::IFileStreamManager {
 public:
  CNamedStreams(strx::IFileStreamManager* inner, std::vector<std::pair<basq::String, std::string>> named)
      : m_inner(inner), m_ids(inner->getStreamIDs()), m_named(std::move(named)) {
    for (const auto& [name, bytes] : m_named) m_ids.add(name);
  }
  const basq::TArray<basq::String>& getStreamIDs() const override { return m_ids; }
  basq::P<basq::IInStream> openStream(const basq::String& id) override {
    for (const auto& [name, bytes] : m_named) {
      if (name != id) continue;
      basq::P<basq::CBufferStream> s(new basq::CBufferStream());
      s->write(bytes.data(), int64_t(bytes.size()));
      s->seek(0);
      return s;
    }
    return m_inner->openStream(id);
  }
  void storeState(basq::CDataOutStream& out) const override { m_inner->storeState(out); }

 private:
  basq::P<strx::IFileStreamManager> m_inner;
  basq::TArray<basq::String> m_ids;
  std::vector<std::pair<basq::String, std::string>> m_named;
};

// Refuses the information of one path, and the streams of others, as a
// place closed to us would (as root, chmod 000 denies nothing). Files may
// also be given named streams.
class CDenyingFileSystem : public strx::CFileSystemProxyBase {
 public:
  explicit CDenyingFileSystem(strx::IBackupFileSystem* inner) : CFileSystemProxyBase(inner) {}
  basq::P<strx::IBackupFileInfo> getFileInfo(const strx::CBackupPath& path, bool follow) override {
    if (path.getPath() == denied) throw accessDenied();
    basq::P<strx::IBackupFileInfo> info = CFileSystemProxyBase::getFileInfo(path, follow);
    if (!encrypted.count(path.getPath())) return info;
    basq::P<strx::CBackupFileInfo> copy(new strx::CBackupFileInfo(info.get()));
    copy->m_attributes |= basq::IFileInfoBase::attrEncrypted;
    return copy;
  }
  basq::P<strx::IFileStreamManager> createStreamManager(const strx::CBackupPath& path, bool follow,
                                                        basq::IFileInfoBase::Type seen) override {
    basq::P<strx::IFileStreamManager> inner = CFileSystemProxyBase::createStreamManager(path, follow, seen);
    auto named = namedStreams.find(path.getPath());
    if (named != namedStreams.end()) inner = new CNamedStreams(inner, named->second);
    if (!deniedStreams.count(path.getPath())) return inner;
    return basq::P<strx::IFileStreamManager>(new CDenyingStreams(inner));
  }
  // The next refuseStreamManagerStates stored stream managers: reads their
  // first four bytes and refuses the rest.
  basq::P<strx::IFileStreamManager> createStreamManagerWithState(basq::CDataInStream& state) override {
    if (refuseStreamManagerStates <= 0) return CFileSystemProxyBase::createStreamManagerWithState(state);
    --refuseStreamManagerStates;
    state.readInt32();
    throw basq::CError(u"stream manager state refused");
  }
  int refuseStreamManagerStates = 0;
  basq::String denied;
  std::set<basq::String> deniedStreams;
  // Path -> its named streams (name, bytes), in stream order.
  std::map<basq::String, std::vector<std::pair<basq::String, std::string>>> namedStreams;
  // Paths whose information says encrypted.
  std::set<basq::String> encrypted;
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
