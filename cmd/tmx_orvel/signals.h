// Signals for the entry thread.
//
// BlockTerminationSignals must run before any thread is created, so that
// every thread inherits the mask and SIGINT/SIGTERM/SIGHUP are only ever
// taken by WaitForTerminationSignal in the entry thread. Signals after the
// first termination signal stay blocked and pending: they are absorbed and
// interrupt nothing. SIGPIPE is ignored: a peer closing a socket must not end
// the process.
#pragma once

namespace tmx_orvel {

void BlockTerminationSignals();
// Waits for SIGINT or SIGTERM and returns its number. A SIGHUP meanwhile is
// logged and waited past: the service has nothing to reload and rotates its
// own log files.
int WaitForTerminationSignal();

}  // namespace tmx_orvel
