#include "support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace kolvo::testing {

int FreePort() {
  // Never listened on, so closing it leaves no TIME_WAIT behind that could keep the port.
  const fs::File sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "port probe");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!sock.is_open() || ::bind(sock.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot find a free port: " << std::strerror(errno);
    return 0;
  }
  return ntohs(addr.sin_port);
}

}  // namespace kolvo::testing
