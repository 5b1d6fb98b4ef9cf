// The far end of the zero-work skeleton (bench/skeleton_ifd.cpp): listens on
// a loopback port, prints "skeleton: 127.0.0.1:PORT", takes one connection
// and answers each command (COMMAND bytes) at once with REPLY bytes, the
// sizes of a short APDU's segments on our network serial port. One wake per
// command, as the reader simulator has; no other work.
//
// Usage: skeleton_far [COMMAND-BYTES REPLY-BYTES]   (41 and 41 by default)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  const std::size_t commandBytes = argc > 2 ? std::size_t(std::atol(argv[1])) : 41;
  const std::size_t replyBytes = argc > 2 ? std::size_t(std::atol(argv[2])) : 41;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    std::perror("skeleton_far");
    return 1;
  }
  std::printf("skeleton: 127.0.0.1:%u\n", unsigned(ntohs(a.sin_port)));
  std::fflush(stdout);
  int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return 1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<char> command(commandBytes > 0 ? commandBytes : 1), reply(replyBytes, 0);
  for (;;) {
    std::size_t got = 0;
    while (got < command.size()) {
      ssize_t n = recv(fd, command.data() + got, command.size() - got, 0);
      if (n <= 0) return 0;
      got += std::size_t(n);
    }
    if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != ssize_t(reply.size())) return 0;
  }
}
