#include <zlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <nlohmann/json.hpp>

#include "libs/base/stop_scope.h"
#include "libs/chainmonitoring/chainmonitoring.h"
#include "libs/metrics/exposition.h"
#include "libs/metrics/metrics.h"
#include "libs/metrics/process_collector.h"
#include "libs/metrics/testing/facade_fixture.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using test_support::familyNamed;
using test_support::gunzip;
using test_support::parseWithPrometheusClient;

TEST(AcceptsGzipTest, Negotiation) {
  struct Case {
    std::vector<std::string> values;
    bool gzip;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"gzip"}, true},
      {{"GZIP"}, true},
      {{"deflate, gzip;q=0.5"}, true},
      {{"gzip;q=0"}, false},
      {{"gzip; q=0.0"}, false},
      {{"identity"}, false},
      {{"x-gzip"}, false},
      {{"br", " gzip "}, true},
  };
  for (const auto& c : cases) {
    async::Headers headers;
    for (const auto& v : c.values) headers.Add("Accept-Encoding", v);
    EXPECT_EQ(acceptsGzip(headers), c.gzip) << ::testing::PrintToString(c.values);
  }
}

TEST(ExpositionTest, LeavesOutEmptyFamiliesAndSortsByName) {
  auto registry = std::make_shared<prometheus::Registry>();
  prometheus::BuildCounter().Name("zeta_total").Help("z").Register(*registry).Add({}).Increment();
  prometheus::BuildCounter().Name("empty_total").Help("e").Register(*registry);
  prometheus::BuildGauge().Name("alpha").Help("a").Register(*registry).Add({{"k", "v"}}).Set(2);
  auto text = Expose({registry});
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, Not(HasSubstr("empty_total")));
  EXPECT_LT(text->find("alpha"), text->find("zeta_total"));
  EXPECT_THAT(*text, HasSubstr("alpha{k=\"v\"} 2"));
}

TEST(ExpositionTest, HandlerAnswersTextOrGzip) {
  auto registry = std::make_shared<prometheus::Registry>();
  prometheus::BuildCounter()
      .Name("hits_total")
      .Help("Hits.")
      .Register(*registry)
      .Add({})
      .Increment();
  async::Handler handler = ExpositionHandler({registry});

  async::Request plain;
  async::Response plainResponse;
  handler(plain, plainResponse);
  EXPECT_EQ(plainResponse.status, 200);
  EXPECT_EQ(plainResponse.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_FALSE(plainResponse.headers.Has("Content-Encoding"));
  EXPECT_THAT(plainResponse.body, HasSubstr("hits_total 1"));

  async::Request zipped;
  zipped.headers.Add("Accept-Encoding", "gzip, deflate");
  async::Response zippedResponse;
  handler(zipped, zippedResponse);
  EXPECT_EQ(zippedResponse.status, 200);
  EXPECT_EQ(zippedResponse.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(zippedResponse.body), plainResponse.body);
}

TEST(ProcessCollectorTest, ReadsTheProcessFamilies) {
  auto families = ProcessCollector().Collect();
  std::map<std::string, double> values;
  for (const auto& f : families) {
    ASSERT_EQ(f.metric.size(), 1u);
    values[f.name] = f.type == prometheus::MetricType::Counter ? f.metric[0].counter.value
                                                               : f.metric[0].gauge.value;
  }
  ASSERT_EQ(values.size(), 6u);
  EXPECT_GE(values["process_cpu_seconds_total"], 0);
  EXPECT_GT(values["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GT(values["process_virtual_memory_bytes"], values["process_resident_memory_bytes"]);
  EXPECT_GE(values["process_open_fds"], 3);
  EXPECT_GE(values["process_max_fds"], values["process_open_fds"]);
  // Real time: the start time is the kernel's, read from /proc.
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(values["process_start_time_seconds"], now, 3600);
}

// A facade (on a test clock) that has recorded into every family of the
// service, with awkward label values, and its build information set.
class ServiceFamiliesTest : public test_support::FacadeFixture {
 protected:
  void SetUp() override {
    FacadeFixture::SetUp();
    ASSERT_TRUE(
        facade_.Start(scope_, test_support::BothBackEnds(),
                      NewBuildInfoConfig("tmx_orvel", "v1", "2024-03-07", clock_.SystemNow())));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(std::chrono::seconds(60));
    scope_.Wait();  // the build-information task has set its series
    const auto now = clock_.SteadyNow();
    facade_.RecordAMQPMetrics(Prefix::ToTAVI, "pubsub/tavi/toshore/1/tmx/events.v1", "events",
                              "sent_ok", "tx", now - 30ms);
    facade_.RecordUDPMetrics(Prefix::FromRS, "rx", "RCU", "[::]:60300", "connection_0", "success");
    facade_.RecordUDPMetrics(Prefix::FromRS, "tx", "RCU", "a\"b\\c\nd", "connection_1", "timeout");
    facade_.RecordTrainMode("RCU", "x", 1.5);
    facade_.RecordHTTPMetrics("unknown", "POST", "ORVEL", "200", now);
    facade_.RecordMeasurementTick(kTickPublished);
    facade_.RecordAMQPConnectionUp(true);
    facade_.RecordAMQPReconnection();
    facade_.RecordAMQPEndpointInUse("amqps://user:xxxxx@broker:5671", true);
    facade_.RecordAMQPDeliveryOutcome("rejected");
    facade_.RecordOutboxSize(12, 3456);
    facade_.RecordOutboxOldestAge(0.25);
    facade_.RecordOutboxDropped("full", "measurements", 3);
    facade_.RecordEventMessagesReceived(1);
  }

  Collectables sources() const { return {registry_, std::make_shared<ProcessCollector>()}; }
};

TEST_F(ServiceFamiliesTest, IndependentParserAcceptsTheServiceExposition) {
  auto text = Expose(sources());
  ASSERT_TRUE(text);

  nlohmann::json families = parseWithPrometheusClient(*text);
  // The parser drops "_total" from counter family names.
  for (const char* name : {"amqp_messages", "amqp_duration_time_seconds", "http_requests",
                           "http_response_time_seconds", "udp_send_count", "udp_receive_count",
                           "trainmode", "build_info", "process_cpu_seconds",
                           "process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_open_fds", "process_max_fds", "process_start_time_seconds"}) {
    EXPECT_NE(familyNamed(families, name), nullptr) << name;
  }
  EXPECT_EQ(familyNamed(families, "http_send_count"), nullptr);
  EXPECT_EQ(familyNamed(families, "http_send_time_seconds"), nullptr);

  const auto* udp = familyNamed(families, "udp_send_count");
  ASSERT_NE(udp, nullptr);
  EXPECT_EQ((*udp)["type"], "counter");
  EXPECT_EQ((*udp)["samples"][0]["labels"]["address"], "a\"b\\c\nd");
  const auto* duration = familyNamed(families, "amqp_duration_time_seconds");
  ASSERT_NE(duration, nullptr);
  EXPECT_EQ((*duration)["type"], "histogram");
  int buckets = 0;
  for (const auto& s : (*duration)["samples"]) {
    if (s["name"] == "amqp_duration_time_seconds_bucket") ++buckets;
    if (s["name"] == "amqp_duration_time_seconds_bucket" && s["labels"]["le"] == "0.025") {
      EXPECT_EQ(s["value"], 0);
    }
    if (s["name"] == "amqp_duration_time_seconds_bucket" && s["labels"]["le"] == "0.05") {
      EXPECT_EQ(s["value"], 1);
    }
  }
  EXPECT_EQ(buckets, 12);
  const auto* info = familyNamed(families, "build_info");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ((*info)["samples"][0]["value"], 1);
  EXPECT_EQ((*info)["samples"][0]["labels"]["application_name"], "tmx_orvel");
  const auto* mode = familyNamed(families, "trainmode");
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ((*mode)["type"], "gauge");
  EXPECT_EQ((*mode)["samples"][0]["value"], 1.5);
}

// `text` of the client library's serializer with each histogram series'
// "_count" and "_sum" lines, which it writes before the buckets, moved
// after them as "_sum", "_count" (the order of our writer).
std::string withSumAndCountAfterBuckets(const std::string& text,
                                        const std::vector<prometheus::MetricFamily>& families) {
  std::vector<std::string> histograms;
  for (const auto& f : families) {
    if (f.type == prometheus::MetricType::Histogram) histograms.push_back(f.name);
  }
  const auto isSample = [&](const std::string& line, std::string_view suffix) {
    for (const auto& h : histograms) {
      const std::string name = h + std::string(suffix);
      if (line.starts_with(name) && (line[name.size()] == '{' || line[name.size()] == ' ')) {
        return true;
      }
    }
    return false;
  };
  std::istringstream in(text);
  std::string out, line, count, sum;
  const auto flush = [&] {
    out += sum + count;
    sum.clear();
    count.clear();
  };
  while (std::getline(in, line)) {
    line += '\n';
    if (isSample(line, "_count")) {
      flush();
      count = line;
    } else if (isSample(line, "_sum")) {
      sum = line;
    } else if (isSample(line, "_bucket")) {
      out += line;
    } else {
      flush();
      out += line;
    }
  }
  flush();
  return out;
}

// The client library's serializer on the families the service exposes:
// the same bytes but for the order of each histogram's lines (it writes
// "_count" and "_sum" before the buckets), which is why /metrics keeps its
// own writer (README: what is written by hand).
TEST_F(ServiceFamiliesTest, ClientLibrarySerializerDiffersOnlyInHistogramLineOrder) {
  auto families = Collect(sources());
  ASSERT_TRUE(families);
  const std::string ours = SerializeText(*families);
  const std::string theirs = prometheus::TextSerializer().Serialize(*families);
  EXPECT_NE(ours, theirs) << "the same now: the client library's serializer can replace ours";
  EXPECT_EQ(ours, withSumAndCountAfterBuckets(theirs, *families));
  EXPECT_THAT(ours, HasSubstr("amqp_duration_time_seconds_bucket{direction=\"tx\","
                              "message_type=\"events\",result=\"sent_ok\",topic=\"pubsub/tavi/"
                              "toshore/1/tmx/events.v1\",le=\"+Inf\"} 1\n"
                              "amqp_duration_time_seconds_sum{direction=\"tx\",message_type=\""
                              "events\",result=\"sent_ok\",topic=\"pubsub/tavi/toshore/1/tmx/"
                              "events.v1\"} 0.03\n"));
}

// Beyond the service's families: a HELP text with a backslash or a line
// break, which the client library writes unescaped (a line break then cuts
// the exposition), and NaN, which it spells "Nan".
TEST(ExpositionTest, ClientLibrarySerializerLeavesHelpUnescapedAndSpellsNaNOtherwise) {
  auto registry = std::make_shared<prometheus::Registry>();
  prometheus::BuildGauge().Name("odd").Help("a\\b\nc").Register(*registry).Add({}).Set(
      std::numeric_limits<double>::quiet_NaN());
  auto families = Collect({registry});
  ASSERT_TRUE(families);
  EXPECT_EQ(SerializeText(*families), "# HELP odd a\\\\b\\nc\n# TYPE odd gauge\nodd NaN\n");
  EXPECT_EQ(prometheus::TextSerializer().Serialize(*families),
            "# HELP odd a\\b\nc\n# TYPE odd gauge\nodd Nan\n");
}
}  // namespace
}  // namespace metrics
