#ifndef SPLIT_IMAGE_SAVE_BLOCK_H
#define SPLIT_IMAGE_SAVE_BLOCK_H

#include <cstdint>

#include "platform/platform.h"
#include "core/slice_table.h"

// The outputs that were closed, with their slices, so that one whose
// commit fails can be ended like one whose close failed.
struct closed_output {
    const char* file_name = nullptr;
    const unsigned char* data = nullptr;
    std::uint32_t length = 0;
};

// What the writer holds through a run: the run its calls go through, the
// outputs it closed (save_block runs once for each row of the slice table,
// so each has its place), and whether all of them were committed.
struct saved_outputs {
    explicit saved_outputs(platform::run& through) : run(through) {}

    platform::run& run;
    closed_output closed[slice_count];
    int closed_count = 0;
    bool all_committed = true;
};

// Writes the slice to a new read-only output of that name. True when the
// output was created, written in full and closed, or when a read-only file
// of that name already holds exactly the slice; otherwise the failure has
// been reported and no incomplete file is left behind. Called once for each
// row of the slice table; file_name and data must stay valid until
// commit_saved_outputs.
bool save_block(saved_outputs& saved, const char* file_name, const unsigned char* data,
                std::uint32_t length);

// Once every slice is saved: has each output that save_block counted as
// written reach the disk, marked, and the folder's record of them, ending
// as save_block would each output that fails there. True when every one of
// them did; each failure has been reported.
bool commit_saved_outputs(saved_outputs& saved);

#endif
