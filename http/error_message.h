// Server messages on download responses: a download server that refuses a request
// (expired session, account problem, ...) still answers 2xx but puts a "msg" field,
// Base64 of UTF-8 text, into the response head.
#pragma once

#include <string>
#include <string_view>

// True when the head has a header line named "msg" (any letter case); `message` is
// then the decoded text in the local code page (logged). Text that is not Base64 is
// taken as it stands.
bool PickupErrorMessage(std::string_view responseHead, std::string& message);

// The code of a structured message ("KTInfoTip::<code>&&..."): 0 for plain text, -1
// for a tip without "&&".
int ServerMessageCode(const std::string& message);

// Codes after which a declined message ends the process: the user refused to go on
// with the account the server rejected.
bool EndsProcessWhenDeclined(int code);
