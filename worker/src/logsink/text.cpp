#include "logsink/text.h"

#include <cstdint>

namespace nesko::log {

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    int extra;
    std::uint32_t cp;
    std::uint32_t min;
    if ((b & 0xE0) == 0xC0) {
      extra = 1, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, cp = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // The lead byte plus its extra continuation bytes must all lie before end. For example, a
    // three-byte lead with only two bytes left fails.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Rejects overlong forms by their decoded value. For example, C0 80 decodes to 0, which is
    // below the two-byte minimum 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

namespace {

void append_unicode_escape(std::string& out, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[] = {'\\', 'u', '0', '0', kHex[(code >> 4) & 0xF], kHex[code & 0xF]};
  out.append(escape, sizeof escape);
}

}  // namespace

namespace {

// Copies `text` with control characters escaped; with `quoting`, `"` and `\`
// are escaped too.
void append_escaped_text(std::string& out, std::string_view text, bool quoting) {
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The C1 range U+0080..U+009F is encoded as 0xC2 followed by 0x80..0x9F, so it is spotted from
    // the raw pair without decoding.
    const bool c1_control = b == 0xC2 && i + 1 < text.size() &&
                            static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                            static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    const bool quote_char = quoting && (b == '"' || b == '\\');
    if (b >= 0x20 && !quote_char && b != 0x7F && !c1_control) continue;
    out.append(text.data() + run, i - run);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c1_control) {
          append_unicode_escape(out, static_cast<unsigned char>(text[++i]));
        } else {
          append_unicode_escape(out, b);
        }
    }
    // Resumes copying after the escaped byte, or after both bytes of a C1 pair.
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  append_escaped_text(out, text, true);
  out.push_back('"');
}

void append_display(std::string& out, std::string_view text) { append_escaped_text(out, text, false); }

}  // namespace nesko::log
