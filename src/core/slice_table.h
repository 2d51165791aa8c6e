// The layout of "player_new.bin" as the tool walks it: the rows of
// slice_rows.h, in the order they are written.
#ifndef SPLIT_IMAGE_SLICE_TABLE_H
#define SPLIT_IMAGE_SLICE_TABLE_H

#include <cstdint>
#include <iterator>

#include "core/slice_rows.h"

struct slice_entry {
    const char* file_name;  // no directory part: the file lands beside the image
    std::uint32_t offset;   // into the image file, and so into the image buffer
    std::uint32_t length;
};

// The rows' lengths, known while compiling, and so their count.
#define SLICE_LENGTH(file_name, offset, length) length,
constexpr std::uint32_t slice_lengths[] = {SLICE_ROWS(SLICE_LENGTH)};
#undef SLICE_LENGTH
constexpr int slice_count = static_cast<int>(std::size(slice_lengths));

extern const slice_entry slice_table[slice_count];

#endif
