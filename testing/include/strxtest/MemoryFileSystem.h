#pragma once
// A file system held in memory, with the errors a real one gives: every URI
// root (a drive, a share, a host) is a folder that exists; names compare as
// Windows compares them (without regard to case, keeping the case they were
// made with). Files have data, named sub-streams, times and attributes, and
// may be hard-linked; folders cannot be, and symbolic links are not
// supported (problem 6). Background operations run at once on the caller's
// thread. Thread-safe: one mutex guards the whole tree.
//
// For tests it can also refuse places (problem 5 below a denied URI) and
// run out of room (problem 4 once the files would hold more than the
// capacity).
//
// Or it lets folders hold several items of one name, as a server that
// addresses items by ID does (setSameNames): a move without overwrite then
// looks the name up and renames in two steps, a path to a name that
// several bear fails, and the items are reached by ID (ISameNameItems).
// Creation times grow with each item, by a microsecond at least.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "basq/FileSystem.h"
#include "basq/FileSystemLogin.h"

namespace strxtest {

class CMemoryFileSystem : public basq::CBase, public virtual basq::IFileSystem, public virtual basq::ISameNameItems {
 public:
  CMemoryFileSystem();
  ~CMemoryFileSystem() override;

  // Every entry at or below uri answers with problem 5 (access denied).
  void setDenied(const basq::CURI& uri);
  // Bytes all files together may hold; -1 (the start) for no limit.
  void setCapacity(int64_t bytes);
  void setAccountName(const basq::String& name);
  // The server's clock, which dates what it makes and writes (a test moves
  // it on); empty: the system's. Called with the tree's mutex held.
  void setClock(std::function<basq::CTime()> clock);
  basq::IFileSystemLoginManager* getLoginManager() const;
  // Several items of one name; betweenLookUpAndRename, when set, runs in
  // each move without overwrite after its look-up found the name free
  // (outside the server's mutex: another client may act there).
  void setSameNames(bool on, std::function<void(const basq::CURI& from, const basq::CURI& to)> betweenLookUpAndRename =
                                 nullptr);

  bool mayHoldSameNames(const basq::CURI& uri) override;
  std::vector<Item> itemsNamed(const basq::CURI& uri) override;
  std::vector<Item> itemsNamedIn(const basq::CURI& uri, const basq::String& folderID,
                                 const basq::String& name) override;
  Item createFolderIn(const basq::CURI& uri, const basq::String& folderID, const basq::String& name) override;
  void deleteItem(const basq::CURI& uri, const basq::String& id) override;

  void setLoginManager(basq::IFileSystemLoginManager* manager) override;
  basq::P<basq::IBackgroundOp> backgroundStore(const basq::CURI& uri, int64_t size, basq::IInStream* input,
                                               bool overwrite, basq::IDoneListener* listener) override;
  basq::P<basq::IBackgroundOp> backgroundCreateFolder(const basq::CURI& uri, int32_t mode,
                                                      basq::IDoneListener* listener) override;
  basq::P<basq::IBackgroundOp> backgroundMoveFileOrFolder(const basq::CURI& oldURI, const basq::CURI& newURI,
                                                          bool overwrite, basq::IDoneListener* listener) override;
  basq::P<basq::IBackgroundOp> backgroundDeleteFile(const basq::CURI& uri, basq::IDoneListener* listener) override;
  basq::P<basq::IFileInfoBase> getFileInfo(const basq::CURI& uri, bool followSymLinks) override;
  basq::P<basq::IFileMetaModifier> createMetaModifier(const basq::CURI& uri, bool followSymLinks) override;
  int32_t getFileSectorSize(const basq::CURI& uri) override;
  basq::P<basq::IFolderContentsIterator> getFolderContents(const basq::CURI& uri) override;
  basq::P<basq::IIOStream> createStream(const basq::CURI& uri, basq::IIOStream::Access access,
                                        basq::TFlags<basq::IIOStream::Flags> flags) override;
  basq::P<basq::IIOStream> createSubDataStream(const basq::CURI& uri, const basq::String& name,
                                               basq::IIOStream::Access access,
                                               basq::TFlags<basq::IIOStream::Flags> flags) override;
  void createFolder(const basq::CURI& uri, int32_t mode) override;
  bool ensureFolderExists(const basq::CURI& uri, int32_t mode) override;
  void ensureFileExists(const basq::CURI& uri) override;
  void createFileHardLink(const basq::CURI& existing, const basq::CURI& newURI) override;
  void createFolderHardLink(const basq::CURI& existing, const basq::CURI& newURI) override;
  void createFileSymLink(const basq::CURI& target, const basq::CURI& newURI) override;
  void createFolderSymLink(const basq::CURI& target, const basq::CURI& newURI) override;
  bool fileExists(const basq::CURI& uri) override;
  bool folderExists(const basq::CURI& uri) override;
  bool pathExists(const basq::CURI& uri) override;
  bool quickCheckFolderAccessible(const basq::CURI& uri) override;
  bool isFolderEmpty(const basq::CURI& uri) override;
  void deleteFile(const basq::CURI& uri, bool ignoreNotFound) override;
  void deleteSymLink(const basq::CURI& uri) override;
  void deleteEmptyFolder(const basq::CURI& uri, bool ignoreNotFound) override;
  void unlinkFolder(const basq::CURI& uri) override;
  basq::CURI getVolumeRootPath(const basq::CURI& uri) override;
  basq::CURI createUniqueFilename(const basq::CURI& folder, const basq::String& prefix) override;
  basq::CURI createUniqueFolderName(const basq::CURI& folder, const basq::String& prefix) override;
  void moveFileOrFolder(const basq::CURI& oldURI, const basq::CURI& newURI, bool overwrite) override;
  void copyFile(const basq::CURI& existing, const basq::CURI& newURI, bool overwrite) override;
  int64_t getFreeSpaceInFolder(const basq::CURI& uri) override;
  basq::String getAccountOrUserNameUsedForAccess(const basq::CURI& uri) override;
  basq::P<CNativeMetaData> getNativeMetaData(const basq::CURI& uri, bool followSymLinks,
                                             const basq::String& name) override;

  struct Node;
  struct State;

 private:
  const std::shared_ptr<State> m_state;  // constant after construction; State has the mutex
};

}  // namespace strxtest
