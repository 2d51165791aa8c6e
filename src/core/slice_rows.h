/*
 * The layout of "player_new.bin": which byte ranges of the image become
 * which output files, in the order they are written, each row once: the
 * output's name, the offset of its first byte in the image, its length.
 * The tool's table is made of these rows, and so is all that must agree
 * with it (the suite, the benchmark's C reference, the scripts, which
 * read the rows one a line), so this file is plain C.
 *
 * The bank names are not derived from anything: there is no bank 2 or 5,
 * and the digits match neither the row nor the 64 KiB block a bank sits in.
 * const.C and vars.C come last although they lie first in the image.
 */
#ifndef SPLIT_IMAGE_SLICE_ROWS_H
#define SPLIT_IMAGE_SLICE_ROWS_H

#define SLICE_ROWS(row)                    \
    row("bank0.C", 0x1C000, 0x4000)        \
    row("bank1.C", 0x2C000, 0x4000)        \
    row("bank3.C", 0x3C000, 0x4000)        \
    row("bank4.C", 0x4C000, 0x4000)        \
    row("bank6.C", 0x5C000, 0x4000)        \
    row("const.C", 0x4000, 0x1800)         \
    row("vars.C", 0x9BDC, 0x2424) /* ends exactly at 0xC000 */

#endif
