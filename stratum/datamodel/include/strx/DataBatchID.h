#pragma once
// A data batch: folder revision ID text, "-B-", hexadecimal batch number.

#include <cstdint>

#include "basq/Base.h"
#include "basq/String.h"

namespace strx {

class CDataBatchID : public basq::CBase {
 public:
  CDataBatchID() = default;
  explicit CDataBatchID(const basq::String& text) : m_text(text) {}
  CDataBatchID(const basq::String& folderRevisionID, int32_t batchNum);
  CDataBatchID(const CDataBatchID& o) = default;
  CDataBatchID& operator=(const CDataBatchID& o) = default;

  const basq::String& toString() const { return m_text; }
  void extractFields(basq::String& prefix, int32_t& batchNum) const;
  static bool isValid(const basq::String& text);

  // Only the text takes part.
  bool operator==(const CDataBatchID& o) const { return m_text == o.m_text; }
  bool operator!=(const CDataBatchID& o) const { return !(m_text == o.m_text); }

 private:
  basq::String m_text;
};

}  // namespace strx
