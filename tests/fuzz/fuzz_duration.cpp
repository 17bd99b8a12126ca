// Durations: whatever parse_duration accepts must be the text's value. The
// oracle works it out again in exact decimal arithmetic (big numbers) and
// allows less than 1 ps of rounding: |got * 10^f - digits * unit| < 10^f,
// with f the count of fraction digits.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vboard/board/board.h"

namespace {

// Unsigned big number, base 10^9, least significant limb first.
struct Big {
  std::vector<uint32_t> d;
  static Big of(uint64_t v) {
    Big b;
    for (; v; v /= 1'000'000'000) b.d.push_back(uint32_t(v % 1'000'000'000));
    return b;
  }
  void mul_add(uint32_t m, uint32_t add) {
    uint64_t carry = add;
    for (auto& x : d) {
      uint64_t v = uint64_t(x) * m + carry;
      x = uint32_t(v % 1'000'000'000);
      carry = v / 1'000'000'000;
    }
    for (; carry; carry /= 1'000'000'000) d.push_back(uint32_t(carry % 1'000'000'000));
  }
  void pow10(size_t n) {
    for (size_t i = 0; i < n; ++i) mul_add(10, 0);
  }
  friend bool operator<(Big a, Big b) {
    while (!a.d.empty() && !a.d.back()) a.d.pop_back();
    while (!b.d.empty() && !b.d.back()) b.d.pop_back();
    if (a.d.size() != b.d.size()) return a.d.size() < b.d.size();
    for (size_t i = a.d.size(); i-- > 0;)
      if (a.d[i] != b.d[i]) return a.d[i] < b.d[i];
    return false;
  }
};

// A unit's length in ps as mult * 10^exp.
struct Unit {
  std::string_view name;
  uint32_t mult;
  unsigned exp;
};
constexpr Unit kUnits[] = {{"ps", 1, 0}, {"ns", 1, 3}, {"us", 1, 6}, {"ms", 1, 9}, {"s", 1, 12}, {"m", 6, 13}, {"h", 36, 14}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = vboard::board::parse_duration(text);
  if (!got) return 0;
  // Accepted: it must read DIGITS[.DIGITS]UNIT.
  size_t i = 0;
  std::string digits;
  size_t f = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') digits += text[i++];
  if (digits.empty()) std::abort();
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++f) digits += text[i++];
  }
  const Unit* u = nullptr;
  for (const auto& k : kUnits)
    if (k.name == text.substr(i)) u = &k;
  if (!u) std::abort();
  Big exact;
  for (char c : digits) exact.mul_add(10, uint32_t(c - '0'));
  exact.mul_add(u->mult, 0);
  exact.pow10(u->exp);
  Big above = Big::of(*got), below = Big::of(*got);
  above.mul_add(1, 1);
  above.pow10(f);
  bool low_ok = true;
  if (*got) {
    below = Big::of(*got - 1);
    below.pow10(f);
    low_ok = below < exact;
  }
  if (!(exact < above) || !low_ok) std::abort();
  return 0;
}
