#pragma once
// One revision of a folder: encrypted folder path, "-", hexadecimal run ID.

#include <cstdint>

#include "basq/Base.h"
#include "basq/String.h"

namespace strx {

class CFolderRevisionID : public basq::CBase {
 public:
  CFolderRevisionID() = default;
  explicit CFolderRevisionID(const basq::String& text) : m_text(text) {}
  CFolderRevisionID(const CFolderRevisionID& o) = default;
  CFolderRevisionID& operator=(const CFolderRevisionID& o) = default;

  const basq::String& toString() const { return m_text; }
  void extractFields(basq::String& encryptedFolderPath, int64_t& runID) const;
  static bool isValid(const basq::String& text);

 private:
  basq::String m_text;
};

}  // namespace strx
