/*
 * Builds the process's own metrics at each collection from /proc and getrlimit, keeping no samples
 * between calls. Each source is read independently: if one cannot be read, its families are left
 * out and the others are still reported.
 */
#include "libs/metrics/process_collector.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

namespace metrics {
namespace {

struct ProcStat {
  double cpuSeconds;
  double virtualBytes;
  double residentBytes;
  double startTimeSeconds;
};

std::optional<double> bootTimeSeconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value;
  // Reads the first word of each line and skips the rest until "btime", whose value is the boot
  // time in seconds since the epoch.
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

// Fields of /proc/self/stat after the command name, which is in
// parentheses and may hold spaces.
std::optional<ProcStat> readProcStat() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Searches from the end because the command name may itself contain a closing parenthesis.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  // f[0] is field 3 (state): utime 14, stime 15, starttime 22, vsize 23, rss 24.
  if (f.size() < 22) return std::nullopt;
  // Takes the field's number, so field 14 is f[11]. Text that does not parse leaves the result at
  // 0.
  auto num = [&](size_t field) {
    double v = 0;
    const std::string& s = f[field - 3];
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
  };
  // These values are fixed while the process runs, so they are fetched on the first call only.
  static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  static const double pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));
  static const std::optional<double> boot = bootTimeSeconds();
  ProcStat stat{};
  stat.cpuSeconds = (num(14) + num(15)) / ticks;
  stat.virtualBytes = num(23);
  // The resident size is counted in pages, unlike the virtual size, which is already in bytes.
  stat.residentBytes = num(24) * pageSize;
  // The start is given in clock ticks after boot, so it needs the boot time; -1 marks it unknown
  // and makes Collect omit that family.
  stat.startTimeSeconds = boot ? *boot + num(22) / ticks : -1;
  return stat;
}

std::optional<double> openFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  double count = 0;
  while (dirent* e = readdir(dir)) {
    // Skips the "." and ".." entries.
    if (e->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory stream's own descriptor
}

prometheus::MetricFamily family(const char* name, const char* help, prometheus::MetricType type,
                                double value) {
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return prometheus::MetricFamily{name, help, type, {metric}};
}

}  // namespace

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  if (auto stat = readProcStat()) {
    out.push_back(family("process_cpu_seconds_total",
                         "Total user and system CPU time spent in seconds.", MetricType::Counter,
                         stat->cpuSeconds));
    out.push_back(family("process_resident_memory_bytes", "Resident memory size in bytes.",
                         MetricType::Gauge, stat->residentBytes));
    out.push_back(family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                         MetricType::Gauge, stat->virtualBytes));
    if (stat->startTimeSeconds >= 0) {
      out.push_back(family("process_start_time_seconds",
                           "Start time of the process since unix epoch in seconds.",
                           MetricType::Gauge, stat->startTimeSeconds));
    }
  }
  if (auto fds = openFds()) {
    out.push_back(
        family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *fds));
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // Reports the soft limit, the one that is enforced.
    out.push_back(family("process_max_fds", "Maximum number of open file descriptors.",
                         MetricType::Gauge, static_cast<double>(limit.rlim_cur)));
  }
  return out;
}

}  // namespace metrics
