#pragma once
// Shared by the run driver's tests: a run report written into memory.

#include <string>

#include "basq/Stream.h"
#include "strx/BackupReportWriter.h"
#include "strx/StructuredLogWriter.h"

namespace rundrivertest {

struct MemoryReport {
  MemoryReport()
      : stream(new basq::CBufferStream(&bytes)),
        writer(new strx::CBackupReportWriter(
            basq::P<strx::IStructuredLogWriter>(new strx::CStructuredLogWriterBase(stream)), nullptr)) {}
  std::string text() const { return std::string(bytes.begin(), bytes.end()); }
  // Lines holding the text.
  int count(const std::string& what) const {
    int n = 0;
    const std::string t = text();
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
    return n;
  }

  basq::TBuffer<unsigned char> bytes;
  basq::P<basq::CBufferStream> stream;
  basq::P<strx::CBackupReportWriter> writer;
};

}  // namespace rundrivertest
