#pragma once
// CStagedFileUpdate: replaces a file as a whole. The new content goes to a
// temporary file in the target's folder; finish(true) makes it durable
// (fsync), renames it over the target and syncs the folder, so a crash at
// any moment leaves either the old or the new file. Without finish(true) the
// target is untouched and the temporary file is removed. On the local file
// system the temporary file is a CStagingFile: made through the folder's
// descriptor, never through a planted link, and a killed writer's is removed
// by the next update of the same target.

#include <memory>

#include "basq/Path.h"
#include "basq/Stream.h"
#include "basq/URI.h"

namespace basq {

class IFileSystem;
class CStagingFile;

class CStagedFileUpdate : public CBase {
 public:
  // keepContent: the staged file starts as a copy of the target (when it
  // exists), for updates that change part of a file. stagingPath: where to
  // stage; empty for a unique name beside the target.
  CStagedFileUpdate(const TPathImpl<CWindowsPathTraits>& target, bool keepContent,
                    const TPathImpl<CWindowsPathTraits>& stagingPath = TPathImpl<CWindowsPathTraits>());
  // The same on a file system. A local one gets the same guarantees; others
  // stage through createStream and replace with moveFileOrFolder.
  CStagedFileUpdate(IFileSystem* fileSystem, const CURI& target, bool keepContent,
                    const CURI& stagingURI = CURI());
  ~CStagedFileUpdate() override;
  CStagedFileUpdate(const CStagedFileUpdate&) = delete;
  CStagedFileUpdate& operator=(const CStagedFileUpdate&) = delete;

  // The stream to write the new content to.
  IIOStream* getOutStream() const { return m_stream; }
  P<IIOStream> getStream() const { return m_stream; }
  // Points the update at another target, before finish (for content staged
  // before its final place was known).
  void changeFileURI(const CURI& target);
  // success: replace the target; otherwise drop the staged content. Only
  // the first call acts.
  void finish(bool success);
  bool isFinished() const { return m_finished; }

 private:
  void openLocal(bool keepContent, const TPathImpl<CWindowsPathTraits>& stagingPath);
  void abandon() noexcept;

  P<IFileSystem> m_fs;
  CURI m_targetURI, m_stagingURI;
  TPathImpl<CWindowsPathTraits> m_target, m_staging;
  std::unique_ptr<CStagingFile> m_stagingFile;  // the local file system's
  P<IIOStream> m_stream;
  bool m_finished = false;
};

}  // namespace basq
