// A second process for the IPC tests: talks to the test over IPC.
//   client <app> <name> <message>   send one message, print the reply
//   server <app> <name>             answer each message with "uid=<peer uid> <message>"
//                                   until standard input ends
//   press <app> <name>              hold the switch until standard input ends
//   inc <app> <name>                raise the IPC semaphore once
// Exit codes: 0 done, 3 refused, 4 no server, 1 other errors.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "basq/IPC.h"
#include "basq/IPCSemaphore.h"

using namespace basq;

namespace {

class CEchoHandler : public CBase, public CIPCServer::IConnectHandler {
 public:
  void onIPCConnect(IConnection* c) override {
    TBuffer<unsigned char> msg = readFramedMessage(*c->getInStream());
    std::string reply = "uid=" + std::to_string(c->getPeerUID()) + " " +
                        std::string(reinterpret_cast<const char*>(msg.getData()), msg.getUsed());
    writeFramedMessage(*c->getOutStream(), reply.data(), static_cast<uint32_t>(reply.size()));
  }
};

void waitForStdinEnd() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 1;
  std::string mode = argv[1];
  CIPCAddress address{String(argv[2]), String(argv[3]), true};
  try {
    if (mode == "client") {
      std::string text = argc > 4 ? argv[4] : "";
      P<CIPCClientConnection> c(new CIPCClientConnection(address));
      writeFramedMessage(*c->getOutStream(), text.data(), static_cast<uint32_t>(text.size()));
      TBuffer<unsigned char> reply = readFramedMessage(*c->getInStream());
      std::printf("%.*s\n", static_cast<int>(reply.getUsed()), reinterpret_cast<const char*>(reply.getData()));
    } else if (mode == "server") {
      P<CIPCServer> s(new CIPCServer(address, new CEchoHandler));
      std::printf("ready\n");
      std::fflush(stdout);
      waitForStdinEnd();
    } else if (mode == "press") {
      P<CIPCClientConnection> c = CIPCPressureSwitch::press(address);
      std::printf("pressed\n");
      std::fflush(stdout);
      waitForStdinEnd();
    } else if (mode == "inc") {
      P<CIPCSemaphoreClient> s(new CIPCSemaphoreClient(address));
      s->incValue();
    } else {
      return 1;
    }
  } catch (const CIPCError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return e.getCode() == CIPCError::refused ? 3 : e.getCode() == CIPCError::noServer ? 4 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
