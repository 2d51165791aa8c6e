// End-to-end cases of what a run writes: each output exactly its slice for
// the image sizes that matter, whatever the arguments, from an image read
// whole however it comes, and what a run that cannot read the image or
// write its folder does.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness/harness.h"

namespace {

using namespace harness;

// --- The image map ----------------------------------------------------------

// The one place the cases state the slices themselves, as the image map
// gives them to the tool's users: the tool's table, and what a run on an
// image that holds every slice writes, must be these.
struct mapped_slice {
    const char* name;
    std::uint32_t offset;
    std::uint32_t length;
};
const mapped_slice image_map[] = {
    {"bank0.C", 0x1C000, 16384}, {"bank1.C", 0x2C000, 16384}, {"bank3.C", 0x3C000, 16384},
    {"bank4.C", 0x4C000, 16384}, {"bank6.C", 0x5C000, 16384}, {"const.C", 0x4000, 6144},
    {"vars.C", 0x9BDC, 9252},
};

TEST(slice_table, is_the_image_map)
{
    ASSERT_EQ(std::size(slice_table), std::size(image_map));
    for (std::size_t i = 0; i < std::size(image_map); ++i) {
        SCOPED_TRACE(image_map[i].name);
        EXPECT_STREQ(slice_table[i].file_name, image_map[i].name);
        EXPECT_EQ(slice_table[i].offset, image_map[i].offset);
        EXPECT_EQ(slice_table[i].length, image_map[i].length);
    }

    // The program under test, which may be another build than this table's.
    const bytes image = make_image(buffer_size);
    const image_folder dir(image);
    const run_result result = run_tool(dir);
    EXPECT_EQ(result.status, 0);
    std::set<std::string> names = {image_name};
    for (const mapped_slice& slice : image_map) {
        SCOPED_TRACE(slice.name);
        names.insert(slice.name);
        const bytes got = read_file(dir / slice.name);
        EXPECT_TRUE(got == bytes(image.begin() + slice.offset,
                                 image.begin() + slice.offset + slice.length))
            << "not the image's bytes from " << slice.offset << " on, " << slice.length << " long";
    }
    EXPECT_EQ(listing(dir.path()), names);
}

// --- Images of the sizes that matter ---------------------------------------

struct size_case {
    std::size_t size;
};

// How many leading bytes of the row come from an image of that size; the
// rest of the row must be filler.
std::size_t image_bytes(const row& r, std::size_t size)
{
    const std::size_t read = std::min(size, buffer_size);
    return read <= r.offset ? 0 : std::min<std::size_t>(read - r.offset, r.length);
}

void PrintTo(const size_case& c, std::ostream* os)
{
    *os << c.size << " bytes";
}

class image_sizes : public testing::TestWithParam<size_case> {};

TEST_P(image_sizes, every_output_is_exactly_its_slice)
{
    const size_case& c = GetParam();
    const image_folder dir(c.size);
    const bytes& image = dir.image;

    const run_result result = run_tool(dir);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, lines({len_line(static_cast<long long>(std::min(c.size, buffer_size)))}));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
    for (const row& r : rows) {
        SCOPED_TRACE(r.file_name);
        EXPECT_TRUE(read_only(dir / r.file_name));
        const bytes got = read_file(dir / r.file_name);
        ASSERT_EQ(got.size(), r.length);
        const auto n = static_cast<long>(image_bytes(r, c.size));
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, image.begin() + r.offset))
            << "the first " << n << " bytes are not the image's";
        EXPECT_TRUE(std::all_of(got.begin() + n, got.end(),
                                [](unsigned char b) { return b == 0xCC; }))
            << "the bytes after the first " << n << " are not all filler";
    }
}

// None; the end of the slices that lie first in the image; one that cuts
// the first bank; the end of all; more than the buffer takes.
INSTANTIATE_TEST_SUITE_P(
    sizes, image_sizes,
    testing::Values(size_case{0}, size_case{49152}, size_case{120000},
                    size_case{slices_end()}, size_case{600000}),
    [](const testing::TestParamInfo<size_case>& info) {
        return "of_" + std::to_string(info.param.size) + "_bytes";
    });

TEST(arguments, change_nothing)
{
    const std::vector<std::vector<std::string>> argument_lists = {
        {"--help"}, {"-h", "-v", "--version"}, {"bank0.C"},
        {"other.bin", "out", "0x1000"}, {""}};
    const bytes image = make_image(slices_end());
    for (const std::vector<std::string>& arguments : argument_lists) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const image_folder dir(image);
        write_file(dir / "other.bin", make_image(600000, 0x5A5A5A5A));

        run_options options;
        options.arguments = arguments;
        const run_result result = run_tool(dir, options);

        expect_clean_run(result, dir.path(), image);
        EXPECT_EQ(listing(dir.path()), with_outputs({image_name, "other.bin"}));
    }
}

TEST(image, from_a_pipe_is_read_whole)
{
    // A pipe hands the image over a piece at a time.
    scratch_dir dir;
    const bytes image = make_image(slices_end());
    ASSERT_EQ(::mkfifo((dir / image_name).c_str(), 0644), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        ::alarm(20);
        const int fifo = ::open((dir / image_name).c_str(), O_WRONLY);
        for (std::size_t done = 0; fifo >= 0 && done < image.size();) {
            const ssize_t put = ::write(fifo, image.data() + done,
                                        std::min<std::size_t>(4096, image.size() - done));
            if (put <= 0)
                ::_exit(1);
            done += static_cast<std::size_t>(put);
        }
        ::_exit(fifo >= 0 ? 0 : 1);
    }

    const run_result result = run_tool(dir);
    int writer_status = 0;
    ::waitpid(writer, &writer_status, 0);

    expect_clean_run(result, dir.path(), image);
}

TEST(image, past_4_gib_is_read_like_any_other)
{
    // Beyond 2 GiB a 32-bit program must use the large-file interfaces even
    // to open the image. All past the first bytes is a hole: no disk used.
    scratch_dir dir;
    bytes image = make_image(slices_end());
    write_file(dir / image_name, image);
    fs::resize_file(dir / image_name, std::uintmax_t{5} << 30);
    image.resize(buffer_size, 0);

    const run_result result = run_tool(dir);

    expect_clean_run(result, dir.path(), image);
}

// --- An image that cannot be read ------------------------------------------

struct input_fault {
    const char* name;
    std::function<void(const scratch_dir&)> make;
    bool unprivileged;
    std::string out;
    std::string reason;
};

TEST(input_faults, write_nothing_and_fail)
{
    const bytes sentinel(1000, 0x42);
    const std::vector<input_fault> faults = {
        {"absent", [](const scratch_dir&) {}, false, "bad file ",
         reasons().no_such_file},
        {"a directory", [](const scratch_dir& dir) { fs::create_directory(dir / image_name); },
         false, "bad file ", reasons().input_is_directory},
        {"unreadable",
         [](const scratch_dir& dir) {
             write_file(dir / image_name, make_image(slices_end()));
             fs::permissions(dir / image_name, fs::perms::none);
         },
         true, "bad file ", reasons().permission_denied},
        // Opens, but reading at offset 0 of a process's memory fails. The
        // Windows build follows no link under the image's name.
        {"failing to read",
         [](const scratch_dir& dir) { fs::create_symlink("/proc/self/mem", dir / image_name); },
         false, windows_build() ? "bad file " : len_line(-1),
         windows_build() ? "Is a symbolic link" : reasons().io_error},
    };
    for (const input_fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        scratch_dir dir;
        fault.make(dir);
        // An output that may be written must not be touched either.
        write_file(dir / "bank0.C", sentinel);
        const std::set<std::string> before = listing(dir.path());
        run_options options;
        options.unprivileged = fault.unprivileged;
        if (fault.unprivileged)
            dir.hand_to_unprivileged();

        const run_result result = run_tool(dir, options);

        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, lines({fault.out}));
        EXPECT_EQ(result.err, error_lines({std::string(image_name) + ": " + fault.reason}));
        EXPECT_EQ(listing(dir.path()), before);
        EXPECT_TRUE(read_file(dir / "bank0.C") == sentinel);
        EXPECT_FALSE(read_only(dir / "bank0.C"));
    }
}

// --- Outputs that cannot be written -----------------------------------------

TEST(output_faults, a_directory_that_may_not_be_written_gets_nothing)
{
    const image_folder dir;
    dir.hand_to_unprivileged();
    fs::permissions(dir.path(), fs::perms(0555));
    run_options options;
    options.unprivileged = true;

    const run_result result = run_tool(dir, options);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, lines({len_line(slices_end())}));
    EXPECT_EQ(result.err, error_lines(failures(all_outputs(), reasons().permission_denied)));
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{image_name});
}

// --- The process's limits ------------------------------------------------

TEST(limits, a_small_stack_is_enough)
{
    REQUIRE_LINUX_BUILD("a Windows program's stack is set by its own header, not the host's limit");
    const image_folder dir;
    const bytes& image = dir.image;
    run_options options;
    options.stack_limit = 256 * 1024;

    const run_result result = run_tool(dir, options);

    expect_clean_run(result, dir.path(), image);
}

}  // namespace
