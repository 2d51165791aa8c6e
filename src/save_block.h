#ifndef SPLIT_IMAGE_SAVE_BLOCK_H
#define SPLIT_IMAGE_SAVE_BLOCK_H

#include <cstdint>

// Writes the slice to a new read-only output of that name. True when the
// output was created, written in full and closed, or when a read-only file
// of that name already holds exactly the slice; otherwise the failure has
// been reported and no incomplete file is left behind. Called once for each
// row of the slice table; file_name and data must stay valid until
// commit_saved_outputs.
bool save_block(const char* file_name, const unsigned char* data,
                std::uint32_t length);

// Once every slice is saved: has each output that save_block counted as
// written reach the disk, marked, and the folder's record of them, ending
// as save_block would each output that fails there. True when every one of
// them did; each failure has been reported.
bool commit_saved_outputs();

#endif
