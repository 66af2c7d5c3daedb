#pragma once
// Names one part file of a folder index.

#include <cstdint>

#include "basq/Base.h"
#include "basq/String.h"

namespace strx {

enum FolderIndexFileType : int32_t {
  folderIndexFileTypeNone = 0,
  folderIndexFileTypeFull = 1,
  folderIndexFileTypeDiff = 2,
  folderIndexFileTypeDeleted = 3,
};

// A plain value: the setters check nothing, toString refuses a record whose
// size does not fit its last-part flag.
class CFolderIndexFileID : public basq::CBase {
 public:
  CFolderIndexFileID() = default;
  // Parses a part's name without "F-". Any failure, and a text that its
  // fields would not write again exactly, throw "Invalid folder index file
  // ID".
  explicit CFolderIndexFileID(const basq::String& text);
  CFolderIndexFileID(const basq::String& encryptedFolderPath, int64_t runID, int32_t partNum,
                     FolderIndexFileType type, bool lastPart, int64_t lastPartTotalFolderDataSize);
  CFolderIndexFileID(const CFolderIndexFileID& o) = default;
  CFolderIndexFileID& operator=(const CFolderIndexFileID& o) = default;

  const basq::String& getEncryptedFolderPath() const { return m_encryptedFolderPath; }
  int64_t getRunID() const { return m_runID; }
  int32_t getPartNum() const { return m_partNum; }
  FolderIndexFileType getType() const { return m_type; }
  bool getLastPart() const { return m_lastPart; }
  int64_t getLastPartTotalFolderDataSize() const { return m_lastPartTotalFolderDataSize; }

  void setEncryptedFolderPath(const basq::String& path) { m_encryptedFolderPath = path; }
  void setRunID(int64_t runID) { m_runID = runID; }
  void setPartNum(int32_t partNum) { m_partNum = partNum; }
  void setType(FolderIndexFileType type) { m_type = type; }
  void setLastPart(bool lastPart) { m_lastPart = lastPart; }
  void setLastPartTotalFolderDataSize(int64_t size) { m_lastPartTotalFolderDataSize = size; }

  bool operator==(const CFolderIndexFileID& o) const {
    return m_encryptedFolderPath == o.m_encryptedFolderPath && m_runID == o.m_runID && m_partNum == o.m_partNum &&
           m_type == o.m_type && m_lastPart == o.m_lastPart &&
           m_lastPartTotalFolderDataSize == o.m_lastPartTotalFolderDataSize;
  }
  bool operator!=(const CFolderIndexFileID& o) const { return !(*this == o); }

  basq::String toString() const;
  // The text from the run ID on.
  basq::String getSuffixAfterEncFolderPath() const;
  // "F-" + text is a folder-based ID of a folder index part, and the text
  // parses as above.
  static bool isValid(const basq::String& text);

  // Refuses a size that does not fit the last-part flag and kind; lastName
  // is how the flag is named in the messages.
  static void checkArgs(const char* op, const char* lastName, FolderIndexFileType type, bool lastPart, int64_t size);

 private:
  basq::String m_encryptedFolderPath;
  int64_t m_runID = -1;
  int32_t m_partNum = 0;
  FolderIndexFileType m_type = folderIndexFileTypeNone;
  bool m_lastPart = false;
  int64_t m_lastPartTotalFolderDataSize = -1;
};

}  // namespace strx
