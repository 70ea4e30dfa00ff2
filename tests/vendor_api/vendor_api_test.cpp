// The vendor HTTP API end to end: requests over a real socket to the real
// server, the counters service, the event handler and the open-events task
// publishing to a real Artemis broker, specifications in real files.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "internal/api/handler.h"
#include "internal/counters/counters_service.h"
#include "internal/events/event_handler.h"
#include "internal/openevents/open_events_task.h"
#include "internal/vendor/counter_signal_store.h"
#include "internal/vendor/native_xml_document_parser.h"
#include "libs/async/periodic_task.h"
#include "libs/async/server.h"
#include "libs/async/testing/raw_http_client.h"
#include "libs/base/testing/time_scale.h"
#include "libs/base/testing/wait_until.h"
#include "libs/kxamqp/amqp_connection.h"
#include "libs/outbox/dispatcher.h"
#include "libs/tmx_amqp/builders/addresses.h"
#include "libs/tmx_amqp/enumeration_files/loader.h"
#include "tests/support/amqp_test_receiver.h"
#include "tests/support/amqp_test_util.h"
#include "tests/support/broker_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using async::testing::ParsedResponse;
using async::testing::RawClient;

// Binary mode keeps the bytes exactly as stored, which the comparison with the saved specification
// relies on. A file that cannot be opened gives an empty string, not an error.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::path examples() { return fs::path(TMX_SOURCE_DIR) / "examples"; }

// The quotes are the character reference &#34; because the message travels inside an XML error
// body. EndpointTable compares the whole body with this text.
constexpr std::string_view kContentTypeError =
    "<error><message>[ERROR] Content-Type is not "
    "&#34;[application|text]/xml&#34;</message></error>";

// Every status gets the same fTs, so tests can expect one fixed "opened" time, while cTs is the
// report's own time and comes back as "closed" for events missing from it. The ids are inserted
// without escaping and must be plain XML text. An empty list leaves StatusInfo present but empty,
// which reports that nothing is open.
std::string eventsReport(const std::vector<std::string>& ids, const std::string& cts) {
  std::string doc =
      "<DiagnosticEvents><Header operator=\"ORVEL\" cTs=\"" + cts + "\"/><StatusInfo>";
  for (const auto& id : ids) {
    doc += "<Status id=\"" + id + "\" lv=\"2\" fTs=\"2024-03-07T08:15:30.042Z\"/>";
  }
  return doc + "</StatusInfo></DiagnosticEvents>";
}

// An AMQP map with text keys as the receiver decodes it (base::Map).
base::StringMap asStringMap(const base::Value& v) {
  base::StringMap out;
  // std::get throws if the value is no map or a key is no string, so a body of the wrong shape
  // fails the test here instead of being read as empty.
  for (const auto& entry : std::get<base::Map>(v.storage())) {
    out[std::get<std::string>(entry.key.storage())] = entry.value;
  }
  return out;
}

// The size check records a failure but does not return: a body with two maps is reported and the
// first one is still examined.
base::StringMap onlyMap(const tmxtest::ReceivedMessage& m) {
  const auto& list = std::get<base::List>(m.body.storage());
  EXPECT_EQ(list.size(), 1u);
  return asStringMap(list.at(0));
}

// There is no conversion: a field sent as a number makes std::get throw, even if its digits would
// match the expected text.
std::string text(const base::StringMap& map, const std::string& key) {
  return std::get<std::string>(map.at(key).storage());
}

// Tests fill this with designated initializers, which C++ accepts only in declaration order, so
// moving a field can break calls such as {.startEventHandler = false, .shutdownLimit = 500ms}.
struct Options {
  bool startEventHandler = true;
  bool openEvents = false;
  size_t maxBodyBytes = 1u << 20;
  std::chrono::milliseconds shutdownLimit{10'000};
};

// Each test calls start() itself, because the options differ and must be known before the server
// is built. The unique rsn_ goes into the broker addresses and the directory name, which keeps
// tests apart on a shared broker.
class VendorApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = tmxtest::Artemis();
    // The skip returns from SetUp and the test body does not run, but TearDown still does. stop()
    // therefore has to cope with a fixture in which nothing was started.
    if (!b) GTEST_SKIP() << tmxtest::kNoArtemis;
    broker_ = *b;
    rsn_ = tmxtest::UniqueId();
  }
  void TearDown() override { stop(); }

  void start(Options options = {}) {
    kxamqp::Config config;
    config.Url = broker_.url;
    auto conn = kxamqp::NewAMQPConnection(scope_, config);
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value. The same pattern recurs in the checks below.
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    connection_ = *conn;

    enumeration_files::Enumerations enums;
    // The service is built from the files loaded here, and the counters test expects one message
    // for each of the two per document, operating counters before status counters.
    enums.BaseDirectory = (examples() / "enumerations").string();
    enums.Files = {{"orvel_counters.yaml", "counters", {}},
                   {"orvel_counters_status.yaml", "counters", {}}};
    auto files = enumeration_files::LoadEnumerationTypeFiles(enums, "counters");
    ASSERT_TRUE(files.has_value()) << files.error().Text();

    std::vector<vendor::EnumerationVersion> versions;
    for (const auto& f : *files)
      versions.push_back({f->Header.Identifier, f->SpecificationVersionValue()});
    signalStore_ = vendor::NewCounterSignalStore(versions);
    std::istringstream spec(readFile(examples() / "specifications" / "counters.xml"));
    auto opdata = parser_.ParseOpDataSpecification(spec);
    ASSERT_TRUE(opdata.has_value()) << opdata.error().Text();
    // The signals are loaded straight into the store, so a test can post counters without first
    // posting a specification over HTTP.
    signalStore_->UpdateSignals(opdata->SignalList, opdata->HeaderSpec.Version);

    // Specifications posted by a test land in this directory of its own, not in the examples tree.
    // stop() deletes it, so a test has to read saved files before it ends.
    dir_ = fs::temp_directory_path() / ("vendor_api_test_" + rsn_);
    fs::create_directories(dir_);
    storage_ = specifications::NewFileStorage(dir_.string(), nullptr);
    counters_ =
        counters::NewService(rsn_, signalStore_, *files, outbox::NewDirectDispatcher(connection_));
    auto handler = api::New(queue_, *storage_, parser_, *counters_);
    ASSERT_TRUE(handler.has_value()) << handler.error().Text();
    handler_ = std::move(*handler);
    ready_ = handler_->NewReadinessCondition("service");

    // Port 0 lets the system choose a free port, so the number is known only once onListening
    // reports it. The callback refers to this local promise, which accepts a value only once.
    std::promise<int> listening;
    async::ServerOptions serverOptions;
    serverOptions.maxBodyBytes = options.maxBodyBytes;
    serverOptions.shutdownLimit = options.shutdownLimit;
    serverOptions.onListening = [&listening](int port) { listening.set_value(port); };
    auto started =
        async::StartServerWithOptions(scope_, "127.0.0.1", 0, handler_->AsHandler(), serverOptions);
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    shutdownHttp_ = std::move(*started);
    auto future = listening.get_future();
    // The limit turns a server that never starts listening into a failed assertion instead of a
    // test that hangs.
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    port_ = future.get();

    // One store is shared by the event handler and the open-events task: what the handler records
    // from a report is what the task lists in its next message.
    store_ = eventstore::NewInMemoryStore();
    // Without the handler nothing takes reports out of queue_, which lets a test fill it and keep
    // a further report waiting.
    if (options.startEventHandler) {
      eventHandler_ =
          events::NewEventHandler(outbox::NewDirectDispatcher(connection_), store_, queue_, rsn_);
      eventHandler_->Start(scope_);
    }
    if (options.openEvents) {
      auto task = openevents::NewRetrieveAndSendOpenEventsTask(
          outbox::NewDirectDispatcher(connection_), store_, builders::GetEventsAddress(rsn_), rsn_,
          1);
      // The short period lets the open-events test see several rounds within seconds.
      periodic_ = async::NewPeriodicTask("openevents", task, 400ms);
      periodic_->Start(scope_);
    }
    // Set last, after the server and the chosen background work have started. EndpointTable
    // expects /readyz to answer 200 from then on.
    ready_->SetConditionState(true);
  }

  // The order matters: background work is told to stop, the HTTP server is shut down, and only
  // after Wait() has returned is the broker connection closed and the directory removed, so that
  // running work does not lose them. The guards cover a skipped test or a start() that ended
  // early. The shutdown test has already called shutdownHttp_, Stop and Wait by the time this
  // runs, so all three must tolerate a second call.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    scope_.Stop();
    if (shutdownHttp_) shutdownHttp_();
    scope_.Wait();
    if (connection_) (void)connection_->Close();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Sends one request on a fresh connection and blocks until the answer is read or 20 seconds
  // pass. An empty contentType leaves the header out altogether, which is how the table tests a
  // missing one. If no answer comes, the failure is recorded and a default response is returned,
  // so callers need not handle an empty optional.
  ParsedResponse request(const std::string& method, const std::string& path,
                         const std::string& body = {},
                         const std::string& contentType = "text/xml") {
    RawClient client(port_);
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n";
    if (!contentType.empty()) req += "Content-Type: " + contentType + "\r\n";
    req +=
        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    EXPECT_TRUE(client.Send(req));
    auto rs = client.Read(20s);
    EXPECT_TRUE(rs.has_value()) << method << " " << path;
    return rs.value_or(ParsedResponse{});
  }

  // Returns null after recording the failure, so callers assert on the pointer before using it.
  // They open the receiver before their first post.
  std::unique_ptr<tmxtest::AmqpTestReceiver> receiver(const std::string& address) {
    auto rx = tmxtest::AmqpTestReceiver::Open({.url = broker_.url, .address = address});
    EXPECT_TRUE(rx.has_value()) << rx.error().Text();
    return rx ? std::move(*rx) : nullptr;
  }

  // Members are destroyed in reverse order: handler_ goes before the counters service, storage,
  // parser and queue it was built from, and the event handler and periodic task go before store_.
  tmxtest::Broker broker_;
  std::string rsn_;
  base::StopScope scope_;
  std::shared_ptr<kxamqp::Connection> connection_;
  vendor::NativeXMLDocumentParser parser_;
  std::shared_ptr<vendor::CounterSignalStore> signalStore_;
  fs::path dir_;
  std::unique_ptr<specifications::FileStorage> storage_;
  std::unique_ptr<counters::Service> counters_;
  // With room for one report, a second one has to wait until the event handler takes the first.
  // The shutdown test depends on this size.
  events::EventQueue queue_{1};
  std::unique_ptr<api::Handler> handler_;
  std::shared_ptr<kx_health::ReadinessCondition> ready_;
  async::ShutdownFunc shutdownHttp_;
  int port_ = 0;
  std::shared_ptr<eventstore::EventStore> store_;
  std::unique_ptr<events::EventHandler> eventHandler_;
  std::shared_ptr<async::PeriodicTask> periodic_;
  bool stopped_ = false;
};

// Each document yields two messages that share one sequence number. The service is new in every
// test, so the number starts at 1 and equals the round. The 48 operating and 2 status values
// together make 50 counters.
TEST_F(VendorApiTest, CountersArriveOnePerFileWithLayoutTypesAndSequence) {
  start();
  auto rx = receiver(builders::GetCountersAddress(rsn_));
  ASSERT_TRUE(rx);
  const std::string doc = readFile(examples() / "documents" / "counters.xml");

  for (int64_t round = 1; round <= 2; ++round) {
    auto rs = request("POST", "/orvel/3/counters", doc);
    ASSERT_EQ(rs.status, 204) << rs.body;
    EXPECT_EQ(rs.Header("Access-Control-Allow-Origin"), "*");
    for (const std::string identifier : {"orvel-operating-counters", "orvel-status-counters"}) {
      auto m = rx->Receive(10s);
      ASSERT_TRUE(m.has_value()) << "round " << round << " " << identifier;
      EXPECT_EQ(m->decodeError, "");
      EXPECT_EQ(m->to, builders::GetCountersAddress(rsn_));
      EXPECT_EQ(m->subject, m->to);
      // Counters are sent as non-durable messages that expire after 10800000 ms, which is 3 hours.
      // Events, by contrast, are durable and live for 7 days.
      EXPECT_FALSE(m->durable);
      EXPECT_EQ(m->priority, 4);
      EXPECT_EQ(m->ttlMs, 10800000);
      EXPECT_EQ(m->properties.at("sequence"), base::Value(round));
      // The wire type is checked apart from the value, since a receiver may depend on the integer
      // width even when the number is the same.
      EXPECT_EQ(m->propertyTypes.at("sequence"), proton::LONG);
      EXPECT_EQ(m->properties.at("designation"), base::Value(builders::Designation(rsn_)));
      EXPECT_EQ(m->propertyTypes.at("designation"), proton::USHORT);
      EXPECT_EQ(m->properties.at("x-generated-by"), base::Value("tmx_orvel"));
      EXPECT_EQ(m->properties.count("tmx-message-type"), 0u);
      const auto body = onlyMap(*m);
      EXPECT_EQ(text(body, "enumeration"), identifier);
      const std::string created = text(body, "created");
      // The body's time must be the message's creation time to the millisecond, so both have to
      // come from one clock reading. Two separate readings could differ and fail here now and
      // then.
      EXPECT_EQ(created, base::FormatUTCMillis(
                             base::TimePoint(std::chrono::milliseconds(m->creationTimeMs))));
      const auto& list = std::get<base::List>(body.at("counters").storage());
      if (identifier == "orvel-operating-counters") {
        ASSERT_EQ(list.size(), 48u);
        EXPECT_EQ(list[0], base::Value(uint64_t{347712782}));
        EXPECT_EQ(list[3].kind(), base::Value(0.5).kind());  // Counter04 is a double
      } else {
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0], base::Value("V1.2.3-rc"));
        EXPECT_EQ(list[1], base::Value("normal"));
      }
    }
  }
}

// A file that cannot be sent fails the post, but the message of the other
// file went out with the document's number: the next documents take new
// numbers, so the shore never sees one number on two different documents.
TEST_F(VendorApiTest, APartlyFailedCountersDocumentUsesUpItsNumber) {
  start();
  auto rx = receiver(builders::GetCountersAddress(rsn_));
  ASSERT_TRUE(rx);
  // Numbers for the two text fields: the status file has nothing to send.
  const std::string bad =
      "<DiagnosticDataTransmission><Header operator=\"ORVEL\"/><OperatingData>"
      "<OpDat id=\"1\" val=\"5\"/><OpDat id=\"49\" val=\"7\"/><OpDat id=\"50\" val=\"8\"/>"
      "</OperatingData></DiagnosticDataTransmission>";
  auto rs = request("POST", "/orvel/3/counters", bad);
  EXPECT_EQ(rs.status, 500);
  // Only the start of the body is compared, so the detail after the last colon may change without
  // breaking the test.
  EXPECT_TRUE(
      rs.body.starts_with("<error><message>[ERROR] Failed to send counters: failed to "
                          "convert all counters to AMQP payload: "))
      << rs.body;
  // The operating counters arrive although the post was answered 500: the failure of one file does
  // not hold back the other.
  auto first = rx->Receive(10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(text(onlyMap(*first), "enumeration"), "orvel-operating-counters");
  EXPECT_EQ(first->properties.at("sequence"), base::Value(int64_t{1}));

  const std::string good = readFile(examples() / "documents" / "counters.xml");
  ASSERT_EQ(request("POST", "/orvel/3/counters", good).status, 204);
  ASSERT_EQ(request("POST", "/orvel/3/counters", good).status, 204);
  std::vector<int64_t> sequences;
  for (int i = 0; i < 4; ++i) {
    auto m = rx->Receive(10s);
    ASSERT_TRUE(m.has_value());
    sequences.push_back(std::get<int64_t>(m->properties.at("sequence").storage()));
  }
  // Two good documents with two messages each give 2, 2, 3, 3. A number handed back after the
  // failure would show as 1, 1, 2, 2.
  EXPECT_EQ(sequences, (std::vector<int64_t>{2, 2, 3, 3}));
}

// Follows the set of open events through four reports: {1, 2} opens both, {2, 3} opens 3 and
// closes 1, the same set again sends nothing, and an empty report closes 2 and 3. Each step builds
// on the state left by the one before.
TEST_F(VendorApiTest, EventsOpenCloseAndRepeatsGiveNothing) {
  start();
  auto rx = receiver(builders::GetEventsAddress(rsn_));
  ASSERT_TRUE(rx);
  // ASSERT macros need a function returning void, so this lambda records a failure with EXPECT and
  // hands back an empty message.
  auto next = [&] {
    auto m = rx->Receive(10s);
    EXPECT_TRUE(m.has_value());
    return m.value_or(tmxtest::ReceivedMessage{});
  };

  ASSERT_EQ(request("POST", "/orvel/3/diagevents", eventsReport({"1", "2"}, "2024-03-07T09:00:00Z"))
                .status,
            204);
  for (int64_t seq = 1; seq <= 2; ++seq) {
    auto m = next();
    EXPECT_TRUE(m.durable);
    // 604800000 ms is 7 days.
    EXPECT_EQ(m.ttlMs, 604800000);
    EXPECT_EQ(m.priority, 4);
    EXPECT_EQ(m.properties.at("tmx-message-type"), base::Value("event"));
    EXPECT_EQ(m.properties.at("sequence"), base::Value(seq));
    const auto body = onlyMap(m);
    // Event messages pad the code to four digits, so id "1" becomes "0001". The open-events
    // message sends the id as it was reported.
    EXPECT_EQ(text(body, "code"), seq == 1 ? "0001" : "0002");
    EXPECT_EQ(text(body, "reported_by"), "RCU");
    EXPECT_EQ(text(body, "category"), "2");
    EXPECT_EQ(text(body, "opened"), "2024-03-07T08:15:30.042Z");
    // An open event has no "closed" key at all, rather than an empty one.
    EXPECT_EQ(body.count("closed"), 0u);
  }

  ASSERT_EQ(
      request("POST", "/orvel/3/diagevents", eventsReport({"2", "3"}, "2024-03-07T10:30:00+01:00"))
          .status,
      204);
  // Within one report new events are sent before closed ones, so 3 opens with sequence 3 and 1
  // closes with sequence 4.
  auto opened = next();
  EXPECT_EQ(text(onlyMap(opened), "code"), "0003");
  auto closed = next();
  EXPECT_EQ(text(onlyMap(closed), "code"), "0001");
  // The closing time is the report's cTs converted to UTC: 10:30 at +01:00 becomes 09:30, written
  // with milliseconds.
  EXPECT_EQ(text(onlyMap(closed), "closed"), "2024-03-07T09:30:00.000Z");
  EXPECT_EQ(closed.properties.at("sequence"), base::Value(int64_t{4}));

  // The same report again: nothing.
  ASSERT_EQ(
      request("POST", "/orvel/3/diagevents", eventsReport({"2", "3"}, "2024-03-07T10:31:00+01:00"))
          .status,
      204);
  // The repeated report has a later cTs, so this also shows that a new report time alone sends
  // nothing. Absence can only be shown by waiting, hence the short limit.
  EXPECT_FALSE(rx->Receive(700ms).has_value());

  // No events at all: every open one closes.
  ASSERT_EQ(request("POST", "/orvel/3/diagevents", eventsReport({}, "2024-03-07T11:00:00Z")).status,
            204);
  // The order of the two closings is left open, so the codes are collected in a set. The same code
  // twice would leave one element and fail the comparison.
  std::set<std::string> closedCodes;
  for (int i = 0; i < 2; ++i) {
    auto m = next();
    closedCodes.insert(text(onlyMap(m), "code"));
    EXPECT_EQ(text(onlyMap(m), "closed"), "2024-03-07T11:00:00.000Z");
  }
  EXPECT_EQ(closedCodes, (std::set<std::string>{"0002", "0003"}));
}

TEST_F(VendorApiTest, OpenEventsAreResentPeriodically) {
  start({.openEvents = true});
  auto rx = receiver(builders::GetEventsAddress(rsn_));
  ASSERT_TRUE(rx);
  auto first = rx->Receive(10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->properties.at("tmx-message-type"), base::Value("openevents"));
  EXPECT_EQ(first->properties.at("sequence"), base::Value(int64_t{1}));
  EXPECT_TRUE(first->durable);
  EXPECT_EQ(first->ttlMs, 10800000);
  EXPECT_EQ(text(onlyMap(*first), "reported_by"), "RCU");
  // With nothing open the message is still sent, and it carries "events" as an empty list rather
  // than leaving the key out.
  EXPECT_TRUE(std::get<base::List>(onlyMap(*first).at("events").storage()).empty());

  ASSERT_EQ(
      request("POST", "/orvel/3/diagevents", eventsReport({"7", "12345"}, "2024-03-07T09:00:00Z"))
          .status,
      204);
  // Event messages share this address with the periodic ones, and empty lists sent before the
  // report may still be queued, so both are skipped. The first list that is not empty must already
  // hold both events. Twenty messages bound the search.
  for (int i = 0; i < 20; ++i) {
    auto m = rx->Receive(10s);
    ASSERT_TRUE(m.has_value());
    if (m->properties.at("tmx-message-type") != base::Value("openevents")) continue;
    const auto map = onlyMap(*m);
    const auto& list = std::get<base::List>(map.at("events").storage());
    if (list.empty()) continue;
    std::set<std::string> codes;
    for (const auto& e : list) {
      const auto entry = asStringMap(e);
      codes.insert(text(entry, "code"));
      EXPECT_EQ(text(entry, "opened"), "2024-03-07T08:15:30.042Z");
    }
    EXPECT_EQ(codes, (std::set<std::string>{"7", "12345"}));  // not padded
    return;
  }
  FAIL() << "no open-events message listed the events";
}

// The cases run in order against one server and some depend on earlier ones: the measurements
// version reads "0" until the post of version 4.2 and "4.2" afterwards. Content types may carry a
// charset parameter, but "Text/XML" is refused because of its capitals. The key %2E%2E is the
// encoded form of ".." and must be refused in the same way.
TEST_F(VendorApiTest, EndpointTable) {
  start();
  struct Case {
    std::string method, path, body, contentType;
    int status;
    std::string wantBody;  // "*" = not checked
  } cases[] = {
      {"POST", "/orvel/3/diagevents", eventsReport({}, "x"), "application/json", 400,
       std::string(kContentTypeError)},
      {"POST", "/orvel/3/diagevents", "<D><Header operator=\"o\"/></D>", "text/xml", 400,
       "<error><message>[ERROR] Failed to parse content: element StatusInfo not "
       "found</message></error>"},
      {"POST", "/orvel/3/diagevents", eventsReport({}, "x"), "text/xml; charset=utf-8", 204, ""},
      {"POST", "/orvel/3/counters", "<x/>", "Text/XML", 400, std::string(kContentTypeError)},
      {"POST", "/orvel/3/counters", "<DiagnosticDataTransmission><Operat", "text/xml", 400, "*"},
      {"POST", "/orvel/3/diaghistory", "<history/>", "application/xml", 204, ""},
      {"POST", "/orvel/3/diaghistory", "<history/>", "", 400, std::string(kContentTypeError)},
      {"POST", "/orvel/3/swversions", "<sw/>", "text/xml", 204, ""},
      {"GET", "/orvel/3/specification/measurements", "", "", 200, "0"},
      {"POST", "/orvel/3/specification/measurements", "<Config version=\"4.2\"><Signals/></Config>",
       "text/xml", 204, ""},
      {"GET", "/orvel/3/specification/measurements", "", "", 200, "4.2"},
      {"POST", "/orvel/3/specification/counters",
       readFile(examples() / "specifications" / "counters.xml"), "text/xml", 204, ""},
      {"GET", "/orvel/3/specification/counters", "", "", 200, "1"},
      {"POST", "/orvel/3/specification/xyz", "<x/>", "text/plain", 400,
       std::string(kContentTypeError)},
      {"GET", "/orvel/3/specification/..", "", "", 400,
       "<error><message>[ERROR] invalid specification key</message></error>"},
      {"POST", "/orvel/3/specification/%2E%2E", "<x/>", "text/xml", 400,
       "<error><message>[ERROR] invalid specification key</message></error>"},
      {"OPTIONS", "/orvel/3/counters", "", "", 204, ""},
      {"OPTIONS", "/orvel/3/specification/diag", "", "", 204, ""},
      {"GET", "/orvel/3/diagevents", "", "", 405, "*"},
      {"GET", "/livez", "", "", 200, "*"},
      {"GET", "/readyz", "", "", 200, "*"},
  };
  for (const auto& c : cases) {
    auto rs = request(c.method, c.path, c.body, c.contentType);
    EXPECT_EQ(rs.status, c.status) << c.method << " " << c.path << " " << c.contentType;
    if (c.wantBody != "*") {
      EXPECT_EQ(rs.body, c.wantBody) << c.method << " " << c.path;
    }
    // Errors are XML even for GET requests, whose successful answers are plain text.
    if (c.status == 400) {
      EXPECT_EQ(rs.Header("Content-Type"), "text/xml");
    }
    if (c.method == "OPTIONS") {
      EXPECT_EQ(rs.Header("Accept"), "text/xml");
      EXPECT_EQ(rs.Header("Access-Control-Allow-Methods"), "GET, POST");
      EXPECT_EQ(rs.Header("Access-Control-Allow-Headers"), "Content-Type");
    }
    // The health endpoints lie outside /orvel and are not expected to carry the cross-origin
    // header. Error answers are not checked for it either.
    if (c.status == 204 || c.status == 200) {
      if (c.path.starts_with("/orvel")) {
        EXPECT_EQ(rs.Header("Access-Control-Allow-Origin"), "*");
      }
    }
    if (c.method == "GET" && c.status == 200 && c.path.starts_with("/orvel")) {
      EXPECT_EQ(rs.Header("Content-Type"), "text/plain");
    }
  }
  // The specification is kept byte for byte in a file named after its key.
  EXPECT_EQ(readFile(dir_ / "measurements.xml"), "<Config version=\"4.2\"><Signals/></Config>");
}

TEST_F(VendorApiTest, OversizedBodiesAre413AndTheServerGoesOn) {
  start({.maxBodyBytes = 1u << 20});
  RawClient client(port_);
  // The header announces 52428800 bytes, 50 times the 1 MiB limit, but only the first tag is sent.
  // The 413 must therefore come from the announced length, as a server waiting for the whole body
  // would never answer.
  ASSERT_TRUE(
      client.Send("POST /orvel/3/counters HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
                  "Content-Length: 52428800\r\n\r\n<DiagnosticDataTransmission>"));
  auto rs = client.Read(10s);
  ASSERT_TRUE(rs.has_value());
  EXPECT_EQ(rs->status, 413);
  EXPECT_EQ(request("GET", "/livez").status, 200);
}

// A report still waiting for the event handler when the shutdown limit
// passes is answered 503 then; the shutdown waits no longer than that.
TEST_F(VendorApiTest, WaitingEventReportIsAnswered503WhenTheShutdownLimitPasses) {
  start({.startEventHandler = false, .shutdownLimit = 500ms});
  // A report is answered 204 once it is queued, not once it is handled, so this returns although
  // no event handler runs.
  ASSERT_EQ(request("POST", "/orvel/3/diagevents", eventsReport({"1"}, "x")).status,
            204);  // fills the queue
  // request() would block until the answer, which comes only during the shutdown, so this report
  // is sent through a client that is read later.
  RawClient waiting(port_);
  const std::string body = eventsReport({"2"}, "x");
  ASSERT_TRUE(
      waiting.Send("POST /orvel/3/diagevents HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
                   "Content-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body));
  // Shutting down before the report is really blocked on the queue would test a different path, so
  // the test waits until the queue counts one waiting writer.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return queue_.TEST_PuttersWaiting() == 1; }, 30s))
      << "the report waits for the full queue";

  const auto before = std::chrono::steady_clock::now();
  shutdownHttp_();
  // The lower bound shows that the shutdown gave the waiting report its full 500 ms before
  // refusing it.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 500ms);
  auto rs = waiting.Read(5s);
  ASSERT_TRUE(rs.has_value());
  EXPECT_EQ(rs->status, 503);
  EXPECT_EQ(rs->body, "<error><message>[ERROR] service is stopping</message></error>");
  // Stopped here rather than left to TearDown, so that the upper time bound covers the background
  // work too. The bound is scaled for slow machines.
  scope_.Stop();
  scope_.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s * base::testing::TimeScale());
}

}  // namespace
