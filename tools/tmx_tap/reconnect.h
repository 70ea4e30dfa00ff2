// The tap's connection loop: runs one broker session after another until a
// session ends on purpose or a stop is requested, with a pause between them.
//
// A session reports how it ended: done (on purpose: --count reached, or
// closed at the user's request), lost (the connection had been open and
// went away) or failed (no connection was made). After a loss the next
// attempt comes after the first pause; each failed attempt in a row doubles
// the pause up to the longest. A first session that fails ends the loop
// (kFailed): a wrong URL, port or credentials shows at once instead of
// being retried for ever.
//
// The pauses are waited on the given clock and end early on `stop`. Runs on
// the calling thread; `session` and `announce` are called there.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "libs/base/clock.h"

namespace tap {

enum class SessionEnd { kDone, kLost, kFailed };

struct ReconnectParams {
  base::Clock* clock = nullptr;
  std::chrono::steady_clock::duration firstPause = std::chrono::seconds(1);
  std::chrono::steady_clock::duration longestPause = std::chrono::seconds(16);
  std::function<SessionEnd()> session;
  // Told the pause before it is waited (to say so on standard error).
  std::function<void(std::chrono::steady_clock::duration)> announce;
};

// kDone when a session ended on purpose or `stop` was requested; kFailed
// when the first session failed.
SessionEnd RunSessions(const ReconnectParams& params, const std::stop_token& stop);

}  // namespace tap
