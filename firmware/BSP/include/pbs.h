#ifndef PBS_H
#define PBS_H

// Push buttons on PG6 (left) and PG7 (right), lines EINT6 and EINT7.
// A PDATG bit reads 0 while its button is held.

#include "s3cev40.h"

#define PB_LEFT    (1U << 6)
#define PB_RIGHT   (1U << 7)

#define PB_FAILURE 0xff
#define PB_TIMEOUT 0xfe

#define PB_DOWN    1
#define PB_UP      0

#endif
