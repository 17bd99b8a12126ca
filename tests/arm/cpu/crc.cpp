// CRC-32 (reflected, 0xEDB88320) bit by bit and by table, and CRC-16/CCITT
// (0x1021, initial 0xFFFF), against their published check values over
// "123456789", and the two CRC-32 forms against each other over 8 KB.
#include "check.h"

namespace {

uint32_t crc32_bitwise(const uint8_t* p, uint32_t n) {
  uint32_t crc = ~0u;
  while (n--) {
    crc ^= *p++;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & -(crc & 1));
  }
  return ~crc;
}

uint32_t table[256];

void crc32_init() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0xedb88320u : c >> 1;
    table[i] = c;
  }
}

uint32_t crc32_table(const uint8_t* p, uint32_t n) {
  uint32_t crc = ~0u;
  while (n--) crc = table[(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return ~crc;
}

uint16_t crc16_ccitt(const uint8_t* p, uint32_t n) {
  uint16_t crc = 0xffff;
  while (n--) {
    crc ^= static_cast<uint16_t>(*p++ << 8);
    for (int k = 0; k < 8; ++k) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

uint8_t buffer[8192];

}  // namespace

extern "C" int program_main() {
  static const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  const uint8_t* msg = opaque(check);
  crc32_init();
  CHECK(1, crc32_bitwise(msg, 9) == 0xcbf43926u);
  CHECK(2, crc32_table(msg, 9) == 0xcbf43926u);
  CHECK(3, crc16_ccitt(msg, 9) == 0x29b1);
  Lcg rng{2024};
  for (auto& b : buffer) b = static_cast<uint8_t>(rng.next() >> 24);
  CHECK(4, crc32_bitwise(buffer, sizeof buffer) == crc32_table(buffer, sizeof buffer));
  // Appending the little-endian CRC gives the CRC-32 residue.
  uint32_t c = crc32_table(buffer, 1000);
  for (int i = 0; i < 4; ++i) buffer[1000 + i] = static_cast<uint8_t>(c >> (8 * i));
  CHECK(5, crc32_table(buffer, 1004) == 0x2144df1cu);
  return 0;
}
