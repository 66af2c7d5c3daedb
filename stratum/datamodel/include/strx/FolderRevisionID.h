#pragma once
// One revision of a folder: encrypted folder path, "-", hexadecimal run ID.

#include <cstdint>

#include "basq/Base.h"
#include "basq/String.h"
#include "strx/BackupParams.h"
#include "strx/BackupPath.h"

namespace strx {

class CFolderRevisionID : public basq::CBase {
 public:
  CFolderRevisionID() = default;
  explicit CFolderRevisionID(const basq::String& text) : m_text(text) {}
  // The folder's path encrypted with the parameters' ID cipher.
  CFolderRevisionID(const CBackupParams* params, const CBackupPath& folder, int64_t runID);
  CFolderRevisionID(const CFolderRevisionID& o) = default;
  CFolderRevisionID& operator=(const CFolderRevisionID& o) = default;

  const basq::String& toString() const { return m_text; }
  void extractFields(basq::String& encryptedFolderPath, int64_t& runID) const;
  // A non-empty Base64 path, a run ID above 0, and a text that is exactly
  // what those fields write (no sign, leading zero or upper-case digit).
  static bool isValid(const basq::String& text);

  bool operator==(const CFolderRevisionID& o) const { return m_text == o.m_text; }
  bool operator!=(const CFolderRevisionID& o) const { return !(m_text == o.m_text); }

 private:
  basq::String m_text;
};

}  // namespace strx
