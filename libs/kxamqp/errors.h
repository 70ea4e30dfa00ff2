// The fixed error values of the AMQP connection library. Callers test an
// error chain for them with base::Error::Is.
#pragma once

#include "libs/base/error.h"

namespace kxamqp {

// "failed to send amqp message on address"
extern const base::Error ErrSend;
// "no connection established with AMQP server"
extern const base::Error ErrNoConnection;
// "connection refused": nothing listens at the broker's address (TCP). The
// error that carries it names the address.
extern const base::Error ErrConnectionRefused;
// "amqp connection instance destroyed"
extern const base::Error ErrDestroyed;
// "max timeouts hit"
extern const base::Error ErrMaxTimeoutsHit;
// "amqp error detected"
extern const base::Error ErrAMQPError;
// "address waits: the broker refused its link": a send to an address whose
// link the broker refused (link_waits.h); the connection stays up and the
// error carries the broker's condition. Try the address again later.
extern const base::Error ErrLinkWaiting;
// "message sent, outcome unknown": the send's deadline passed after the
// message was handed to the transport, so the broker may still take it. The
// error that carries it has the time-out's own text and keeps the time-out
// (ErrDeadlineExceeded) as a cause, beside this value.
extern const base::Error ErrOutcomeUnknown;
// "message refused by the broker": the broker settled the delivery as
// rejected, released or modified. Only that message failed; the connection
// stays up. The error that carries it names the outcome and the broker's
// condition and description, if any.
extern const base::Error ErrDeliveryRefused;
// "message rejected by the broker": carried beside ErrDeliveryRefused when
// the outcome was rejected (the message would be refused again), not when
// it was released or modified (the broker may take it later).
extern const base::Error ErrDeliveryRejected;
// "not sent: an earlier message of the batch failed": a message of a batch
// send that was not handed over because one before it failed other than by
// a refusal. It did not leave.
extern const base::Error ErrBatchStopped;

}  // namespace kxamqp
