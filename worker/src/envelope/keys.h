// Redis key names, the consumer group and the consumer name.
//
// Every key is a literal prefix followed directly by the variable part, with
// no escaping. Queue names are checked by the command line before they get
// here.
// Thread rule: pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace nesko::envelope {

// The consumer group of every queue stream.
inline constexpr std::string_view kGroupName = "nesko";
// The stream entry field that holds an envelope's text.
inline constexpr std::string_view kEnvelopeField = "e";

std::string queue_key(std::string_view queue);    // nesko:q:{queue}
std::string delayed_key(std::string_view queue);  // nesko:delayed:{queue}
std::string dlq_key(std::string_view queue);      // nesko:dlq:{queue}
std::string result_key(std::string_view id);      // nesko:result:{id}
std::string idemp_key(std::string_view hex);      // nesko:idemp:{hex}

// This process's consumer name: "{node name}:{pid}", the node name from
// uname(2) with ill-formed UTF-8 replaced by U+FFFD. Build it once at startup.
std::string consumer_name();
// The same from given parts: `nodename` is cut at its first NUL byte.
std::string consumer_name_for(std::string_view nodename, pid_t pid);

// This host's node name from uname(2), ill-formed UTF-8 replaced; read once
// per process (the stats line shows it as host=).
const std::string& node_name();

// The milliseconds part of a stream entry id ("1700000000000-3"): when
// Redis added the entry.
std::optional<std::uint64_t> entry_id_ms(std::string_view id);

}  // namespace nesko::envelope
