// What another local process sends the IPC semaphore's server: requests of
// an op byte and an int64, sent over a real connection; the server must
// answer each request of ours with what it did and drop the client at the
// first that is not.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../FuzzSupport.h"
#include "basq/IPCSemaphore.h"

namespace {

// Large, so that no wait of an input blocks: each takes one at once.
constexpr int64_t kInitialValue = int64_t(1) << 40;

struct Server {
  Server() {
    strxfuzz::privateFolder();  // the machine root the address lives under
    semaphore = new basq::CIPCSemaphoreServer(address, kInitialValue);
  }
  basq::CIPCAddress address{"strx-fuzz", "semaphore", false};
  basq::P<basq::CIPCSemaphoreServer> semaphore;
  int64_t value = kInitialValue;  // what the server must hold
};

Server& server() {
  static Server s;
  return s;
}

int64_t int64At(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return int64_t(v);
}

[[noreturn]] void fail(const char* what, int64_t got, int64_t expected) {
  std::fprintf(stderr, "IPC semaphore: %s: answered %lld, expected %lld\n", what, (long long)got,
               (long long)expected);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Server& s = server();
  // Sent whole before the answers are read: more could fill both ways of
  // the socket.
  size = std::min<size_t>(size, 16 << 10);
  basq::P<basq::CIPCClientConnection> c(new basq::CIPCClientConnection(s.address));
  c->getOutStream()->write(data, int64_t(size));
  c->stream().shutdownWrite();
  // The server reads every request before it answers the next, so all its
  // answers arrive before it closes: read them and hold each to its request.
  basq::P<basq::IInStream> in = c->getInStream();
  size_t at = 0;
  for (; at + 9 <= size; at += 9) {
    const char op = char(data[at]);
    if (op != 'i' && op != 'g' && op != 'w') break;
    uint8_t answer[8];
    if (in->readLax(answer, 8) != 8) fail("no answer to a request of ours", -1, 0);
    const int64_t got = int64At(answer);
    switch (op) {
      case 'i':
        ++s.value;
        if (got != 0) fail("raise", got, 0);
        break;
      case 'g':
        if (got != s.value) fail("value", got, s.value);
        break;
      case 'w':
        if (got != 1) fail("wait", got, 1);
        --s.value;
        break;
    }
  }
  uint8_t more;
  if (in->readLax(&more, 1) != 0) fail("an answer past the requests of ours", more, -1);
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  auto request = [](std::string& to, char op, int64_t arg) {
    to += op;
    for (int i = 0; i < 8; ++i) to += char(uint64_t(arg) >> (8 * i));
  };
  std::string mixed;
  request(mixed, 'g', 0);
  request(mixed, 'i', 0);
  request(mixed, 'w', 500);
  request(mixed, 'w', -1);
  request(mixed, 'g', 0);
  put("ours-requests", mixed.data(), mixed.size());
  std::string foreign;
  request(foreign, 'i', 0);
  request(foreign, 'x', 7);
  request(foreign, 'g', 0);
  put("ours-foreign-op", foreign.data(), foreign.size());
  std::string cut;
  request(cut, 'w', 1);
  cut += "g\1\2";
  put("ours-cut-request", cut.data(), cut.size());
}
