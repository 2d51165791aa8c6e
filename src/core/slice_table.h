// The layout of "player_new.bin" as the tool walks it: the rows of
// slice_rows.h, in the order they are written.
#ifndef SPLIT_IMAGE_SLICE_TABLE_H
#define SPLIT_IMAGE_SLICE_TABLE_H

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "core/slice_rows.h"

// The room the longest name takes, with its end.
#define SLICE_NAME_SIZE(file_name, offset, length) sizeof(file_name),
constexpr std::size_t slice_name_sizes[] = {SLICE_ROWS(SLICE_NAME_SIZE)};
#undef SLICE_NAME_SIZE
constexpr std::size_t longest_slice_name()
{
    std::size_t longest = 0;
    for (const std::size_t size : slice_name_sizes)
        longest = size > longest ? size : longest;
    return longest;
}

// The names are held in the rows themselves, not pointed to, so that the
// table needs no relocation at load and stays read-only.
struct slice_entry {
    char file_name[longest_slice_name()];  // no directory part: the file lands beside the image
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
