// What another local process sends over IPC: framed messages and the
// visible-process reports the service reads from them.

#include "../FuzzSupport.h"
#include "basq/IPC.h"
#include "basq/VisibleProcessesMonitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  strxfuzz::tolerate([&] {
    basq::P<basq::CBufferStream> s = strxfuzz::streamOf(data, size);
    // A throw from any frame leaves the whole loop, so the frames after it go unread.
    for (int i = 0; i < 16; ++i) basq::decodeVisibleProcesses(basq::readFramedMessage(*s, 1u << 20));
  });
  // Decoded once more as a bare report, so the decoder meets inputs whose first bytes make no
  // valid frame. Its own tolerate keeps an error above from skipping it.
  strxfuzz::tolerate([&] { basq::decodeVisibleProcesses(basq::TBuffer<unsigned char>(data, size)); });
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  basq::CVisibleProcessInfo p;
  p.pid = 4242;
  p.name = "editor";
  p.startTime = basq::CTime::fromMicros(1700000000000000);
  p.fullScreen = true;
  // Two equal entries give the report a list with a repeated process ID.
  const basq::TBuffer<unsigned char> report = basq::encodeVisibleProcesses({p, p});
  basq::CBufferStream framed;
  basq::writeFramedMessage(framed, report.getData(), uint32_t(report.getUsed()));
  put("ours-report", framed.getBuffer().getData(), framed.getBuffer().getUsed());
}
