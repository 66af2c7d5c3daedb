#pragma once
// A client of raw bytes, for requests no ordinary client sends: one
// connection to 127.0.0.1, whatever it is given to send, and everything the
// server sends back until it closes.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>

namespace rawhttp {

class Connection {
 public:
  explicit Connection(int port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (m_fd < 0) throw std::runtime_error("socket: " + std::to_string(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(m_fd);
      throw std::runtime_error("connect: " + std::to_string(errno));
    }
  }
  ~Connection() { ::close(m_fd); }
  int Fd() const { return m_fd; }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // What the server took before it stopped reading is sent; no signal.
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Until the server closes (an end or a reset).
  std::string ReadToEnd() {
    std::string all;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
      if (n <= 0) return all;
      all.append(chunk, static_cast<size_t>(n));
    }
  }
  // True once the server has closed its end (or reset it) or sent bytes
  // not yet read: a look that does not wait.
  bool ServerHasSpoken() const {
    char c;
    const ssize_t n = ::recv(m_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
  // Up to and with the first answer's body of Content-Length bytes.

  std::string ReadAnswer() {
    std::string all;
    char c;
    while (all.find("\r\n\r\n") == std::string::npos && ::recv(m_fd, &c, 1, 0) == 1) all += c;
    const size_t at = all.find("Content-Length: ");
    size_t left = at == std::string::npos ? 0 : std::stoul(all.substr(at + 16));
    while (left > 0 && ::recv(m_fd, &c, 1, 0) == 1) all += c, --left;
    return all;
  }

 private:
  int m_fd;
};

struct Answer {
  int status = 0;
  std::string reason, head, body;
};

inline Answer parse(const std::string& bytes) {
  Answer a;
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos || bytes.size() < 12) return a;
  a.head = bytes.substr(0, end);
  a.body = bytes.substr(end + 4);
  a.status = std::stoi(bytes.substr(9, 3));
  const size_t eol = bytes.find("\r\n");
  a.reason = eol > 13 ? bytes.substr(13, eol - 13) : std::string();
  return a;
}

// The request on a connection of its own, and all the server answered
// before it closed.
inline Answer exchange(int port, std::string_view request) {
  Connection c(port);
  c.Send(request);
  return parse(c.ReadToEnd());
}

}  // namespace rawhttp
