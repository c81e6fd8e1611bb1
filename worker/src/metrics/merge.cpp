// merge() and absorb(): the supervisor's view of its worker processes.

#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "metrics/saturate.h"
#include "metrics/snapshot.h"

namespace nesko::metrics {
namespace {

void add_histogram(Histogram& into, const Histogram& h) {
  // Bounds changed between versions of the code: adding bucket by bucket
  // would be wrong, so the first seen stays as it is.
  if (into.bounds != h.bounds || into.counts.size() != h.counts.size()) return;
  for (std::size_t i = 0; i < h.counts.size(); ++i) {
    into.counts[i] = saturating_add(into.counts[i], h.counts[i]);
  }
  into.sum += h.sum;
}

// Families by name in the order first seen, each with its series by labels.
class Combiner {
 public:
  // The family under f's name, started empty when new; nullptr when the one
  // first seen under that name is of another type or merge.
  Family* slot(const Family& f) {
    const auto [it, fresh] = by_name_.try_emplace(f.name, slots_.size());
    if (fresh) {
      Slot& s = slots_.emplace_back();
      s.family.name = f.name;
      s.family.help = f.help;
      s.family.type = f.type;
      s.family.merge = f.merge;
      return &s.family;
    }
    Family& have = slots_[it->second].family;
    return have.type == f.type && have.merge == f.merge ? &have : nullptr;
  }

  // Adds f's series into its family, by labels.
  void add(const Family& f) {
    Family* into = slot(f);
    if (into == nullptr) return;
    auto& index = slots_[by_name_.at(f.name)].index;
    if (f.type == Type::histogram) {
      for (const Histogram& h : f.histograms) {
        const auto [it, fresh] = index.try_emplace(h.labels, into->histograms.size());
        if (fresh) {
          into->histograms.push_back(h);
        } else {
          add_histogram(into->histograms[it->second], h);
        }
      }
    } else {
      for (const Sample& s : f.samples) {
        const auto [it, fresh] = index.try_emplace(s.labels, into->samples.size());
        if (fresh) {
          into->samples.push_back(s);
        } else {
          into->samples[it->second].value += s.value;
        }
      }
    }
  }

  Snapshot take() {
    Snapshot out;
    out.reserve(slots_.size());
    for (Slot& s : slots_) out.push_back(std::move(s.family));
    return out;
  }

 private:
  struct Slot {
    Family family;
    std::map<Labels, std::size_t> index;  // a Merge::sum family's series positions
  };
  std::vector<Slot> slots_;
  std::unordered_map<std::string, std::size_t> by_name_;
};

// What outlives the process that counted it.
bool cumulative(const Family& f) { return f.merge == Merge::sum && f.type != Type::gauge; }

template <class Series>
void append_with_pid(std::vector<Series>& into, const std::vector<Series>& from, const std::string& pid) {
  for (const Series& s : from) {
    into.push_back(s);
    into.back().labels.emplace_back("pid", pid);
  }
}

}  // namespace

Snapshot merge(const std::vector<std::pair<int, Snapshot>>& reports, const Snapshot& retired) {
  Combiner c;
  for (const auto& [pid, snapshot] : reports) {
    const std::string pid_text = std::to_string(pid);
    for (const Family& f : snapshot) {
      switch (f.merge) {
        case Merge::sum: c.add(f); break;
        case Merge::per_process:
          if (Family* into = c.slot(f)) {
            append_with_pid(into->samples, f.samples, pid_text);
            append_with_pid(into->histograms, f.histograms, pid_text);
          }
          break;
        case Merge::latest:
          if (Family* into = c.slot(f)) {
            into->samples = f.samples;
            into->histograms = f.histograms;
          }
          break;
      }
    }
  }
  for (const Family& f : retired) {
    if (cumulative(f)) c.add(f);
  }
  return c.take();
}

void absorb(Snapshot& retired, const Snapshot& last_report) {
  Combiner c;
  auto add_cumulative = [&c](const Snapshot& s) {
    for (const Family& f : s) {
      if (cumulative(f)) c.add(f);
    }
  };
  add_cumulative(retired);
  add_cumulative(last_report);
  retired = c.take();
}

}  // namespace nesko::metrics
