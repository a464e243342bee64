// Opens the given number of connections to 127.0.0.1:port, sends nothing, writes "ready" and keeps them
// open until its standard input closes. Connects in small batches: the service's backlog is 15, and a
// connection the kernel could not queue is only retried by the client seconds later.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  int port = std::atoi(argv[1]);
  int count = std::atoi(argv[2]);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> sockets;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      return 1;
    }
    sockets.push_back(fd);
    if (i % 10 == 9) ::usleep(20000);
  }
  std::puts("ready");
  std::fflush(stdout);
  char ignored[64];
  while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
  }
  for (int fd : sockets) ::close(fd);
  return 0;
}
