#pragma once
// Stores that failed with an interrupting error, kept as files of their own
// ("postponed_" + decimal ID) in a local folder until they can be carried
// out, oldest first. The files outlive the process: a manager created again
// on the folder loads them and carries them out first.
//
// File form: uint8 type (0 simple store, 1 data item head upload), then
//   type 0: uint8 version 1, string file ID, int32 length, the data;
//   type 1: uint8 version 1, int64 upload slot ID, strings expected ID,
//           actual ID, folder revision ID, base ID, int32 length, the data.
// A file is written to a staged name and renamed into place, so it is whole
// or absent.

#include <cstdint>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Path.h"
#include "basq/Stream.h"
#include "basq/String.h"

namespace strx {

class IPostponedStorageOpExecuter : public virtual basq::IBase {
 public:
  virtual void doPostponedSimpleStore(const basq::String& fileID, const void* data, int32_t size) = 0;
  virtual void doPostponedDataItemHeadUpload(int64_t uploadSlotID, const basq::String& expectedDataItemID,
                                             const basq::String& actualDataItemID,
                                             const basq::String& folderRevisionID,
                                             const basq::String& baseDataItemID, const void* data,
                                             int32_t size) = 0;
};

class CPostponedStorageOp : public basq::CBase {
 public:
  enum Type : int32_t { typeSimpleStore = 0, typeDataItemHeadUpload = 1 };

  explicit CPostponedStorageOp(Type type) : m_type(type) {}

  virtual void execute(IPostponedStorageOpExecuter& executer) = 0;

  Type getType() const { return m_type; }
  basq::String getInternalFilename() const { return m_internalFilename; }
  void setInternalFilename(const basq::String& name) { m_internalFilename = name; }

  void store(basq::CDataOutStream& out) const;
  // Replaces the file as a whole (staged, synced, renamed).
  void store(const basq::TPathImpl<basq::CWindowsPathTraits>& file) const;
  // A bad type or version, or a length the rest cannot hold, throws
  // CStreamFormatError before anything is allocated for it.
  static basq::P<CPostponedStorageOp> load(basq::CDataInStream& in);
  static basq::P<CPostponedStorageOp> load(const basq::TPathImpl<basq::CWindowsPathTraits>& file);

 protected:
  virtual void storeData(basq::CDataOutStream& out) const = 0;

 private:
  Type m_type;
  basq::String m_internalFilename;
};

class CPostponedSimpleStore : public CPostponedStorageOp {
 public:
  CPostponedSimpleStore(const basq::String& fileID, const void* data, int32_t size);
  explicit CPostponedSimpleStore(basq::CDataInStream* in);

  void execute(IPostponedStorageOpExecuter& executer) override;
  const basq::String& getFileID() const { return m_fileID; }
  const basq::TBuffer<unsigned char>& getData() const { return m_data; }

 protected:
  void storeData(basq::CDataOutStream& out) const override;

 private:
  basq::String m_fileID;
  basq::TBuffer<unsigned char> m_data;
};

class CPostponedDataItemHeadUpload : public CPostponedStorageOp {
 public:
  CPostponedDataItemHeadUpload(int64_t uploadSlotID, const basq::String& expectedDataItemID,
                               const basq::String& actualDataItemID, const basq::String& folderRevisionID,
                               const basq::String& baseDataItemID, const void* data, int32_t size);
  explicit CPostponedDataItemHeadUpload(basq::CDataInStream* in);

  void execute(IPostponedStorageOpExecuter& executer) override;

 protected:
  void storeData(basq::CDataOutStream& out) const override;

 private:
  int64_t m_uploadSlotID = -1;
  basq::String m_expectedDataItemID, m_actualDataItemID, m_folderRevisionID, m_baseDataItemID;
  basq::TBuffer<unsigned char> m_data;
};

class CPostponedStorageOpManager : public basq::CBase {
 public:
  // Creates the folder when missing and loads the operations left in it;
  // a file that does not load makes the constructor fail.
  explicit CPostponedStorageOpManager(const basq::TPathImpl<basq::CWindowsPathTraits>& folder);

  // Names the operation, writes its file and keeps it. A failed write uses
  // up the ID and leaves no file and no entry.
  void add(CPostponedStorageOp* op);
  // Carries out and removes the operations, oldest first, until none is
  // left or one fails; the failed one and those behind it stay.
  void execute(IPostponedStorageOpExecuter& executer);

  int64_t getNextOpID() const { return m_nextOpID; }
  int32_t getOpCount() const { return static_cast<int32_t>(m_ops.size()); }
  const basq::TPathImpl<basq::CWindowsPathTraits>& getFolder() const { return m_folder; }

 protected:
  void loadExistingOps();

 private:
  basq::TPathImpl<basq::CWindowsPathTraits> m_folder;
  int64_t m_nextOpID = 1;
  basq::TArray<basq::P<CPostponedStorageOp>> m_ops;
};

}  // namespace strx
