// The TLS key-log debug mode: writes the TLS session keys of every AMQPS
// connection of the process to a file, in the key-log format that Wireshark
// reads.
//
// Proton gives no access to its OpenSSL context, so this library provides
// SSL_new: while a key-log file is open it installs the key-log callback on
// the context of each new TLS session, then calls OpenSSL's own SSL_new.
// With no file open it only forwards; either way it installs the
// handshake diagnosis of tls_diagnosis.h on the new session. Thread-safe.
#pragma once

#include <string>

#include "libs/base/error.h"

namespace kxamqp {

// Opens `path` for writing (created owner-only, truncated, never through a
// symbolic link) and starts writing key lines to it. The file stays open for
// the life of the process; a second call replaces the first file.
base::Status EnableTlsKeyLog(const std::string& path);

// Test seam: stops writing key lines and closes the file.
void TEST_DisableTlsKeyLog();

}  // namespace kxamqp
