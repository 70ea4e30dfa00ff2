// ServiceProcess: the built service binary run as a child process with its
// standard output and error captured, for tests of the whole service (start,
// health endpoints, metrics, signals and exit). HttpGet and FreePort are the
// loopback helpers such tests need.
//
// Output is read only while a method of the object runs (WaitForOutput,
// Wait); the child is killed when the object goes. Not thread-safe; used
// from the test's main thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tmxtest {

class ServiceProcess {
 public:
  using Clock = std::chrono::steady_clock;

  ServiceProcess(const std::string& binary, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Reads until `text` appears in standard output or `timeout` passes.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  void Signal(int sig);
  // Waits for the exit (killing the child after `timeout`); the exit status,
  // or 128 + the signal that ended it.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // When the child's exit was seen (valid after Wait).
  Clock::time_point exitedAt() const { return exitedAt_; }

  const std::string& out() const { return stdout_; }
  const std::string& err() const { return stderr_; }

 private:
  bool pump(int timeoutMs);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int status_ = -1;
  Clock::time_point exitedAt_{};
  std::string stdout_;
  std::string stderr_;
};

// A loopback TCP port that was free a moment ago.
int FreePort();
// One HTTP/1.0 GET on loopback: the whole answer, headers included; "" when
// nothing listens.
std::string HttpGet(int port, const std::string& path);
// The body of an HTTP answer ("" when it has none).
std::string HttpBody(const std::string& answer);

}  // namespace tmxtest
