/*
 * Turns streaming on for the first read, off when a read lands behind or too far past the expected
 * position, and on again once a run of 3 or more reads totals 143360 bytes.
 */
#include "skyvault/WebDAVStreamReadController.h"

namespace skyvault {

void CWebDAVStreamReadController::readOp(int64_t position, int64_t length, bool& stream) {
  if (m_first) {
    stream = true;
    m_first = false;
    m_runBytes += length;
    ++m_runOps;
  } else if (position < m_expectedPosition || position > m_expectedPosition + getReadMaxSkipAhead()) {
    m_runBytes = length;
    m_runOps = 1;
    stream = false;
  } else {
    m_runBytes += length;
    ++m_runOps;
    if (!stream && m_runBytes >= 143360 && m_runOps >= 3) stream = true;
  }
  m_expectedPosition = position + length;
}

}  // namespace skyvault
