// Readiness and stopping notices to systemd for a Type=notify unit. Without
// NOTIFY_SOCKET in the environment (not started by systemd) both do nothing.
// Safe on any thread.
#pragma once

namespace tmx_orvel {

// "READY=1": start-up is complete and the service serves.
void NotifyReady();
// "STOPPING=1": shutdown has begun.
void NotifyStopping();

}  // namespace tmx_orvel
