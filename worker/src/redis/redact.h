// The form in which a Redis URL is written to any log line: credentials in
// the authority (of every part of a ";" separated sentinel URL) and the
// "password", "username", "sentinel_password" and "sentinel_username" query
// parameters are masked.
// Thread rule: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace nesko::redis {

std::string redact_url(std::string_view url);

}  // namespace nesko::redis
