#include "libs/metrics/exposition.h"

#include <zlib.h>

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "libs/logging/logging.h"

namespace metrics {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The quality of one "coding;q=..." element; 1 when absent or unreadable.
double quality(std::string_view params) {
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view param = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
      std::string value(trim(param.substr(2)));
      char* end = nullptr;
      double q = std::strtod(value.c_str(), &end);
      return end == value.c_str() ? 1.0 : q;
    }
  }
  return 1.0;
}

}  // namespace

bool acceptsGzip(const async::Headers& headers) {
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
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return base::Fail("gzip: cannot initialise the compressor");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Fail(fmt::format("gzip: compression failed ({})", rc));
  return out;
}

base::Result<std::string> Expose(const Collectables& sources) {
  try {
    std::vector<prometheus::MetricFamily> families;
    for (const auto& source : sources) {
      for (auto& family : source->Collect()) {
        if (!family.metric.empty()) families.push_back(std::move(family));
      }
    }
    std::stable_sort(families.begin(), families.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    return prometheus::TextSerializer().Serialize(families);
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("cannot collect metrics: {}", e.what()));
  }
}

async::Handler ExpositionHandler(Collectables sources) {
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
