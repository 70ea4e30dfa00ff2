/*
 * Checks how the kernel's port settings are parsed and that the port picker respects them, first
 * with made-up settings and then with those of the machine. The picker's record of ports handed
 * out lasts for the whole process, so the tests here share it and no port comes back in a later
 * one.
 */
#include "libs/base/testing/free_port.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "libs/base/testing/temp_dir.h"

namespace base::testing {
namespace {

// A fake /proc/sys/net/ipv4 with the two files.
LocalPorts fakeMachine(const char* range, const char* reserved) {
  TempDir dir("free_port_test");
  // Each temporary stream closes at the end of its statement, so the text is on disk before
  // ReadLocalPorts opens the files. The result holds parsed numbers only and outlives the
  // directory.
  std::ofstream(dir.path() / "ip_local_port_range") << range;
  std::ofstream(dir.path() / "ip_local_reserved_ports") << reserved;
  return ReadLocalPorts(dir.path());
}

TEST(LocalPortsTest, ReadsTheRangeAndTheReservedPorts) {
  // The space before 65000 is stripped before parsing, and a single port becomes a range of one,
  // such as 8080 to 8080.
  const LocalPorts ports = fakeMachine("20000\t60999\n", "8080,9000-9002, 65000\n");
  EXPECT_EQ(ports.ephemeral, std::make_pair(20000, 60999));
  const std::vector<std::pair<int, int>> reserved = {{8080, 8080}, {9000, 9002}, {65000, 65000}};
  EXPECT_EQ(ports.reserved, reserved);
  struct Case {
    int port;
    bool allowed;
  };
  // The cases sit on both sides of each limit: 1023 is privileged and 1024 is not, 19999 is the
  // last port before the ephemeral range and 61000 the first after it.
  for (const Case c : {Case{1023, false}, Case{1024, true}, Case{8080, false}, Case{8081, true},
                       Case{9001, false}, Case{19999, true}, Case{20000, false}, Case{60999, false},
                       Case{61000, true}, Case{65000, false}, Case{65535, true}}) {
    EXPECT_EQ(ports.Allows(c.port), c.allowed) << c.port;
  }
}

// Without a readable range, every port from 32768 up counts as ephemeral.
TEST(LocalPortsTest, FallsBackToBelow32768) {
  // In turn: missing files, empty texts, words in place of numbers, and a first port above the
  // last. The entry "-3" is dropped because its dash leaves an empty lower end.
  for (const LocalPorts& ports :
       {ReadLocalPorts("/nonexistent"), ParseLocalPorts("", ""), ParseLocalPorts("x y", "a-b,-3"),
        ParseLocalPorts("60999 32768", "")}) {
    EXPECT_EQ(ports.ephemeral, std::make_pair(32768, 65535));
    EXPECT_TRUE(ports.reserved.empty());
    EXPECT_TRUE(ports.Allows(32767));
    EXPECT_FALSE(ports.Allows(32768));
  }
}

TEST(FreePortTest, ThePortsLieOutsideTheFakeRangesAndCanBeBound) {
  // Free ports only from 60001 upwards, 61000-61999 reserved.
  const LocalPorts ports = fakeMachine("1024 60000", "61000-61999");
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    for (int count : {1, 6}) {
      const int first = FreePortRange(count, type, ports);
      // Ports below 1024 are refused as privileged and 1024 to 60000 are ephemeral, which leaves
      // 60001 to 60999 and 62000 to 65535. A run of 6 must fit wholly inside one of the two.
      ASSERT_GT(first, 60000) << count;
      EXPECT_LE(first + count - 1, 65535);
      for (int p = first; p < first + count; ++p) {
        EXPECT_TRUE(p < 61000 || p > 61999) << p;
        EXPECT_EQ(BindLoopback(type, p), p);
      }
    }
  }
}

TEST(FreePortTest, NoneWhenTheRangeCoversEveryPort) {
  EXPECT_EQ(FreePortRange(1, SOCK_STREAM, ParseLocalPorts("1024 65535", "")), 0);
  // Only 65535 is left, and a pair would need 65534 as well, so every attempt fails and the result
  // is 0.
  EXPECT_EQ(FreePortRange(2, SOCK_STREAM, ParseLocalPorts("1024 65534", "")), 0);
}

// On this machine: never in its ephemeral range, never twice in a process.
TEST(FreePortTest, TheMachinesEphemeralRangeIsLeftAlone) {
  const LocalPorts machine = ReadLocalPorts();
  std::set<int> seen;
  for (int i = 0; i < 200; ++i) {
    // Both socket types draw on one record, so a port given for TCP is not given again for UDP.
    const int port = FreePort(i % 2 == 0 ? SOCK_STREAM : SOCK_DGRAM);
    ASSERT_GT(port, 0);
    EXPECT_TRUE(machine.Allows(port)) << port;
    EXPECT_TRUE(seen.insert(port).second) << port << " handed out twice";
  }
  const int first = FreePortRange(6);
  ASSERT_GT(first, 0);
  for (int p = first; p < first + 6; ++p) {
    EXPECT_TRUE(machine.Allows(p)) << p;
    EXPECT_FALSE(seen.contains(p)) << p;
  }
}

}  // namespace
}  // namespace base::testing
