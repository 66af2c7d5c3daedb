#pragma once
// Names one part file of a folder index.

#include <cstdint>

#include "basq/Base.h"
#include "basq/String.h"

namespace strx {

enum FolderIndexFileType : int32_t {
  folderIndexFileTypeFull = 1,
  folderIndexFileTypeDiff = 2,
  folderIndexFileTypeDeleted = 3,
};

class CFolderIndexFileID : public basq::CBase {
 public:
  CFolderIndexFileID(const basq::String& encryptedFolderPath, int64_t runID, int32_t partNum,
                     FolderIndexFileType type, bool lastPart, int64_t lastPartTotalFolderDataSize);
  CFolderIndexFileID(const CFolderIndexFileID& o) = default;
  CFolderIndexFileID& operator=(const CFolderIndexFileID& o) = default;

  const basq::String& getEncryptedFolderPath() const { return m_encryptedFolderPath; }
  int64_t getRunID() const { return m_runID; }
  int32_t getPartNum() const { return m_partNum; }
  FolderIndexFileType getType() const { return m_type; }
  bool isLastPart() const { return m_lastPart; }
  int64_t getLastPartTotalFolderDataSize() const { return m_lastPartTotalFolderDataSize; }

  basq::String toString() const;

  // Refuses a size that does not fit the last-part flag and kind; lastName
  // is how the flag is named in the messages.
  static void checkArgs(const char* op, const char* lastName, FolderIndexFileType type, bool lastPart, int64_t size);

 private:
  basq::String m_encryptedFolderPath;
  int64_t m_runID;
  int32_t m_partNum;
  FolderIndexFileType m_type;
  bool m_lastPart;
  int64_t m_lastPartTotalFolderDataSize;
};

}  // namespace strx
