// The form in which a Redis URL is written to any log line: credentials in
// the authority and "password"/"username" query parameters are masked.
// Thread rule: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace nesko::redis {

std::string redact_url(std::string_view url);

}  // namespace nesko::redis
