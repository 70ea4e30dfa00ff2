/*
 * Gives the process one metric store and thin find-or-create calls on it. Gauge and Rate ask
 * GetService for the check name at each call and pass it to the WithCheck forms, which go straight
 * to the store.
 */
#include "libs/chainmonitoring/chainmonitoring.h"

#include "libs/chainmonitoring/spooler.h"

namespace chainmonitoring {

Store& storeInstance() {
  // Never destroyed: metrics are recorded until the process ends.
  static Store* store = new Store();
  // The static local is initialised once, even when several threads make the first call together.
  return *store;
}

std::shared_ptr<GaugeMetric> Gauge(const std::string& title, const std::string& subtitle) {
  return GaugeWithCheck(GetService(), title, subtitle);
}

std::shared_ptr<RateMetric> Rate(const std::string& title, const std::string& subtitle) {
  return RateWithCheck(GetService(), title, subtitle);
}

std::shared_ptr<GaugeMetric> GaugeWithCheck(const std::string& check, const std::string& title,
                                            const std::string& subtitle) {
  return storeInstance().Gauge(check, title, subtitle);
}

std::shared_ptr<RateMetric> RateWithCheck(const std::string& check, const std::string& title,
                                          const std::string& subtitle) {
  return storeInstance().Rate(check, title, subtitle);
}

}  // namespace chainmonitoring
