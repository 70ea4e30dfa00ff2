#include "cmd/tmx_orvel/signals.h"

#include <cstdint>

#include <pthread.h>
#include <signal.h>

#include "libs/logging/logging.h"

namespace tmx_orvel {
namespace {

sigset_t WaitedSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = WaitedSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int WaitForTerminationSignal() {
  sigset_t set = WaitedSet();
  // Each hang-up is an operator's action: the count in its record makes each
  // one a line of its own for the repeat filter.
  int64_t hangups = 0;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig != SIGHUP) return sig;
    logging::WithField("hangups", ++hangups)
        .Info("Received SIGHUP: nothing to reload, the service goes on");
  }
}

}  // namespace tmx_orvel
