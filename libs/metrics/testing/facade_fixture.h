// Test helpers of the metrics library: a fixture with a facade of its own on
// a test clock, the independent exposition parser (Debian's
// python3-prometheus-client, run by /usr/bin/python3, reading a file in a
// directory of the test's own) and gunzip.
#pragma once

#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <nlohmann/json.hpp>

#include "libs/base/stop_scope.h"
#include "libs/base/testing/free_port.h"
#include "libs/base/testing/temp_dir.h"
#include "libs/base/testing/test_clock.h"
#include "libs/chainmonitoring/chainmonitoring.h"
#include "libs/metrics/metrics.h"

namespace metrics::test_support {

// A metrics section with both back ends on a port that was free (never
// served unless a test serves it).
inline Config BothBackEnds() {
  return Config{true, PrometheusConfig{base::testing::FreePort(), true}};
}

// A facade on a registry and a test clock of its own, with the
// chain-monitoring store emptied before and after each test.
class FacadeFixture : public ::testing::Test {
 protected:
  void SetUp() override { chainmonitoring::storeInstance().Reset(); }
  void TearDown() override {
    scope_.Stop();
    scope_.Wait();
    chainmonitoring::storeInstance().Reset();
  }

  base::testing::TestClock clock_;
  std::shared_ptr<prometheus::Registry> registry_ = std::make_shared<prometheus::Registry>();
  Facade facade_{Facade::Options{registry_, std::chrono::seconds(60), &clock_}};
  base::StopScope scope_;  // destroyed first: its tasks use the facade and the clock
};

using base::testing::TempDir;

inline std::string gunzip(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::array<char, 4096> buf;
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = buf.size();
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// The families that Debian's python3-prometheus-client parses from `text`,
// as [{"name", "type", "samples": [{"name", "labels", "value"}]}].
inline nlohmann::json parseWithPrometheusClient(const std::string& text) {
  TempDir dir;
  const std::string path = (dir.path() / "exposition.txt").string();
  std::ofstream(path) << text;
  std::string command = std::string("/usr/bin/python3 -c '") +
                        "import json, sys\n"
                        "from prometheus_client.parser import text_string_to_metric_families\n"
                        "out = []\n"
                        "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
                        "    out.append({\"name\": f.name, \"type\": f.type, \"samples\": [\n"
                        "        {\"name\": s.name, \"labels\": s.labels, \"value\": s.value}\n"
                        "        for s in f.samples]})\n"
                        "print(json.dumps(out))\n"
                        "' " +
                        path + " 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
  int status = pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  if (status != 0) return nlohmann::json::array();
  return nlohmann::json::parse(output);
}

inline const nlohmann::json* familyNamed(const nlohmann::json& families, const std::string& name) {
  for (const auto& f : families) {
    if (f["name"] == name) return &f;
  }
  return nullptr;
}

}  // namespace metrics::test_support
