// Runs the built tmx_orvel binary and checks exit statuses and the records it
// writes on its start-up paths.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A child process with its standard output and error captured.
class Child {
 public:
  // Starts the binary with exactly the given arguments and environment. Both pipes are
  // close-on-exec, so their original descriptors vanish in the new program, while the copies that
  // dup2 makes on 1 and 2 do not inherit that flag and stay open.
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      // These strings own the bytes that the pointer arrays refer to. They must be complete before
      // the pointers are taken, since a growing vector would move them, and must live until
      // execve.
      std::vector<std::string> argv_s{TMX_ORVEL_BINARY};
      argv_s.insert(argv_s.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : argv_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<std::string> env_s;
      for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
      std::vector<char*> envp;
      for (auto& e : env_s) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      // Reached only when execve fails. _exit skips the exit handlers and buffered output
      // inherited from the test process, and 127 then shows up as the child's status.
      _exit(127);
    }
    // The parent must give up its write ends, or its reads would not see the end of the pipes
    // after the child has gone.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~Child() {
    // A child that has been waited for is left alone, since its process number may by then belong
    // to another process. One still running, for example after a failed assertion, is killed and
    // reaped.
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(out_fd_);
    close(err_fd_);
  }

  // Reads until `text` appears in standard output or `timeout` passes.
  bool WaitForStdout(const std::string& text, std::chrono::seconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (stdout_.find(text) == std::string::npos) {
      // Both a passed deadline and closed pipes end the wait. The text is searched once more
      // because the last read may have brought it.
      if (Clock::now() > deadline || !Pump(100)) return stdout_.find(text) != std::string::npos;
    }
    return true;
  }
  void Signal(int sig) { kill(pid_, sig); }

  // Waits for the exit (at most `timeout`) and returns the exit status.
  int Wait(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    auto deadline = Clock::now() + timeout;
    while (status_ < 0) {
      // Reading goes on while waiting: a child that fills a pipe nobody reads would block in its
      // write and not exit.
      Pump(50);
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // Death by a signal is reported as 128 plus its number, as shells do: SIGKILL (9) gives
        // 137, which no expected status here equals.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        // Collects what the child wrote just before it ended. The status is already set, so Pump
        // returns false once nothing is left and the loop ends.
        while (Pump(0)) {
        }
      } else if (Clock::now() > deadline) {
        // The loop goes on after the kill, so a later round reaps the child and records 137
        // instead of leaving a zombie.
        kill(pid_, SIGKILL);
      }
    }
    return status_;
  }

  // Holds the text read so far; newer output is added when WaitForStdout or Wait runs.
  const std::string& out() const { return stdout_; }
  const std::string& err() const { return stderr_; }

 private:
  // Reads what is available; false when both pipes are at their end.
  bool Pump(int timeout_ms) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    // A quiet interval counts as open while the child has not been reaped, and as the end
    // afterwards. That lets the same function serve both the waiting loops and the final drain.
    if (poll(fds, 2, timeout_ms) <= 0) return status_ < 0;
    bool open = false;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      // No event on this pipe means that it is still open but silent. A hang-up is read like data,
      // because bytes may remain in the pipe after its writer has closed it.
      if (!(fds[i].revents & (POLLIN | POLLHUP))) {
        open = true;
        continue;
      }
      // A result of 0 marks the end of this pipe and leaves `open` as it was, so the other pipe
      // can still keep it true.
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? stdout_ : stderr_).append(buf, static_cast<size_t>(n));
        open = true;
      }
    }
    return open;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  // Stays at -1 until the child has been reaped; real statuses are zero or above, so the sign
  // tells the two states apart.
  int status_ = -1;
  std::string stdout_, stderr_;
};

// A TCP port that was free a moment ago.
int FreePort() {
  // The port in the zeroed address is 0, which lets the kernel pick a free one; getsockname then
  // tells which. Closing the socket frees it for the child, though another process could take it
  // in between.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// One HTTP/1.0 GET on loopback: the whole answer, headers included.
std::string HttpGet(int port, const std::string& path) {
  // Gives an empty string when nothing listens yet, which callers use as the sign to try again.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    (void)!write(fd, request.data(), request.size());
    char buf[65536];
    // Reads until the server closes the connection, which marks the end of an HTTP/1.0 answer, so
    // no length header has to be parsed.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

// Gives each test its own directory and the environment for its child process. Tests may change
// `env_` and write a configuration before they start a Child.
class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process number and test name keep parallel runs apart. The name of a parameterised test
    // contains a slash, so the path may be nested, which create_directories handles.
    dir_ = fs::temp_directory_path() /
           ("tmx_orvel_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "specs");
    // This map is the child's whole environment: nothing is inherited from the test process, so
    // variables set on the build machine cannot change a result.
    env_ = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"TAVI_RSU_TYPE", "ORVEL"},
            {"TAVI_RSU_NR", "4711"}};
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string WriteConfig(const std::string& yaml) {
    std::string path = (dir_ / "tmx_orvel.yml").string();
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // child opens it. A second call in the same test overwrites the first file.
    std::ofstream(path) << yaml;
    return path;
  }
  // The sections every start needs; `extra` is appended.
  std::string BaseConfig(const std::string& extra = "") {
    // Besides returning text, this creates the enumeration files and the spool directory that the
    // text names, so it has to run before the child starts. The text ends inside the `files` list,
    // so `extra` must begin with a top-level key.
    std::ofstream(dir_ / "m.yaml") << kEnumeration;
    std::ofstream(dir_ / "c.yaml") << kEnumeration;
    fs::create_directories(dir_ / "spool");
    // One UDP connection on an ephemeral port, so that tests can run side by side.
    return "udp_port_base: 0\nmax_connection_id: 1\n"
           "amqp:\n  url: amqp://localhost:1\n"
           "specification_storage_location: " + (dir_ / "specs").string() + "\n"
           "chainmonitoring:\n  service: tmx_orvel\n  spool_directory: " + (dir_ / "spool").string() + "\n"
           "enumerations:\n  base_directory: " + dir_.string() + "\n  files:\n"
           "    - {name: m.yaml, tmx_type: measurements, frequency: 1s}\n"
           "    - {name: c.yaml, tmx_type: counters}\n" + extra;
  }
  // A configuration that starts: info records on standard output.
  std::string GoodConfig() {
    // Port 0 lets the system choose, which suits tests that do not talk to the HTTP server. The
    // info level is needed because the tests wait for the start record on standard output.
    return WriteConfig(BaseConfig("logging:\n  stdout_level: info\nhttp_port: 0\n"));
  }

  static constexpr const char* kEnumeration =
      "version: 1.0.0\nheader:\n  identifier: x\n  rollingstock: ORVEL\n  version: \"1\"\n"
      "fields:\n  - {name: a, type: ushort}\n";

  fs::path dir_;
  std::map<std::string, std::string> env_;
};

// One start that must end by itself: the changes to the fixture's environment, the configuration,
// and the exit status and texts expected on the two streams.
struct FailureCase {
  std::string name;
  std::map<std::string, std::string> env;  // "" value: unset the variable
  std::string yaml;                        // empty: no -config option
  std::vector<std::string> extra_args;
  int status;
  std::vector<std::string> want_stderr;
  std::vector<std::string> want_stdout;
};

class StartupFailures : public BinaryTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartupFailures, EndWithOneClearRecordAndTheirStatus) {
  const FailureCase& c = GetParam();
  for (auto& [k, v] : c.env) {
    // The marker removes the variable, while an empty string sets it to an empty value. The two
    // differ: a missing train type ends with status 1, an empty one with status 0.
    if (v == "<unset>") env_.erase(k);
    else env_[k] = v;
  }
  std::vector<std::string> args = c.extra_args;
  if (!c.yaml.empty()) {
    // Goes in front of the extra arguments; cases without a configuration text pass their own
    // options or none, which tests the default path.
    args.insert(args.begin(), {"-config", WriteConfig(c.yaml)});
  }
  Child child(args, env_);
  EXPECT_EQ(child.Wait(), c.status) << child.out() << child.err();
  for (const auto& w : c.want_stderr) EXPECT_NE(child.err().find(w), std::string::npos) << child.err();
  for (const auto& w : c.want_stdout) EXPECT_NE(child.out().find(w), std::string::npos) << child.out();
}

// Enough configuration for a case whose fault lies in an environment variable, so that the error
// cannot come from the file.
const char* kValid = "amqp:\n  url: amqp://localhost:1\nspecification_storage_location: /tmp\n";

// The expected statuses fall into three groups: 0 for help or a train type the service is not made
// for, 1 for a failed start, 2 for wrong usage. Records from before the configuration has been
// loaded are expected on standard error; the failed validation, which comes after loading, is
// expected on standard output.
INSTANTIATE_TEST_SUITE_P(
    Binary, StartupFailures,
    ::testing::Values(
        FailureCase{"BothIdentityVariablesMissing",
                    {{"TAVI_RSU_TYPE", "<unset>"}, {"TAVI_RSU_NR", "<unset>"}}, "", {}, 1,
                    {"level=fatal msg=\"rsu type fetch error\"",
                     "error=\"environment variable not found\""}, {}},
        FailureCase{"NumberMissing", {{"TAVI_RSU_NR", "<unset>"}}, "", {}, 1,
                    {"level=fatal msg=\"rollingstock number fetch error\""}, {}},
        FailureCase{"OtherTrainType", {{"TAVI_RSU_TYPE", "icx"}}, "", {}, 0,
                    {"level=info msg=\"This service is not available for traintype ICX\""}, {}},
        FailureCase{"EmptyTrainType", {{"TAVI_RSU_TYPE", ""}}, "", {}, 0,
                    {"msg=\"This service is not available for traintype \""}, {}},
        FailureCase{"MissingConfigFile", {}, "", {"-config", "/nonexistent/tmx.yml"}, 1,
                    {"msg=\"cannot load configuration\"", "open /nonexistent/tmx.yml"}, {}},
        FailureCase{"DefaultConfigFileMissing", {}, "", {}, 1,
                    {"msg=\"cannot load configuration\"", "/etc/tavi/tmx_orvel.yml"}, {}},
        FailureCase{"InvalidYaml", {}, "amqp: [\n", {}, 1,
                    {"msg=\"cannot load configuration\"", "yaml: line"}, {}},
        FailureCase{"WrongTypeForKey", {}, "http_port: abc\n", {}, 1,
                    {"msg=\"cannot load configuration\"",
                     "cannot decode key \\\"http_port\\\" (line 1 of"}, {}},
        FailureCase{"DurationWithoutUnitsFromEnvironment",
                    {{"TMX_ORVEL__INTERVALS__OPEN_EVENTS", "900"}}, kValid, {}, 1,
                    {"msg=\"cannot load configuration\"", "missing unit in duration"}, {}},
        FailureCase{"UnknownOption", {}, "", {"-bogus"}, 2,
                    {"flag provided but not defined: -bogus", "Usage of tmx_orvel:"}, {}},
        FailureCase{"Help", {}, "", {"-h"}, 0, {"Usage of tmx_orvel:"}, {}},
        FailureCase{"ValidationFails", {}, "specification_storage_location: /tmp\n", {}, 1, {},
                    {"level=fatal msg=\"failed to validate service config\"",
                     "error=\"missing url parameter\""}}),
    [](const auto& info) { return info.param.name; });

// The first configuration has no chain monitoring section and stops there. The second is complete,
// but a variable points the enumeration directory to a place that does not exist, so the start
// gets further and fails at loading those files.
TEST_F(BinaryTest, LaterStartupFailuresAreFatal) {
  struct Case {
    std::string yaml;
    std::string enumerations_dir;
    std::string want;
  } cases[] = {
      {"amqp:\n  url: amqp://h:1\nspecification_storage_location: /tmp\n", "",
       "level=fatal msg=\"cannot configure chain monitoring\" func=main file=\"cmd/tmx_orvel/main.cpp:"},
      {BaseConfig(), "/nonexistent", "msg=\"failed to load enumeration files\""},
  };
  for (const auto& c : cases) {
    // The variable stays in `env_` for later rounds, so a case that sets it has to come after
    // those that need it absent.
    if (!c.enumerations_dir.empty()) env_["ENUMERATIONS_BASE_DIR"] = c.enumerations_dir;
    Child child({"-config", WriteConfig(c.yaml)}, env_);
    EXPECT_EQ(child.Wait(), 1) << child.out() << child.err();
    EXPECT_NE(child.out().find(c.want), std::string::npos) << child.out();
  }
}

TEST_F(BinaryTest, SecretNeverAppearsInOutput) {
  Child child({"-config", WriteConfig("amqp:\n  url: amqp://h:1\n  secret: [hunter2]\n")}, env_);
  // Status 1 shows that the start failed, so the streams searched below hold error output, where a
  // rejected value could be quoted.
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_EQ(child.err().find("hunter2"), std::string::npos) << child.err();
  EXPECT_EQ(child.out().find("hunter2"), std::string::npos) << child.out();
}

TEST_F(BinaryTest, StartsLogsAndStopsOnSigterm) {
  env_["TAVI_RSU_TYPE"] = "orvel";  // upper-cased before the comparison
  Child child({"-config", GoodConfig()}, env_);
  ASSERT_TRUE(child.WaitForStdout("msg=\"Started tmx_orvel:", std::chrono::seconds(20)))
      << child.out() << child.err();
  EXPECT_NE(child.out().find(" on RSU ORVEL 4711\""), std::string::npos) << child.out();
  child.Signal(SIGTERM);
  child.Signal(SIGTERM);  // a second signal does not interrupt the shutdown
  EXPECT_EQ(child.Wait(), 0) << child.out() << child.err();
  EXPECT_NE(child.out().find("msg=\"Stopping tmx_orvel("), std::string::npos) << child.out();
  EXPECT_NE(child.out().find(") on RSU ORVEL 4711\""), std::string::npos) << child.out();
}

// Idle, with no broker reachable: every task wakes on the stop at once, so
// SIGTERM ends the process well within 300 ms (not at a read deadline).
TEST_F(BinaryTest, IdleServiceExitsPromptlyOnSigterm) {
  Child child({"-config", GoodConfig()}, env_);
  ASSERT_TRUE(child.WaitForStdout("Started tmx_orvel", std::chrono::seconds(20)))
      << child.out() << child.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // idle, between deadlines
  // Taken before the signal is sent, so the measured time covers the whole shutdown. It also
  // includes the polling in Wait, which can add up to about 50 ms per round.
  const auto signalled = Clock::now();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0) << child.out() << child.err();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
  EXPECT_LE(took.count(), 300) << "SIGTERM to exit";
  EXPECT_NE(child.out().find("msg=\"Stopping tmx_orvel("), std::string::npos) << child.out();
}

TEST_F(BinaryTest, ServesHealthAndMetricsAndWritesSpoolFiles) {
  // The test has to connect to both servers, so it needs port numbers known beforehand; with port
  // 0 it could not tell where they listen.
  const int http_port = FreePort();
  const int metrics_port = FreePort();
  std::string yaml = BaseConfig(
      "logging:\n  stdout_level: info\n"
      "http_port: " + std::to_string(http_port) + "\n"
      "metrics:\n  chainmonitoring: true\n  prometheus:\n    enabled: true\n    port: " +
      std::to_string(metrics_port) + "\n");
  // A short flush interval for the spool files.
  const std::string service = "  service: tmx_orvel\n";
  // The mixed-case name makes the check of the spool file names below meaningful: they must come
  // out in lower case. The shorter interval lets the files appear within the ten seconds allowed.
  yaml.replace(yaml.find(service), service.size(), "  service: TMX_Orvel\n  flush_interval: 200ms\n");
  env_["PATH"] = "/usr/bin:/bin";
  Child child({"-config", WriteConfig(yaml)}, env_);
  ASSERT_TRUE(child.WaitForStdout("Started tmx_orvel", std::chrono::seconds(20)))
      << child.out() << child.err();

  // The servers listen from their own tasks: give them a moment after the
  // start line.
  // Readiness is set just after the start line, so /readyz may still say
  // "not ready" for a moment: wait for the expected status line.
  auto answer = [&](int port, const std::string& path, const std::string& want = "") {
    // Repeats the request for up to ten seconds until the answer starts with `want`. With the
    // empty default, the first answer that is not empty is accepted. On a time-out the last answer
    // is returned, so the caller's check fails with it.
    std::string got;
    for (auto until = Clock::now() + std::chrono::seconds(10);
         ((got = HttpGet(port, path)).empty() || got.rfind(want, 0) != 0) && Clock::now() < until;) {
      child.WaitForStdout("\x01never", std::chrono::seconds(0));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
  };
  const std::string ok = "HTTP/1.0 200 OK\r\n";
  // rfind with position 0 can match at the start alone, so 0 means that the answer begins with
  // this status line.
  EXPECT_EQ(answer(http_port, "/livez", ok).rfind(ok, 0), 0u);
  EXPECT_EQ(answer(http_port, "/readyz", ok).rfind(ok, 0), 0u);

  std::string metrics = answer(metrics_port, "/metrics");
  size_t body = metrics.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << metrics;
  EXPECT_NE(metrics.find("text/plain; version=0.0.4"), std::string::npos) << metrics.substr(0, body);
  EXPECT_NE(metrics.find("process_resident_memory_bytes"), std::string::npos);
  // An independent parser accepts the exposition.
  std::ofstream(dir_ / "metrics.txt") << metrics.substr(body + 4);
  std::string check = "/usr/bin/python3 -c 'import sys; from prometheus_client.parser import "
                      "text_string_to_metric_families as p; print(len(list(p(open(sys.argv[1]).read()))))' " +
                      (dir_ / "metrics.txt").string() + " > " + (dir_ / "families.txt").string();
  // A status other than 0 means that the parser rejected the text or could not run, so this test
  // needs python3 with the prometheus_client package.
  ASSERT_EQ(std::system(check.c_str()), 0) << metrics;

  // Both spool files, named after the lower-cased service, within a few flushes.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!(fs::exists(dir_ / "spool" / "tmx_orvel.txt") && fs::exists(dir_ / "spool" / "tmx_orvel_stats.txt")) &&
         Clock::now() < deadline) {
    // This text is not expected in the output, so the call serves as a pause of about a second
    // that keeps reading the child's output while the files are awaited.
    child.WaitForStdout("\x01never", std::chrono::seconds(1));
  }
  EXPECT_TRUE(fs::exists(dir_ / "spool" / "tmx_orvel.txt"));
  std::ifstream stats(dir_ / "spool" / "tmx_orvel_stats.txt");
  std::string first, second, third;
  std::getline(stats, first);
  std::getline(stats, second);
  EXPECT_EQ(first, "<<<stats>>>");
  // Reading a third line must fail: no statistics are expected in the file, though metrics for
  // chain monitoring are switched on.
  EXPECT_FALSE(std::getline(stats, third)) << "the statistics file holds its two header lines";

  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
}

// SIGINT must lead to the same orderly stop as SIGTERM, with status 0 and the stop record; death
// by the signal itself would give 130 (128 + 2).
TEST_F(BinaryTest, StopsOnSigint) {
  Child child({"-config", GoodConfig()}, env_);
  ASSERT_TRUE(child.WaitForStdout("Started tmx_orvel", std::chrono::seconds(20)))
      << child.out() << child.err();
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_NE(child.out().find("Stopping tmx_orvel"), std::string::npos);
}

}  // namespace
