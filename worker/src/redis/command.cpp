/*
 * Encodes Redis commands as RESP arrays of bulk strings. A Command keeps kHeaderRoom spare bytes
 * at the front of its buffer and, after every argument, rewrites the "*N\r\n" header right-aligned
 * into that room, so encoded() is always a ready suffix of the buffer. A Pipeline concatenates the
 * bytes of finished commands and counts them, one expected reply per command.
 */
#include "redis/command.h"

#include <charconv>

#include "base/result.h"

namespace nesko::redis {

namespace {

// "*" + up to 20 digits + "\r\n".
constexpr std::size_t kHeaderRoom = 23;

void append_decimal(std::string& out, auto value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// An integer argument goes out as the bulk string of its decimal digits, e.g. -42 becomes
// "$3\r\n-42\r\n".
void append_bulk_digits(std::string& out, auto value) {
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, value);
  detail::append_bulk(out, std::string_view(digits, static_cast<std::size_t>(res.ptr - digits)));
}

}  // namespace

namespace detail {

void append_bulk(std::string& out, std::string_view arg) {
  out += '$';
  append_decimal(out, arg.size());
  out += "\r\n";
  out += arg;
  out += "\r\n";
}

void append_bulk(std::string& out, std::int64_t arg) { append_bulk_digits(out, arg); }
void append_bulk(std::string& out, std::uint64_t arg) { append_bulk_digits(out, arg); }

void append_array_header(std::string& out, std::size_t count) {
  out += '*';
  append_decimal(out, count);
  out += "\r\n";
}

}  // namespace detail

// The reserved room starts as zero bytes with header_start_ at its end, so a command with no words
// encodes to nothing.
Command::Command() : buf_(kHeaderRoom, '\0'), header_start_(kHeaderRoom) {}

Command Command::from_words(std::span<const std::string_view> words) {
  Command c;
  std::size_t bytes = 0;
  // A guess of 16 bytes per word for "$", the length digits and two CRLFs, so the appends rarely
  // reallocate.
  for (auto w : words) bytes += w.size() + 16;
  c.buf_.reserve(kHeaderRoom + bytes);
  for (auto w : words) c.arg(w);
  return c;
}

Command& Command::arg(std::string_view a) {
  detail::append_bulk(buf_, a);
  return counted();
}

Command& Command::counted() {
  ++words_;
  char header[kHeaderRoom];
  header[0] = '*';
  // The digits stop two bytes short of the room to leave space for CRLF. E.g. 3 words give
  // "*3\r\n", len 4, header_start_ 19; at 10 words len grows to 5 and the start moves left by one,
  // the stale byte before it falling outside encoded().
  auto res = std::to_chars(header + 1, header + kHeaderRoom - 2, words_);
  *res.ptr++ = '\r';
  *res.ptr++ = '\n';
  auto len = static_cast<std::size_t>(res.ptr - header);
  header_start_ = kHeaderRoom - len;
  buf_.replace(header_start_, len, header, len);
  return *this;
}

Pipeline& Pipeline::add(const Command& command) {
  // An empty command adds no bytes but would still wait for a reply.
  if (command.word_count() == 0) fatal("redis::Pipeline::add: empty command");
  buf_ += command.encoded();
  ++count_;
  return *this;
}

void Pipeline::clear() {
  buf_.clear();
  count_ = 0;
}

}  // namespace nesko::redis
