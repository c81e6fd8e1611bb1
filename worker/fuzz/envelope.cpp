// Fuzz target: the task envelope parser and writer (envelope::parse_envelope,
// serialise_envelope).
//
// The input is an envelope text as a client might put it in a stream entry.
// Properties, for every input that parses:
// - parse(serialise(parse(x))) equals parse(x), member by member (doubles
//   bit for bit, JSON values by their exact number texts). A retry and a
//   dead letter write the envelope back with serialise_envelope: whatever
//   the worker accepted once must read back the same, or a retried task
//   would change or be dropped as unparseable.
// - serialise is a fixed point after one round: serialising the re-read
//   envelope gives the same text.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "envelope/envelope.h"

namespace {

using nesko::envelope::Envelope;

bool same_double(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

bool same_optional_double(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || same_double(*a, *b));
}

// The first member that differs, or nothing.
std::optional<std::string> difference(const Envelope& a, const Envelope& b) {
#define NESKO_SAME(member) \
  if (!(a.member == b.member)) return #member;
  NESKO_SAME(v)
  NESKO_SAME(id)
  NESKO_SAME(task)
  NESKO_SAME(args)
  NESKO_SAME(kwargs)
  NESKO_SAME(queue)
  NESKO_SAME(kind)
  NESKO_SAME(retries)
  NESKO_SAME(max_retries)
  NESKO_SAME(backoff_base_ms)
  NESKO_SAME(backoff_max_ms)
  NESKO_SAME(jitter)
  NESKO_SAME(timeout_ms)
  NESKO_SAME(soft_timeout_ms)
  NESKO_SAME(idempotency_key)
  NESKO_SAME(store_result)
  NESKO_SAME(enqueued_at)
  NESKO_SAME(expires_at)
  NESKO_SAME(extra)
#undef NESKO_SAME
  if (!same_double(a.backoff_factor, b.backoff_factor)) return "backoff_factor";
  if (!same_optional_double(a.not_before, b.not_before)) return "not_before";
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  nesko::Result<Envelope> first = nesko::envelope::parse_envelope(text);
  if (!first) return 0;

  const std::string written = nesko::envelope::serialise_envelope(*first);
  nesko::Result<Envelope> second = nesko::envelope::parse_envelope(written);
  FUZZ_CHECK(second.ok(), "written: " + nesko::fuzz::printable(written) + "\n  error: " +
                              (second ? std::string() : second.error().display()));
  const std::optional<std::string> differs = difference(*first, *second);
  FUZZ_CHECK(!differs, "member " + differs.value_or("") + " changed; written: " + nesko::fuzz::printable(written));
  const std::string rewritten = nesko::envelope::serialise_envelope(*second);
  FUZZ_CHECK(rewritten == written, "written: " + nesko::fuzz::printable(written) +
                                       "\n  rewritten: " + nesko::fuzz::printable(rewritten));
  return 0;
}
