/*
 * Parses an envelope's JSON text into an Envelope through SAX events, and writes an Envelope back
 * out. EnvelopeReader receives each event: typed members are checked and stored as they arrive,
 * while the values of args, kwargs and unknown members go to a ValueBuilder until complete. The
 * first error ends the parse with a reason; finish then requires id and task and gathers unknown
 * members into extra in the order read. serialise_envelope writes every named member, absent
 * optionals as null, then the extras, so a parsed and re-written envelope keeps its unknown
 * members.
 */
#include "envelope/envelope.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/number.h"
#include "json/sax.h"
#include "json/write.h"

namespace nesko::envelope {
namespace {

// The named members, in the order they are written.
enum class Field : std::uint8_t {
  // Order matters: each named value's position is its index in kFieldNames and its bit in seen_,
  // so the enum and the array must list the same names in the same order.
  v, id, task, args, kwargs, queue, kind, retries, max_retries, backoff_base_ms, backoff_factor,
  backoff_max_ms, jitter, timeout_ms, soft_timeout_ms, idempotency_key, store_result, enqueued_at,
  not_before, expires_at,
  extra,  // any other name
  none,   // no member pending
};

// Twenty names, one per named Field; extra and none have no entry.
constexpr std::array<std::string_view, 20> kFieldNames = {
    "v", "id", "task", "args", "kwargs", "queue", "kind", "retries", "max_retries", "backoff_base_ms",
    "backoff_factor", "backoff_max_ms", "jitter", "timeout_ms", "soft_timeout_ms", "idempotency_key",
    "store_result", "enqueued_at", "not_before", "expires_at"};

// What JSON a member accepts.
enum class Shape : std::uint8_t { u32, u64, real, boolean, string, any };

// nullable says whether JSON null is accepted; for a typed member null resets its optional.
struct Spec {
  Shape shape;
  bool nullable;
};

// args, kwargs and unknown members take any JSON, null included, and their values are built rather
// than stored.
constexpr Spec spec_of(Field f) {
  switch (f) {
    case Field::v: case Field::retries: case Field::max_retries: return {Shape::u32, false};
    case Field::backoff_base_ms: case Field::backoff_max_ms: case Field::timeout_ms:
    case Field::enqueued_at: return {Shape::u64, false};
    case Field::soft_timeout_ms: case Field::expires_at: return {Shape::u64, true};
    case Field::backoff_factor: return {Shape::real, false};
    case Field::not_before: return {Shape::real, true};
    case Field::jitter: case Field::store_result: return {Shape::boolean, false};
    case Field::id: case Field::task: case Field::queue: case Field::kind: return {Shape::string, false};
    case Field::idempotency_key: return {Shape::string, true};
    case Field::args: case Field::kwargs: case Field::extra: case Field::none: break;
  }
  return {Shape::any, true};
}

// Linear search over the twenty names; any other name is extra, including one that differs only in
// case.
Field field_named(std::string_view name) {
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
    if (kFieldNames[i] == name) return static_cast<Field>(i);
  }
  return Field::extra;
}

// Only named fields reach this; their indices 0 to 19 fit the 32-bit seen_.
constexpr std::uint32_t bit(Field f) { return 1u << static_cast<unsigned>(f); }

// SAX handler for one envelope: type checks each member as it arrives and
// hands the values of args, kwargs and unknown members to a ValueBuilder.
class EnvelopeReader {
 public:
  // Every value handler tests in the same order: a value under construction takes the event first,
  // then anything outside the root object is rejected, then the member's Spec decides.
  bool on_null() {
    if (building()) return forward([](json::ValueBuilder& b) { return b.on_null(); });
    if (!in_member()) return not_an_object();
    if (!spec_of(field_).nullable) return wrong_type();
    switch (field_) {
      case Field::soft_timeout_ms: env_.soft_timeout_ms.reset(); break;
      case Field::expires_at: env_.expires_at.reset(); break;
      case Field::not_before: env_.not_before.reset(); break;
      case Field::idempotency_key: env_.idempotency_key.reset(); break;
      default: fatal("envelope reader: null accepted for a member that has no null");
    }
    return true;
  }

  bool on_bool(bool b) {
    if (building()) return forward([b](json::ValueBuilder& vb) { return vb.on_bool(b); });
    if (!in_member()) return not_an_object();
    if (spec_of(field_).shape != Shape::boolean) return wrong_type();
    (field_ == Field::jitter ? env_.jitter : env_.store_result) = b;
    return true;
  }

  // The number arrives as text so integers can be read exactly rather than through a double.
  bool on_number(std::string_view text) {
    if (building()) return forward([text](json::ValueBuilder& b) { return b.on_number(text); });
    if (!in_member()) return not_an_object();
    switch (spec_of(field_).shape) {
      case Shape::u32: case Shape::u64: return store_integer(text);
      case Shape::real: return store_real(json::number_to_double(text));
      default: return wrong_type();
    }
  }

  bool on_string(std::string_view s) {
    if (building()) return forward([s](json::ValueBuilder& b) { return b.on_string(s); });
    if (!in_member()) return not_an_object();
    if (spec_of(field_).shape != Shape::string) return wrong_type();
    switch (field_) {
      case Field::id: env_.id.assign(s); break;
      case Field::task: env_.task.assign(s); break;
      case Field::queue: env_.queue.assign(s); break;
      case Field::kind: env_.kind.assign(s); break;
      case Field::idempotency_key: env_.idempotency_key.emplace(s); break;
      default: fatal("envelope reader: string accepted for a member that holds none");
    }
    return true;
  }

  // Inside a built value a key belongs to a nested object and goes to the builder, leaving field_
  // on the member being built. A named member given twice ends the parse; repeated unknown names
  // are not checked here.
  bool on_key(std::string_view name) {
    if (in_value_) return forward([name](json::ValueBuilder& b) { return b.on_key(name); });
    field_ = field_named(name);
    if (field_ == Field::extra) {
      extra_key_.assign(name);
    } else {
      if (seen_ & bit(field_)) return stop(fmt::format("member \"{}\" is given twice", name));
      seen_ |= bit(field_);
    }
    return true;
  }

  // The first object opens the root; a later object is accepted only as the start or part of a
  // built value.
  bool on_start_object() {
    if (state_ == State::before_root) {
      state_ = State::in_root;
      return true;
    }
    if (building()) return forward([](json::ValueBuilder& b) { return b.on_start_object(); });
    return wrong_type();
  }

  // Outside a built value the only object that can end is the root.
  bool on_end_object(std::size_t members) {
    if (in_value_) return forward([members](json::ValueBuilder& b) { return b.on_end_object(members); });
    state_ = State::after_root;
    return true;
  }

  // A root array is not an object; an array for a typed member has the wrong type.
  bool on_start_array() {
    if (building()) return forward([](json::ValueBuilder& b) { return b.on_start_array(); });
    if (!in_member()) return not_an_object();
    return wrong_type();
  }

  bool on_end_array(std::size_t elements) {
    // Arrays are only ever opened inside a built value.
    if (!in_value_) fatal("envelope reader: array end outside a built value");
    return forward([elements](json::ValueBuilder& b) { return b.on_end_array(elements); });
  }

  std::string_view stop_reason() const { return reason_; }

  // Only id and task are required; members not given keep the Envelope defaults.
  Result<Envelope> finish() && {
    if (!(seen_ & bit(Field::id))) return Error("member \"id\" is missing");
    if (!(seen_ & bit(Field::task))) return Error("member \"task\" is missing");
    env_.extra = json::Object::from_members(std::move(extras_));
    return std::move(env_);
  }

 private:
  enum class State : std::uint8_t { before_root, in_root, after_root };

  // True only between the root's braces; before and after them every value is rejected.
  bool in_member() const { return state_ == State::in_root; }

  // Whether this event belongs to a value that the builder makes: one
  // already under way, or the start of one for an args, kwargs or unknown
  // member.
  bool building() {
    // Switches to building on the first event of an any-shaped member's value, so that event is
    // forwarded too; it stays on until the builder reports the value complete, e.g. through a
    // whole nested array.
    if (!in_value_ && in_member() && spec_of(field_).shape == Shape::any) in_value_ = true;
    return in_value_;
  }

  template <class Event>
  bool forward(Event event) {
    // A builder failure becomes this reader's failure, with the builder's reason.
    if (!event(builder_)) return stop(std::string(builder_.stop_reason()));
    if (!builder_.complete()) return true;
    in_value_ = false;
    json::Value v = builder_.take();
    // field_ still names the member whose value began building, since keys inside it never changed
    // field_.
    switch (field_) {
      case Field::args: env_.args = std::move(v); break;
      case Field::kwargs: env_.kwargs = std::move(v); break;
      case Field::extra: extras_.emplace_back(std::move(extra_key_), std::move(v)); break;
      default: fatal("envelope reader: built a value for a typed member");
    }
    return true;
  }

  bool store_integer(std::string_view text) {
    const std::optional<std::uint64_t> n = json::number_to_u64(text);
    const bool narrow = spec_of(field_).shape == Shape::u32;
    // e.g. retries 4294967296 is rejected as over the u32 range; timeout_ms and soft_timeout_ms
    // above kMaxTimeoutMs are clamped below rather than rejected.
    if (!n || (narrow && *n > std::numeric_limits<std::uint32_t>::max())) {
      return stop(fmt::format("member \"{}\" must be an unsigned integer in range, got {}",
                              kFieldNames[static_cast<std::size_t>(field_)], text));
    }
    // The narrowed copy is used only for u32 members, which the check above kept in range.
    const auto u32 = static_cast<std::uint32_t>(*n);
    switch (field_) {
      case Field::v: env_.v = u32; break;
      case Field::retries: env_.retries = u32; break;
      case Field::max_retries: env_.max_retries = u32; break;
      case Field::backoff_base_ms: env_.backoff_base_ms = *n; break;
      case Field::backoff_max_ms: env_.backoff_max_ms = *n; break;
      case Field::timeout_ms: env_.timeout_ms = std::min(*n, kMaxTimeoutMs); break;
      case Field::enqueued_at: env_.enqueued_at = *n; break;
      case Field::soft_timeout_ms: env_.soft_timeout_ms = std::min(*n, kMaxTimeoutMs); break;
      case Field::expires_at: env_.expires_at = *n; break;
      default: fatal("envelope reader: integer accepted for a member that holds none");
    }
    return true;
  }

  bool store_real(double d) {
    // An overflowing number would write back as null, which this member may
    // not hold (or which would change its meaning): keep it finite.
    if (std::isinf(d)) d = std::copysign(std::numeric_limits<double>::max(), d);
    // backoff_factor and not_before are the only real members.
    if (field_ == Field::backoff_factor) {
      env_.backoff_factor = d;
    } else {
      env_.not_before = d;
    }
    return true;
  }

  bool wrong_type() {
    // An unknown member is named by its own key, a named one by its kFieldNames entry.
    return stop(fmt::format("member \"{}\" has the wrong JSON type",
                            field_ == Field::extra ? std::string_view(extra_key_)
                                                   : kFieldNames[static_cast<std::size_t>(field_)]));
  }
  bool not_an_object() { return stop("the envelope is not a JSON object"); }
  // Keeps the reason and returns false, the value every handler passes back to end the parse.
  bool stop(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }

  State state_ = State::before_root;
  Field field_ = Field::none;
  bool in_value_ = false;
  // One bit per named member already read, for the duplicate check and for finish's id and task
  // checks.
  std::uint32_t seen_ = 0;
  // The unknown member whose value is being built; moved into extras_ when the value completes.
  std::string extra_key_;
  json::ValueBuilder builder_;
  // Unknown members in the order read.
  std::vector<json::Object::Member> extras_;
  Envelope env_;
  std::string reason_;
};

}  // namespace

// Both a parse failure and a missing id or task come back wrapped as "unparseable envelope".
Result<Envelope> parse_envelope(std::string_view text) {
  EnvelopeReader reader;
  if (Status st = json::parse_events(text, reader); !st) return st.error().wrap("unparseable envelope");
  Result<Envelope> env = std::move(reader).finish();
  if (!env) return std::move(env).error().wrap("unparseable envelope");
  return env;
}

// Every named member is written each time, in kFieldNames order, whether or not the input had it,
// so a re-written envelope can be larger than the text it was read from.
std::string serialise_envelope(const Envelope& env) {
  std::string out;
  out.reserve(420 + env.id.size() + env.task.size() + env.queue.size() + env.kind.size() +
              (env.idempotency_key ? env.idempotency_key->size() : 0));
  json::Writer w(out);
  // An absent optional integer becomes null, which the reader accepts for soft_timeout_ms and
  // expires_at.
  auto optional_uint = [&w](const std::optional<std::uint64_t>& n) { n ? w.u64(*n) : w.null(); };

  w.begin_object();
  w.key("v"); w.u64(env.v);
  w.key("id"); w.string(env.id);
  w.key("task"); w.string(env.task);
  w.key("args"); w.value(env.args);
  w.key("kwargs"); w.value(env.kwargs);
  w.key("queue"); w.string(env.queue);
  w.key("kind"); w.string(env.kind);
  w.key("retries"); w.u64(env.retries);
  w.key("max_retries"); w.u64(env.max_retries);
  w.key("backoff_base_ms"); w.u64(env.backoff_base_ms);
  // store_real kept this finite, so it is written as a number.
  w.key("backoff_factor"); w.f64(env.backoff_factor);
  w.key("backoff_max_ms"); w.u64(env.backoff_max_ms);
  w.key("jitter"); w.boolean(env.jitter);
  w.key("timeout_ms"); w.u64(env.timeout_ms);
  w.key("soft_timeout_ms"); optional_uint(env.soft_timeout_ms);
  w.key("idempotency_key");
  env.idempotency_key ? w.string(*env.idempotency_key) : w.null();
  w.key("store_result"); w.boolean(env.store_result);
  w.key("enqueued_at"); w.u64(env.enqueued_at);
  w.key("not_before");
  env.not_before ? w.f64(*env.not_before) : w.null();
  w.key("expires_at"); optional_uint(env.expires_at);
  // Unknown members follow the named ones in the order read; their names match no named member, so
  // a later parse takes them back as extras.
  for (const auto& [k, v] : env.extra) {
    w.key(k);
    w.value(v);
  }
  w.end_object();
  return out;
}

// Exactly 32 characters of 0-9 and a-f; upper-case hex is rejected.
bool is_task_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace nesko::envelope
