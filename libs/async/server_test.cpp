/*
 * Drives the HTTP server over raw connections with hand-written request text, then checks its
 * answers, the connections it closes and the lines it logs. Most tests go through a fixture that
 * starts a server on a free port and shuts it down and joins it at the end. Handlers refer to
 * locals of the test, so those locals are declared before the fixture and outlive the server's
 * threads. Where the shutdown limit itself is tested, a manual clock is advanced after the server
 * is known to wait on it. Socket deadlines run on real time, so those tests bound the elapsed time
 * from below at most.
 */
#include "libs/async/server.h"

#include <chrono>
#include <future>
#include <iostream>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "libs/async/testing/raw_http_client.h"
#include "libs/base/queue.h"
#include "libs/base/testing/test_clock.h"
#include "libs/base/testing/wait_until.h"
#include "libs/logging/testing/log_capture.h"

namespace async {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using Clock = std::chrono::steady_clock;

// Echoes what it was asked, so tests can see the request as the handler did.
void echo(Request& req, Response& res) {
  res.headers.Set("X-Method", req.method);
  res.headers.Set("X-Path", req.path);
  res.headers.Set("X-Query", req.query);
  // The address itself differs from one connection to the next, so the answer only tells whether
  // it was filled in.
  res.headers.Set("X-Remote-Set", req.remoteAddr.empty() ? "no" : "yes");
  res.Write(StatusOK, req.body, "text/plain");
}

// A server on an ephemeral loopback port, shut down and joined at the end.
class ServerFixture {
 public:
  // Port 0 lets the system choose a port, and the serving task reports it through onListening. The
  // options are taken by value, so the callback is set on the fixture's own copy and replaces one
  // that a test may have set.
  explicit ServerFixture(Handler handler, ServerOptions options = {}) {
    std::promise<int> port;
    options.onListening = [&port](int p) { port.set_value(p); };
    auto started = StartServerWithOptions(scope_, "127.0.0.1", 0, std::move(handler), options);
    EXPECT_TRUE(started.has_value()) << started.error().Text();
    if (started) shutdown_ = std::move(*started);
    // Blocks until the callback has run. This also keeps the local promise alive for as long as
    // the callback's reference to it is needed.
    port_ = port.get_future().get();
  }
  ~ServerFixture() { Stop(); }
  // The shutdown operation must run before the Wait, because the scope's own stop does not end
  // serving and the join would not return. Clearing shutdown_ lets the destructor call Stop again
  // after a test has done so. After ShutdownAsync the operation is already gone and Stop merely
  // joins.
  void Stop() {
    if (shutdown_) {
      shutdown_();
      shutdown_ = nullptr;
    }
    scope_.Wait();
  }
  int port() const { return port_; }
  // Runs the server's shutdown step once on a thread of its own; the
  // serving task is joined later, by Stop.
  std::future<void> ShutdownAsync() {
    // The exchange hands the operation to the new thread and leaves shutdown_ empty, so this may
    // be called once, and not after Stop. A future from std::async waits for its thread when
    // destroyed, so even a discarded result does not outlive the statement that made it.
    return std::async(std::launch::async, [f = std::exchange(shutdown_, nullptr)] { f(); });
  }
  base::StopScope& scope() { return scope_; }

 private:
  base::StopScope scope_;
  ShutdownFunc shutdown_;
  int port_ = 0;
};

TEST(ServerTest, ServesRequestsWithKeepAliveAndPipelining) {
  ServerFixture server(echo);
  RawClient client(server.port());
  ASSERT_TRUE(client.Send("GET /a/b?x=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto first = client.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->Header("X-Path"), "/a/b");
  EXPECT_EQ(first->Header("X-Query"), "x=1");
  EXPECT_EQ(first->Header("X-Remote-Set"), "yes");
  // The handler sets no Date, so its presence shows that the server adds one.
  EXPECT_TRUE(first->Header("Date").has_value());

  // Two requests in one write on the same connection: answered in order.
  ASSERT_TRUE(client.Send(
      "POST /one HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
      "PUT /two HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"));
  auto second = client.Read();
  auto third = client.Read();
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->Header("X-Path"), "/one");
  EXPECT_EQ(second->body, "abc");
  EXPECT_EQ(third->Header("X-Method"), "PUT");
  EXPECT_EQ(third->body, "hi");
}

TEST(ServerTest, AnswersWithoutBodyWhereHttpForbidsOne) {
  // The handler writes "payload" whatever the request, so leaving the body out of the 204 and HEAD
  // answers is up to the server. The three requests are pipelined, so a stray body would show up
  // in front of the next answer.
  ServerFixture server([](Request& req, Response& res) {
    res.Write(req.path == "/nocontent" ? StatusNoContent : StatusOK, "payload");
  });
  RawClient client(server.port());
  ASSERT_TRUE(
      client.Send("GET /nocontent HTTP/1.1\r\nHost: t\r\n\r\n"
                  "HEAD /head HTTP/1.1\r\nHost: t\r\n\r\n"
                  "GET /after HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto noContent = client.Read();
  ASSERT_TRUE(noContent);
  EXPECT_EQ(noContent->status, 204);
  EXPECT_FALSE(noContent->Header("Content-Length").has_value());
  // HEAD announces the length but sends no body: the next answer follows at once.
  auto head = client.Read();
  ASSERT_TRUE(head);
  // The length is that of the unsent "payload", 7 bytes. The helper then takes the next 7 bytes,
  // "HTTP/1.", from the answer to /after, which is why that answer is not read as a response of
  // its own.
  EXPECT_EQ(head->Header("Content-Length"), "7");
  // (the helper reads Content-Length bytes as body, so the HEAD answer
  // swallowed the start of the next one if a body had been sent)
  EXPECT_EQ(head->body.substr(0, 4), "HTTP");
}

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores.
struct BadInputCase {
  const char* name;
  std::string request;
  int status;  // 0: the connection is closed without an answer
};

class BadInputTest : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInputTest, GetsACleanAnswerAndTheConnectionCloses) {
  ServerOptions options;
  // Small limits keep the oversized cases short. A declared length of 1025 is one byte over. In
  // the chunked case the first chunk, hex 400 or 1024 bytes, just fills the limit and the next
  // one, hex 10 or 16 bytes, exceeds it. The 4096-byte header value is over the 2048 allowed for
  // the whole header.
  options.maxBodyBytes = 1024;
  options.maxHeaderBytes = 2048;
  ServerFixture server(echo, options);
  RawClient client(server.port());
  // The result is not checked, because the server may answer and close before it has taken the
  // whole request.
  client.Send(GetParam().request);
  if (GetParam().status != 0) {
    auto res = client.Read();
    ASSERT_TRUE(res) << "no answer";
    EXPECT_EQ(res->status, GetParam().status);
    EXPECT_EQ(res->Header("Connection"), "close");
  }
  // After a framing error the server cannot know where the next request begins. Closing keeps the
  // bytes that follow from being parsed as one.
  EXPECT_TRUE(client.WaitClosed(5s));
  // The server is still fine for the next client.
  RawClient next(server.port());
  next.Send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
  auto ok = next.Read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

// In UnknownCodingBesideLength, Content-Length 5 covers exactly the characters of "0", CR LF, CR
// LF, so a parser that went by the length would take the GET after them for a new request.
// HugeChunkSize has more than 16 hex digits, which no 64-bit size can hold, so it counts as
// malformed (400) and not as too large (413). In the ConflictingLengths cases a length of 2 would
// end the body at "ab" while 3 would wait for another byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputTest,
    ::testing::Values(
        BadInputCase{"GarbageRequestLine", "\x01\x02 garbage\r\n\r\n", 400},
        BadInputCase{"NoVersion", "GET /\r\n\r\n", 400},
        BadInputCase{"BadVersion", "GET / HTTP/7.5\r\nHost: t\r\n\r\n", 505},
        BadInputCase{"HeaderWithoutColon", "GET / HTTP/1.1\r\nHost t\r\n\r\n", 400},
        BadInputCase{"OversizedHeader",
                     "GET / HTTP/1.1\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n", 431},
        BadInputCase{"DeclaredBodyTooLarge",
                     "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1025\r\n\r\n", 413},
        BadInputCase{"ChunkedBodyTooLarge",
                     "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "400\r\n" +
                         std::string(1024, 'x') + "\r\n10\r\n" + std::string(16, 'y') +
                         "\r\n0\r\n\r\n",
                     413},
        BadInputCase{"HugeChunkSize",
                     "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "ffffffffffffffffff\r\n",
                     400},
        BadInputCase{"BadChunkSyntax",
                     "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        BadInputCase{
            "ConflictingLengths",
            "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nab", 400},
        // Framing that two parsers could read differently; each case hides a
        // second request that must never be served.
        BadInputCase{"UnknownCodingBesideLength",
                     "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n"
                     "Content-Length: 5\r\n\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n",
                     400},
        BadInputCase{"ChunkedNotLast",
                     "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
                     "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n",
                     400},
        BadInputCase{"ChunkedTwice",
                     "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                     400},
        BadInputCase{"ChunkedBesideLength",
                     "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
                     "Content-Length: 30\r\n\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
                     400},
        BadInputCase{"OtherCodingOnly",
                     "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        BadInputCase{"EmptyCoding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: \r\n\r\n",
                     400},
        BadInputCase{"ConflictingLengthsInOneList",
                     "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2, 3\r\n\r\nab", 400}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks both sides of the limit: 16 << 20 is 16777216 bytes, which must pass, and 16777217 must
// be refused. It uses StartServer without a size, so the default argument is what is tested.
TEST(ServerTest, DefaultBodyLimitIs16MiB) {
  base::StopScope scope;
  // Find a free port first: StartServer itself does not report the port.
  int port;
  {
    // A probe server takes a free port, reports it, and is shut down and joined, so that the port
    // can be bound again by the server under test.
    std::promise<int> p;
    ServerOptions o;
    o.onListening = [&p](int bound) { p.set_value(bound); };
    base::StopScope probe;
    auto stop = StartServerWithOptions(probe, "127.0.0.1", 0, echo, o);
    ASSERT_TRUE(stop.has_value());
    port = p.get_future().get();
    (*stop)();
    probe.Wait();
  }
  auto shutdown = StartServer(scope, "127.0.0.1", port, echo);
  std::optional<testing::ParsedResponse> tooBig, fits;
  // The client throws while it cannot connect, so the attempt is repeated until an answer arrives.
  // Each attempt opens a new connection. The refusal comes from the declared length alone; no body
  // is sent.
  base::testing::WaitUntil(
      [&] {
        try {
          RawClient client(port);
          client.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 16777217\r\n\r\n");
          tooBig = client.Read();
        } catch (const std::exception&) {
          // not listening yet
        }
        return tooBig.has_value();
      },
      5s);
  {
    RawClient client(port);
    // With this Expect header the client holds the body back until the server agrees. The interim
    // 100 has to be read first, or the later Read would return it in place of the final answer.
    client.Send(
        "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 16777216\r\nExpect: 100-continue\r\n\r\n");
    auto interim = client.Read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    client.Send(
        std::string(16777216, 'z'));  // NOLINT(bugprone-string-constructor): 16 MiB on purpose
    // The handler echoes the body, so this wait covers 16 MiB in both directions.
    fits = client.Read(20s);
  }
  shutdown();
  scope.Wait();
  ASSERT_TRUE(tooBig);
  EXPECT_EQ(tooBig->status, 413);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  EXPECT_EQ(fits->body.size(), 16777216u);
}

TEST(ServerTest, SlowHeaderIsCutAtTheTenSecondDeadline) {
  ServerFixture server(echo);  // default options: 10 s for the header
  RawClient client(server.port());
  // The text is 73 bytes long and lacks the closing blank line. At a byte a second it is far from
  // complete after 10 s, so the test shows that arriving bytes do not extend the deadline.
  const std::string request = "GET / HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(40, 'a');
  const auto start = Clock::now();
  bool cut = false;
  for (char c : request) {
    // The close may be noticed here, by a failed send, or below while waiting for the next second;
    // either one counts as the cut.
    if (!client.Send(std::string_view(&c, 1))) {
      cut = true;
      break;
    }
    if (client.WaitClosed(1s)) {  // one byte a second
      cut = true;
      break;
    }
  }
  const auto elapsed = Clock::now() - start;
  // Cut before the request was whole, and never early. Asio's timer runs on
  // real time; how late it fires depends only on the machine's load, so
  // nothing bounds it from above.
  EXPECT_TRUE(cut);
  // The server counts from the accept, which can come before `start` is taken, so the measured
  // time may fall a little short of 10 s.
  EXPECT_GE(elapsed, 9s);
}

TEST(ServerTest, AConnectionThatSendsNothingIsCutAtTheHeaderDeadline) {
  ServerOptions options;
  options.headerTimeout = 300ms;
  ServerFixture server(echo, options);
  RawClient client(server.port());
  const auto start = Clock::now();
  // No byte is ever sent, so this passes only if the first header deadline runs from the accept
  // and not from the first byte.
  EXPECT_TRUE(client.WaitClosed(30s));
  EXPECT_GE(Clock::now() - start, 250ms) << "never early";
}

TEST(ServerTest, IdleKeepAliveConnectionsAreClosed) {
  ServerOptions options;
  options.idleTimeout = 200ms;
  ServerFixture server(echo, options);
  RawClient client(server.port());
  client.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  // The answer has to be in first: idleTimeout applies between requests of a kept connection,
  // while a new connection is under headerTimeout.
  ASSERT_TRUE(client.Read());
  EXPECT_TRUE(client.WaitClosed(30s));
}

TEST(ServerTest, SlowBodyIsCutAtItsDeadline) {
  std::atomic<int> calls{0};
  ServerOptions options;
  options.bodyTimeout = 200ms;
  ServerFixture server([&](Request&, Response&) { calls.fetch_add(1); }, options);
  RawClient client(server.port());
  // Ten bytes are declared and three sent. A handler runs only for a complete request, so the
  // count must still be 0 when the connection has closed.
  client.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(client.WaitClosed(30s));
  EXPECT_EQ(calls.load(), 0);
}

TEST(ServerTest, AThrowingHandlerGives500AndUnsafeHeadersAreDropped) {
  logging::testing::LogCapture logs{{.level = "debug", .format = "text"}};
  ServerFixture server([](Request& req, Response& res) {
    if (req.path == "/throw") throw std::runtime_error("bad handler");
    // Written out as it stands, the CR LF in this value would begin a second header line,
    // Set-Cookie. The server is expected to drop the whole header, not to shorten it, and to keep
    // the others.
    res.headers.Set("X-Injected", "a\r\nSet-Cookie: evil=1");
    res.headers.Set("X-Fine", "yes");
  });
  RawClient client(server.port());
  client.Send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\nGET /inject HTTP/1.1\r\nHost: t\r\n\r\n");
  auto thrown = client.Read();
  // The second request was pipelined behind the throwing one, so its answer also shows that the
  // connection survives an exception in a handler.
  auto injected = client.Read();
  ASSERT_TRUE(thrown && injected);
  EXPECT_EQ(thrown->status, 500);
  EXPECT_EQ(injected->status, 200);
  EXPECT_FALSE(injected->Header("Set-Cookie").has_value());
  EXPECT_FALSE(injected->Header("X-Injected").has_value());
  EXPECT_EQ(injected->Header("X-Fine"), "yes");
  EXPECT_EQ(logs.CountMatching("bad handler"), 1u);
}

// A handler still waiting when the limit passes is told to stop then, not
// earlier, and answers 503; inline and pooled handlers alike.
TEST(ServerTest, ShutdownStopsAHandlerStillWaitingAtTheLimitWhichAnswers503) {
  for (const bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pooled" : "inline");
    logging::testing::LogCapture logs{{.level = "debug", .format = "text"}};
    base::testing::TestClock clock;
    // The queue holds one item and is filled at once, and nothing takes from it. The handler's Put
    // can therefore end only through the request's stop token, in which case it returns false.
    base::BoundedQueue<int> full(1);
    ASSERT_TRUE(full.TryPut(0));
    std::promise<void> entered;
    std::atomic<bool> stopped{false};
    ServerOptions options;
    options.shutdownLimit = 300ms;
    options.clock = &clock;
    if (pooled) options.blocking = [](const Request&) { return true; };
    ServerFixture server(
        [&](Request& req, Response& res) {
          entered.set_value();
          if (!full.Put(1, req.stop)) {  // waits until the server stops it
            stopped = true;
            res.status = StatusServiceUnavailable;
            return;
          }
          res.status = StatusNoContent;
        },
        options);
    RawClient busy(server.port());
    RawClient idle(server.port());
    busy.Send("POST /events HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
    // The shutdown must find this request already in its handler; one that arrives later is
    // answered 503 without running it.
    entered.get_future().wait();
    const auto start = clock.SteadyNow();
    auto shutdown = server.ShutdownAsync();
    // Waits until the server is waiting on the clock for the limit. Advancing earlier could move
    // the time before the server has computed its deadline, which would then lie later than start
    // + 300 ms.
    ASSERT_TRUE(clock.WaitForDeadline(start + 300ms));
    clock.Advance(299ms);
    // At 299 ms the limit must still be pending. The last millisecond, added below, is what
    // triggers the stop.
    ASSERT_TRUE(clock.WaitForDeadline(start + 300ms));
    EXPECT_FALSE(stopped.load()) << "a millisecond short of the limit";
    clock.Advance(1ms);
    // The clock is not moved again, so the shutdown must return because the handler has answered
    // and not because stopGrace ran out.
    EXPECT_EQ(shutdown.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(stopped.load());
    auto res = busy.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->Header("Connection"), "close");
    EXPECT_TRUE(idle.WaitClosed(30s));
    server.Stop();  // joins the serving task
    EXPECT_EQ(logs.CountMatching("http server shutdown complete"), 1u);
    // The serving task has been joined by now, so its last line is in the capture. The line must
    // carry the normal reason for the end of serving.
    auto stoppedLines = logs.Matching("http server stopped");
    ASSERT_EQ(stoppedLines.size(), 1u);
    EXPECT_NE(stoppedLines[0].find("http: Server closed"), std::string::npos) << stoppedLines[0];
    EXPECT_EQ(logs.CountMatching("stopped unexpectedly"), 0u);
  }
}

// A request running at the shutdown goes on to its true answer (its stop
// token stays untouched) and the shutdown waits for it; an idle server
// shuts down without waiting.
TEST(ServerTest, ShutdownLetsRunningRequestsFinishAndReturnsAtOnceWhenIdle) {
  for (const bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pooled" : "inline");
    logging::testing::LogCapture logs{{.level = "debug", .format = "text"}};
    base::testing::TestClock clock;
    std::promise<void> entered;
    std::atomic<bool> stopSeen{false};
    ServerOptions options;
    options.clock = &clock;
    // Only /send goes to the pool, so /livez is answered on an I/O thread in both rounds.
    if (pooled) options.blocking = [](const Request& r) { return r.path == "/send"; };
    ServerFixture server(
        [&](Request& req, Response& res) {
          if (req.path != "/send") return res.Write(StatusOK, "ok");
          entered.set_value();
          // A send that takes a while and gives up when told to stop.
          if (!clock.SleepFor(400ms, req.stop)) stopSeen = true;
          res.status = stopSeen ? StatusServiceUnavailable : StatusNoContent;
        },
        options);
    RawClient running(server.port());
    RawClient idle(server.port());
    idle.Send("GET /livez HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(idle.Read());
    running.Send("POST /send HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
    entered.get_future().wait();
    const auto start = clock.SteadyNow();
    auto shutdown = server.ShutdownAsync();
    // Two waits must be in place before the clock moves: the shutdown's limit at 10 s and the
    // handler's sleep at 400 ms. `entered` is set before the sleep begins, so it does not prove
    // the second one.
    ASSERT_TRUE(clock.WaitForDeadline(start + options.shutdownLimit));
    ASSERT_TRUE(clock.WaitForDeadline(start + 400ms));  // the handler
    EXPECT_NE(shutdown.wait_for(0s), std::future_status::ready) << "waits for the request";
    clock.Advance(400ms);
    // The clock now stands at 400 ms, 9.6 s short of the limit. The shutdown can return in time
    // only if the end of the last request wakes it.
    const bool drained = shutdown.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(drained) << "the shutdown waits although nothing runs";
    if (!drained) {
      for (const auto& line : logs.Lines()) std::cerr << line << "\n";
      clock.Advance(options.shutdownLimit + options.stopGrace);  // a failure, not a hang
    }
    auto res = running.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
    EXPECT_FALSE(stopSeen.load());
    EXPECT_TRUE(idle.WaitClosed(30s));
    server.Stop();
    EXPECT_EQ(logs.CountMatching("http server shutdown error"), 0u);
  }
  // Idle, with an open keep-alive connection: no wait on the clock at all.
  base::testing::TestClock clock;
  ServerOptions idleOptions;
  idleOptions.clock = &clock;
  ServerFixture server(echo, idleOptions);
  RawClient client(server.port());
  client.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(client.Read());
  // Nothing advances this clock, so a shutdown that waited on it would not become ready.
  EXPECT_EQ(server.ShutdownAsync().wait_for(30s), std::future_status::ready);
}

// A handler that ignores its stop is cut off once the limit and the grace
// for its answer have passed.
TEST(ServerTest, ShutdownGivesUpOnAStuckHandlerAfterTheLimit) {
  logging::testing::LogCapture logs{{.level = "debug", .format = "text"}};
  base::testing::TestClock clock;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  ServerOptions options;
  options.shutdownLimit = 300ms;
  options.stopGrace = 1s;
  options.clock = &clock;
  ServerFixture server(
      [&](Request&, Response&) {
        entered.set_value();
        // The wait takes no stop token, so the handler stays here until the test releases it.
        released.wait();  // ignores its stop token
      },
      options);
  RawClient client(server.port());
  client.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  entered.get_future().wait();
  const auto start = clock.SteadyNow();
  auto shutdown = server.ShutdownAsync();
  ASSERT_TRUE(clock.WaitForDeadline(start + 300ms));
  clock.Advance(300ms);
  // The second deadline is the limit plus the grace, 300 ms + 1000 ms = 1300 ms. The server sets
  // it after the first one has passed, hence the new wait before the clock is advanced again.
  ASSERT_TRUE(clock.WaitForDeadline(start + 1300ms)) << "the grace for an answer";
  EXPECT_NE(shutdown.wait_for(0s), std::future_status::ready);
  clock.Advance(1s);
  // The shutdown returns although the handler is still held; only the serving task has to wait for
  // it.
  EXPECT_EQ(shutdown.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(client.WaitClosed(30s));
  const auto lines = logs.Lines();
  // lines.size() stands for "not found". A missing error line fails the first comparison below,
  // and a missing completion line fails the second.
  size_t errorAt = lines.size(), completeAt = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("http server shutdown error: ") != std::string::npos) errorAt = i;
    if (lines[i].find("http server shutdown complete") != std::string::npos) completeAt = i;
  }
  EXPECT_LT(errorAt, completeAt);
  EXPECT_LT(completeAt, lines.size());
  // The release must come before Stop, which joins the serving task and through it the thread held
  // by the handler.
  release.set_value();
  server.Stop();  // the serving task ends once the handler returned
}

TEST(ServerTest, StartWithOptionsFailsWhenThePortIsTaken) {
  ServerFixture holder(echo);
  base::StopScope scope;
  // The fixture still listens on this port, so the bind fails, and the failure comes back as a
  // result whose text names both the step and the system's reason.
  auto started = StartServerWithOptions(scope, "127.0.0.1", holder.port(), echo, {});
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().Text().find("bind"), std::string::npos) << started.error().Text();
  EXPECT_NE(started.error().Text().find("in use"), std::string::npos) << started.error().Text();
}

TEST(ServerTest, PortInUseIsLoggedAndTheCallerGoesOn) {
  logging::testing::LogCapture logs{{.level = "debug", .format = "text"}};
  ServerFixture holder(echo);
  base::StopScope scope;
  auto shutdown = StartServer(scope, "127.0.0.1", holder.port(), echo);
  // Returns without a shutdown call, because serving ended when the port could not be bound.
  scope.Wait();  // the serving task ends by itself
  shutdown();    // still safe to call
  auto unexpected = logs.Matching("http server stopped unexpectedly");
  ASSERT_EQ(unexpected.size(), 1u);
  EXPECT_NE(unexpected[0].find("level=error"), std::string::npos);
  EXPECT_NE(unexpected[0].find("in use"), std::string::npos) << unexpected[0];
  // The closing quote in the pattern keeps the "stopped unexpectedly" line out of this match.
  auto stopped = logs.Matching("msg=\"http server stopped\"");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_NE(stopped[0].find("in use"), std::string::npos) << stopped[0];
  EXPECT_EQ(
      logs.CountMatching(fmt::format("HTTP interface starting on 127.0.0.1:{}", holder.port())),
      1u);
  // Expected once even though serving never began.
  EXPECT_EQ(logs.CountMatching("http server shutdown complete"), 1u);
}

TEST(ServerTest, BlockedHandlersDoNotStallOtherConnections) {
  // The server starts with one I/O thread by default, and the latch opens only when eight handlers
  // are held at the same time. So the test gets past it only if threads are added. The probe needs
  // a ninth, well within the default maximum of 32.
  std::latch waiting(8);
  ServerOptions options;
  options.shutdownLimit = 100ms;
  ServerFixture server(
      [&](Request& req, Response& res) {
        if (req.path == "/block") {
          waiting.count_down();
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          // The predicate is never true and nothing notifies, so the wait ends only when the
          // server requests the stop.
          cv.wait(lock, req.stop, [] { return false; });
          res.status = StatusServiceUnavailable;
          return;
        }
        res.status = StatusOK;
      },
      options);
  std::vector<std::unique_ptr<RawClient>> blocked;
  for (int i = 0; i < 8; ++i) {
    blocked.push_back(std::make_unique<RawClient>(server.port()));
    blocked.back()->Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  waiting.wait();
  RawClient probe(server.port());
  probe.Send("GET /livez HTTP/1.1\r\nHost: t\r\n\r\n");
  auto res = probe.Read(2s);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The handlers give up only on the stop, so this lasts for the 100 ms limit, here on the real
  // clock. Their answers were sent before the connections closed and can still be read afterwards.
  server.Stop();
  for (auto& c : blocked) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
  }
}

// Requests selected as blocking run on the pool: while they all wait, the
// I/O threads still answer the rest at once, requests beyond the pool's
// bound are refused with 503 and Retry-After at once, and no I/O thread is
// added for them.
TEST(ServerTest, BlockingRequestsRunOnTheBoundedPool) {
  std::latch running(2);
  std::promise<void> release;
  auto released = release.get_future().share();
  ServerOptions options;
  options.blocking = [](const Request& r) { return r.path == "/send"; };
  options.blockingPool.maxThreads = 2;
  // The bound counts running and queued requests together. Of the six sent below, two run, two
  // wait for a thread, and the remaining two are refused.
  options.blockingPool.maxPending = 4;
  options.retryAfter = 3s;
  ServerFixture server(
      [&](Request& req, Response& res) {
        if (req.path == "/send") {
          running.count_down();
          released.wait();
          return res.Write(StatusNoContent);
        }
        res.Write(StatusOK, "alive");
      },
      options);
  std::vector<std::unique_ptr<RawClient>> posters;
  for (int i = 0; i < 6; ++i) {
    posters.push_back(std::make_unique<RawClient>(server.port()));
    posters.back()->Send("POST /send HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  }
  running.wait();
  // Two run, two are queued, two are refused: while the handlers are held,
  // only a refusal can be answered.
  std::vector<std::optional<testing::ParsedResponse>> early(posters.size());
  const auto answeredEarly = [&] {
    return std::count_if(early.begin(), early.end(), [](const auto& r) { return r.has_value(); });
  };
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] {
        // Which two connections are refused is not fixed, so each is polled briefly in turn. An
        // answer is kept once read, and that connection is not read again.
        for (size_t i = 0; i < posters.size(); ++i) {
          if (!early[i]) early[i] = posters[i]->Read(10ms);
        }
        return answeredEarly() >= 2;
      },
      30s));
  for (const auto& r : early) {
    if (!r) continue;
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->Header("Retry-After"), "3");
  }
  // The I/O threads answer while the pool's requests are still held.
  for (int i = 0; i < 20; ++i) {
    RawClient probe(server.port());
    probe.Send("GET /livez HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = probe.Read(30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // The poll stops at two or more answers, so the exact number is checked here.
  EXPECT_EQ(answeredEarly(), 2) << "no held request answered before its release";
  release.set_value();
  int answered = 0;
  // The refused connections have had their answer. The other four include the two queued requests,
  // which get a thread only after the release lets the first two finish.
  for (size_t i = 0; i < posters.size(); ++i) {
    if (early[i]) continue;
    if (auto r = posters[i]->Read(30s)) {
      EXPECT_EQ(r->status, 204);
      ++answered;
    }
  }
  EXPECT_EQ(answered, 4);
}

}  // namespace
}  // namespace async
