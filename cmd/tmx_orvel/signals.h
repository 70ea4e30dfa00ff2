// Termination signals for the entry thread.
//
// BlockTerminationSignals must run before any thread is created, so that
// every thread inherits the mask and SIGINT/SIGTERM are only ever taken by
// WaitForTerminationSignal in the entry thread. Signals after the first stay
// blocked and pending: they are absorbed and interrupt nothing.
#pragma once

namespace tmx_orvel {

void BlockTerminationSignals();
// Waits for SIGINT or SIGTERM and returns its number.
int WaitForTerminationSignal();

}  // namespace tmx_orvel
