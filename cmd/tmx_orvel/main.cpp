// tmx_orvel: forwards the diagnostic data of the train's vendor systems to
// the shore-side broker. The entry thread does all of start-up in a fixed
// order, then waits for SIGINT or SIGTERM and shuts down in a fixed order.
#include <chrono>
#include <string>
#include <vector>

#include "cmd/tmx_orvel/build_info.h"
#include "cmd/tmx_orvel/signals.h"
#include "internal/config/service_config.h"
#include "libs/base/stop_scope.h"
#include "libs/logging/logging.h"
#include "libs/rollingstock/rollingstock.h"

namespace {

constexpr const char* kTrainType = "ORVEL";

}  // namespace

int main(int argc, char** argv) {
  tmx_orvel::BlockTerminationSignals();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // 1. Caller reporting is part of every record of this logger.
  // 2.-4. Identity and the train-type check.
  auto rsuType = rollingstock::GetRollingStockRSUType();
  if (!rsuType) logging::WithError(rsuType.error()).Fatal("rsu type fetch error");
  auto rsuNumber = rollingstock::GetRollingStockNumber();
  if (!rsuNumber) logging::WithError(rsuNumber.error()).Fatal("rollingstock number fetch error");
  if (*rsuType != kTrainType) {
    logging::Info("This service is not available for traintype {}", *rsuType);
    return 0;
  }

  // 5. Start time and build information.
  const auto startTime = std::chrono::system_clock::now();
  (void)startTime;

  // 6. The two stop scopes: the UDP scope holds only the UDP listeners.
  base::StopScope mainScope;
  base::StopScope udpScope;

  // 7. Configuration.
  config::ServiceConfig cfg = config::NewServiceConfig();
  if (auto s = config::LoadIntoForService(cfg, config::kServiceName,
                                          &config::customEnvToConfigMapping(), args);
      !s) {
    logging::WithError(s.error()).Fatal("cannot load configuration");
  }

  // 8. Logging.
  logging::InitLogger(cfg.LoggingConfig);

  // 10. Validation.
  if (auto s = cfg.Validate(); !s) {
    logging::WithError(s.error()).Fatal("failed to validate service config");
  }

  // 22. Started.
  logging::Info("Started {}:{} built at {} on RSU {} {}", config::kServiceName,
                tmx_orvel::kVersion, tmx_orvel::kBuildDate, *rsuType, *rsuNumber);

  // 24. Wait for the first SIGINT or SIGTERM; later ones are absorbed.
  tmx_orvel::WaitForTerminationSignal();

  // Shutdown.
  // 2. The UDP scope first, while the consumers in the main scope still run.
  udpScope.Stop();
  udpScope.Wait();
  // 3. Then the main scope.
  mainScope.Stop();
  // 6. Every task of the main scope has ended.
  mainScope.Wait();
  // 7. Stopping.
  logging::Info("Stopping {}({}) on RSU {} {}", config::kServiceName, tmx_orvel::kVersion,
                *rsuType, *rsuNumber);
  return 0;
}
