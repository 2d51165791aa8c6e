// The layout of "player_new.bin" as the tool walks it: the rows of
// slice_rows.h, in the order they are written.
#ifndef SPLIT_IMAGE_SLICE_TABLE_H
#define SPLIT_IMAGE_SLICE_TABLE_H

#include <cstdint>

#include "slice_rows.h"

struct slice_entry {
    const char* file_name;  // no directory part: the file lands beside the image
    std::uint32_t offset;   // into the image file, and so into the image buffer
    std::uint32_t length;
};

#define SLICE_COUNTED(file_name, offset, length) +1
constexpr int slice_count = 0 SLICE_ROWS(SLICE_COUNTED);
#undef SLICE_COUNTED

extern const slice_entry slice_table[slice_count];

#endif
