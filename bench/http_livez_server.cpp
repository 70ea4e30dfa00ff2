// The HTTP front of the service under load: the health router served by
// StartServer, as the service wires it. Runs until SIGINT or SIGTERM.
// Usage: http_livez_server [port]   (default 18080)
#include <pthread.h>
#include <signal.h>

#include <cstdlib>

#include "libs/async/server.h"
#include "libs/base/stop_scope.h"
#include "libs/kx_health/router.h"
#include "libs/logging/logging.h"

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 18080;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread exists

  auto router = kx_health::NewRouter("tmx_orvel");
  if (!router) logging::WithError(router.error()).Fatal("failed to setup router");
  (*router)->NewReadinessCondition("service")->SetConditionState(true);

  base::StopScope scope;
  auto shutdown = async::StartServer(scope, "", port, (*router)->AsHandler());
  int received = 0;
  sigwait(&signals, &received);
  scope.Stop();
  shutdown();
  scope.Wait();
  return 0;
}
