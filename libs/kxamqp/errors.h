// The fixed error values of the AMQP connection library. Callers test an
// error chain for them with base::Error::Is.
#pragma once

#include "libs/base/error.h"

namespace kxamqp {

// "failed to send amqp message on address"
extern const base::Error ErrSend;
// "no connection established with AMQP server"
extern const base::Error ErrNoConnection;
// "amqp connection instance destroyed"
extern const base::Error ErrDestroyed;
// "max timeouts hit"
extern const base::Error ErrMaxTimeoutsHit;
// "amqp error detected"
extern const base::Error ErrAMQPError;

}  // namespace kxamqp
