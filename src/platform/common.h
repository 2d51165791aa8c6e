// What the Linux and the Windows layers share, written once: how often a
// name may be looked at, the slots their outputs are held in, the notes
// for a standard stream that was closed, the wait for another run, and
// the one system read that _lread repeats.
#ifndef SPLIT_IMAGE_PLATFORM_COMMON_H
#define SPLIT_IMAGE_PLATFORM_COMMON_H

#include <cstddef>

#include "platform/platform.h"

namespace platform {

// How often a name may come and go under one call before it gives up.
constexpr int most_looks = 100;

// The first free slot of a layer's table (one whose path is nullptr), or
// nullptr when all are taken.
template <typename Slot, std::size_t count>
Slot* free_slot(Slot (&slots)[count])
{
    for (Slot& slot : slots) {
        if (slot.path == nullptr)
            return &slot;
    }
    return nullptr;
}

// The refusal of a file that is standard input (0), output (1) or error (2).
constexpr reason stream_refusals[3] = {reason::standard_input_file, reason::standard_output_file,
                                       reason::standard_error_file};

// What the run's start tells with the null device it could not open in the place
// of standard input, output or error.
constexpr int closed_stream_note_size = 48;
extern const char closed_stream_notes[3][closed_stream_note_size];

// The system's own words for one of its codes (strerror; FormatMessage's,
// in UTF-8), in `words`.
void system_error_text(system_code code, error_words& words);

// The system's codes for a permission denied, which is how read_only_file
// reads, for a mode or attribute that the calls do not have, and for a
// table of handles that is full.
struct system_codes {
    system_code permission_denied;
    system_code invalid_argument;
    system_code too_many_open_files;
};
extern const system_codes codes;

// The slot that a new output from _lcreat(path, attribute) takes, or
// nullptr and why it has none: 1 is the one attribute there is, and all
// the slots may be taken.
template <typename Slot, std::size_t count>
Slot* slot_for_output(int attribute, Slot (&slots)[count], failure& why)
{
    if (attribute != 1) {
        why = system_failure(codes.invalid_argument);
        return nullptr;
    }
    Slot* const slot = free_slot(slots);
    if (slot == nullptr)
        why = system_failure(codes.too_many_open_files);
    return slot;
}

// Waiting for another run, or another program, to finish with a name: a
// pause of pause_milliseconds between looks, until the layer's clock has
// run its span, and then the name is given up. The layer's clock tells
// `now()` in the unit of its `span`, and `sleep()`s for a pause.
constexpr unsigned pause_milliseconds = 2;

template <typename clock>
class patience_of {
public:
    bool pause()
    {
        if (clock::now() - start_ >= clock::span)
            return false;
        clock::sleep(pause_milliseconds);
        ++pauses_;
        return true;
    }

    // A name that comes and goes without anybody to wait for is given a
    // number of looks, besides those after each pause.
    bool another_look() { return ++looks_ < most_looks + pauses_; }

private:
    decltype(clock::now()) start_ = clock::now();
    int pauses_ = 0;
    int looks_ = 0;
};

// One read of the system: what it brought, 0 at the file's end, or
// bad_count and why.
count_result read_some(file_handle file, void* data, unsigned int count);

}  // namespace platform

#endif
