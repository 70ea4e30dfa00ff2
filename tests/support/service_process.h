// ServiceProcess: runs the built service binary as a child process for
// end-to-end tests, with its standard output and error captured by a reader
// thread of its own.
//
//   tmxtest::ServiceProcess service(TMX_ORVEL_BINARY, {"-config", path}, env);
//   ASSERT_TRUE(service.WaitForOutput("Started tmx_orvel", 20s));
//   service.Signal(SIGTERM);
//   EXPECT_EQ(service.Wait(20s), 0);
//
// The destructor kills a child that is still running; the kernel kills it
// when the thread that started it ends (the test killed at its time limit),
// so a ServiceProcess is made by the test's own thread. Thread-safe. HttpGet
// is the loopback helper such tests need (a free port: base::testing::FreePort).
#pragma once

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tmxtest {

// Limits of the child process.
struct ServiceProcessOptions {
  // Bytes of virtual memory the child may map (RLIMIT_AS); none = no limit.
  std::optional<rlim_t> addressSpaceLimit;
};

class ServiceProcess {
 public:
  using Clock = std::chrono::steady_clock;

  ServiceProcess(const std::string& binary, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, ServiceProcessOptions options = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // True once `text` appeared in standard output or error within `timeout`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // True once `text` appeared in standard output within `timeout`.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout);
  void Signal(int sig);
  // The exit status (128 + signal when killed); kills the child after
  // `timeout`.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Threads of the running child (from /proc), 0 when it cannot be read.
  int Threads() const;
  // Everything written so far, both streams in arrival order.
  std::string Output() const;
  // Standard output and standard error so far, each on its own.
  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }
  // When Wait saw the child end.
  std::chrono::steady_clock::time_point exitedAt() const { return exitedAt_; }
  // After Wait: the child's peak resident memory in KiB.
  long maxRssKb() const { return maxRssKb_; }

 private:
  void read(int fd, std::string ServiceProcess::*stream);
  bool waitFor(const std::string& text, const std::string ServiceProcess::*stream,
               std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int status_ = -1;
  std::chrono::steady_clock::time_point exitedAt_;
  long maxRssKb_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  std::string stdout_;
  std::string stderr_;
  int openStreams_ = 2;
  std::vector<std::jthread> readers_;
};

// One HTTP/1.0 GET on loopback: the whole answer, headers included; "" when
// nothing listens.
std::string HttpGet(int port, const std::string& path);
// Sends a whole HTTP/1.0 request on loopback: the whole answer, headers included.
std::string HttpExchange(int port, const std::string& request);
// The body of an HTTP answer ("" when it has none).
std::string HttpBody(const std::string& answer);

}  // namespace tmxtest
