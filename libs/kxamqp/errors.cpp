#include "libs/kxamqp/errors.h"

namespace kxamqp {

const base::Error ErrSend = base::Error::New("failed to send amqp message on address");
const base::Error ErrNoConnection = base::Error::New("no connection established with AMQP server");
const base::Error ErrConnectionRefused = base::Error::New("connection refused");
const base::Error ErrDestroyed = base::Error::New("amqp connection instance destroyed");
const base::Error ErrMaxTimeoutsHit = base::Error::New("max timeouts hit");
const base::Error ErrAMQPError = base::Error::New("amqp error detected");
const base::Error ErrLinkWaiting = base::Error::New("address waits: the broker refused its link");
const base::Error ErrOutcomeUnknown = base::Error::New("message sent, outcome unknown");
const base::Error ErrDeliveryRefused = base::Error::New("message refused by the broker");
const base::Error ErrDeliveryRejected = base::Error::New("message rejected by the broker");
const base::Error ErrBatchStopped =
    base::Error::New("not sent: an earlier message of the batch failed");

}  // namespace kxamqp
