// Fuzz target: the metrics report a worker process sends its supervisor
// (metrics::decode), and what the supervisor does with one it accepted
// (merge, absorb, render). A report crosses a process boundary over a
// socket any local process of the same network namespace can write to.
//
// The input is a report's JSON. Properties, for every input:
// - decode ends with a snapshot or an error, never a crash or a hang;
// and for every input that decodes to s:
// - Round trip: encode(s) decodes, and encoding that again gives the same
//   text (values compared through their text: NaN is never equal to itself);
// - merge of s from two processes, with s as what ended processes counted,
//   and absorb of s (twice), never fail, and every family name of the merge
//   is one of s's or appears once;
// - render gives one series or comment per line: every line starts with
//   "# HELP ", "# TYPE " or a family name of s followed by '{' or ' ', so no
//   label value can break a line or forge a series.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "check.h"
#include "metrics/exposition.h"
#include "metrics/snapshot.h"

namespace {

namespace metrics = nesko::metrics;
using nesko::fuzz::printable;

void check_rendering(const metrics::Snapshot& s) {
  std::set<std::string, std::less<>> names;
  for (const auto& f : s) {
    names.insert(f.name);
    if (f.type == metrics::Type::histogram) {
      names.insert(f.name + "_bucket");
      names.insert(f.name + "_sum");
      names.insert(f.name + "_count");
    }
  }
  const std::string text = metrics::render(s);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    FUZZ_CHECK(end != std::string_view::npos, "rendering does not end with a line break");
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) continue;
    const std::size_t name_end = line.find_first_of("{ ");
    FUZZ_CHECK(name_end != std::string_view::npos && names.count(line.substr(0, name_end)) == 1,
               "a rendered line that is no series of the snapshot: " + printable(line));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  nesko::Result<metrics::Snapshot> first = metrics::decode(text);
  if (!first) return 0;

  const std::string written = metrics::encode(*first);
  nesko::Result<metrics::Snapshot> second = metrics::decode(written);
  FUZZ_CHECK(second.ok(), "encoded: " + printable(written) + "\n  error: " +
                              (second ? std::string() : second.error().display()));
  FUZZ_CHECK(metrics::encode(*second) == written, "encoded: " + printable(written));

  const metrics::Snapshot merged = metrics::merge({{1, *first}, {2, *first}}, *first);
  std::set<std::string, std::less<>> merged_names;
  for (const auto& f : merged) {
    FUZZ_CHECK(merged_names.insert(f.name).second, "family twice in a merge: " + printable(f.name));
  }
  metrics::Snapshot retired;
  metrics::absorb(retired, *first);
  metrics::absorb(retired, *first);

  check_rendering(*first);
  check_rendering(merged);
  return 0;
}
