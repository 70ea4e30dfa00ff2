// tmx_free_ports: free loopback ports for the shell tests, chosen as the
// test kit chooses them (outside the kernel's ephemeral range and its
// reserved ports, none twice).
//
//   tmx_free_ports tcp tcp udp:5 tcp:3   ->  "21034 14877 9120 27310"
//
// Each argument asks for a run of consecutive ports (tcp or udp, :COUNT
// defaulting to 1); the first port of each run is printed, in order, on one
// line. Exits 1 when a run cannot be found, 2 on a bad argument.
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/base/testing/free_port.h"

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::string_view kind = arg.substr(0, arg.find(':'));
    const int count =
        arg.find(':') == std::string_view::npos ? 1 : std::atoi(argv[i] + arg.find(':') + 1);
    if ((kind != "tcp" && kind != "udp") || count < 1 || count > 100) {
      std::fprintf(stderr, "tmx_free_ports: not a request: %s (tcp[:N] or udp[:N])\n", argv[i]);
      return 2;
    }
    const int first = base::testing::FreePortRange(count, kind == "tcp" ? SOCK_STREAM : SOCK_DGRAM);
    if (first == 0) {
      std::fprintf(stderr, "tmx_free_ports: no %d free %s port(s) in a row\n", count, argv[i]);
      return 1;
    }
    line += (line.empty() ? "" : " ") + std::to_string(first);
  }
  std::printf("%s\n", line.c_str());
  return 0;
}
