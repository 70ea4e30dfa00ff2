/*
 * Drives the vendor HTTP API in process: requests are built by hand and passed to ServeHTTP on the
 * test's own thread, and the status, body and headers are compared with expected texts. The
 * fixture joins a file storage in a temporary directory, the native XML parser, an event queue
 * with room for one report and a fake counters service, and the handler holds references to them
 * all. A posted report stays in the queue until a test takes it, so a test that posts a second one
 * must first drain the queue or mean to find it full. Captured log lines are checked where the
 * answer alone does not tell enough. The last test calls the text helpers directly, without a
 * handler.
 */
#include "internal/api/handler.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <optional>

#include "internal/vendor/native_xml_document_parser.h"
#include "libs/base/testing/wait_until.h"
#include "libs/logging/testing/log_capture.h"

namespace api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The quotes are expected in their numeric form, as the error document escapes them; the
// comparison is on the exact text.
constexpr std::string_view kContentTypeError =
    "<error><message>[ERROR] Content-Type is not "
    "&#34;[application|text]/xml&#34;</message></error>";

// Tests compare the cTs text, the first id and the count of two statuses, so a change here must be
// carried over to them.
constexpr const char* kEvents = R"(<?xml version="1.0" encoding="UTF-8"?>
<DiagEvents><Header operator="op" dType="RCU" cTs="2024-03-07T09:00:00Z"/>
<StatusInfo><Status id="12" lv="2" fTs="2024-03-07T08:15:30.042Z"/><Status id="13"/></StatusInfo>
</DiagEvents>)";

constexpr const char* kCounters = R"(<DiagnosticDataTransmission schemaVer="1.0" id="t-1">
<Header operator="op"/><OperatingData><OpDat id="1" val="42"/><OpDat id="2" val="1.5"/></OperatingData>
</DiagnosticDataTransmission>)";

// Records each document before it looks at fail, so a send that is made to fail still counts in
// received. The mutex covers Send only: the tests read received and set fail without it, which
// holds because the counters request runs on the test's own thread.
class FakeCounters final : public counters::CountersService {
 public:
  base::Status Send(const kxamqp::CallContext&,
                    const std::vector<vendor::OperatingDataElement>& c) override {
    std::lock_guard lock(mu);
    received.push_back(c);
    if (fail) return base::Fail(*fail);
    return {};
  }
  std::mutex mu;
  std::vector<std::vector<vendor::OperatingDataElement>> received;
  // Empty means success. Once set it applies to each later send until it is replaced.
  std::optional<base::Error> fail;
};

class ApiHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process reuse the name, which works because TearDown removes the directory after each test.
    dir_ = fs::temp_directory_path() / ("api_handler_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    storage_ = specifications::NewFileStorage(dir_.string(), nullptr);
    auto h = New(queue_, *storage_, parser_, counters_);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a null
    // handler_.
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    handler_ = std::move(*h);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Blocks for as long as the handler does, so a test that needs the request to wait must act from
  // a second thread. The default stop token can never be stopped.
  async::Response serve(std::string method, std::string path, std::string body = {},
                        std::string contentType = "text/xml", std::stop_token stop = {}) {
    async::Request rq;
    rq.method = std::move(method);
    // Copied before the next line moves path away; swapping the two would leave the target empty.
    rq.target = path;
    rq.path = std::move(path);
    // An empty type leaves the header out altogether, which is how the content type test covers a
    // request without one.
    if (!contentType.empty()) rq.headers.Add("Content-Type", std::move(contentType));
    rq.body = std::move(body);
    // This address appears in the debug line that OptionsAndUnroutedMethods looks for.
    rq.remoteAddr = "127.0.0.1:4000";
    rq.stop = std::move(stop);
    async::Response rs;
    handler_->ServeHTTP(rq, rs);
    return rs;
  }

  logging::testing::LogCapture logs_;
  fs::path dir_;
  // With one slot a second post finds the queue full, which the tests of waiting requests rely on.
  events::EventQueue queue_{1};
  std::unique_ptr<specifications::FileStorage> storage_;
  vendor::NativeXMLDocumentParser parser_;
  FakeCounters counters_;
  // Declared last so that it is destroyed first, while the queue, storage, parser and counters it
  // refers to still exist.
  std::unique_ptr<Handler> handler_;
};

// Sends six content types to three paths. Only the beginning of the value counts, so "text/xml;
// charset=utf-8" passes, while "Text/XML" fails because the comparison is case-sensitive.
TEST_F(ApiHandlerTest, ContentTypeChecks) {
  struct Case {
    std::string contentType;
    int status;
  } cases[] = {{"text/xml", 204}, {"text/xml; charset=utf-8", 204}, {"application/xml", 204},
               {"Text/XML", 400}, {"application/json", 400},        {"", 400}};
  for (const auto& path : {"/orvel/3/diaghistory", "/orvel/3/swversions", "/orvel/3/counters"}) {
    for (const auto& c : cases) {
      auto rs = serve("POST", path, kCounters, c.contentType);
      EXPECT_EQ(rs.status, c.status) << path << " " << c.contentType;
      if (c.status == 400) {
        EXPECT_EQ(rs.body, kContentTypeError);
        EXPECT_EQ(rs.headers.Get("Content-Type"), "text/xml");
      } else {
        EXPECT_EQ(rs.body, "");
        EXPECT_EQ(rs.headers.Get("Access-Control-Allow-Origin"), "*");
      }
    }
  }
}

TEST_F(ApiHandlerTest, DiagEventsAreQueuedAndParseErrorsAnswered) {
  auto rs = serve("POST", "/orvel/3/diagevents", kEvents);
  EXPECT_EQ(rs.status, 204);
  // The post was answered after its report was queued, so this does not wait. It also empties the
  // queue, so that the size of 0 at the end shows that neither bad document was queued.
  auto msg = queue_.Take({});
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->Header.CTs, "2024-03-07T09:00:00Z");
  ASSERT_EQ(msg->StatusInfo.Status.size(), 2u);
  EXPECT_EQ(msg->StatusInfo.Status[0].Id, "12");

  rs = serve("POST", "/orvel/3/diagevents", R"(<D><Header operator="op"/></D>)");
  EXPECT_EQ(rs.status, 400);
  EXPECT_EQ(rs.body,
            "<error><message>[ERROR] Failed to parse content: element StatusInfo not found"
            "</message></error>");
  // The log line names the part that failed, StatusInfo, where the answer only speaks of the
  // content.
  auto logged =
      logs_.Find("error", "[ERROR] Failed to parse StatusInfo: element StatusInfo not found");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].value("endpoint", ""), "/orvel/3/diagevents");

  // A document that is cut off. Only the fixed beginning of the answer is compared, because the
  // rest is the parser's own wording.
  rs = serve("POST", "/orvel/3/diagevents", "<D><Header operator=\"op\"/><StatusInfo>");
  EXPECT_EQ(rs.status, 400);
  EXPECT_TRUE(rs.body.starts_with("<error><message>[ERROR] Failed to parse content: ")) << rs.body;
  EXPECT_EQ(queue_.size(), 0u);
}

// An entity bomb is refused with its reason on both XML endpoints, and the
// error lines carry the reason in their text.
TEST_F(ApiHandlerTest, EntityBombsAreRefusedWithTheirReason) {
  // Each level refers ten times to the one below it, so "&l9;" stands for 10^9 copies of l0
  // although the document itself stays small. The declaration is left open here; each case closes
  // it with "]>".
  std::string bomb = "<!DOCTYPE D [<!ENTITY l0 \"lollollollollollollollollollol\">";
  for (int i = 1; i <= 9; ++i) {
    bomb += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) bomb += "&l" + std::to_string(i - 1) + ";";
    bomb += "\">";
  }
  // The reference sits in a different place in each case so that a different parse step fails. The
  // second case has a plain Header, which lets parsing get as far as StatusInfo.
  struct Case {
    const char* path;
    std::string body;
    const char* logged;
  } cases[] = {
      {"/orvel/3/diagevents", bomb + "]><D><Header operator=\"&l9;\"/><StatusInfo/></D>",
       "[ERROR] Failed to parse Header"},
      {"/orvel/3/diagevents",
       bomb + "]><D><Header operator=\"op\"/><StatusInfo><Status id=\"&l9;\"/></StatusInfo></D>",
       "[ERROR] Failed to parse StatusInfo"},
      {"/orvel/3/counters", bomb + "]><DiagnosticDataTransmission a=\"&l9;\"/>",
       "[ERROR] Failed to parse DiagnosticDataTransmission"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    // Without this, lines of the earlier cases would remain in the capture while found is meant to
    // count this case alone.
    logs_.Clear();
    auto rs = serve("POST", c.path, c.body);
    EXPECT_EQ(rs.status, 400);
    EXPECT_NE(rs.body.find("amplification"), std::string::npos) << rs.body;
    size_t found = 0;
    for (const auto& line : logs_.Records()) {
      // A record that is not an object has no fields to look up, so it is passed over before value
      // is called.
      if (!line.is_object()) continue;
      const std::string msg = line.value("message", "");
      if (line.value("level", "") != "error" || !msg.starts_with(std::string(c.logged) + ": "))
        continue;
      ++found;
      EXPECT_EQ(line.value("endpoint", ""), c.path);
      EXPECT_NE(msg.find("amplification"), std::string::npos) << msg;
    }
    EXPECT_EQ(found, 1u);
  }
  EXPECT_EQ(queue_.size(), 0u);
  EXPECT_TRUE(counters_.received.empty());
}

TEST_F(ApiHandlerTest, DiagEventWaitingOnAFullQueueIsReleasedAt503OnStop) {
  ASSERT_EQ(serve("POST", "/orvel/3/diagevents", kEvents).status, 204);  // fills the queue
  std::stop_source stop;
  // The test thread is about to block in serve, so the stop has to come from another thread.
  // Waiting for one blocked putter makes sure that the stop reaches a request already in the
  // queue's wait, not one that has yet to start. The thread is declared after stop and joins when
  // destroyed, so stop outlives its use.
  std::jthread stopper([&] {
    // The second request blocks on the full queue first.
    ASSERT_TRUE(base::testing::WaitUntil([&] { return queue_.TEST_PuttersWaiting() == 1; }, 30s));
    stop.request_stop();
  });
  auto rs = serve("POST", "/orvel/3/diagevents", kEvents, "text/xml", stop.get_token());
  EXPECT_EQ(rs.status, 503);
  EXPECT_EQ(rs.body, "<error><message>[ERROR] service is stopping</message></error>");
  // Still the first report alone: the request that was stopped left nothing behind.
  EXPECT_EQ(queue_.size(), 1u);
}

// With the outbox on, a diagnostic-events post is answered only once the
// event handler handled its report: 204 when each message was taken, 500
// when one was not, 503 when the report was dropped unhandled (the handler
// stopped).
TEST_F(ApiHandlerTest, AnAwaitedEventsPostIsAnsweredWithItsReportsOutcome) {
  // Shared by all cases below. A stop cannot be taken back, so the case that requests it must stay
  // last.
  std::stop_source handlerStop;
  auto awaiting =
      New(queue_, *storage_, parser_, counters_,
          Options{.awaitEventOutcome = true, .eventHandlerStop = handlerStop.get_token()});
  ASSERT_TRUE(awaiting);
  // Holds the report of the last case beyond the thread that took it. Its Reply therefore stays
  // alive, and the 503 comes from the stop instead of from a dropped report.
  std::optional<events::EventMessage> kept;
  // Replaces the fixture's handler so that serve reaches the awaiting one; both use the same
  // queue.
  handler_ = std::move(*awaiting);
  struct Case {
    const char* name;
    std::function<void(events::EventMessage&)> handle;
    int status;
    std::string body;
  } cases[] = {
      {"taken", [](events::EventMessage& m) { m.Reply->Send({}); }, 204, ""},
      {"not taken",
       [](events::EventMessage& m) { m.Reply->Send(base::Fail("outbox: disk I/O error")); }, 500,
       "<error><message>[ERROR] Failed to send events: outbox: disk I/O error</message></error>"},
      {"dropped", [](events::EventMessage&) {}, 503,
       "<error><message>[ERROR] service is stopping</message></error>"},
      {"handler stopped while the report is in hand",
       [&](events::EventMessage& m) {
         kept = std::move(m);
         handlerStop.request_stop();
       },
       503, "<error><message>[ERROR] service is stopping</message></error>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The post waits for its outcome, so the report has to be taken on another thread. When the
    // jthread is destroyed at the end of the iteration it requests its own stop, which Take was
    // given, and then joins. In the "dropped" case the report is destroyed with m, its Reply
    // unused.
    std::jthread handler([&](std::stop_token stop) {
      std::optional<events::EventMessage> m = queue_.Take(stop);
      ASSERT_TRUE(m);
      ASSERT_TRUE(m->Reply);
      EXPECT_EQ(m->StatusInfo.Status.size(), 2u);
      c.handle(*m);
    });
    auto rs = serve("POST", "/orvel/3/diagevents", kEvents);
    EXPECT_EQ(rs.status, c.status);
    EXPECT_EQ(rs.body, c.body);
  }
  // Of the four cases only "not taken" logs this; the two 503 answers do not.
  EXPECT_EQ(logs_.Count("error", "[ERROR] Failed to send events"), 1u);
  // The handler has stopped: a new post does not wait for the queue.
  ASSERT_TRUE(queue_.Put(events::NewEventMessage({}, {}), {}));  // full
  // The token passed by serve can never stop and the queue is full, so the 503 can only come from
  // the handler's stop requested in the last case.
  EXPECT_EQ(serve("POST", "/orvel/3/diagevents", kEvents).status, 503);
}

TEST_F(ApiHandlerTest, CountersGoToTheServiceAndFailuresAre500) {
  EXPECT_EQ(serve("POST", "/orvel/3/counters", kCounters).status, 204);
  ASSERT_EQ(counters_.received.size(), 1u);
  ASSERT_EQ(counters_.received[0].size(), 2u);
  EXPECT_EQ(counters_.received[0][0].Value, base::Value(uint64_t{42}));

  // The markup characters show that the reason is escaped before it goes into the answer.
  counters_.fail = base::Error::New("broker <down> & out");
  auto rs = serve("POST", "/orvel/3/counters", kCounters);
  EXPECT_EQ(rs.status, 500);
  EXPECT_EQ(rs.body,
            "<error><message>[ERROR] Failed to send counters: broker &lt;down&gt; &amp; out"
            "</message></error>");

  // A document that cannot be sent whole is refused with the reason.
  counters_.fail = base::Errorf(counters::ErrDocumentTooLarge, "message for CNT_B too large");
  // The request is the same as before and only the error differs: with ErrDocumentTooLarge in it
  // the status becomes 413 instead of 500.
  rs = serve("POST", "/orvel/3/counters", kCounters);
  EXPECT_EQ(rs.status, 413);
  EXPECT_EQ(rs.body,
            "<error><message>[ERROR] Failed to send counters: message for CNT_B too large"
            "</message></error>");

  rs = serve("POST", "/orvel/3/counters", "<DiagnosticDataTransmission><Oper");
  EXPECT_EQ(rs.status, 400);
  EXPECT_TRUE(rs.body.starts_with("<error><message>[ERROR] Failed to parse content: "));
  // One successful send and two failed ones; the document that was cut off did not reach the
  // service.
  EXPECT_EQ(counters_.received.size(), 3u);
}

TEST_F(ApiHandlerTest, SpecificationsRoundTrip) {
  // The directory is still empty, so this is the answer for a key with nothing stored: 200 with
  // "0", not 404.
  auto rs = serve("GET", "/orvel/3/specification/measurements");
  EXPECT_EQ(rs.status, 200);
  EXPECT_EQ(rs.body, "0");
  EXPECT_EQ(rs.headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(rs.headers.Get("Access-Control-Allow-Origin"), "*");

  EXPECT_EQ(serve("POST", "/orvel/3/specification/measurements",
                  R"(<Config name="n" version="7.1"><Signals/></Config>)")
                .status,
            204);
  EXPECT_EQ(serve("GET", "/orvel/3/specification/measurements").body, "7.1");

  // For this key the version is read from HeaderSpec, while "measurements" above takes it from
  // Config.
  EXPECT_EQ(
      serve(
          "POST", "/orvel/3/specification/counters",
          R"(<opdata_specification><HeaderSpec name="c" version="3"/><SignalList/></opdata_specification>)")
          .status,
      204);
  EXPECT_EQ(serve("GET", "/orvel/3/specification/counters").body, "3");

  // Stored as sent, even when it does not parse; read back as "0".
  EXPECT_EQ(serve("POST", "/orvel/3/specification/diag", "<broken").status, 204);
  EXPECT_EQ(serve("GET", "/orvel/3/specification/diag").body, "0");
  // Reads the file itself, since an answer of "0" cannot tell a stored document that does not
  // parse from one that was not stored. The file name is the key with ".xml" added.
  std::ifstream f(dir_ / "diag.xml");
  std::string stored((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, "<broken");

  rs = serve("POST", "/orvel/3/specification/counters", "<x/>", "text/plain");
  EXPECT_EQ(rs.status, 400);
  EXPECT_EQ(rs.body, kContentTypeError);
}

// The upload's answer is the installation's outcome.
TEST_F(ApiHandlerTest, UploadIsAnsweredWithTheInstallationsOutcome) {
  using Outcome = specifications::InstallResult::Outcome;
  // Returns whatever outcome the test has put in result, whatever is uploaded, so the test shows
  // only how the handler turns an outcome into an answer.
  struct FakeStorage final : specifications::SpecStorage {
    base::Result<std::string> LoadSpecification(const std::string&) override {
      return base::Fail("none");
    }
    base::Status StoreSpecification(const std::string&, std::string_view) override { return {}; }
    specifications::InstallResult InstallSpecification(const std::string&, std::string_view,
                                                       std::stop_token) override {
      return result;
    }
    specifications::InstallResult result;
  } storage;
  // Built on the local storage, which is declared before the handler and so outlives it.
  auto handler = New(queue_, storage, parser_, counters_);
  ASSERT_TRUE(handler.has_value());
  struct Case {
    Outcome outcome;
    int status;
    std::string body;
  } cases[] = {
      {Outcome::kInstalled, 204, ""},
      {Outcome::kRefused, 400,
       "<error><message>[ERROR] specification not installed, nothing stored: element Config not "
       "found"
       "</message></error>"},
      {Outcome::kStoreFailed, 500,
       "<error><message>[ERROR] unexpected error in updating in storage</message></error>"},
      {Outcome::kStopping, 503, "<error><message>[ERROR] service is stopping</message></error>"},
  };
  for (const auto& c : cases) {
    // The three failures carry the same error text. Only the refusal passes it on to the client;
    // the other two answer with fixed texts.
    storage.result = {c.outcome, c.outcome == Outcome::kInstalled
                                     ? std::nullopt
                                     : std::optional(base::Error::New("element Config not found"))};
    // Built by hand because serve goes to the fixture's handler_, which works on the file storage.
    async::Request rq;
    rq.method = "POST";
    rq.path = rq.target = "/orvel/3/specification/measurements";
    rq.headers.Add("Content-Type", "text/xml");
    rq.body = "<Config/>";
    async::Response rs;
    (*handler)->ServeHTTP(rq, rs);
    EXPECT_EQ(rs.status, c.status);
    EXPECT_EQ(rs.body, c.body);
  }
}

TEST_F(ApiHandlerTest, KeysThatAreNotPlainFileNamesNeverReachTheFileSystem) {
  // An encoded "/" makes two segments, which the one-segment route does not
  // match; the others reach the handler and are refused there.
  struct Case {
    std::string path;
    int status;
  } cases[] = {{"/orvel/3/specification/..%2F..%2Fevil", 404},
               {"/orvel/3/specification/a%2Fb", 404},
               {"/orvel/3/specification/..", 400},
               {"/orvel/3/specification/%2E%2E", 400},
               {"/orvel/3/specification/a%00b", 400}};
  // The paths are passed on still encoded: "%2E%2E" decodes to ".." and "%00" to a zero byte. GET
  // and POST are both tried because loading and storing both take the key from the path.
  for (const auto& c : cases) {
    for (const auto& method : {"GET", "POST"}) {
      auto rs = serve(method, c.path, "<x/>");
      EXPECT_EQ(rs.status, c.status) << method << " " << c.path;
      if (c.status == 400) {
        EXPECT_EQ(rs.body, "<error><message>[ERROR] invalid specification key</message></error>")
            << method << " " << c.path;
      }
    }
  }
  // The directory starts out empty, so a body stored by one of the POST requests would show up
  // here.
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "evil.xml"));
}

TEST_F(ApiHandlerTest, OptionsAndUnroutedMethods) {
  for (const auto& path : {"/orvel/3/diagevents", "/orvel/3/diaghistory", "/orvel/3/counters",
                           "/orvel/3/swversions", "/orvel/3/specification/x"}) {
    auto rs = serve("OPTIONS", path);
    EXPECT_EQ(rs.status, 204) << path;
    EXPECT_EQ(rs.body, "");
    EXPECT_EQ(rs.headers.Get("Accept"), "text/xml");
    EXPECT_EQ(rs.headers.Get("Access-Control-Allow-Methods"), "GET, POST");
    EXPECT_EQ(rs.headers.Get("Access-Control-Allow-Headers"), "Content-Type");
    EXPECT_EQ(rs.headers.Get("Access-Control-Allow-Origin"), "*");
  }
  // The path is known but has no GET, hence 405 and not 404.
  EXPECT_EQ(serve("GET", "/orvel/3/diagevents").status, 405);
  EXPECT_EQ(serve("GET", "/livez").status, 200);
  EXPECT_EQ(logs_.Count("debug", "Handling GET /livez from 127.0.0.1:4000"), 1u);
}

TEST_F(ApiHandlerTest, ReadinessConditionIsRegisteredOnTheRouter) {
  auto ready = handler_->NewReadinessCondition("service");
  // A new condition starts as not ready. The pointer is shared with the router, so the change made
  // below shows in the next answer.
  EXPECT_EQ(serve("GET", "/readyz").status, 500);
  ready->SetConditionState(true);
  EXPECT_EQ(serve("GET", "/readyz").status, 200);
}

TEST(ApiHelpersTest, HexDumpAndErrorDocument) {
  // The input is 17 bytes: one full line of 16 and a second one at offset 0x10 with the newline
  // alone. The short line is padded so that the text column stays aligned, and the newline prints
  // as ".".
  EXPECT_EQ(hexDump("<?xml version=\"1\n"),
            "00000000  3c 3f 78 6d 6c 20 76 65  72 73 69 6f 6e 3d 22 31  |<?xml version=\"1|\n"
            "00000010  0a                                                |.|\n");
  EXPECT_EQ(hexDump(""), "");
  // Byte 0x01 is not allowed in XML 1.0, so it comes out as U+FFFD (EF BF BD in UTF-8), while the
  // newline is kept as a character reference.
  EXPECT_EQ(errorDocument("a'b\"c\x01\n"),
            "<error><message>a&#39;b&#34;c\xEF\xBF\xBD&#xA;</message></error>");
}

}  // namespace
}  // namespace api
