#include "libs/async/server.h"

#include "libs/logging/logging.h"

namespace async {

const base::Error ErrServerClosed = base::Error::New("http: Server closed");

ShutdownFunc StartServer(base::TaskGroup& group, std::string_view host, int port, Handler handler,
                         std::size_t maxBodyBytes) {
  ServerOptions options;
  options.maxBodyBytes = maxBodyBytes;
  return StartServerWithOptions(group, host, port, std::move(handler), std::move(options));
}

ShutdownFunc StartServerWithOptions(base::TaskGroup&, std::string_view host, int port, Handler,
                                    ServerOptions) {
  logging::Info("HTTP interface starting on {}:{}", host, port);
  return [] { logging::Info("http server shutdown complete"); };
}

}  // namespace async
