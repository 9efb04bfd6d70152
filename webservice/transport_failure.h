// What a call that never got an answer met on its way, in words for the user: the
// server's name and what happened (refused, no answer within the wait, name not found),
// instead of the runtime's internal fault texts.
#pragma once

#include <cstdint>
#include <string>

#include "common/live_conf.h"

struct soap;

// Describes the failed attempt on `host` that left `soap` in its error state, after
// `elapsedMs`; through a proxy, the proxy is what the attempt met. Empty when the error
// is not a transport failure (the server answered, with a fault or an HTTP status).
std::string TransportFailureText(const struct soap* soap, const std::string& host,
                                 uint64_t elapsedMs, const SoapTimeouts& timeouts);
