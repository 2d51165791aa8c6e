// The layout of "player_new.bin": which byte ranges of the image become
// which output files, in the order they are written.
#ifndef SPLIT_IMAGE_SLICE_TABLE_H
#define SPLIT_IMAGE_SLICE_TABLE_H

#include <cstdint>

struct slice_entry {
    const char* file_name;  // no directory part: the file lands beside the image
    std::uint32_t offset;   // into the image file, and so into the image buffer
    std::uint32_t length;
};

constexpr int slice_count = 7;

extern const slice_entry slice_table[slice_count];

#endif
