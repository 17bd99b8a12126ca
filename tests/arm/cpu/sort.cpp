// Sorting words, signed halfwords and bytes with a recursive quicksort and
// an insertion sort: both results must agree, be ordered and keep every
// element.
#include "check.h"

namespace {

template <class T>
void insertion_sort(T* a, int n) {
  for (int i = 1; i < n; ++i) {
    T v = a[i];
    int j = i - 1;
    for (; j >= 0 && v < a[j]; --j) a[j + 1] = a[j];
    a[j + 1] = v;
  }
}

template <class T>
__attribute__((noinline)) void quicksort(T* a, int lo, int hi) {
  while (lo < hi) {
    T pivot = a[lo + (hi - lo) / 2];
    int i = lo, j = hi;
    while (i <= j) {
      while (a[i] < pivot) ++i;
      while (pivot < a[j]) --j;
      if (i <= j) {
        T t = a[i];
        a[i++] = a[j];
        a[j--] = t;
      }
    }
    // Recurse into the smaller part, loop on the larger.
    if (j - lo < hi - i) {
      quicksort(a, lo, j);
      lo = i;
    } else {
      quicksort(a, i, hi);
      hi = j;
    }
  }
}

// An order-independent hash of the elements: sorting must keep it.
template <class T>
uint32_t multiset_hash(const T* a, int n) {
  uint32_t sum = 0, mix = 0;
  for (int i = 0; i < n; ++i) {
    uint32_t v = static_cast<uint32_t>(a[i]);
    sum += v;
    mix ^= (v + 0x9e3779b9u) * 2654435761u;
  }
  return sum ^ mix;
}

template <class T, int N>
int check_sort(Lcg& rng, int base) {
  static T a[N], b[N];
  for (int i = 0; i < N; ++i) a[i] = static_cast<T>(rng.next() >> 7);
  a[N / 2] = a[0];  // at least one duplicate
  for (int i = 0; i < N; ++i) b[i] = a[i];
  const uint32_t hash = multiset_hash(a, N);
  quicksort(a, 0, N - 1);
  insertion_sort(b, N);
  for (int i = 0; i < N; ++i) {
    CHECK(base + 1, a[i] == b[i]);
    if (i) CHECK(base + 2, !(a[i] < a[i - 1]));
  }
  CHECK(base + 3, multiset_hash(a, N) == hash);
  return 0;
}

}  // namespace

extern "C" int program_main() {
  Lcg rng{12345};
  if (int e = check_sort<uint32_t, 300>(rng, 0)) return e;
  if (int e = check_sort<int16_t, 301>(rng, 10)) return e;
  if (int e = check_sort<uint8_t, 500>(rng, 20)) return e;
  if (int e = check_sort<int32_t, 257>(rng, 30)) return e;
  return 0;
}
