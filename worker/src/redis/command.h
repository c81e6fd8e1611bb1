// Redis commands encoded for the wire (RESP2 arrays of bulk strings).
//
// A Command is one encoded command; a Pipeline is several, sent together and
// answered together. Both are built in the caller's thread so that the
// connection only copies finished bytes. Arguments are byte strings or
// integers (written in decimal).
//
//   Command set("SET", key, value, "EX", ttl_s);
//   Pipeline p;
//   p.add(set).add("XACK", stream, "nesko", id);
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nesko::redis {

namespace detail {

template <class T>
concept IntegerArg = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

void append_bulk(std::string& out, std::string_view arg);
void append_bulk(std::string& out, std::int64_t arg);
void append_bulk(std::string& out, std::uint64_t arg);
void append_array_header(std::string& out, std::size_t count);

template <class T>
void append_arg(std::string& out, const T& arg) {
  if constexpr (IntegerArg<T>) {
    if constexpr (std::signed_integral<T>) {
      append_bulk(out, static_cast<std::int64_t>(arg));
    } else {
      append_bulk(out, static_cast<std::uint64_t>(arg));
    }
  } else {
    append_bulk(out, std::string_view(arg));
  }
}

}  // namespace detail

class Command {
 public:
  Command();
  // The command name and its arguments.
  template <class... Args>
  explicit Command(std::string_view name, const Args&... args) : Command() {
    arg(name);
    (arg(args), ...);
  }
  // Every word of the command, name first.
  static Command from_words(std::span<const std::string_view> words);

  // Appends one argument.
  Command& arg(std::string_view a);
  template <detail::IntegerArg T>
  Command& arg(T a) {
    detail::append_arg(buf_, a);
    return counted();
  }
  Command& arg(const std::string& a) { return arg(std::string_view(a)); }
  Command& arg(const char* a) { return arg(std::string_view(a)); }

  std::size_t word_count() const { return words_; }
  // The RESP bytes: "*N\r\n" then each word as a bulk string.
  std::string_view encoded() const {
    return std::string_view(buf_).substr(header_start_);
  }

 private:
  Command& counted();

  // buf_ starts with room for the array header, written right-aligned into
  // that room after every argument so that encoded() is always ready.
  std::string buf_;
  std::size_t header_start_;
  std::size_t words_ = 0;
};

class Pipeline {
 public:
  Pipeline& add(const Command& command);
  template <class... Args>
  Pipeline& add(std::string_view name, const Args&... args) {
    detail::append_array_header(buf_, 1 + sizeof...(args));
    detail::append_bulk(buf_, name);
    (detail::append_arg(buf_, args), ...);
    ++count_;
    return *this;
  }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::string_view encoded() const { return buf_; }
  // Empties the pipeline and keeps its buffer for reuse.
  void clear();

 private:
  std::string buf_;
  std::size_t count_ = 0;
};

}  // namespace nesko::redis
