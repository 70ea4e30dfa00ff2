#include "cmd/tmx_orvel/systemd_notify.h"

#include <systemd/sd-daemon.h>

namespace tmx_orvel {

// A failed notice cannot be helped here; systemd's start time-out reports it.
void NotifyReady() { (void)sd_notify(0, "READY=1"); }
void NotifyStopping() { (void)sd_notify(0, "STOPPING=1"); }

}  // namespace tmx_orvel
