// Division through libgcc: 64-bit unsigned and signed quotients and
// remainders against known values, 32-bit ones, and the identity
// n = q * d + r with |r| < |d| over a stream of random operands.
#include "check.h"

namespace {

struct U64Case {
  uint64_t n, d, q, r;
};
const U64Case kU64[] = {
    {0xffffffffffffffffull, 3, 0x5555555555555555ull, 0},
    {0x123456789abcdef0ull, 0x12345, 0x100005b00205ull, 0xa497},
    {0x8000000000000000ull, 0xffffffffull, 0x80000000ull, 0x80000000ull},
    {1000000000000000000ull, 1000000007ull, 0x3b9ac9f9ull, 0x31},
    {0x0123456789abcdefull, 0x100000000ull, 0x1234567ull, 0x89abcdefull},
    {7, 0x123456789ull, 0, 7},
    {0xfedcba9876543210ull, 0xfedcba98ull, 0x100000000ull, 0x76543210ull},
};

struct S64Case {
  int64_t n, d, q, r;
};
const S64Case kS64[] = {
    {-1000000000000000000ll, 1000000007ll, -999999993ll, -49},
    {0x7fffffffffffffffll, -3, -3074457345618258602ll, 1},
    {-123456789012345ll, -97, 1272750402189ll, -12},
};

}  // namespace

extern "C" int program_main() {
  for (const U64Case& c : kU64) {
    uint64_t n = opaque(c.n), d = opaque(c.d);
    CHECK(1, n / d == c.q);
    CHECK(2, n % d == c.r);
  }
  for (const S64Case& c : kS64) {
    int64_t n = opaque(c.n), d = opaque(c.d);
    CHECK(3, n / d == c.q);
    CHECK(4, n % d == c.r);
  }
  CHECK(5, opaque(0xffffffffu) / opaque(7u) == 0x24924924u && opaque(0xffffffffu) % opaque(7u) == 3);
  CHECK(6, opaque(-2147483647 - 1) / opaque(3) == -715827882 && opaque(-2147483647 - 1) % opaque(3) == -2);
  CHECK(7, opaque(1000000) / opaque(-7) == -142857 && opaque(1000000) % opaque(-7) == 1);
  Lcg rng{77};
  for (int i = 0; i < 500; ++i) {
    uint64_t n = uint64_t(rng.next()) << 32 | rng.next();
    uint64_t d = (uint64_t(rng.next()) << 32 | rng.next()) >> (rng.next() % 64);
    if (d == 0) d = 1;
    uint64_t q = n / d, r = n % d;
    CHECK(8, q * d + r == n && r < d);
    int64_t sn = static_cast<int64_t>(n), sd = static_cast<int64_t>(d) | 1;
    int64_t sq = sn / sd, sr = sn % sd;
    CHECK(9, sq * sd + sr == sn);
    CHECK(10, (sr == 0 || (sr < 0) == (sn < 0)));
    uint64_t ar = sr < 0 ? -static_cast<uint64_t>(sr) : sr, ad = sd < 0 ? -static_cast<uint64_t>(sd) : sd;
    CHECK(11, ar < ad);
  }
  return 0;
}
