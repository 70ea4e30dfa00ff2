/*
 * Carries two things from one session to the next, whether any connection was ever lost and how
 * long to pause, and picks from each session's end whether to return or to wait and loop.
 */
#include "tools/tmx_tap/reconnect.h"

#include <algorithm>

namespace tap {

SessionEnd RunSessions(const ReconnectParams& params, const std::stop_token& stop) {
  bool everConnected = false;
  auto pause = params.firstPause;
  while (!stop.stop_requested()) {
    const SessionEnd end = params.session();
    if (end == SessionEnd::kDone) return SessionEnd::kDone;
    if (end == SessionEnd::kLost) {
      everConnected = true;
      pause = params.firstPause;
    } else if (!everConnected) {
      return SessionEnd::kFailed;
    }
    if (stop.stop_requested()) break;
    if (params.announce) params.announce(pause);
    if (!params.clock->SleepFor(pause, stop)) break;
    // With the default parameters the pauses run 1, 2, 4, 8, 16, 16 s.
    pause = std::min(pause * 2, params.longestPause);
  }
  return SessionEnd::kDone;
}

}  // namespace tap
