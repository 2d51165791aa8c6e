#include "slice_table.h"

// The bank names are not derived from anything: there is no bank 2 or 5,
// and the digits match neither the row nor the 64 KiB block a bank sits in.
// const.C and vars.C come last although they lie first in the image.
const slice_entry slice_table[slice_count] = {
    {"bank0.C", 0x1C000, 0x4000},
    {"bank1.C", 0x2C000, 0x4000},
    {"bank3.C", 0x3C000, 0x4000},
    {"bank4.C", 0x4C000, 0x4000},
    {"bank6.C", 0x5C000, 0x4000},
    {"const.C", 0x4000, 0x1800},
    {"vars.C", 0x9BDC, 0x2424},  // ends exactly at 0xC000
};
