// Server messages on download responses: a download server that refuses a request
// (expired session, account problem, ...) still answers 2xx but puts a "msg" field,
// Base64 of UTF-8 text, into the response head.
#pragma once

#include <string>
#include <string_view>

// ServerMessageCode and EndsProcessWhenDeclined come with it.
#include "common/server_message.h"

// True when the head has a header line named "msg" (any letter case); `message` is
// then the decoded text in the local code page (logged). Text that is not Base64 is
// taken as it stands.
bool PickupErrorMessage(std::string_view responseHead, std::string& message);
