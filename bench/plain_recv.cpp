// plain_recv: the baseline of the intake figures: one thread per UDP port
// doing nothing but a blocking recv() into a buffer and counting.
//
// Usage: plain_recv <port base> <ports>
// SIGUSR1 prints the number of datagrams received so far (one line);
// SIGTERM or SIGINT ends it.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: plain_recv <port base> <ports>\n");
    return 2;
  }
  const int base = std::atoi(argv[1]);
  const int ports = std::atoi(argv[2]);
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGUSR1, SIGTERM, SIGINT}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by the readers

  std::atomic<unsigned long long> received{0};
  std::vector<int> fds;
  std::vector<std::jthread> readers;
  for (int p = 0; p < ports; ++p) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(base + p));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("bind");
      return 1;
    }
    fds.push_back(fd);
    readers.emplace_back([fd, &received] {
      std::vector<unsigned char> buf(2048);
      // shutdown() at the end makes recv return 0.
      while (::recv(fd, buf.data(), buf.size(), 0) > 0)
        received.fetch_add(1, std::memory_order_relaxed);
    });
  }
  for (;;) {
    int sig = 0;
    sigwait(&signals, &sig);
    if (sig != SIGUSR1) break;
    std::printf("%llu\n", received.load());
    std::fflush(stdout);
  }
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  readers.clear();
  for (int fd : fds) ::close(fd);
  return 0;
}
