// A hostile storage proxy server answering a proxy client: the input is the
// number of a storage call (a byte), then the answers the call waits for
// (framed messages), then the next call. The client must turn every answer
// into a result or an error.

#include "../StorageSession.h"

namespace {

// Answers each waited request with the next message of the input; when the
// input has none left, the server is gone.
class CHostileChannel : public basq::CBase, public virtual strx::IBackupStorageProxyClientChannel {
 public:
  explicit CHostileChannel(basq::CDataInStream& in) : m_in(in) {}
  bool exhausted = false;

  bool needsToWork() override { return false; }
  void work() override {}
  int64_t sendDecoupled(const strx::CBackupMessage*) override { return -1; }
  bool waitDecoupledDone(int) override { return true; }
  void setDecoupledSyncPoint(const basq::String&) override {}
  bool isDecoupledSyncPointScheduled(const basq::String&) override { return false; }
  basq::P<strx::IOperation> send(const strx::CBackupMessage*) override {
    if (!exhausted) {
      try {
        return new strxfuzz::CRecordingChannel::CAnswered(strx::CBackupMessage::readMessage(m_in));
      } catch (const std::exception&) {
        exhausted = true;
      }
    }
    return new CGone();
  }

 private:
  class CGone : public basq::CBase, public virtual strx::IOperation {
   public:
    bool waitFinished(int) override { throw strx::CNetworkOrServiceDownError(); }
    basq::P<basq::IBase> getResult() override { return nullptr; }
  };
  basq::CDataInStream& m_in;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  basq::P<basq::CBufferStream> stream = strxfuzz::streamOf(data, size);
  basq::CDataInStream in(*stream);
  basq::P<CHostileChannel> channel(new CHostileChannel(in));
  basq::P<strx::CBackupStorageProxyClient> client(
      new strx::CBackupStorageProxyClient(channel, basq::CURI(u"file:///s"), basq::CTimeSpan::fromSeconds(5), false));
  strxfuzz::CSessionNames names;
  for (int i = 0; i < 64 && !channel->exhausted; ++i) {
    unsigned char op;
    if (stream->readLax(&op, 1) != 1) break;
    strxfuzz::tolerate([&] { strxfuzz::runClientOp(*client, op, names); });
  }
  return 0;
}

// The calls of a recorded session and what our server answered them.
extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  strxfuzz::recordSession([&](const strxfuzz::CRecordingChannel& channel) {
    put("ours-session", channel.callsAndAnswers.data(), channel.callsAndAnswers.size());
  });
}
