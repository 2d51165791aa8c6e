#ifndef SPLIT_IMAGE_SAVE_BLOCK_H
#define SPLIT_IMAGE_SAVE_BLOCK_H

#include <cstdint>

// Writes the block to a new read-only file of that name. True when the file
// was created, written in full, marked and closed, or when a read-only file
// of that name already holds exactly the block; otherwise the failure has
// been reported and no incomplete file is left behind.
bool save_block(const char* file_name, const unsigned char* data,
                std::uint32_t length);

#endif
