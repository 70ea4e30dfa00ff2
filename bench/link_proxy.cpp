// The test kit's shaping TCP proxy as a program of its own, for bench/link:
//
//   link_proxy --target PORT [--listen PORT]
//
// prints "port N" once it listens, then takes one command a line on its
// standard input and answers each with one line:
//   shape RTT_MS BYTES_PER_SECOND   the link from now on (0 0: unshaped)  -> "ok"
//   refuse 0|1                      refuse new connections or take them  -> "ok"
//   drop                            close every forwarded connection     -> "ok"
//   traffic                         bytes forwarded so far               -> "traffic UP DOWN"
// It ends at the end of its input.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/support/tcp_proxy.h"

int main(int argc, char** argv) {
  tmxtest::TcpProxyOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--target") options.targetPort = std::atoi(argv[i + 1]);
    if (flag == "--listen") options.listenPort = std::atoi(argv[i + 1]);
  }
  if (options.targetPort <= 0) {
    std::cerr << "usage: link_proxy --target PORT [--listen PORT]\n";
    return 2;
  }
  auto proxy = tmxtest::TcpProxy::Start(options);
  if (!proxy) {
    std::cerr << "link_proxy: cannot listen\n";
    return 1;
  }
  std::cout << "port " << (*proxy)->port() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "shape") {
      int64_t rttMs = 0;
      int64_t rate = 0;
      in >> rttMs >> rate;
      (*proxy)->SetLink({.roundTrip = std::chrono::milliseconds(rttMs), .bytesPerSecond = rate});
    } else if (command == "refuse") {
      int on = 0;
      in >> on;
      (*proxy)->Refuse(on != 0);
    } else if (command == "drop") {
      (*proxy)->Drop();
    } else if (command == "traffic") {
      const auto t = (*proxy)->traffic();
      std::cout << "traffic " << t.up << " " << t.down << std::endl;
      continue;
    } else {
      std::cout << "unknown " << command << std::endl;
      continue;
    }
    std::cout << "ok" << std::endl;
  }
  return 0;
}
