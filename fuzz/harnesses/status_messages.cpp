// What a plan's status endpoint and its watchers read from the other end:
// messages one after another as the server reads them (types no class
// knows read past), and the status answers a watcher decodes.

#include "../FuzzSupport.h"
#include "strx/BackupStatusMessages.h"

namespace {

std::string framed(const strx::CBackupMessage& m) {
  basq::P<basq::TBuffer<unsigned char>> bytes(new basq::TBuffer<unsigned char>());
  basq::CBufferStream stream(bytes);
  basq::CDataOutStream out(stream);
  strx::CBackupMessage::writeMessage(out, m);
  return std::string(reinterpret_cast<const char*>(bytes->getData()), bytes->getUsed());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  basq::P<basq::CBufferStream> stream = strxfuzz::streamOf(data, size);
  strxfuzz::tolerate([&] {
    for (int i = 0; i < 16; ++i) {
      int unknownType = -1;
      basq::P<strx::CBackupMessage> m = strx::CBackupMessage::readAvailableMessage(*stream, &unknownType);
      if (!m && unknownType < 0) break;
      if (m) framed(*m);
    }
  });
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  strx::CBackupStatus s;
  s.setAction(strx::CBackupStatus::working);
  s.setProgress(0.5);
  s.setFileSizeDone(10);
  s.setTotalFileSizeSum(20);
  s.setCurrentItem(u"C:\\data\\file.txt");
  const std::string request = framed(strx::CBackupMessage_GetBackupStatus());
  const std::string answer = framed(strx::CBackupMessage_GetBackupStatusResponse(s));
  // A type of no meaning with a body of three bytes, between two requests.
  const std::string other = std::string("\x05\x03\x00\x00\x00" "abc", 8);
  put("ours-request", request.data(), request.size());
  put("ours-answer", answer.data(), answer.size());
  const std::string session = request + other + request;
  put("ours-session", session.data(), session.size());
}
