// The level filter: which (level, target) events are written.
//
// A filter is a list of comma-separated directives: a bare level name
// ("debug") sets the level of every target, and "target=level" sets it for
// that target and the targets below it ("nesko_worker::loops=debug" covers
// "nesko_worker::loops" and "nesko_worker::loops::x", not
// "nesko_worker::loopsx"). The most specific (longest) matching target wins;
// among directives naming the same target, or several bare levels, the last
// one wins. Level names are trace, debug, info, warn, error and off, in any
// case. Empty directives (",,", a trailing comma, blanks) are skipped.
// Thread rule: built once, then read-only; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "logsink/log.h"

namespace nesko::log {

// Events at or above the threshold pass; `off` lets nothing through.
enum class Threshold : std::uint8_t { trace = 0, debug, info, warn, error, off };

struct Directive {
  std::string target;  // empty: every target
  Threshold threshold;
};

struct RejectedDirective {
  std::string directive;
  std::string reason;
};

// One directive, already trimmed and non-empty. The error text is the reason.
Result<Directive> parse_directive(std::string_view text);

class Filter {
 public:
  // Every directive must parse; the error reads "`{directive}`: {reason}".
  static Result<Filter> parse_strict(std::string_view directives);
  // Directives that do not parse are skipped and appended to `rejected`.
  static Filter parse_lenient(std::string_view directives, std::vector<RejectedDirective>& rejected);

  bool enabled(Level level, std::string_view target) const;

  // Whether any directive was given at all.
  bool has_directives() const { return has_directives_; }
  // No event below this passes, whatever its target.
  Threshold lowest() const { return lowest_; }
  // Every event at or above this passes, whatever its target (`off`: none).
  Threshold highest() const { return highest_; }

 private:
  void add(Directive directive);
  void finish();

  // Targets no directive names get this. With no bare level directive
  // (including a filter without any valid directive) only errors pass:
  // quiet, but never hiding the failures an operator must see.
  Threshold base_ = Threshold::error;
  std::vector<Directive> targeted_;  // longest target first
  bool has_directives_ = false;
  Threshold lowest_ = Threshold::error;
  Threshold highest_ = Threshold::error;
};

// Picks the process filter: the NESKO_LOG value `env` (nullopt when unset)
// when it is valid UTF-8, has at least one directive and every directive
// parses; otherwise `log_level`, parsed leniently. Appends to `diagnostics`
// the lines to print on standard error: "ignoring `{directive}`: {reason}\n"
// per rejected `log_level` directive, and one line saying why a non-empty
// NESKO_LOG was not used.
Filter choose_filter(std::optional<std::string_view> env, std::string_view log_level,
                     std::string& diagnostics);

}  // namespace nesko::log
