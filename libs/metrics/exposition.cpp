/*
 * Collects metric families, writes them as Prometheus text and serves that over HTTP. For each
 * request the handler calls Expose, which gathers and sorts the families through Collect and
 * passes them to SerializeText; the text is then compressed if the client accepts gzip. Nothing is
 * cached between requests, so each scrape reads the sources anew. Failures travel as base::Result,
 * and only a failed collection turns into an error response.
 */
#include "libs/metrics/exposition.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <prometheus/metric_family.h>

#include "libs/logging/logging.h"

namespace metrics {
namespace {

// The result is a view into the caller's text, so it must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The quality of one "coding;q=..." element; 1 when absent or unreadable.
double quality(std::string_view params) {
  // Takes one parameter per turn and stops at the first q: "level=1; q=0.5" skips "level=1" and
  // returns 0.5.
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view param = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
      // strtod needs a terminated string, which a string_view does not promise, hence the copy.
      std::string value(trim(param.substr(2)));
      char* end = nullptr;
      double q = std::strtod(value.c_str(), &end);
      return end == value.c_str() ? 1.0 : q;
    }
  }
  return 1.0;
}

// Text exposition format 0.0.4, written straight into one buffer.
void appendValue(fmt::memory_buffer& out, double v) {
  // fmt would print "nan" and "inf", but the format spells these values NaN, +Inf and -Inf.
  if (std::isnan(v)) {
    fmt::format_to(std::back_inserter(out), "NaN");
  } else if (std::isinf(v)) {
    fmt::format_to(std::back_inserter(out), "{}", v > 0 ? "+Inf" : "-Inf");
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// Backslashes and newlines are escaped everywhere, as a raw newline would end the line early.
// Double quotes are escaped only in label values, which are themselves quoted; help text keeps
// them.
void appendEscaped(fmt::memory_buffer& out, std::string_view s, bool quotes) {
  for (char c : s) {
    if (c == '\\') out.append(std::string_view("\\\\"));
    else if (c == '\n') out.append(std::string_view("\\n"));
    else if (quotes && c == '"') out.append(std::string_view("\\\""));
    else out.push_back(c);
  }
}

// One sample line: name, suffix, labels plus an optional extra label, value.
void appendSample(fmt::memory_buffer& out, const std::string& name, std::string_view suffix,
                  const prometheus::ClientMetric& metric, std::string_view extraName,
                  double extraValue, double value) {
  out.append(name);
  out.append(suffix);
  // The braces appear only when there is at least one label. The extra label, "quantile" or "le",
  // comes last and carries a number, so it needs no escaping.
  if (!metric.label.empty() || !extraName.empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& label : metric.label) {
      if (!first) out.push_back(',');
      first = false;
      out.append(label.name);
      out.append(std::string_view("=\""));
      appendEscaped(out, label.value, true);
      out.push_back('"');
    }
    if (!extraName.empty()) {
      if (!first) out.push_back(',');
      out.append(extraName);
      out.append(std::string_view("=\""));
      appendValue(out, extraValue);
      out.push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
  appendValue(out, value);
  // A timestamp of 0 means none is set, and the scraper then uses its own time.
  if (metric.timestamp_ms != 0) fmt::format_to(std::back_inserter(out), " {}", metric.timestamp_ms);
  out.push_back('\n');
}

}  // namespace

std::string SerializeText(const std::vector<prometheus::MetricFamily>& families) {
  fmt::memory_buffer out;
  for (const auto& family : families) {
    if (!family.help.empty()) {
      fmt::format_to(std::back_inserter(out), "# HELP {} ", family.name);
      appendEscaped(out, family.help, false);
      out.push_back('\n');
    }
    const char* type = "untyped";
    switch (family.type) {
      case prometheus::MetricType::Counter: type = "counter"; break;
      case prometheus::MetricType::Gauge: type = "gauge"; break;
      case prometheus::MetricType::Summary: type = "summary"; break;
      case prometheus::MetricType::Histogram: type = "histogram"; break;
      case prometheus::MetricType::Untyped: type = "untyped"; break;
    }
    fmt::format_to(std::back_inserter(out), "# TYPE {} {}\n", family.name, type);
    for (const auto& m : family.metric) {
      switch (family.type) {
        case prometheus::MetricType::Counter:
          appendSample(out, family.name, "", m, "", 0, m.counter.value);
          break;
        case prometheus::MetricType::Gauge:
          appendSample(out, family.name, "", m, "", 0, m.gauge.value);
          break;
        case prometheus::MetricType::Untyped:
          appendSample(out, family.name, "", m, "", 0, m.untyped.value);
          break;
        case prometheus::MetricType::Summary:
          // Each quantile is a sample under the plain family name; only the sum and the count get
          // a suffix.
          for (const auto& q : m.summary.quantile) {
            appendSample(out, family.name, "", m, "quantile", q.quantile, q.value);
          }
          appendSample(out, family.name, "_sum", m, "", 0, m.summary.sample_sum);
          appendSample(out, family.name, "_count", m, "", 0,
                       static_cast<double>(m.summary.sample_count));
          break;
        case prometheus::MetricType::Histogram: {
          // The format requires a "+Inf" bucket equal to the total count. When the source supplies
          // none, it is added from sample_count: buckets 0.1 with 3 and 1 with 5, and 7 samples in
          // all, gain a last bucket with 7.
          bool inf = false;
          for (const auto& b : m.histogram.bucket) {
            inf = inf || std::isinf(b.upper_bound);
            appendSample(out, family.name, "_bucket", m, "le", b.upper_bound,
                         static_cast<double>(b.cumulative_count));
          }
          if (!inf) {
            appendSample(out, family.name, "_bucket", m, "le",
                         std::numeric_limits<double>::infinity(),
                         static_cast<double>(m.histogram.sample_count));
          }
          appendSample(out, family.name, "_sum", m, "", 0, m.histogram.sample_sum);
          appendSample(out, family.name, "_count", m, "", 0,
                       static_cast<double>(m.histogram.sample_count));
          break;
        }
      }
    }
  }
  return fmt::to_string(out);
}

bool acceptsGzip(const async::Headers& headers) {
  // The header may occur several times, each with a comma-separated list. The first gzip element
  // found decides: "br, gzip;q=0.5" accepts, while "gzip;q=0" is an explicit refusal.
  for (std::string_view value : headers.Values("Accept-Encoding")) {
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view element = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
      auto semi = element.find(';');
      std::string_view coding = trim(element.substr(0, semi));
      if (async::EqualsIgnoreCase(coding, "gzip")) {
        return semi == std::string_view::npos || quality(element.substr(semi + 1)) > 0;
      }
    }
  }
  return false;
}

base::Result<std::string> gzipCompress(std::string_view data) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's. The
  // fastest level: scrapes are frequent and the text is very repetitive.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail("gzip: cannot initialise the compressor");
  }
  // deflateBound gives the largest size the output can take, so a single deflate call with
  // Z_FINISH can complete the stream without a loop to grow the buffer.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  // The cast only satisfies zlib's pointer type; deflate does not modify its input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Any code but Z_STREAM_END means the stream is incomplete, so the partial output is dropped.
  if (rc != Z_STREAM_END) return base::Fail(fmt::format("gzip: compression failed ({})", rc));
  return out;
}

base::Result<std::vector<prometheus::MetricFamily>> Collect(const Collectables& sources) {
  // A source may throw while collecting. The exception becomes an error here, and the families
  // gathered so far are discarded rather than served as a partial scrape.
  try {
    std::vector<prometheus::MetricFamily> families;
    for (const auto& source : sources) {
      for (auto& family : source->Collect()) {
        // A family without samples is left out, so no HELP or TYPE line stands alone.
        if (!family.metric.empty()) families.push_back(std::move(family));
      }
    }
    // Sorting makes the order independent of how the sources are listed, except for families of
    // the same name, which end up adjacent and keep their source order.
    std::stable_sort(families.begin(), families.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    return families;
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("cannot collect metrics: {}", e.what()));
  }
}

base::Result<std::string> Expose(const Collectables& sources) {
  auto families = Collect(sources);
  if (!families) return base::Fail(families.error());
  return SerializeText(*families);
}

async::Handler ExpositionHandler(Collectables sources) {
  // The handler owns its copy of the source list, so it can outlive the caller's.
  return [sources = std::move(sources)](async::Request& request, async::Response& response) {
    auto text = Expose(sources);
    if (!text) {
      logging::WithError(text.error()).Error("cannot serve metrics");
      response.Write(async::StatusInternalServerError, text.error().Text() + "\n",
                     "text/plain; charset=utf-8");
      return;
    }
    response.headers.Set("Content-Type", std::string(kTextContentType));
    if (acceptsGzip(request.headers)) {
      // If compression fails, control falls through to the plain text below. Content-Encoding is
      // set only after success, so the header always fits the body.
      if (auto zipped = gzipCompress(*text)) {
        response.headers.Set("Content-Encoding", "gzip");
        response.body = std::move(*zipped);
        response.status = async::StatusOK;
        return;
      }
    }
    response.body = std::move(*text);
    response.status = async::StatusOK;
  };
}

}  // namespace metrics
