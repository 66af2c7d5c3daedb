/*
 * Keeps stored files in a map from name to bytes, so that what the base class does with names can
 * be read directly from files and calls. A public upload, download or delete of the base composes
 * a file name and ends in one of the protected overrides here, which work on the map. Changes are
 * logged, except those of deleteFilesWithPrefixExcept, while lookups are not. Storage calls
 * outside this path throw the error made by notHere.
 */
#pragma once
// A probe of the simple storage base: the seven file operations a derived
// storage gives it, over files in memory, each call logged and stores able
// to fail. The rest of the storage interface is left out. Tests of code
// above a storage use strxtest::CMemoryBackupStorage instead.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "basq/Buffer.h"
#include "basq/Error.h"
#include "strx/EngineErrors.h"
#include "strx/SimpleBackupStorageBase.h"

namespace chesttest {

class CSimpleStorageProbe : public strx::CSimpleBackupStorageBase {
 public:
  std::map<std::string, std::string> files;
  std::vector<std::string> calls;
  // The number newRunID gives out next; a test may set it to start elsewhere.
  int64_t nextRunID = 1;
  // Called before each store; may throw.
  std::function<void(const std::string& fileID)> beforeStore;

  explicit CSimpleStorageProbe(const basq::TPathImpl<basq::CWindowsPathTraits>& folder)
      : CSimpleBackupStorageBase(folder) {}

  using CSimpleBackupStorageBase::havePostponedOps;

  // Has the signature of beforeStore, so a test can assign it as it is and set the hook to nullptr
  // to let stores through again.
  static void offline(const std::string&) { throw strx::CInterruptingError("storage offline", basq::String(), 1); }

  // The rest of the storage interface plays no part here.
  basq::PC<strx::CBackupStorageTraits> getTraits() override { throw notHere(); }
  // Throwing makes a test that strays into one of these calls fail there, in place of going on
  // with a made-up answer.
  basq::P<strx::IOperation> checkReasonableFreeSpace() override { throw notHere(); }
  basq::P<strx::IDataBasedFileEnum> createDataBasedFileEnum(basq::CDataInStream&) override { throw notHere(); }
  basq::P<strx::IDataBasedFileEnum> createDataBasedFileEnum() override { throw notHere(); }
  basq::P<strx::IFolderBasedFileEnum> createFolderBasedFileEnum(basq::CDataInStream&) override { throw notHere(); }
  basq::P<strx::IFolderBasedFileEnum> createFolderBasedFileEnum(const basq::String&) override { throw notHere(); }
  basq::P<strx::IOperation> loadLatestRunID() override { throw notHere(); }
  basq::P<strx::IOperation> listLastRuns(int64_t, bool, const basq::CTime&) override { throw notHere(); }
  basq::P<strx::IOperation> listRuns(int64_t, int64_t) override { throw notHere(); }
  basq::P<strx::IOperation> beginDataItemUpload(const basq::String&, const basq::String&,
                                                const basq::String&) override {
    throw notHere();
  }
  bool deleteOrphanedDataItemSafely(const strx::CDataItemID&, basq::String*) override { throw notHere(); }
  basq::P<strx::IBackupStorageMaintenance> createPostBackupMaintenance(basq::CDataInStream*,
                                                                       reliq::CPasswordKeyCache*) override {
    throw notHere();
  }
  basq::P<strx::IBackupStorageMaintenance> createPostBackupMaintenance(const basq::CTime&,
                                                                       reliq::CPasswordKeyCache*) override {
    throw notHere();
  }
  void schedulePostFolderRevisionMaintenance(const basq::CTime&, const basq::String&, strx::FolderIndexFileType,
                                             reliq::CPasswordKeyCache*) override {
    throw notHere();
  }
  basq::P<strx::IBackupStorageMaintenance> createRegularMaintenance(basq::CDataInStream*,
                                                                    reliq::CPasswordKeyCache*) override {
    throw notHere();
  }
  basq::P<strx::IBackupStorageMaintenance> createRegularMaintenance(const basq::CTime&,
                                                                    reliq::CPasswordKeyCache*) override {
    throw notHere();
  }

 protected:
  // The hook comes first: when it throws, neither calls nor files has a trace of the attempt.
  // Storing under an existing name replaces its content.
  void storeFileImpl(const basq::String& fileID, const void* data, int32_t size) override {
    std::string id = fileID.toUTF8();
    if (beforeStore) beforeStore(id);
    calls.push_back("store " + id);
    files[id] = std::string(static_cast<const char*>(data), static_cast<size_t>(size));
  }
  // A missing file gives an operation made without a result, not an error. A negative length reads
  // to the end; a start beyond the end makes substr throw std::out_of_range.
  basq::P<strx::IOperation> downloadFile(const basq::String& fileID, int64_t start, int64_t length) override {
    auto it = files.find(fileID.toUTF8());
    if (it == files.end()) return new COp();
    std::string part = it->second.substr(static_cast<size_t>(start), length < 0 ? std::string::npos : length);
    return new COp(new basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(part.data()), part.size()));
  }
  void renameFilesWithPrefix(const basq::String& oldPrefix, const basq::String& newPrefix) override {
    calls.push_back("rename " + oldPrefix.toUTF8() + " " + newPrefix.toUTF8());
    std::string from = oldPrefix.toUTF8(), to = newPrefix.toUTF8();
    // Renamed entries are held back until the walk is over. Inserted at once, a new name that
    // starts with the old prefix could come up again: with x renamed to xx, x1 would become xx1,
    // then xxx1, without end.
    std::map<std::string, std::string> renamed;
    for (auto it = files.begin(); it != files.end();) {
      if (it->first.rfind(from, 0) == 0) {
        renamed[to + it->first.substr(from.size())] = it->second;
        it = files.erase(it);
      } else {
        ++it;
      }
    }
    // insert does not replace: if a new name is already taken, the file there stays and the
    // renamed one is dropped.
    files.insert(renamed.begin(), renamed.end());
  }
  void deleteFilesWithPrefix(const basq::String& prefix) override {
    calls.push_back("deletePrefix " + prefix.toUTF8());
    std::string p = prefix.toUTF8();
    for (auto it = files.begin(); it != files.end();) it = it->first.rfind(p, 0) == 0 ? files.erase(it) : ++it;
  }
  // Deletes names that start with prefix but not with keptPrefix: with D-x-P- and D-x-P-5-, the
  // part D-x-P-55-1 goes and D-x-P-5-1 stays. As it leaves no line in calls, tests see its effect
  // in files.
  void deleteFilesWithPrefixExcept(const basq::String& prefix, const basq::String& keptPrefix) override {
    const std::string p = prefix.toUTF8(), kept = keptPrefix.toUTF8();
    for (auto it = files.begin(); it != files.end();)
      it = it->first.rfind(p, 0) == 0 && it->first.rfind(kept, 0) != 0 ? files.erase(it) : ++it;
  }
  // Names come in ascending order, as the map holds them.
  std::vector<basq::String> storedNamesWithPrefix(const basq::String& prefix) override {
    std::vector<basq::String> names;
    const std::string p = prefix.toUTF8();
    for (const auto& [name, bytes] : files)
      if (name.rfind(p, 0) == 0) names.push_back(basq::String(name));
    return names;
  }
  bool storageFileExists(const basq::String& fileID) override { return files.count(fileID.toUTF8()) > 0; }
  // temporaryLink changes just the word in the log. Deleting a name that is not there is no error.
  void deleteStorageFile(const basq::String& fileID, bool temporaryLink) override {
    calls.push_back(std::string(temporaryLink ? "deleteTemporary " : "delete ") + fileID.toUTF8());
    files.erase(fileID.toUTF8());
  }
  // The number is used up as soon as it is given out, so a run whose file then fails to store
  // leaves a gap.
  int64_t newRunID() override {
    calls.push_back("newRunID");
    return nextRunID++;
  }
  // Logs and returns; the error that the caller of endRun gets comes from the base class.
  void onTriedToUpdateNonExistingRunFile(int64_t runID) override {
    calls.push_back("missingRunFile " + std::to_string(runID));
  }

 private:
  static basq::CError notHere() { return basq::CError("not part of the simple storage probe"); }
};

}  // namespace chesttest
