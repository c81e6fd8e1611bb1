// Strict parsing of JSON text into a Value (see sax.h for what strict means;
// nesting is limited to kMaxDepth).
// Thread rule: pure functions; any thread.
#pragma once

#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace nesko::json {

Result<Value> parse(std::string_view text);

}  // namespace nesko::json
