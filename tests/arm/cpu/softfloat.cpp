// Soft-float arithmetic through libgcc, compared bit for bit with IEEE 754
// results (round to nearest even) worked out beforehand.
#include "check.h"

namespace {

uint64_t bits(double d) {
  uint64_t b;
  __builtin_memcpy(&b, &d, sizeof b);
  return b;
}
uint32_t bits(float f) {
  uint32_t b;
  __builtin_memcpy(&b, &f, sizeof b);
  return b;
}

}  // namespace

extern "C" int program_main() {
  CHECK(1, bits(opaque(1.0) / opaque(3.0)) == 0x3fd5555555555555ull);
  double h = 0;
  for (int k = 1; k <= 200; ++k) h += 1.0 / opaque(k);
  CHECK(2, bits(h) == 0x4017831a8b7c3addull);
  double x = opaque(1.0);
  for (int i = 0; i < 6; ++i) x = 0.5 * (x + 2.0 / x);  // Newton's square root of 2
  CHECK(3, bits(x) == 0x3ff6a09e667f3bccull);
  float hf = 0;
  for (int k = 1; k <= 100; ++k) hf += 1.0f / static_cast<float>(opaque(k));
  CHECK(4, bits(hf) == 0x40a5ff00u);
  float p = 1.0f;
  const float r = opaque(1.1f);
  for (int k = 0; k < 20; ++k) p *= r;
  CHECK(5, bits(p) == 0x40d747b3u);
  CHECK(6, bits(static_cast<float>(opaque(0.1))) == 0x3dcccccdu);
  CHECK(7, static_cast<int>(opaque(-2.75)) == -2);
  CHECK(8, static_cast<unsigned>(opaque(3.5e9)) == 3500000000u);
  CHECK(9, static_cast<long long>(opaque(123456789012.75)) == 123456789012ll);
  CHECK(10, bits(static_cast<double>(opaque(-9007199254740993ll))) == 0xc340000000000000ull);
  CHECK(11, static_cast<float>(opaque(16777217)) == 16777216.0f);
  const double a = opaque(0.1), b = opaque(0.2), c = opaque(0.3);
  CHECK(12, bits(a + b) == 0x3fd3333333333334ull && a + b > c && a + b != c);
  const double nan = opaque(0.0) / opaque(0.0);
  CHECK(13, nan != nan && !(nan < 1.0) && !(nan >= 1.0));
  CHECK(14, opaque(-0.0) == 0.0 && bits(opaque(-0.0)) == 0x8000000000000000ull);
  return 0;
}
