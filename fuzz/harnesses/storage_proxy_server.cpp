// A hostile client of a storage proxy server: storage-protocol requests,
// one framed message after another, carried out by a proxy server on a real
// local storage of its own. The server must answer each without throwing.

#include "../StorageSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  strxfuzz::CFreshLocalStorage storage("server-storage");
  basq::P<strx::CBackupStorageProxyServer> server(new strx::CBackupStorageProxyServer(storage.get(), 3));
  basq::P<basq::CBufferStream> stream = strxfuzz::streamOf(data, size);
  basq::CDataInStream in(*stream);
  for (int i = 0; i < 64; ++i) {
    basq::P<strx::CBackupMessage> request;
    try {
      request = strx::CBackupMessage::readMessage(in);
    } catch (const std::exception&) {
      break;  // what the channel would refuse before the server sees it
    }
    basq::P<strx::CBackupMessage> answer = server->handleMessage(*request);
    strxfuzz::framedMessage(*answer);  // what is answered can be sent
  }
  return 0;
}

// The requests of a recorded session: all of them, and each alone.
extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  strxfuzz::recordSession([&](const strxfuzz::CRecordingChannel& channel) {
    std::string all;
    int n = 0;
    for (const std::string& request : channel.requests) {
      all += request;
      put(("ours-request-" + std::to_string(n++)).c_str(), request.data(), request.size());
    }
    put("ours-session", all.data(), all.size());
  });
}
