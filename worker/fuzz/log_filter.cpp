// Fuzz target: the log filter directives (log::parse_directive, Filter,
// choose_filter).
//
// The input is a filter text as given in NESKO_LOG or --log-level.
// Properties:
// - Strict and lenient parsing agree: strict succeeds exactly when lenient
//   rejects nothing, and then both filters pass the same events.
// - The filter passes what its rules say, checked against a plain model
//   built from the directives parse_directive accepts: for a target, the
//   longest directive target that is the target itself or a "::" ancestor
//   of it decides, the last such directive among equals; else the last bare
//   level; else error. Checked for every level on the directives' own
//   targets, their descendants, ancestors and near misses ("loopsx").
// - lowest() and highest() bound every decision, and has_directives() says
//   whether any directive was accepted.
// - An accepted directive is a target name and a level: written back as
//   "target=level" it parses to itself.
// - choose_filter takes NESKO_LOG when it is valid and has a directive, and
//   every diagnostic it writes is a whole line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "logsink/filter.h"

namespace {

namespace log = nesko::log;
using nesko::fuzz::printable;

constexpr log::Level kLevels[] = {log::Level::trace, log::Level::debug, log::Level::info, log::Level::warn,
                                  log::Level::error};
constexpr const char* kThresholdNames[] = {"trace", "debug", "info", "warn", "error", "off"};

// The trimmed, non-empty pieces between commas.
std::vector<std::string_view> pieces(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    while (!piece.empty() && blank(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && blank(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

bool covers(std::string_view directive_target, std::string_view target) {
  return target == directive_target ||
         (target.size() > directive_target.size() + 1 && target.starts_with(directive_target) &&
          target.substr(directive_target.size(), 2) == "::");
}

struct Model {
  std::vector<log::Directive> accepted;  // in input order

  log::Threshold threshold(std::string_view target) const {
    const log::Directive* best = nullptr;
    std::optional<log::Threshold> base;
    for (const log::Directive& d : accepted) {
      if (d.target.empty()) {
        base = d.threshold;
      } else if (covers(d.target, target) && (best == nullptr || d.target.size() >= best->target.size())) {
        best = &d;
      }
    }
    if (best != nullptr) return best->threshold;
    return base.value_or(log::Threshold::error);
  }
};

std::vector<std::string> probe_targets(const Model& model) {
  std::vector<std::string> out{"", "nesko_worker", "nesko_worker::loops", "x"};
  for (const log::Directive& d : model.accepted) {
    if (d.target.empty()) continue;
    out.push_back(d.target);
    out.push_back(d.target + "::x");
    out.push_back(d.target + "x");
    out.push_back(d.target.substr(0, d.target.size() - 1));
    for (std::size_t sep = d.target.find("::"); sep != std::string::npos; sep = d.target.find("::", sep + 2)) {
      out.push_back(d.target.substr(0, sep));
    }
  }
  return out;
}

std::string show(log::Threshold t) { return kThresholdNames[static_cast<std::size_t>(t)]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);

  Model model;
  for (std::string_view piece : pieces(text)) {
    nesko::Result<log::Directive> d = log::parse_directive(piece);
    if (!d) continue;
    const std::string rendered =
        d->target.empty() ? show(d->threshold) : d->target + "=" + show(d->threshold);
    nesko::Result<log::Directive> again = log::parse_directive(rendered);
    FUZZ_CHECK(again && again->target == d->target && again->threshold == d->threshold,
               printable(piece) + " accepted, but its rendering " + printable(rendered) + " is not the same directive");
    model.accepted.push_back(std::move(d).value());
  }

  std::vector<log::RejectedDirective> rejected;
  const log::Filter lenient = log::Filter::parse_lenient(text, rejected);
  nesko::Result<log::Filter> strict = log::Filter::parse_strict(text);
  FUZZ_CHECK(strict.ok() == rejected.empty(), printable(text) + ": strict " + (strict ? "accepts" : "refuses") +
                                                  ", lenient rejects " + std::to_string(rejected.size()));
  FUZZ_CHECK(lenient.has_directives() == !model.accepted.empty(), printable(text));

  for (const std::string& target : probe_targets(model)) {
    const log::Threshold expected = model.threshold(target);
    for (const log::Level level : kLevels) {
      const bool pass = static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(expected);
      FUZZ_CHECK(lenient.enabled(level, target) == pass,
                 printable(text) + ": level " + std::to_string(static_cast<int>(level)) + " on target " +
                     printable(target) + ", expected threshold " + show(expected));
      if (strict) FUZZ_CHECK(strict->enabled(level, target) == pass, printable(text) + " (strict)");
      const auto l = static_cast<std::uint8_t>(level);
      if (l >= static_cast<std::uint8_t>(lenient.highest())) FUZZ_CHECK(pass, printable(text) + ": above highest()");
      if (l < static_cast<std::uint8_t>(lenient.lowest())) FUZZ_CHECK(!pass, printable(text) + ": below lowest()");
    }
  }

  // The input as NESKO_LOG, with a fixed --log-level, and as --log-level.
  std::string diagnostics;
  const log::Filter chosen = log::choose_filter(text, "warn", diagnostics);
  FUZZ_CHECK(diagnostics.empty() || diagnostics.back() == '\n', printable(diagnostics));
  const bool env_used = strict && strict->has_directives();
  for (const log::Level level : kLevels) {
    const bool expected = env_used ? strict->enabled(level, "nesko_worker::loops")
                                   : static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(log::Level::warn);
    FUZZ_CHECK(chosen.enabled(level, "nesko_worker::loops") == expected, printable(text) + " as NESKO_LOG");
  }
  diagnostics.clear();
  (void)log::choose_filter(std::nullopt, text, diagnostics);
  FUZZ_CHECK(diagnostics.empty() || diagnostics.back() == '\n', printable(diagnostics));
  return 0;
}
