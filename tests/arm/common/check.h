#pragma once
// Each program's program_main returns 0 when every check holds, else the number of
// the first check that failed.
#include <cstdint>

#define CHECK(n, cond) \
  do {                 \
    if (!(cond)) return (n); \
  } while (0)

// A small deterministic generator for test data.
struct Lcg {
  uint32_t s;
  uint32_t next() { return s = s * 1664525u + 1013904223u; }
};

// Keeps the compiler from folding a computation on known constants.
template <class T>
T opaque(T v) {
  asm volatile("" : "+r"(v));
  return v;
}
