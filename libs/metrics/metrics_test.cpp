/*
 * Runs the metrics facade against both of its back ends and reads the results back, from the
 * Prometheus registry with findSeries and from the chain-monitoring store with
 * chainMonitoringLines. Most tests share a fixture that supplies the facade, stop scope, registry
 * and test clock; they start the facade, record, then compare exact values. The exact line lists
 * hold only if the chain-monitoring store starts each test without leftover metrics. Tests of the
 * middleware and of the free recording functions go through the process's installed recorder
 * instead, which InstalledFor swaps in and puts back.
 */
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include "libs/base/stop_scope.h"
#include "libs/base/testing/free_port.h"
#include "libs/base/testing/test_clock.h"
#include "libs/base/timestamp.h"
#include "libs/chainmonitoring/chainmonitoring.h"
#include "libs/logging/testing/log_capture.h"
#include "libs/metrics/metrics.h"
#include "libs/metrics/middleware.h"
#include "libs/metrics/testing/facade_fixture.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;
using test_support::BothBackEnds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The series of family `name` whose labels include `labels`.
std::optional<prometheus::ClientMetric> findSeries(
    const prometheus::Registry& registry, const std::string& name,
    const std::map<std::string, std::string>& labels) {
  // Collect gives a snapshot and the match is returned as a copy, so a series found earlier does
  // not follow later recordings; tests call this again to see a new value. With empty `labels` the
  // first series of the family matches.
  auto families = registry.Collect();
  for (const auto& family : families) {
    if (family.name != name) continue;
    for (const auto& metric : family.metric) {
      std::map<std::string, std::string> got;
      for (const auto& l : metric.label) got[l.name] = l.value;
      bool match = true;
      // The count check must come before got[k]: operator[] would insert an empty value, and a
      // missing label would then equal an expected empty one, such as {"path", ""}.
      for (const auto& [k, v] : labels) match = match && got.count(k) && got[k] == v;
      if (match) return metric;
    }
  }
  return std::nullopt;
}

// Counts label sets, not families: one family with three series and another with two give 5.
size_t seriesCount(const prometheus::Registry& registry) {
  size_t n = 0;
  for (const auto& family : registry.Collect()) n += family.metric.size();
  return n;
}

// "check line" of every chain-monitoring metric with a value.
std::vector<std::string> chainMonitoringLines() {
  std::vector<std::string> lines;
  (void)chainmonitoring::storeInstance().ForEachMetric(
      [&](const std::string&, const chainmonitoring::Identifiable& metric) {
        // One metric may yield several lines. The cast is to a reference, so a metric that is no
        // Marshaler throws std::bad_cast and fails the test instead of being skipped.
        for (const auto& line :
             dynamic_cast<const chainmonitoring::Marshaler&>(metric).MarshalLines()) {
          lines.push_back(line);
        }
        return base::Status{};
      });
  // Sorting makes the result independent of the store's visiting order, so callers list expected
  // lines alphabetically, with "multi,gauge" before "multi,rate".
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Installs `recorder` as the process's recorder for the scope of a test.
class InstalledFor {
 public:
  // The initializer reads the current recorder before the body replaces it; the other way round,
  // the destructor would put back `recorder` itself. `recorder` is not owned and must outlive this
  // object.
  explicit InstalledFor(Recorder& recorder) : previous_(InstalledRecorder()) {
    InstallRecorder(&recorder);
  }
  ~InstalledFor() { InstallRecorder(previous_); }
  // A copy would restore the previous recorder a second time, possibly over one installed in
  // between.
  InstalledFor(const InstalledFor&) = delete;
  InstalledFor& operator=(const InstalledFor&) = delete;

 private:
  // Not owned, and null if no recorder was installed; restoring null uninstalls.
  Recorder* previous_;
};

class FacadeTest : public test_support::FacadeFixture {};

// Rejected configurations must leave the facade unconfigured, and recording into it must then be
// harmless and without effect on either back end.
TEST_F(FacadeTest, ConfigurationErrorsLeaveTheFacadeSilent) {
  const int64_t port = base::testing::FreePort();
  struct Case {
    std::optional<Config> config;
    std::string error;
  };
  // A port alone enables nothing: the third case has one but leaves Prometheus off. The last two
  // show that port 0 is refused with or without chain monitoring.
  const std::vector<Case> cases = {
      {std::nullopt, "config cannot be nil"},
      {Config{false, std::nullopt}, "no metrics types enabled"},
      {Config{false, PrometheusConfig{port, false}}, "no metrics types enabled"},
      {Config{true, PrometheusConfig{0, true}}, "port cannot be zero when prometheus is enabled"},
      {Config{false, PrometheusConfig{0, true}}, "port cannot be zero when prometheus is enabled"},
  };
  // The cases share one facade, so each failed Start must leave it able to judge the next
  // configuration afresh.
  for (const auto& c : cases) {
    auto result = facade_.Start(scope_, c.config, std::nullopt);
    // Has to stop the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().Text(), c.error);
  }
  EXPECT_FALSE(facade_.configured());
  facade_.RecordUDPMetrics(Prefix::FromRS, "rx", "RCU", "a", "connection_0", "success");
  facade_.RecordAMQPMetrics(Prefix::ToTAVI, "a", "counters", "sent_ok", "tx", clock_.SteadyNow());
  facade_.RecordTrainMode("RCU", "x", 1);
  facade_.RecordHTTPMetrics("p", "GET", "RCU", "200", clock_.SteadyNow());
  EXPECT_THAT(chainMonitoringLines(), IsEmpty());
  EXPECT_TRUE(registry_->Collect().empty());
  facade_.ServeMetrics(scope_)();  // a no-op
}

// The second Start asks for Prometheus too and must change nothing. The empty registry proves it,
// as a start with both back ends creates the measurement tick series at once.
TEST_F(FacadeTest, ConfiguresOnce) {
  ASSERT_TRUE(facade_.Start(scope_, Config{true, std::nullopt}, std::nullopt));
  EXPECT_FALSE(facade_.Start(scope_, BothBackEnds(), std::nullopt));
  EXPECT_TRUE(registry_->Collect().empty());
}

TEST_F(FacadeTest, ChainMonitoringOnly) {
  // Declared before Start so that the capture also covers what starting logs.
  logging::testing::LogCapture logs;
  const int64_t port = base::testing::FreePort();
  // Prometheus gets a usable port but stays disabled, so the port must not be enough to start the
  // HTTP interface.
  ASSERT_TRUE(facade_.Start(scope_, Config{true, PrometheusConfig{port, false}}, std::nullopt));
  facade_.RecordUDPMetrics(Prefix::FromRS, "rx", "RCU", "239.1.1.1:60300", "connection_0",
                           "success");
  facade_.RecordTrainMode("RCU", "x", 2);
  // RecordTrainMode takes no prefix, yet its line carries FromRS like the UDP one. Gauges print a
  // whole value with a decimal, 2 as "2.0", while rates print plain integers.
  EXPECT_THAT(chainMonitoringLines(),
              ElementsAre("multi,gauge FromRS_RCU,trainmode_x 2.0",
                          "multi,rate FromRS_RCU,connection_0_rx_success 1"));
  EXPECT_TRUE(registry_->Collect().empty());
  // ServeMetrics returns a callable and the second pair of parentheses runs it here, on the test's
  // thread. It has to return at once, or the test would hang.
  facade_.ServeMetrics(scope_)();
  EXPECT_TRUE(logs.With(fmt::format("HTTP interface starting on :{}", port)).empty());
}

// The mirror image of the chain-monitoring test: the same kind of recording must reach the
// registry and leave the other store empty.
TEST_F(FacadeTest, PrometheusOnly) {
  ASSERT_TRUE(facade_.Start(
      scope_, Config{false, PrometheusConfig{base::testing::FreePort(), true}}, std::nullopt));
  facade_.RecordUDPMetrics(Prefix::FromRS, "rx", "RCU", "a", "connection_0", "success");
  EXPECT_THAT(chainMonitoringLines(), IsEmpty());
  auto rx = findSeries(*registry_, "udp_receive_count", {{"device", "RCU"}});
  ASSERT_TRUE(rx);
  EXPECT_EQ(rx->counter.value, 1);
}

// The direction picks the Prometheus family, rx for udp_receive_count and tx for udp_send_count.
// Chain monitoring instead puts the direction into the check name, so an unknown direction is
// still counted there.
TEST_F(FacadeTest, UDPFrames) {
  ASSERT_TRUE(facade_.Start(scope_, BothBackEnds(), std::nullopt));
  // Equal labels must add up in one series: the three recordings give a value of 3, not three
  // series.
  for (int i = 0; i < 3; ++i) {
    facade_.RecordUDPMetrics(Prefix::FromRS, "rx", "RCU", "0.0.0.0:60300", "connection_0",
                             "success");
  }
  facade_.RecordUDPMetrics(Prefix::FromRS, "tx", "RCU", "0.0.0.0:60300", "connection_0", "success");
  facade_.RecordUDPMetrics(Prefix::FromRS, "sideways", "RCU", "0.0.0.0:60300", "connection_0",
                           "success");
  const std::map<std::string, std::string> labels = {{"device", "RCU"},
                                                     {"address", "0.0.0.0:60300"},
                                                     {"frame_name", "connection_0"},
                                                     {"result", "success"}};
  auto rx = findSeries(*registry_, "udp_receive_count", labels);
  auto tx = findSeries(*registry_, "udp_send_count", labels);
  ASSERT_TRUE(rx);
  ASSERT_TRUE(tx);
  EXPECT_EQ(rx->counter.value, 3);
  EXPECT_EQ(tx->counter.value, 1);
  // Nothing for "sideways"; the three measurement tick series exist from Configure on.
  EXPECT_EQ(seriesCount(*registry_), 2u + 3u);
  // The address is a Prometheus label but no part of these names, so frames from different
  // addresses would share a line.
  EXPECT_THAT(chainMonitoringLines(),
              ElementsAre("multi,rate FromRS_RCU,connection_0_rx_success 3",
                          "multi,rate FromRS_RCU,connection_0_sideways_success 1",
                          "multi,rate FromRS_RCU,connection_0_tx_success 1"));
}

// Each AMQP send feeds a counter and a duration histogram under the same labels, and a
// chain-monitoring rate named by message type and result.
TEST_F(FacadeTest, AMQPSendsCountAndTime) {
  ASSERT_TRUE(facade_.Start(scope_, BothBackEnds(), std::nullopt));
  // Durations are measured from the given start to the test clock's present. As nothing advances
  // the clock here, now - 2s gives exactly 2 s and now gives exactly 0 s.
  auto now = clock_.SteadyNow();
  const std::string address = "pubsub/tavi/toshore/1234/tmx/counters.v1";
  facade_.RecordAMQPMetrics(Prefix::ToTAVI, address, "counters", "sent_ok", "tx", now - 2s);
  facade_.RecordAMQPMetrics(Prefix::ToTAVI, address, "counters", "sent_ok", "tx", now);
  facade_.RecordAMQPMetrics(Prefix::ToTAVI, address, "counters", "sent_nok", "tx", now);
  const std::map<std::string, std::string> ok = {
      {"topic", address}, {"message_type", "counters"}, {"result", "sent_ok"}, {"direction", "tx"}};
  auto count = findSeries(*registry_, "amqp_messages_total", ok);
  ASSERT_TRUE(count);
  // The sent_nok recording has a result label of its own, so it must not raise this count to 3.
  EXPECT_EQ(count->counter.value, 2);
  auto duration = findSeries(*registry_, "amqp_duration_time_seconds", ok);
  ASSERT_TRUE(duration);
  EXPECT_EQ(duration->histogram.sample_count, 2u);
  EXPECT_EQ(duration->histogram.sample_sum, 2.0);  // the test clock stands still
  std::vector<double> bounds;
  for (const auto& b : duration->histogram.bucket) bounds.push_back(b.upper_bound);
  // Fixes the bucket bounds in seconds. The infinite bound comes last and takes durations above 10
  // s.
  EXPECT_THAT(bounds, ElementsAre(0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10,
                                  std::numeric_limits<double>::infinity()));
  EXPECT_EQ(duration->histogram.bucket[0].cumulative_count, 1u);  // <= 5 ms: the one of 0 s
  // Buckets are cumulative. The 2 s sample lies above the bound of 1 s at index 7 and first counts
  // at index 8, where it joins the 0 s sample.
  EXPECT_EQ(duration->histogram.bucket[8].cumulative_count, 2u);  // <= 2.5 s: both
  EXPECT_THAT(chainMonitoringLines(), ElementsAre("multi,rate ToTAVI_AMQP,counters_sent_nok 1",
                                                  "multi,rate ToTAVI_AMQP,counters_sent_ok 2"));
}

// A later recording for the same source and mode replaces the value in both back ends: 1 followed
// by 0.5 reads 0.5, not 1.5.
TEST_F(FacadeTest, TrainModeIsAGauge) {
  ASSERT_TRUE(facade_.Start(scope_, BothBackEnds(), std::nullopt));
  facade_.RecordTrainMode("RCU", "x", 1);
  facade_.RecordTrainMode("RCU", "x", 0.5);
  auto mode = findSeries(*registry_, "trainmode", {{"source", "RCU"}, {"trainmode", "x"}});
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->gauge.value, 0.5);
  EXPECT_THAT(chainMonitoringLines(), ElementsAre("multi,gauge FromRS_RCU,trainmode_x 0.5"));
}

TEST_F(FacadeTest, OutboxGaugesDropsBySentAndTheStoreState) {
  ASSERT_TRUE(facade_.Start(scope_, BothBackEnds(), std::nullopt));
  // Starting alone must not expose the outbox families; the first outbox recording does.
  EXPECT_FALSE(findSeries(*registry_, "outbox_messages", {})) << "made on the first recording";
  facade_.RecordOutboxSize(12, 3456);
  facade_.RecordOutboxOldestAge(7.5);
  // No writable state has been recorded yet, so the 1 is the gauge's initial value; the later
  // RecordOutboxWritable(false) turns it to 0.
  EXPECT_EQ(findSeries(*registry_, "outbox_writable", {})->gauge.value, 1) << "writable at first";
  // Drops are counted per pair of reason and kind and by the amount given, not per call: 3 and 2
  // for full measurements make 5, while the rejected event stays apart at 1.
  facade_.RecordOutboxDropped("full", "measurements", 3);
  facade_.RecordOutboxDropped("rejected", "events", 1);
  facade_.RecordOutboxDropped("full", "measurements", 2);
  facade_.RecordOutboxSent("counters", 4);
  facade_.RecordOutboxStoreDamaged();
  facade_.RecordOutboxWritable(false);
  EXPECT_EQ(findSeries(*registry_, "outbox_messages", {})->gauge.value, 12);
  EXPECT_EQ(findSeries(*registry_, "outbox_bytes", {})->gauge.value, 3456);
  EXPECT_EQ(findSeries(*registry_, "outbox_oldest_age_seconds", {})->gauge.value, 7.5);
  EXPECT_EQ(findSeries(*registry_, "outbox_writable", {})->gauge.value, 0);
  EXPECT_EQ(findSeries(*registry_, "outbox_store_damaged_total", {})->counter.value, 1);
  EXPECT_EQ(findSeries(*registry_, "outbox_sent_total", {{"kind", "counters"}})->counter.value, 4);
  struct Case {
    const char* reason;
    const char* kind;
    double count;
  };
  for (const Case& c : {Case{"full", "measurements", 5}, Case{"rejected", "events", 1}}) {
    auto series =
        findSeries(*registry_, "outbox_dropped_total", {{"reason", c.reason}, {"kind", c.kind}});
    ASSERT_TRUE(series) << c.reason;
    EXPECT_EQ(series->counter.value, c.count) << c.reason;
  }
  // This pair was never recorded, so the series can only come from the setup done at the first
  // recording.
  auto unused = findSeries(*registry_, "outbox_dropped_total",
                           {{"reason", "damaged"}, {"kind", "openevents"}});
  ASSERT_TRUE(unused) << "every reason and kind is exposed from the first recording";
  EXPECT_EQ(unused->counter.value, 0);
}

TEST_F(FacadeTest, EventMessagesReceivedFromTheFirstRecordingOn) {
  ASSERT_TRUE(facade_.Start(scope_, BothBackEnds(), std::nullopt));
  EXPECT_FALSE(findSeries(*registry_, "event_messages_received", {}));
  // Adding 0 changes no count but creates the series, which lets a caller show "none so far"
  // rather than no data. The two recordings of 1 below then bring it to 2.
  facade_.RecordEventMessagesReceived(0);  // exposes it at 0
  auto received = findSeries(*registry_, "event_messages_received", {});
  ASSERT_TRUE(received);
  EXPECT_EQ(received->counter.value, 0);
  facade_.RecordEventMessagesReceived(1);
  facade_.RecordEventMessagesReceived(1);
  EXPECT_EQ(findSeries(*registry_, "event_messages_received", {})->counter.value, 2);
}

// Recording the connection state for the first time creates two series: the gauge itself and the
// reconnection counter.
TEST_F(FacadeTest, AMQPConnectionGaugeAndReconnections) {
  ASSERT_TRUE(facade_.Start(scope_, BothBackEnds(), std::nullopt));
  EXPECT_FALSE(findSeries(*registry_, "amqp_connection_up", {})) << "made on the first recording";
  // Starts with false so that the gauge's 0 is a recorded state, and so that the counter is seen
  // at 0 before a reconnection happens.
  facade_.RecordAMQPConnectionUp(false);
  auto up = findSeries(*registry_, "amqp_connection_up", {});
  ASSERT_TRUE(up);
  EXPECT_EQ(up->gauge.value, 0);
  auto reconnections = findSeries(*registry_, "amqp_reconnections_total", {});
  ASSERT_TRUE(reconnections) << "exposed at 0 from the first recording on";
  EXPECT_EQ(reconnections->counter.value, 0);

  facade_.RecordAMQPConnectionUp(true);
  facade_.RecordAMQPReconnection();
  facade_.RecordAMQPReconnection();
  EXPECT_EQ(findSeries(*registry_, "amqp_connection_up", {})->gauge.value, 1);
  EXPECT_EQ(findSeries(*registry_, "amqp_reconnections_total", {})->counter.value, 2);
  // The gauge line shows just the latest state, 1.0 after false and true, while the rate line
  // counts both reconnections.
  EXPECT_THAT(chainMonitoringLines(), ElementsAre("multi,gauge ToTAVI_AMQP,connection_up 1.0",
                                                  "multi,rate ToTAVI_AMQP,reconnections 2"));
}

// Attempts are counted per endpoint and result, but their durations are gathered per endpoint
// whatever the result.
TEST_F(FacadeTest, AMQPConnectionAttemptsPerEndpointAndResult) {
  ASSERT_TRUE(facade_.Start(scope_, BothBackEnds(), std::nullopt));
  facade_.RecordAMQPConnectionAttempt("amqp://b:5672", "timeout", 5.0);
  facade_.RecordAMQPConnectionAttempt("amqp://b:5672", "refused", 0.002);
  facade_.RecordAMQPConnectionAttempt("amqp://b:5672", "refused", 0.001);
  auto refused = findSeries(*registry_, "amqp_connection_attempts_total",
                            {{"endpoint", "amqp://b:5672"}, {"result", "refused"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->counter.value, 2);
  auto timeout = findSeries(*registry_, "amqp_connection_attempts_total",
                            {{"endpoint", "amqp://b:5672"}, {"result", "timeout"}});
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->counter.value, 1);
  auto duration = findSeries(*registry_, "amqp_connection_attempt_duration_seconds",
                             {{"endpoint", "amqp://b:5672"}});
  ASSERT_TRUE(duration);
  // One timeout and two refusals share this histogram, hence 3 samples and a sum of 5.0 + 0.002 +
  // 0.001 = 5.003. The sum is compared with a tolerance because these decimals have no exact
  // binary form.
  EXPECT_EQ(duration->histogram.sample_count, 3u);
  EXPECT_DOUBLE_EQ(duration->histogram.sample_sum, 5.003);
}

// The end of a wait sets the gauge for that address and reason to 0 and keeps the series, so a
// reader can tell "no longer waiting" from "never waited".
TEST_F(FacadeTest, AMQPLinkWaitingPerAddressAndReason) {
  ASSERT_TRUE(facade_.Start(scope_, BothBackEnds(), std::nullopt));
  facade_.RecordAMQPLinkWaiting("a", "amqp:not-found", true);
  auto waiting =
      findSeries(*registry_, "amqp_link_waiting", {{"address", "a"}, {"reason", "amqp:not-found"}});
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->gauge.value, 1);
  facade_.RecordAMQPLinkWaiting("a", "amqp:not-found", false);
  EXPECT_EQ(
      findSeries(*registry_, "amqp_link_waiting", {{"address", "a"}, {"reason", "amqp:not-found"}})
          ->gauge.value,
      0);
}

// The middleware records through record.h, so into the installed recorder.
TEST_F(FacadeTest, StatsMiddleware) {
  logging::testing::LogCapture logs;
  ASSERT_TRUE(facade_.Start(scope_, BothBackEnds(), std::nullopt));
  // Must be in place before the handler runs, since the middleware has no reference to the facade.
  // As a local it is undone before the fixture's facade goes away.
  InstalledFor installed(facade_);
  // The first map turns a request target into its metric path, the second into its source; a
  // target in neither is recorded as "unknown" with source "ORVEL".
  auto middleware = RecordStatsMiddleware({{"/orvel/3/counters", "counters_v1"}},
                                          {{"/orvel/3/counters", "RCU"}}, "ORVEL");
  int calls = 0;
  // Sets a status just for the exact target. The request with a query and the one for /nowhere
  // keep the response's initial status, which is expected to be 200.
  async::Handler handler = middleware([&](async::Request& request, async::Response& response) {
    ++calls;
    if (request.target == "/orvel/3/counters") response.status = async::StatusNoContent;
  });
  struct Case {
    std::string method, target;
  };
  const std::vector<Case> cases = {
      {"POST", "/orvel/3/counters"},
      {"POST", "/orvel/3/counters"},
      {"POST", "/orvel/3/counters?x=1"},  // the query makes it unknown
      {"GET", "/nowhere"},
      {"B@D", "/orvel/3/counters"},  // no valid chain-monitoring name
  };
  for (const auto& c : cases) {
    async::Request request;
    request.method = c.method;
    request.target = c.target;
    async::Response response;
    handler(request, response);
  }
  // The middleware records but never filters: all five requests reach the inner handler, unknown
  // targets and odd methods included.
  EXPECT_EQ(calls, 5);
  // The 204 is set by the inner handler, so finding it here shows that the status is read after
  // the handler has run.
  auto counted = findSeries(
      *registry_, "http_requests_total",
      {{"path", "counters_v1"}, {"method", "POST"}, {"request_source", "RCU"}, {"status", "204"}});
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->counter.value, 2);
  auto unknown = findSeries(
      *registry_, "http_requests_total",
      {{"path", "unknown"}, {"method", "POST"}, {"request_source", "ORVEL"}, {"status", "200"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->counter.value, 1);
  // The B@D request has the same path but another method, so it is timed in a different series and
  // this one stays at 2.
  auto timed = findSeries(*registry_, "http_response_time_seconds",
                          {{"path", "counters_v1"}, {"method", "POST"}});
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->histogram.sample_count, 2u);
  EXPECT_TRUE(findSeries(*registry_, "http_requests_total", {{"method", "B@D"}}));
  // Four of the five requests appear here, 1 + 1 + 2. The B@D one is missing because its method
  // would be part of the check name; Prometheus takes it, as label values are free text.
  EXPECT_THAT(chainMonitoringLines(), ElementsAre("multi,rate FromRS_ORVEL,unknown_GET_200 1",
                                                  "multi,rate FromRS_ORVEL,unknown_POST_200 1",
                                                  "multi,rate FromRS_RCU,counters_v1_POST_204 2"));
  EXPECT_EQ(logs.With("Cannot add Chain Monitoring rate metric", "error").size(), 1u);
}

// An empty path is left out of chain monitoring, but Prometheus still counts the request, with an
// empty path label.
TEST_F(FacadeTest, EmptyMetricPathSkipsChainMonitoringOnly) {
  ASSERT_TRUE(facade_.Start(scope_, BothBackEnds(), std::nullopt));
  facade_.RecordHTTPMetrics("", "GET", "RCU", "200", clock_.SteadyNow());
  EXPECT_THAT(chainMonitoringLines(), IsEmpty());
  EXPECT_TRUE(findSeries(*registry_, "http_requests_total", {{"path", ""}}));
}

// The space in "R CU" makes the chain-monitoring name invalid. Five equal recordings must produce
// one error line, so that a bad name on a busy path does not flood the log.
TEST_F(FacadeTest, InvalidChainMonitoringNamesAreLoggedOncePerLabelSet) {
  logging::testing::LogCapture logs;
  ASSERT_TRUE(facade_.Start(scope_, Config{true, std::nullopt}, std::nullopt));
  for (int i = 0; i < 5; ++i) {
    facade_.RecordUDPMetrics(Prefix::FromRS, "rx", "R CU", "a", "connection_0", "success");
  }
  EXPECT_THAT(chainMonitoringLines(), IsEmpty());
  EXPECT_EQ(logs.With("Cannot add Chain Monitoring rate metric", "error").size(), 1u);
}

TEST_F(FacadeTest, BuildInfoAppearsOncePeriodAfterStart) {
  // A facade of its own, to give it a 200 ms period on the test clock; it shares the fixture's
  // registry so that findSeries can look there.
  Facade facade(Facade::Options{registry_, 200ms, &clock_});
  base::StopScope scope;  // ends before the facade it uses
  auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1709799330));
  ASSERT_TRUE(facade.Start(scope, BothBackEnds(),
                           NewBuildInfoConfig("tmx_orvel", "v1.2.3", "2024-03-07", start)));
  // The test clock moves only when advanced, so the background task computes the same deadline,
  // began + 200ms, however late its thread gets to run.
  const auto began = clock_.SteadyNow();
  // Without this wait the clock could advance before the task has read it, which would push the
  // deadline beyond the 200 ms advanced in total.
  ASSERT_TRUE(clock_.WaitForDeadline(began + 200ms));  // the task waits for its period
  // Stops 1 ms short of the period, so the series must still be absent; the further 1 ms below
  // reaches the deadline exactly.
  clock_.Advance(199ms);
  EXPECT_FALSE(findSeries(*registry_, "build_info", {}));
  ASSERT_TRUE(clock_.WaitForDeadline(began + 200ms)) << "still waiting before the period";
  clock_.Advance(1ms);
  // Waiting for the task to end before reading the registry keeps the check from racing with the
  // task that sets the series.
  scope.Wait();  // the task ends once it has set the series
  // The start time is formatted with the same helper as the label, so the expected text follows
  // the time zone of the machine running the test.
  auto info = findSeries(*registry_, "build_info",
                         {{"application_name", "tmx_orvel"},
                          {"version", "v1.2.3"},
                          {"build_date", "2024-03-07"},
                          {"start_time", base::FormatLocalSeconds(start)}});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->gauge.value, 1);
  // One label more than the four matched above; findSeries accepts extra labels, so the total is
  // checked separately.
  EXPECT_EQ(info->label.size(), 5u);
}

// The task waits on the test clock, which never reaches the period: Wait
// returns only because the stop woke it.
TEST_F(FacadeTest, StopBeforeThePeriodLeavesBuildInfoUnset) {
  ASSERT_TRUE(facade_.Start(scope_, BothBackEnds(),
                            NewBuildInfoConfig("tmx_orvel", "v1", "d", clock_.SystemNow())));
  // Makes sure the task is already asleep when the stop comes. Otherwise the test could pass
  // because the task saw the stop before sleeping, without the wake-up being exercised.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  scope_.Stop();
  scope_.Wait();
  EXPECT_FALSE(findSeries(*registry_, "build_info", {}));
}

TEST_F(FacadeTest, DisabledBuildInfoRegistersNothing) {
  BuildInfoConfig build = NewBuildInfoConfig("tmx_orvel", "v1", "d", {});
  build.Enabled = false;
  ASSERT_TRUE(facade_.Start(scope_, BothBackEnds(), build));
  // Looks at family names because findSeries would also report nothing for a family that is
  // registered without a series.
  for (const auto& family : registry_->Collect()) EXPECT_NE(family.name, "build_info");
}

// Four threads record into shared UDP series while each also updates a gauge of its own, so both
// creation and updates of series happen concurrently. A lost update would lower a total below
// 4000.
TEST_F(FacadeTest, ConcurrentRecording) {
  ASSERT_TRUE(facade_.Start(scope_, BothBackEnds(), std::nullopt));
  {
    // The enclosing block matters: the jthread destructors join at its end, so the totals below
    // are read after the last recording.
    std::vector<std::jthread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
      // `t` is captured by value because the loop goes on changing it while the threads run; the
      // facade is shared by reference.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 1000; ++i) {
          facade_.RecordUDPMetrics(Prefix::FromRS, "rx", "RCU", "a",
                                   fmt::format("connection_{}", i % 5), "success");
          facade_.RecordTrainMode("RCU", fmt::format("m{}", t), i);
        }
      });
    }
  }
  double total = 0;
  for (const auto& family : registry_->Collect()) {
    if (family.name != "udp_receive_count") continue;
    // i % 5 yields connection_0 to connection_4. Each thread records each name 200 times, so a
    // series ends at 800 and the five sum to 4000.
    EXPECT_EQ(family.metric.size(), 5u);
    for (const auto& m : family.metric) total += m.counter.value;
  }
  EXPECT_EQ(total, 4000);
  uint64_t cm = 0;
  for (int i = 0; i < 5; ++i) {
    // Looks up the rates by the names the facade builds from prefix and device, and from frame,
    // direction and result, so a change to that naming would make this sum wrong.
    cm += chainmonitoring::Rate("FromRS_RCU", "connection_" + std::to_string(i) + "_rx_success")
              ->GetValue();
  }
  EXPECT_EQ(cm, 4000u);
}

// The helper turns build info on without being asked; a caller who wants it off has to clear
// Enabled afterwards, as DisabledBuildInfoRegistersNothing does.
TEST(BuildInfoConfigTest, NewSetsEnabled) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  BuildInfoConfig b = NewBuildInfoConfig("tmx_orvel", "v", "date", t);
  EXPECT_TRUE(b.Enabled);
  EXPECT_EQ(b.AppName, "tmx_orvel");
  EXPECT_EQ(b.Version, "v");
  EXPECT_EQ(b.BuildDate, "date");
  EXPECT_EQ(b.StartTime, t);
}

// Notes each recording with its arguments.
class NotingRecorder final : public Recorder {
 public:
  // One line per recording, in call order: the kind, then the arguments separated by spaces.
  // Access is not locked, so recordings must come from one thread.
  std::vector<std::string> calls;

  void RecordAMQPMetrics(Prefix prefix, std::string_view address, AMQPMessageType messageType,
                         std::string_view label, Direction direction,
                         std::chrono::steady_clock::time_point start) override {
    // Writes the start time as the clock's raw tick count, which keeps the line exact and free of
    // time zones.
    note("amqp", chainmonitoring::String(prefix), address, messageType, label, direction,
         start.time_since_epoch().count());
  }
  void RecordUDPFrames(Prefix prefix, Direction dir, std::string_view device,
                       std::string_view address, std::string_view frameName,
                       std::string_view result, uint64_t count) override {
    // Single-frame recordings made with RecordUDPMetrics are expected here as well, with a count
    // of 1.
    note("udp", chainmonitoring::String(prefix), dir, device, address, frameName, result, count);
  }
  void RecordTrainMode(std::string_view source, std::string_view mode, double value) override {
    note("trainmode", source, mode, value);
  }
  void RecordMeasurementTick(std::string_view result) override { note("tick", result); }
  void RecordAMQPConnectionUp(bool up) override { note("up", up); }
  void RecordAMQPReconnection() override { note("reconnection"); }
  void RecordAMQPEndpointInUse(std::string_view endpoint, bool inUse) override {
    note("endpoint", endpoint, inUse);
  }
  void RecordAMQPConnectionAttempt(std::string_view endpoint, std::string_view result,
                                   double seconds) override {
    note("attempt", endpoint, result, seconds);
  }
  void RecordAMQPLinkWaiting(std::string_view address, std::string_view reason,
                             bool waiting) override {
    note("waiting", address, reason, waiting);
  }
  void RecordAMQPDeliveryOutcome(std::string_view outcome) override { note("outcome", outcome); }
  void RecordOutboxSize(uint64_t messages, uint64_t bytes) override {
    note("outbox", messages, bytes);
  }
  void RecordOutboxOldestAge(double seconds) override { note("oldest", seconds); }
  void RecordOutboxDropped(std::string_view reason, std::string_view kind,
                           uint64_t count) override {
    note("dropped", reason, kind, count);
  }
  void RecordOutboxSent(std::string_view kind, uint64_t count) override {
    note("sent", kind, count);
  }
  void RecordOutboxStoreDamaged() override { note("damaged"); }
  void RecordOutboxWritable(bool writable) override { note("writable", writable); }
  void RecordEventMessagesReceived(uint64_t count) override { note("events", count); }
  void RecordHTTPMetrics(std::string_view path, std::string_view method, std::string_view source,
                         std::string_view statusCode,
                         std::chrono::steady_clock::time_point start) override {
    note("http", path, method, source, statusCode, start.time_since_epoch().count());
  }

 private:
  // Needs at least one argument, since pop_back on an empty line is undefined; the callers pass at
  // least the kind.
  template <typename... Args>
  void note(Args&&... args) {
    // The fold over the comma operator runs left to right, so arguments appear in the order given.
    // Each is followed by a space and the last space is then removed: "up" and true become "up
    // true".
    std::string line;
    ((line += fmt::format("{} ", args)), ...);
    line.pop_back();
    calls.push_back(std::move(line));
  }
};

// Every recording of record.h reaches the installed recorder with its
// arguments, and none once it is uninstalled.
TEST(RecordTest, FreeFunctionsGoToTheInstalledRecorderOnly) {
  // Kept in a lambda so that the identical recordings run twice, once with a recorder installed
  // and once without.
  const auto record = [] {
    // A fixed start time makes the noted lines predictable: 7 ns appears as the final 7 of the
    // amqp and http lines.
    const auto at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(7));
    RecordAMQPMetrics(Prefix::ToTAVI, "a", "counters", kSentOk, kDirectionTx, at);
    RecordUDPMetrics(Prefix::FromRS, kDirectionRx, "RCU", "b", "connection_0", "success");
    RecordUDPFrames(Prefix::FromRS, kDirectionRx, "RCU", "b", "connection_0", "dropped", 4);
    RecordTrainMode("RCU", "x", 0.5);
    RecordMeasurementTick(kTickNoValidData);
    RecordAMQPConnectionUp(true);
    RecordAMQPReconnection();
    RecordAMQPEndpointInUse("e", false);
    RecordAMQPConnectionAttempt("e", "ok", 0.25);
    RecordAMQPLinkWaiting("q", "amqp:not-found", true);
    RecordAMQPDeliveryOutcome("released");
    RecordOutboxSize(2, 30);
    RecordOutboxOldestAge(1.5);
    RecordOutboxDropped("expired", "counters", 6);
    RecordOutboxSent("events", 3);
    RecordOutboxStoreDamaged();
    RecordOutboxWritable(false);
    RecordEventMessagesReceived(2);
    RecordHTTPMetrics("p", "GET", "RCU", "200", at);
  };
  NotingRecorder noting;
  {
    InstalledFor installed(noting);
    record();
  }
  // Compares order, number and text, so a recording that is missing, doubled or has swapped
  // arguments fails here.
  EXPECT_THAT(
      noting.calls,
      ElementsAre("amqp ToTAVI a counters sent_ok tx 7",
                  "udp FromRS rx RCU b connection_0 success 1",
                  "udp FromRS rx RCU b connection_0 dropped 4", "trainmode RCU x 0.5",
                  "tick no_valid_data", "up true", "reconnection", "endpoint e false",
                  "attempt e ok 0.25", "waiting q amqp:not-found true", "outcome released",
                  "outbox 2 30", "oldest 1.5", "dropped expired counters 6", "sent events 3",
                  "damaged", "writable false", "events 2", "http p GET RCU 200 7"));
  // Without clearing, the emptiness check at the end would see the lines of the first run.
  noting.calls.clear();
  // InstalledFor takes a reference and cannot install null, so saving and restoring is done by
  // hand here. The recorder is process-wide, and later tests rely on finding it as it was.
  Recorder* previous = InstalledRecorder();
  InstallRecorder(nullptr);
  record();  // goes nowhere
  InstallRecorder(previous);
  EXPECT_THAT(noting.calls, IsEmpty());
}

// The process-wide Start: only a successful one installs the facade as the
// recorder of record.h, so that components' recordings reach Prometheus.
TEST(ProcessStartTest, InstallsTheProcessFacadeOnSuccessOnly) {
  Recorder* before = InstalledRecorder();
  base::StopScope scope;
  // With neither back end enabled the start fails, and the recorder found at the beginning must
  // still be installed.
  ASSERT_FALSE(Start(scope, Config{false, std::nullopt}, std::nullopt));
  EXPECT_EQ(InstalledRecorder(), before);
  // The process-wide facade can be configured just once, so when the tests are repeated in one
  // process the Start below would fail for that reason alone.
  if (metricsInstance().configured()) GTEST_SKIP() << "started before in this process (a repeat)";
  ASSERT_TRUE(
      Start(scope, Config{false, PrometheusConfig{base::testing::FreePort(), true}}, std::nullopt));
  EXPECT_EQ(InstalledRecorder(), &metricsInstance());
  // The process-wide registry is shared with other code in this process, so a device name of its
  // own keeps the count of 1 from mixing with other series.
  const std::string device = "process_start_" + std::to_string(::getpid());
  RecordUDPMetrics(Prefix::FromRS, kDirectionRx, device, "a", "connection_0", "success");
  auto rx = findSeries(*PrometheusRegistry(), "udp_receive_count", {{"device", device}});
  ASSERT_TRUE(rx);
  EXPECT_EQ(rx->counter.value, 1);
  EXPECT_FALSE(Start(scope, Config{true, std::nullopt}, std::nullopt)) << "started once only";
}

// A name is the prefix's text and the given parts joined by underscores; the chain-monitoring
// lines expected above begin with such names.
TEST(PrefixNameTest, ServiceExamples) {
  EXPECT_EQ(GetName(Prefix::ToTAVI, {"AMQP"}), "ToTAVI_AMQP");
  EXPECT_EQ(GetName(Prefix::FromRS, {"RCU"}), "FromRS_RCU");
}

}  // namespace
}  // namespace metrics
