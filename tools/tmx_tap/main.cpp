// tmx_tap: a shore-side tap on the service's AMQP addresses. Prints every
// received message as one JSON line (decode.h) or one short line
// (--compact, compact.h), and with --check reports sequence gaps and repeats
// and values that do not fit the enumeration files, with a summary at the
// end (exit status 1 when it found any). When the broker goes away it
// connects again after a pause (reconnect.h).
//
// Each connection attempt runs a Proton container of its own on the
// session thread; the main thread waits for SIGINT/SIGTERM, or for the
// session thread to say it is done (SIGUSR1, after --count messages or a
// first connection that failed).
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/duration.hpp>
#include <proton/error_condition.hpp>
#include <proton/message.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/source.hpp>
#include <proton/ssl.hpp>
#include <proton/transport.hpp>
#include <proton/work_queue.hpp>

#include "libs/base/clock.h"
#include "libs/base/mutex.h"
#include "libs/tmx_amqp/builders/addresses.h"
#include "tools/tmx_tap/check.h"
#include "tools/tmx_tap/compact.h"
#include "tools/tmx_tap/decode.h"
#include "tools/tmx_tap/reconnect.h"

namespace {

constexpr const char* kUsage = R"(usage: tmx_tap [options]

Receives the messages of tmx_orvel from an AMQP 1.0 broker and prints each as
one JSON line: address, sequence, created, designation, type and the body,
with the values of measurements and counters named by their enumeration file.
When the broker goes away, connects again (pauses of 1 s doubling to 16 s).

  --url URL             broker URL (default: $AMQP_URL, else amqp://localhost:5672)
  --user NAME           SASL PLAIN user (default: $AMQP_CREDENTIAL; none: ANONYMOUS)
  --password TEXT       its password (default: $AMQP_SECRET)
  --ca FILE             CA certificates to trust for amqps:// URLs
  --rsu NUMBER          rolling-stock number of the service's addresses
                        (default: $TAVI_RSU_NR)
  --address ADDRESS     an address to receive from instead of the service's
                        three; repeatable. With Artemis, ADDRESS::QUEUE takes
                        from a pre-configured queue of that address.
  --enumerations DIR    enumeration files (*.yaml, *.yml) that name the values
  --check               report sequence gaps and repeats (a repeat has the
                        train, address, sequence and creation time of a
                        message seen before; numbers that start again with
                        new creation times are a restart, no fault), list
                        lengths and AMQP types that differ from the files,
                        enum values the files do not declare; summary on
                        stderr at the end, exit status 1 if anything was
                        found
  --compact             one short line per message instead of JSON: address,
                        type, #sequence, created, enumeration and the first
                        five values as name=value, then +N for the rest
  --fields NAMES        with --compact: these values (comma-separated names)
  --count N             stop after N messages
  --help                this text

Exit status: 0, or 1 when --check found something; 2 for a bad option; 3
when the first broker connection failed.
)";

struct Options {
  std::string url;
  std::string user;
  std::string password;
  std::string ca;
  std::vector<std::string> addresses;
  std::string enumerations;
  bool check = false;
  bool compact = false;
  tap::CompactOptions compactOptions;
  uint64_t count = 0;
};

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// Parses the command line; an error text, or nullopt on success.
std::optional<std::string> parseOptions(int argc, char** argv, Options& o) {
  o.url = env("AMQP_URL", "amqp://localhost:5672");
  o.user = env("AMQP_CREDENTIAL");
  o.password = env("AMQP_SECRET");
  std::string rsu = env("TAVI_RSU_NR");
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--check") {
      o.check = true;
      continue;
    }
    if (a == "--compact") {
      o.compact = true;
      continue;
    }
    if (i + 1 >= argc) return fmt::format("option {} needs a value", a);
    const std::string v = argv[++i];
    if (a == "--url") o.url = v;
    else if (a == "--user") o.user = v;
    else if (a == "--password") o.password = v;
    else if (a == "--ca") o.ca = v;
    else if (a == "--rsu") rsu = v;
    else if (a == "--address") o.addresses.push_back(v);
    else if (a == "--enumerations") o.enumerations = v;
    else if (a == "--fields") o.compactOptions.fields = tap::SplitFieldList(v);
    else if (a == "--count") {
      char* end = nullptr;
      const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || v[0] == '-' || n == 0)
        return fmt::format("--count: not a positive number: {}", v);
      o.count = n;
    } else {
      return fmt::format("unknown option {}", a);
    }
  }
  if (!o.compactOptions.fields.empty() && !o.compact)
    return std::string("--fields needs --compact");
  if (o.addresses.empty()) {
    if (rsu.empty()) return std::string("no addresses: give --rsu, --address or set TAVI_RSU_NR");
    o.addresses = {builders::GetMeasurementsAddress(rsu), builders::GetCountersAddress(rsu),
                   builders::GetEventsAddress(rsu)};
  }
  return std::nullopt;
}

// One handler for every session: the sequence check and the message count
// go on across reconnections.
class Tap : public proton::messaging_handler {
 public:
  Tap(const Options& options, tap::Decoder decoder, pthread_t mainThread)
      : options_(options), decoder_(std::move(decoder)), mainThread_(mainThread) {}

  // Session thread: one connection attempt in a container of its own, until
  // that connection has ended.
  tap::SessionEnd RunSession(const std::stop_token& stop) {
    opened_ = false;
    proton::container container(*this, "tmx_tap");
    {
      base::MutexLock lock(mu_);
      if (stop.stop_requested()) return tap::SessionEnd::kDone;
      container_ = &container;
    }
    try {
      container.run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tmx_tap: %s\n", e.what());
    }
    {
      base::MutexLock lock(mu_);
      container_ = nullptr;
      workQueue_ = nullptr;
    }
    connection_ = proton::connection();  // let go of it while its container still exists
    if (done_ || stopping_) return tap::SessionEnd::kDone;
    return opened_ ? tap::SessionEnd::kLost : tap::SessionEnd::kFailed;
  }

  void on_container_start(proton::container& c) override {
    if (stopping_) {  // asked to stop before this container ran
      c.stop();
      return;
    }
    proton::connection_options co;
    if (!options_.user.empty()) {
      co.user(options_.user).password(options_.password).sasl_allowed_mechs("PLAIN");
      co.sasl_allow_insecure_mechs(true);
    }
    if (!options_.ca.empty()) co.ssl_client_options(proton::ssl_client_options(options_.ca));
    // A broker that vanishes without closing the socket is noticed when its
    // heartbeats stop.
    co.idle_timeout(proton::duration(30000));
    c.connect(options_.url, co);
  }

  void on_connection_open(proton::connection& conn) override {
    {
      base::MutexLock lock(mu_);
      workQueue_ = &conn.work_queue();
    }
    opened_ = true;
    connection_ = conn;
    for (const auto& address : options_.addresses) conn.open_receiver(address);
  }

  void on_receiver_open(proton::receiver& r) override {
    std::fprintf(stderr, "tmx_tap: receiving from %s\n", r.source().address().c_str());
  }

  void on_message(proton::delivery& d, proton::message& m) override {
    if (done_) return;
    std::string linkAddress = d.receiver().source().address();
    if (auto sep = linkAddress.find("::"); sep != std::string::npos) linkAddress.resize(sep);
    tap::Decoded decoded = decoder_.Decode(m, linkAddress);
    if (options_.check) {
      auto problems = check_.Observe(decoded.sequenceKey, decoded.sequence, decoded.createdMillis,
                                     decoded.findings);
      for (const auto& p : problems) {
        std::fprintf(stderr, "tmx_tap: check: %s #%lld: %s\n", decoded.sequenceKey.c_str(),
                     static_cast<long long>(decoded.sequence.value_or(-1)), p.c_str());
      }
      if (!problems.empty()) decoded.record["_check"] = problems;
    }
    if (options_.compact) {
      std::cout << tap::CompactLine(decoded, options_.compactOptions) << '\n' << std::flush;
    } else {
      std::cout << decoded.record.dump() << '\n' << std::flush;
    }
    if (options_.count > 0 && ++received_ >= options_.count) {
      done_ = true;
      d.connection().close();
    }
  }

  // A receiver the broker refuses or detaches: reported, the others go on,
  // and the exit status says so.
  void on_receiver_error(proton::receiver& r) override {
    if (report(r.error().what())) receiverFailed_ = true;
  }
  void on_session_error(proton::session& s) override {
    if (report(s.error().what())) receiverFailed_ = true;
  }
  // The connection ends with these; the session loop decides what follows.
  void on_connection_error(proton::connection& c) override { report(c.error().what()); }
  void on_transport_error(proton::transport& t) override { report(t.error().what()); }
  void on_transport_close(proton::transport&) override {
    base::MutexLock lock(mu_);
    workQueue_ = nullptr;
  }
  void on_error(const proton::error_condition& e) override { report(e.what()); }

  // From the main thread, after the stop was requested: close the connection
  // (the container then ends), or stop a container that is still connecting.
  void Close() {
    stopping_ = true;
    base::MutexLock lock(mu_);
    if (workQueue_ != nullptr && workQueue_->add([this] {
          done_ = true;
          connection_.close();
        })) {
      return;
    }
    if (container_ != nullptr) container_->stop();
  }

  bool ReceiverFailed() const { return receiverFailed_; }
  // Read once the session thread has ended.
  const tap::SequenceCheck& Check() const { return check_; }
  pthread_t MainThread() const { return mainThread_; }

 private:
  // False (and silent) once the tap is ending on purpose.
  bool report(const std::string& what) {
    if (stopping_ || done_) return false;
    std::fprintf(stderr, "tmx_tap: %s\n", what.c_str());
    return true;
  }

  const Options& options_;
  const tap::Decoder decoder_;
  const pthread_t mainThread_;
  tap::SequenceCheck check_;       // session thread
  uint64_t received_ = 0;          // session thread
  bool done_ = false;              // session thread
  bool opened_ = false;            // session thread
  proton::connection connection_;  // session thread
  std::atomic<bool> receiverFailed_{false};
  std::atomic<bool> stopping_{false};
  base::Mutex mu_;
  proton::container* container_ GUARDED_BY(mu_) = nullptr;
  proton::work_queue* workQueue_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  Options options;
  if (auto err = parseOptions(argc, argv, options)) {
    std::fprintf(stderr, "tmx_tap: %s\n%s", err->c_str(), kUsage);
    return 2;
  }
  std::map<std::string, enumeration_files::EnumerationV1> files;
  if (!options.enumerations.empty()) {
    auto loaded = tap::LoadEnumerationDirectory(options.enumerations);
    if (!loaded) {
      std::fprintf(stderr, "tmx_tap: --enumerations: %s\n", loaded.error().Text().c_str());
      return 2;
    }
    files = std::move(*loaded);
  }

  // Signals are taken by the main thread alone; block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Tap tap(options, tap::Decoder(std::move(files)), pthread_self());
  std::atomic<tap::SessionEnd> end{tap::SessionEnd::kDone};
  std::jthread runner([&](std::stop_token stop) {
    const tap::ReconnectParams params{
        .clock = &base::RealClock(),
        .session = [&] { return tap.RunSession(stop); },
        .announce =
            [](std::chrono::steady_clock::duration pause) {
              std::fprintf(stderr, "tmx_tap: connection lost; connecting again in %lld s\n",
                           static_cast<long long>(
                               std::chrono::duration_cast<std::chrono::seconds>(pause).count()));
            },
    };
    end = tap::RunSessions(params, stop);
    // Wakes the main thread when the sessions end on their own.
    pthread_kill(tap.MainThread(), SIGUSR1);
  });
  int sig = 0;
  sigwait(&set, &sig);
  if (sig != SIGUSR1) {
    runner.request_stop();
    tap.Close();
  }
  runner.join();

  if (options.check) std::fprintf(stderr, "tmx_tap: check: %s\n", tap.Check().Summary().c_str());
  if (end == tap::SessionEnd::kFailed || tap.ReceiverFailed()) return 3;
  if (options.check && !tap.Check().Counts().Clean()) return 1;
  return 0;
}
