/*
 * Parses level-filter directives and decides whether an event passes. for_each_directive splits
 * the text on commas and trims each piece, and parse_directive turns a piece into a target, empty
 * for a bare level, plus a threshold. Both parse modes feed valid directives to add(), where a
 * later directive overrides an earlier one for the same target. They then call finish(), which
 * puts targeted directives longest first and records the lowest and highest thresholds. enabled()
 * uses the first directive that covers the event's target, falling back to base_, and
 * choose_filter picks between the environment value and the configured level text.
 */
#include "logsink/filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "logsink/text.h"

namespace nesko::log {
namespace {

// Listed in the error messages, so the operator sees which level names are accepted.
constexpr std::string_view kLevelNames = "trace, debug, info, warn, error or off";

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Only `a` is folded to lower case and `b` is compared as it is, so `b` must already be lowercase,
// as every kNames entry is; "DeBuG" matches "debug".
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

std::optional<Threshold> parse_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Threshold>, 6> kNames{{
      {"trace", Threshold::trace},
      {"debug", Threshold::debug},
      {"info", Threshold::info},
      {"warn", Threshold::warn},
      {"error", Threshold::error},
      {"off", Threshold::off},
  }};
  for (const auto& [name, threshold] : kNames) {
    if (equals_ignoring_case(text, name)) return threshold;
  }
  return std::nullopt;
}

// "name" or "name::name::...", each name of ASCII letters, digits and '_'.
bool is_target_name(std::string_view target) {
  if (target.empty()) return false;
  std::size_t segment = 0;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    if (c == ':') {
      if (segment == 0 || i + 1 >= target.size() || target[i + 1] != ':') return false;
      ++i;
      segment = 0;
      continue;
    }
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_';
    if (!word) return false;
    ++segment;
  }
  return segment > 0;
}

// A prefix match must end at a "::" boundary or at the end of the target: "a::b" covers "a::b" and
// "a::b::c" but not "a::bc".
bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  const std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

// Calls `each` with every trimmed, non-empty directive of `directives`.
template <class Each>
void for_each_directive(std::string_view directives, Each&& each) {
  // On the last piece `comma` is npos, so substr takes the rest. For "debug,,x=info," the pieces
  // are "debug", "", "x=info" and "", and the empty ones are skipped.
  while (true) {
    const std::size_t comma = directives.find(',');
    const std::string_view piece = trim(directives.substr(0, comma));
    if (!piece.empty()) each(piece);
    if (comma == std::string_view::npos) return;
    directives.remove_prefix(comma + 1);
  }
}

}  // namespace

Result<Directive> parse_directive(std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    // Without '=' the whole piece has to be a level name and applies to every target.
    if (auto level = parse_level(text)) return Directive{{}, *level};
    return Error(fmt::format("not a level name ({}) nor `target=level`", kLevelNames));
  }
  // Splits at the first '=' and trims both sides, so "a = debug" is accepted; "a=b=c" fails
  // because "b=c" is not a level name.
  const std::string_view target = trim(text.substr(0, eq));
  const std::string_view level_text = trim(text.substr(eq + 1));
  if (target.empty()) return Error("missing target before `=`");
  if (!is_target_name(target)) {
    return Error(fmt::format("`{}` is not a target name (`name` or `name::name`)", target));
  }
  const auto level = parse_level(level_text);
  if (!level) return Error(fmt::format("`{}` is not a level name ({})", level_text, kLevelNames));
  return Directive{std::string(target), *level};
}

Result<Filter> Filter::parse_strict(std::string_view directives) {
  Filter filter;
  std::optional<Error> first_error;
  for_each_directive(directives, [&](std::string_view text) {
    // Once one directive has failed, the remaining pieces are skipped, so only the first error is
    // reported.
    if (first_error) return;
    auto directive = parse_directive(text);
    if (!directive) {
      first_error = directive.error().wrap(fmt::format("`{}`", text));
      return;
    }
    filter.add(std::move(directive).value());
  });
  // Any bad directive rejects the whole text; no partly built filter is returned.
  if (first_error) return *std::move(first_error);
  filter.finish();
  return filter;
}

Filter Filter::parse_lenient(std::string_view directives, std::vector<RejectedDirective>& rejected) {
  Filter filter;
  for_each_directive(directives, [&](std::string_view text) {
    auto directive = parse_directive(text);
    if (!directive) {
      rejected.push_back({std::string(text), directive.error().display()});
      return;
    }
    filter.add(std::move(directive).value());
  });
  filter.finish();
  return filter;
}

// Set for bare levels too, so a text holding only a bare level still counts as having directives.
void Filter::add(Directive directive) {
  has_directives_ = true;
  if (directive.target.empty()) {
    base_ = directive.threshold;
    return;
  }
  auto same = std::find_if(targeted_.begin(), targeted_.end(),
                           [&](const Directive& d) { return d.target == directive.target; });
  // A repeated target overwrites the earlier threshold in place, so targeted_ never holds the same
  // target twice.
  if (same != targeted_.end()) {
    same->threshold = directive.threshold;
  } else {
    targeted_.push_back(std::move(directive));
  }
}

void Filter::finish() {
  // Longest first makes the first covering entry in enabled() the most specific. Two different
  // targets of equal length cannot both be prefixes of one target, so the order among equal
  // lengths does not change any result.
  std::stable_sort(targeted_.begin(), targeted_.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  // Start from base_ so the bounds also hold for targets no directive names; with no directives at
  // all, both bounds stay error.
  lowest_ = highest_ = base_;
  for (const Directive& d : targeted_) {
    lowest_ = std::min(lowest_, d.threshold);
    highest_ = std::max(highest_, d.threshold);
  }
}

bool Filter::enabled(Level level, std::string_view target) const {
  Threshold threshold = base_;
  for (const Directive& d : targeted_) {
    if (covers(d.target, target)) {
      threshold = d.threshold;
      break;
    }
  }
  // Compares the numeric values of the level and the chosen threshold.
  return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(threshold);
}

Filter choose_filter(std::optional<std::string_view> env, std::string_view log_level,
                     std::string& diagnostics) {
  // NESKO_LOG is used only if it is valid UTF-8, parses strictly and holds at least one directive.
  // A value that is empty, or only commas and blanks, falls through without any diagnostic.
  if (env) {
    // Directives are ASCII, so a value that is not UTF-8 could not parse
    // either; checking first gives the operator the real reason.
    if (!is_valid_utf8(*env)) {
      diagnostics += "ignoring NESKO_LOG: not valid UTF-8\n";
    } else if (auto filter = Filter::parse_strict(*env); !filter) {
      diagnostics += fmt::format("ignoring NESKO_LOG: {}\n", filter.error().display());
    } else if (filter->has_directives()) {
      return std::move(filter).value();
    }
  }
  // The fallback: bad pieces of `log_level` are reported and dropped; with no valid directive
  // left, base_ stays error.
  std::vector<RejectedDirective> rejected;
  Filter filter = Filter::parse_lenient(log_level, rejected);
  for (const auto& r : rejected) {
    diagnostics += fmt::format("ignoring `{}`: {}\n", r.directive, r.reason);
  }
  return filter;
}

}  // namespace nesko::log
