// The Server's metrics page in Prometheus' text format (version 0.0.4): the request figures of
// RequestMetrics, the HTTPS kit's request durations and connections, the token cache and the key
// source, and the process' standard figures. Made only when scraped.
//
//     const std::string page = metricsPage(configuration, &kitStats, processFigures());
#pragma once

#include "platform/ProcessFigures.hpp"

#include <string>
#include <string_view>

namespace korvane::libhttp {
struct Stats;
}

namespace korvane::plugins::webService {

struct ServerConfiguration;

// The content type Prometheus expects for the page.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// `kit` null: the kit's figures (durations, connections) are left out.
std::string metricsPage(const ServerConfiguration& configuration,
                        const korvane::libhttp::Stats* kit, const ProcessFigures& process);

} // namespace korvane::plugins::webService
