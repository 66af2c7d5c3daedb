/*
 * Keeps a storage file's name together with the fields read from it, so that callers can ask for
 * folder, run, part or kind without parsing again. An ID is built from a text, from a batch or
 * folder index ID, or by one of the static creators. Comparison uses the text alone. There are no
 * public setters, so the text and its fields change together, by assigning a whole ID.
 */
#pragma once
// The ID of a folder-based storage file, which is also its name in the
// storage: "F-" path "-" run, then the kind of file.

#include <cstdint>

#include "basq/Base.h"
#include "basq/String.h"
#include "strx/DataBatchID.h"
#include "strx/FolderIndexFileID.h"
#include "strx/FolderRevisionID.h"

namespace strx {

class CFolderBasedFileID : public basq::CBase {
 public:
  enum Type : int32_t {
    typeUnset = -1,
    typeFolderIndexPart = 1,
    typeDataBatch = 2,
    typeDataBatchLink = 3,
    typeFolderRevisionLink = 4,
  };

  // Leaves an empty text, typeUnset and -1 in the number fields, so check the type before using
  // the rest.
  CFolderBasedFileID() = default;
  explicit CFolderBasedFileID(const basq::String& text) { construct(text); }
  explicit CFolderBasedFileID(const CDataBatchID& id);
  explicit CFolderBasedFileID(const CFolderIndexFileID& id);
  CFolderBasedFileID(const CFolderBasedFileID& o) = default;
  CFolderBasedFileID& operator=(const CFolderBasedFileID& o) = default;

  static CFolderBasedFileID createDataBatchLinkFromFolderRevision(const CDataBatchID& batch,
                                                                  const CFolderRevisionID& revision);
  static CFolderBasedFileID createFolderIndexPartID(const CFolderRevisionID& revision, int32_t partNum,
                                                    FolderIndexFileType type, bool bLast,
                                                    int64_t lastPartTotalFolderDataSize);
  static bool isValid(const basq::String& text);

  CFolderRevisionID getFolderRevisionID() const;
  const basq::String& toString() const { return m_text; }
  // Cuts the two characters "F-": "F-abc-1f" gives "abc-1f". Nothing is checked here, so a
  // default-built ID has no prefix to cut.
  basq::String toString_NoMasterPrefix() const { return m_text.mid(2); }

  Type getType() const { return m_type; }
  const basq::String& getEncryptedFolderPath() const { return m_encryptedFolderPath; }
  int64_t getRunID() const { return m_runID; }
  // Wider than the 32-bit part number that createFolderIndexPartID and CFolderIndexFileID take, so
  // passing it on to them narrows it.
  int64_t getPartNum() const { return m_partNum; }
  basq::String getLinkSourceID() const { return m_linkSourceID; }
  FolderIndexFileType getFolderIndexType() const { return m_folderIndexType; }
  bool isLastFolderIndexPart() const { return m_lastPart; }
  int64_t getFolderIndexLastPartTotalFolderDataSize() const { return m_lastPartTotalFolderDataSize; }

  bool operator==(const CFolderBasedFileID& o) const { return m_text == o.m_text; }
  bool operator!=(const CFolderBasedFileID& o) const { return !(m_text == o.m_text); }
  // Compares characters, not numbers: after the same path, a run written 10 sorts before one
  // written 9. CFolderBasedFileDesc takes its order from here, and the grouper expects an
  // enumeration in ID order.
  bool operator<(const CFolderBasedFileID& o) const { return m_text.compare(o.m_text) < 0; }
  bool operator<=(const CFolderBasedFileID& o) const { return m_text.compare(o.m_text) <= 0; }
  bool operator>(const CFolderBasedFileID& o) const { return m_text.compare(o.m_text) > 0; }
  bool operator>=(const CFolderBasedFileID& o) const { return m_text.compare(o.m_text) >= 0; }

 protected:
  void construct(const basq::String& text);

 private:
  [[noreturn]] void throwBadID() const;
  // The text that the parsed fields write.
  basq::String canonicalText() const;
  // A field that is no hexadecimal number makes the whole ID malformed.
  int64_t parseHexField(const basq::String& field) const;

  basq::String m_text;
  Type m_type = typeUnset;
  basq::String m_encryptedFolderPath;
  int64_t m_runID = -1;
  int64_t m_partNum = -1;
  basq::String m_linkSourceID;
  // Differs from folderIndexFileTypeNone, which is 0. The value matches no enumerator, so a switch
  // over the type needs a default branch.
  FolderIndexFileType m_folderIndexType = static_cast<FolderIndexFileType>(-1);
  bool m_lastPart = false;
  // -1 means no size, which keeps it apart from a folder whose data adds up to 0 bytes.
  int64_t m_lastPartTotalFolderDataSize = -1;
};

}  // namespace strx
