#include "core/slice_table.h"

#define SLICE_ENTRY(file_name, offset, length) {file_name, offset, length},
const slice_entry slice_table[slice_count] = {SLICE_ROWS(SLICE_ENTRY)};
#undef SLICE_ENTRY
