// Number texts: double formatting and typed reads.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <unistd.h>

#include "json/number.h"
#include "json/value.h"
#include "json/write.h"

namespace nesko::json {
namespace {

std::string fmt_double(double d) {
  char buf[kNumberBufferSize];
  // format_double writes into a kNumberBufferSize buffer, and its result marks the end of the
  // written text.
  return std::string(buf, format_double(d, buf));
}

TEST(FormatDouble, ShortestRoundTripInPythonReprLayout) {
  // The layout matches Python repr. Values with a decimal exponent from -4 up to 15 are written in
  // fixed notation, with ".0" added when integral. Others use exponent form with a sign and at
  // least two digits, so 0.0001 and 1e15 stay fixed while 0.00001 and 1e16 do not. The digits are
  // the shortest that read back: the literal 9007199254740993.0 rounds to 2^53, printed as
  // 9007199254740992.0.
  const std::pair<double, std::string_view> cases[] = {
      {2.0, "2.0"},
      {0.1, "0.1"},
      {1e300, "1e+300"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.5, "1.5"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000123, "0.000123"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1234567890123456.7, "1234567890123456.8"},
      {9007199254740993.0, "9007199254740992.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "1e-07"},
      {1.5e-7, "1.5e-07"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-std::numeric_limits<double>::min(), "-2.2250738585072014e-308"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(fmt_double(d), want);
}

TEST(FormatDouble, NonFiniteIsNull) {
  // NaN and both infinities have no JSON number text, so from_double gives null for each.
  EXPECT_TRUE(Value::from_double(std::numeric_limits<double>::quiet_NaN()).is_null());
  EXPECT_TRUE(Value::from_double(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_TRUE(Value::from_double(-std::numeric_limits<double>::infinity()).is_null());
  EXPECT_EQ(Value::from_double(2.0), Value::number("2.0"));
}

std::vector<double> random_doubles(std::size_t n) {
  // The fixed seed makes the draws reproducible. Raw 64-bit patterns cover every exponent and
  // subnormals. Every third draw is replaced by a 53-bit integer divided by 1000, a short decimal.
  // Infinities and NaNs are dropped.
  std::mt19937_64 rng(20240607);
  std::vector<double> out;
  while (out.size() < n) {
    double d = std::bit_cast<double>(rng());  // every exponent, subnormals included
    if (out.size() % 3 == 0) d = static_cast<double>(static_cast<std::int64_t>(rng() >> 11)) / 1000.0;
    if (std::isfinite(d)) out.push_back(d);
  }
  return out;
}

TEST(FormatDouble, ReadsBackAsTheSameDouble) {
  for (double d : random_doubles(200000)) {
    const std::string text = fmt_double(d);
    ASSERT_TRUE(is_number_text(text)) << text;
    // Bit patterns are compared so that a sign of zero or a last-bit difference cannot pass as
    // equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(number_to_double(text)), std::bit_cast<std::uint64_t>(d)) << text;
  }
}

// The Python side of the system writes floats with repr(); the texts must
// agree so that a value passing through both compares equal as text.
TEST(FormatDouble, AgreesWithPythonRepr) {
  const std::vector<double> ds = random_doubles(3000);
  // Each double's bits go to a temporary file as hex, one per line. python3 rebuilds each double
  // from the bits and prints its repr, one line each, in the same order as ds.
  char path[] = "/tmp/nesko-json-reprXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream f(path);
    for (double d : ds) f << std::hex << std::bit_cast<std::uint64_t>(d) << '\n';
  }
  const std::string cmd = std::string("/usr/bin/python3 -c \"import struct,sys\n"
                                      "for l in open(sys.argv[1]): "
                                      "print(repr(struct.unpack('<d', int(l, 16).to_bytes(8, 'little'))[0]))\" ") +
                          path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[64];
  std::size_t i = 0;
  while (std::fgets(line, sizeof line, p) != nullptr && i < ds.size()) {
    std::string want(line);
    // pop_back drops the newline; a repr is far shorter than the 64-byte buffer, so each line
    // arrives whole.
    want.pop_back();
    EXPECT_EQ(fmt_double(ds[i]), want) << "double #" << i;
    ++i;
  }
  // A zero status means python3 ran and exited normally. i reaching ds.size() means every double
  // was compared.
  EXPECT_EQ(pclose(p), 0);
  std::remove(path);
  EXPECT_EQ(i, ds.size());
}

TEST(NumberText, Grammar) {
  // The grammar is strict JSON: no leading zeros, plus signs, bare dots, empty exponents, hex,
  // surrounding spaces or non-finite words.
  for (const char* ok : {"0", "-0", "1", "-12", "1.50", "1e3", "1E+3", "2.5e-7", "123456789012345678901234567890"}) {
    EXPECT_TRUE(is_number_text(ok)) << ok;
  }
  for (const char* bad : {"", "-", "01", "+1", "1.", ".5", "1e", "1e+", "0x10", "1 ", "NaN", "Infinity", "--1"}) {
    EXPECT_FALSE(is_number_text(bad)) << bad;
  }
}

TEST(NumberText, IntegerReads) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> u;
    std::optional<std::int64_t> i;
  };
  // Typed integer reads accept only plain integer texts, so "1.0" and "1e3" fail even though their
  // values are whole. "-0" reads as 0 in both types, and a value outside either type's range gives
  // nullopt.
  const Case cases[] = {
      {"0", 0, 0},
      {"-0", 0, 0},
      {"42", 42, 42},
      {"-1", std::nullopt, -1},
      {"18446744073709551615", 18446744073709551615u, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807u, 9223372036854775807},
      {"-9223372036854775808", std::nullopt, std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(number_to_u64(c.text), c.u) << c.text;
    EXPECT_EQ(number_to_i64(c.text), c.i) << c.text;
  }
}

TEST(NumberText, DoubleReadsSaturateOutsideTheRange) {
  const double inf = std::numeric_limits<double>::infinity();
  // Texts past the largest double become plus or minus infinity, and ones below the smallest
  // subnormal become 0. Subnormals such as 1e-320 read exactly, and the 30-digit integer rounds to
  // the nearest double.
  const std::pair<std::string_view, double> cases[] = {
      {"1.5", 1.5},      {"-2", -2.0},       {"1e3", 1000.0},   {"10e308", inf},   {"-10e308", -inf},
      {"1e-400", 0.0},   {"0.0000e-999", 0.0}, {"5e-324", 5e-324}, {"1e-320", 1e-320},
      {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(number_to_double(text), want) << text;
  // An underflow keeps its sign, giving -0.0.
  EXPECT_TRUE(std::signbit(number_to_double("-1e-400")));
}

}  // namespace
}  // namespace nesko::json
