/*
 * Runs a program as a child process whose standard output and error each feed a pipe. One thread
 * per pipe appends what arrives to shared buffers under `mu_` and signals `cv_`, on which the
 * waiting methods sleep until their text shows up or both streams have ended. Reaping the child
 * stores its status, after which it is no longer signalled. The free functions at the end make
 * simple loopback HTTP requests.
 */
#include "tests/support/service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace tmxtest {

ServiceProcess::ServiceProcess(const std::string& binary, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env,
                               ServiceProcessOptions options) {
  int out[2];
  int err[2];
  // Close-on-exec keeps these descriptors out of other programs the test starts; an inherited
  // write end would hold off the reader's end of file. On failure `pid_` stays -1 and Wait returns
  // -1.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  std::vector<std::string> argvText{binary};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<std::string> envText;
  envText.reserve(env.size());
  for (const auto& [k, v] : env) envText.emplace_back(k).append("=").append(v);
  std::vector<char*> argv, envp;
  // The pointers lead into `argvText` and `envText`, so neither may change from here to the exec.
  // All of it is built before the fork, since allocating in the child could hang on a lock another
  // thread held.
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // The child ends with the test's thread that started it, also when the
    // test is killed (at its time limit) before a destructor could run.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl call sends no death signal, but the child then has a
    // different parent.
    if (getppid() != parent) _exit(127);
    if (options.addressSpaceLimit) {
      const rlimit limit{*options.addressSpaceLimit, *options.addressSpaceLimit};
      setrlimit(RLIMIT_AS, &limit);
    }
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, its reader would never see end of file.
  close(out[1]);
  close(err[1]);
  readers_.emplace_back([this, fd = out[0]] { read(fd, &ServiceProcess::stdout_); });
  readers_.emplace_back([this, fd = err[0]] { read(fd, &ServiceProcess::stderr_); });
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  readers_.clear();  // the pipes end with the child
}

void ServiceProcess::read(int fd, std::string ServiceProcess::*stream) {
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    std::lock_guard lock(mu_);
    output_.append(buf, static_cast<size_t>(n));
    (this->*stream).append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  --openStreams_;
  cv_.notify_all();
}

bool ServiceProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(text, &ServiceProcess::output_, timeout);
}

bool ServiceProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(text, &ServiceProcess::stdout_, timeout);
}

// The end of both streams also wakes the wait, so a child that dies early fails it before the
// timeout. The second search tells that case from a match. Searching the whole buffer finds text
// split over two reads.
bool ServiceProcess::waitFor(const std::string& text, const std::string ServiceProcess::*stream,
                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const std::string& seen = this->*stream;
  return cv_.wait_for(lock, timeout, [&] {
    return seen.find(text) != std::string::npos || openStreams_ == 0;
  }) && seen.find(text) != std::string::npos;
}

void ServiceProcess::Signal(int sig) {
  if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

int ServiceProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (status_ < 0) {
    // A process descriptor turns readable when the child exits.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    pollfd pfd{pidfd, POLLIN, 0};
    // A timeout or a failed poll kills the child, so that the wait4 below can return.
    if (pidfd < 0 || poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) kill(pid_, SIGKILL);
    if (pidfd >= 0) close(pidfd);
    int st = 0;
    rusage usage{};
    wait4(pid_, &st, 0, &usage);
    // An exit code is kept as it is; death by SIGKILL (9) gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    exitedAt_ = std::chrono::steady_clock::now();
    maxRssKb_ = usage.ru_maxrss;
  }
  std::unique_lock lock(mu_);
  // The readers may still be draining the pipes after the exit. The limit covers a descendant that
  // keeps a write end open.
  cv_.wait_for(lock, std::chrono::seconds(5), [&] { return openStreams_ == 0; });
  return status_;
}

int ServiceProcess::Threads() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(in, line);) {
    // For "Threads:\t7" the rest is "\t7", and stoi skips the tab.
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

std::string ServiceProcess::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

std::string ServiceProcess::out() const {
  std::lock_guard lock(mu_);
  return stdout_;
}

std::string ServiceProcess::err() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

std::string HttpExchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)!write(fd, request.data(), request.size());
    char buf[65536];
    // Reads until the peer closes, so the request must make the server do that, as HTTP/1.0 does
    // by default.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

std::string HttpGet(int port, const std::string& path) {
  return HttpExchange(port, "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n");
}

std::string HttpBody(const std::string& answer) {
  // In "HTTP/1.0 200 OK\r\n\r\nhi" the blank line is found at 15, so the body starts at 19.
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

}  // namespace tmxtest
