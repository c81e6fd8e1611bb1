/*
 * Turns raw redis::Reply trees into the broker's typed results. Each reader checks the reply's
 * shape before touching it and returns an unexpected_reply error naming the command and describing
 * what arrived, so callers never index a malformed reply. read_entry is the shared step under
 * read_xreadgroup, read_single_range and read_claim, and take_entry_text then pulls the envelope
 * text out of a parsed entry. Readers that take the Reply by value take strings out of it with
 * take_text; the const readers copy them.
 */
#include "broker/replies.h"

#include <algorithm>

#include <fmt/format.h>

#include "envelope/keys.h"
#include "json/utf8.h"
#include "redis/errors.h"

namespace nesko::broker {

using envelope::kEnvelopeField;
using redis::Reply;

namespace {

Error unexpected(std::string_view what, const Reply& reply) {
  return Error(fmt::format("unexpected {} reply: {}", what, reply.describe()),
               redis::codes::unexpected_reply);
}

// Clamps negative counters to 0, so -1 becomes 0 instead of wrapping to 2^64-1.
std::uint64_t to_u64(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// Name-value pairs of a flat array (XINFO replies), looked up by name.
const Reply* lookup(const Reply& flat, std::string_view name) {
  const auto& e = flat.elements();
  // Names sit at even positions and the first match wins; an unpaired trailing name is never read
  // as having a value.
  for (std::size_t i = 0; i + 1 < e.size(); i += 2) {
    if (e[i].text() == name) return &e[i + 1];
  }
  return nullptr;
}

}  // namespace

// Scans in field order, so a duplicated name resolves to its first occurrence; null when the name
// is absent.
const std::string* StreamEntry::field(std::string_view name) const {
  for (const auto& [f, v] : fields) {
    if (f == name) return &v;
  }
  return nullptr;
}

Result<StreamEntry> read_entry(Reply reply) {
  // The id must arrive whole: only field values may be truncated, so a cut id or a non-string id
  // is a shape error.
  if (!reply.is_array() || reply.cut() || reply.size() != 2 || !reply[0].is_string() ||
      reply[0].cut()) {
    return unexpected("stream entry", reply);
  }
  StreamEntry entry;
  entry.id = reply.elements()[0].take_text();
  Reply& fields = reply.elements()[1];
  // A nil field list (the entry was deleted after delivery) yields an entry with its id and no
  // fields.
  if (fields.is_nil()) return entry;
  if (!fields.is_array()) return unexpected("stream entry fields", fields);
  // A cut list may end between a name and its value: the odd name is dropped.
  if (fields.size() % 2 != 0 && !fields.cut()) return unexpected("stream entry fields", fields);
  entry.cut = fields.cut();
  auto& f = fields.elements();
  entry.fields.reserve(f.size() / 2);
  // The i + 1 bound drops an unpaired name, e.g. a cut list of 5 elements yields 2 pairs.
  for (std::size_t i = 0; i + 1 < f.size(); i += 2) {
    if (f[i].cut() || f[i + 1].cut()) entry.cut = true;
    // Reads the name before the next line moves it out. e_size is the server-side length, so for a
    // cut value it exceeds the kept head.
    if (f[i].text() == kEnvelopeField && entry.e_size == 0) entry.e_size = f[i + 1].full_size();
    entry.fields.emplace_back(f[i].take_text(), f[i + 1].take_text());
  }
  return entry;
}

EntryText take_entry_text(StreamEntry& entry) {
  EntryText out;
  out.cut = entry.cut;
  out.size = entry.e_size;
  for (auto& [name, value] : entry.fields) {
    if (name != kEnvelopeField) continue;
    // A whole entry keeps its value only when it is valid UTF-8; otherwise text stays none.
    if (!entry.cut) {
      if (json::is_valid_utf8(value)) out.text = std::move(value);
      return out;
    }
    // A head cut inside a character keeps the characters before it.
    std::string_view head = json::utf8_without_cut_tail(value);
    // A cut entry always gets a string, possibly empty, never none, so a cut stays distinguishable
    // from a missing or non-UTF-8 field.
    out.text = json::is_valid_utf8(head) ? std::string(head) : std::string();
    return out;
  }
  // The envelope field may be among the fields the cut dropped, so the text is empty rather than
  // none.
  if (entry.cut) out.text = std::string();
  return out;
}

Result<std::vector<StreamBatch>> read_xreadgroup(Reply reply) {
  std::vector<StreamBatch> out;
  if (reply.is_nil()) return out;
  if (!reply.is_array()) return unexpected("XREADGROUP", reply);
  // Each stream element must be [key, entries].
  for (Reply& stream : reply.elements()) {
    if (!stream.is_array() || stream.size() != 2 || !stream[1].is_array()) {
      return unexpected("XREADGROUP stream", stream);
    }
    StreamBatch batch;
    batch.key = stream.elements()[0].take_text();
    for (Reply& e : stream.elements()[1].elements()) {
      auto entry = read_entry(std::move(e));
      // One bad entry fails the whole read; no partial batch is returned.
      if (!entry) return std::move(entry).error();
      batch.entries.push_back(std::move(entry).value());
    }
    out.push_back(std::move(batch));
  }
  return out;
}

Result<std::optional<StreamEntry>> read_single_range(Reply reply) {
  if (!reply.is_array()) return unexpected("XRANGE", reply);
  // An empty array means the id is not in the stream.
  if (reply.size() == 0) return std::optional<StreamEntry>();
  auto entry = read_entry(std::move(reply.elements()[0]));
  if (!entry) return std::move(entry).error();
  return std::optional<StreamEntry>(std::move(entry).value());
}

Result<std::optional<StreamEntry>> read_claim(Reply reply) {
  if (!reply.is_array()) return unexpected("XCLAIM", reply);
  // An entry deleted from the stream but still pending comes back as nil
  // (Redis 6) or not at all (Redis 7 removes it from the pending list).
  if (reply.size() == 0 || reply[0].is_nil()) return std::optional<StreamEntry>();
  auto entry = read_entry(std::move(reply.elements()[0]));
  if (!entry) return std::move(entry).error();
  return std::optional<StreamEntry>(std::move(entry).value());
}

Result<std::vector<PendingEntry>> read_pending(const Reply& reply) {
  if (!reply.is_array()) return unexpected("XPENDING", reply);
  std::vector<PendingEntry> out;
  out.reserve(reply.size());
  for (const Reply& r : reply.elements()) {
    // Each entry must be [id, consumer, idle ms, delivery count]; only the two counters are
    // type-checked, and both are clamped to non-negative.
    if (!r.is_array() || r.size() != 4 || !r[2].is_integer() || !r[3].is_integer()) {
      return unexpected("XPENDING entry", r);
    }
    out.push_back({std::string(r[0].text()), std::string(r[1].text()), to_u64(r[2].integer()),
                   to_u64(r[3].integer())});
  }
  return out;
}

Result<std::vector<ConsumerInfo>> read_consumers(const Reply& reply) {
  if (!reply.is_array()) return unexpected("XINFO CONSUMERS", reply);
  std::vector<ConsumerInfo> out;
  for (const Reply& c : reply.elements()) {
    const Reply* name = lookup(c, "name");
    const Reply* pending = lookup(c, "pending");
    const Reply* idle = lookup(c, "idle");
    // A consumer missing any of the three fields fails the whole read.
    if (name == nullptr || pending == nullptr || idle == nullptr) {
      return unexpected("XINFO CONSUMERS entry", c);
    }
    out.push_back({std::string(name->text()), to_u64(pending->integer()), to_u64(idle->integer())});
  }
  return out;
}

Result<std::vector<GroupInfo>> read_groups(const Reply& reply) {
  if (!reply.is_array()) return unexpected("XINFO GROUPS", reply);
  std::vector<GroupInfo> out;
  for (const Reply& g : reply.elements()) {
    const Reply* name = lookup(g, "name");
    const Reply* last = lookup(g, "last-delivered-id");
    if (name == nullptr || last == nullptr) return unexpected("XINFO GROUPS entry", g);
    // pending starts at 0 and lag unknown; each is set only when the server sends an integer.
    GroupInfo info{std::string(name->text()), std::string(last->text()), 0, std::nullopt};
    // Older servers lack "lag" (and a deleted entry makes it nil): left unknown.
    if (const Reply* pending = lookup(g, "pending"); pending != nullptr && pending->is_integer()) {
      info.pending = static_cast<std::uint64_t>(std::max<std::int64_t>(0, pending->integer()));
    }
    if (const Reply* lag = lookup(g, "lag"); lag != nullptr && lag->is_integer()) {
      info.lag = static_cast<std::uint64_t>(std::max<std::int64_t>(0, lag->integer()));
    }
    out.push_back(std::move(info));
  }
  return out;
}

Result<IdempClaim> read_idemp_claim(const Reply& reply) {
  if (!reply.is_array() || reply.size() != 2 || !reply[0].is_integer()) {
    return unexpected("idempotency claim", reply);
  }
  // The script answers 1 (claimed), 2 (already ours) or 0 (held by another).
  IdempClaim::State state;
  // A code other than 0, 1 or 2 is a shape error, so no unknown code is ever mapped to a state.
  switch (reply[0].integer()) {
    case 1: state = IdempClaim::State::claimed; break;
    case 2: state = IdempClaim::State::ours; break;
    case 0: state = IdempClaim::State::held; break;
    default: return unexpected("idempotency claim", reply);
  }
  // The holder is empty for codes 1 and 2, and for 0 when the key vanished before the script's
  // GET.
  return IdempClaim{state, std::string(reply[1].text())};
}

// Scans the text line by line, accepting CRLF endings and spaces or tabs around name and value,
// e.g. "cluster_enabled : 1\r" counts.
bool cluster_enabled(std::string_view text) {
  std::size_t pos = 0;
  // The <= bound lets empty text and a last line without a newline be examined once; the break
  // below ends the loop.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
      };
      if (trim(line.substr(0, colon)) == "cluster_enabled" && trim(line.substr(colon + 1)) == "1") {
        return true;
      }
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return false;
}

}  // namespace nesko::broker
