// The Prometheus text exposition (format 0.0.4) of a set of collectables.
//
// Families without any series are left out and families come sorted by
// name. As an HTTP handler the body is gzip-compressed when the scraper's
// Accept-Encoding allows gzip. Thread-safe; the collectables must outlive
// the handler (it keeps shared references).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "libs/async/http.h"
#include "libs/base/error.h"

namespace metrics {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

using Collectables = std::vector<std::shared_ptr<prometheus::Collectable>>;

// The families of `sources` that have series, sorted by name (stable).
base::Result<std::vector<prometheus::MetricFamily>> Collect(const Collectables& sources);

// The text format of `families` as given, written by hand (README: what is
// written by hand, and why).
std::string SerializeText(const std::vector<prometheus::MetricFamily>& families);

// SerializeText(Collect(sources)).
base::Result<std::string> Expose(const Collectables& sources);

// Answers every request with the exposition of `sources` (500 when
// collecting fails).
async::Handler ExpositionHandler(Collectables sources);

// True when an Accept-Encoding header names gzip with a non-zero quality.
bool acceptsGzip(const async::Headers& headers);

// `data` as one gzip member.
base::Result<std::string> gzipCompress(std::string_view data);

}  // namespace metrics
