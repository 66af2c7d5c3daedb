#pragma once
// A file system that lets a test see each creation of a folder, write of a
// file, move and delete before it reaches the one behind (and run another
// client right there: the call is slow) and lose its answer after the one
// behind acted, once (the call fails) or with the call made again (the
// caller gets what the repeat meets). Reads pass unseen. It offers the
// same-name items of the one behind, their creations and deletes seen as
// createFolder and deleteFile.

#include <functional>
#include <vector>

#include "basq/Error.h"
#include "strxtest/ForwardingFileSystem.h"

namespace strxtest {

class CHookedFileSystem : public CForwardingFileSystem, public virtual basq::ISameNameItems {
 public:
  enum class Call { createFolder, writeFile, move, deleteFile };
  enum class Fault { none, loseAnswer, loseAnswerRetried };
  using Hook = std::function<Fault(Call, const basq::CURI& from, const basq::CURI& to)>;

  explicit CHookedFileSystem(basq::IFileSystem* server) : CForwardingFileSystem(server) {}
  Hook hook;

  void createFolder(const basq::CURI& uri, int32_t mode) override {
    const Fault f = seen(Call::createFolder, uri, basq::CURI());
    CForwardingFileSystem::createFolder(uri, mode);
    answer(f, [&] { CForwardingFileSystem::createFolder(uri, mode); });
  }
  basq::P<basq::IIOStream> createStream(const basq::CURI& uri, basq::IIOStream::Access access,
                                        basq::TFlags<basq::IIOStream::Flags> flags) override {
    if (access == basq::IIOStream::accessRead) return CForwardingFileSystem::createStream(uri, access, flags);
    const Fault f = seen(Call::writeFile, uri, basq::CURI());
    if (f == Fault::none) return CForwardingFileSystem::createStream(uri, access, flags);
    // Its bytes reach the one behind; the answer to its close does not
    // (either fault).
    return new CLostClose(CForwardingFileSystem::createStream(uri, access, flags).get());
  }
  void moveFileOrFolder(const basq::CURI& from, const basq::CURI& to, bool overwrite) override {
    const Fault f = seen(Call::move, from, to);
    CForwardingFileSystem::moveFileOrFolder(from, to, overwrite);
    answer(f, [&] { CForwardingFileSystem::moveFileOrFolder(from, to, overwrite); });
  }
  void deleteFile(const basq::CURI& uri, bool ignoreNotFound) override {
    const Fault f = seen(Call::deleteFile, uri, basq::CURI());
    CForwardingFileSystem::deleteFile(uri, ignoreNotFound);
    answer(f, [&] { CForwardingFileSystem::deleteFile(uri, ignoreNotFound); });
  }

  bool mayHoldSameNames(const basq::CURI& uri) override { return basq::sameNameItemsOf(getTarget(), uri) != nullptr; }
  std::vector<Item> itemsNamed(const basq::CURI& uri) override { return behind(uri)->itemsNamed(uri); }
  std::vector<Item> itemsNamedIn(const basq::CURI& uri, const basq::String& folderID,
                                 const basq::String& name) override {
    return behind(uri)->itemsNamedIn(uri, folderID, name);
  }
  Item createFolderIn(const basq::CURI& uri, const basq::String& folderID, const basq::String& name) override {
    const Fault f = seen(Call::createFolder, uri << name, basq::CURI());
    Item made = behind(uri)->createFolderIn(uri, folderID, name);
    answer(f, [&] { made = behind(uri)->createFolderIn(uri, folderID, name); });
    return made;
  }
  void deleteItem(const basq::CURI& uri, const basq::String& id) override {
    const Fault f = seen(Call::deleteFile, uri, basq::CURI());
    behind(uri)->deleteItem(uri, id);
    answer(f, [&] { behind(uri)->deleteItem(uri, id); });
  }

 private:
  class CLostClose : public CForwardingStream {
   public:
    explicit CLostClose(basq::IIOStream* target) : CForwardingStream(target) {}
    void close() override {
      CForwardingStream::close();
      throw basq::CFileSystemError(basq::CFileSystemError::networkFailure, "The answer was lost");
    }
  };

  basq::P<basq::ISameNameItems> behind(const basq::CURI& uri) {
    basq::P<basq::ISameNameItems> items = basq::sameNameItemsOf(getTarget(), uri);
    if (!items) throw basq::CFileSystemError(basq::CFileSystemError::notSupported, "No same-name items behind");
    return items;
  }
  Fault seen(Call call, const basq::CURI& from, const basq::CURI& to) {
    return hook ? hook(call, from, to) : Fault::none;
  }
  // A lost answer fails the call; a retried one repeats it, and the caller
  // gets what the server says to the repeat.
  template <class F>
  void answer(Fault f, F&& again) {
    if (f == Fault::loseAnswer)
      throw basq::CFileSystemError(basq::CFileSystemError::networkFailure, "The answer was lost");
    if (f == Fault::loseAnswerRetried) again();
  }
};

}  // namespace strxtest
