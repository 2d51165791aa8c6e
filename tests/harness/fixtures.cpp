// What the cases run the tool on and look at afterwards: the scratch
// folders, the image maker, the files, the table as the cases read it, and
// the checks of what a run left.

#include "harness/harness.h"
#include "harness/internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harness {

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string temporary_pattern(const char* name)
{
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + ".XXXXXX";
}

bytes make_image(std::size_t size, std::uint32_t seed)
{
    bytes image(size);
    for (std::size_t k = 0; k < size; ++k) {
        std::uint32_t word = static_cast<std::uint32_t>(k & ~std::size_t{3}) ^ seed;
        image[k] = static_cast<unsigned char>(word >> (8 * (k & 3)));
    }
    return image;
}

bytes expected_slice(const bytes& image, const row& r)
{
    const std::size_t known = std::min(image.size(), buffer_size);
    bytes slice(r.length, 0xCC);
    for (std::uint32_t i = 0; i < r.length && r.offset + i < known; ++i)
        slice[i] = image[r.offset + i];
    return slice;
}

bytes read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << path;
}

bool read_only(const fs::path& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
}

struct stat status_of(const fs::path& path)
{
    struct stat st = {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return st;
}

std::set<std::string> listing(const fs::path& dir)
{
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

std::set<std::string> with_outputs(std::set<std::string> names)
{
    for (const row& r : rows)
        names.insert(r.file_name);
    return names;
}

const row& row_named(const std::string& name)
{
    for (const row& r : rows) {
        if (r.file_name == name)
            return r;
    }
    ADD_FAILURE() << "the slice table has no " << name;
    return rows[0];
}

std::size_t slices_end()
{
    std::size_t end = 0;
    for (const row& r : rows)
        end = std::max<std::size_t>(end, std::size_t{r.offset} + r.length);
    return end;
}

std::vector<std::string> all_outputs()
{
    std::vector<std::string> names;
    for (const row& r : rows)
        names.push_back(r.file_name);
    return names;
}

std::vector<std::string> all_but(const std::string& name)
{
    std::vector<std::string> names = all_outputs();
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
    return names;
}

void expect_slices(const fs::path& dir, const bytes& image,
                   const std::vector<std::string>& names)
{
    for (const row& r : rows) {
        if (std::find(names.begin(), names.end(), r.file_name) == names.end())
            continue;
        SCOPED_TRACE(r.file_name);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / r.file_name)));
        EXPECT_TRUE(read_only(dir / r.file_name));
        const bytes got = read_file(dir / r.file_name);
        ASSERT_EQ(got.size(), r.length);
        EXPECT_TRUE(got == expected_slice(image, r)) << "contents differ";
    }
}

void expect_clean_run(const run_result& result, const fs::path& dir, const bytes& image)
{
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, lines({len_line(static_cast<long long>(std::min(image.size(), buffer_size)))}));
    EXPECT_EQ(result.err, "");
    expect_slices(dir, image, all_outputs());
}

scratch_dir::scratch_dir()
{
    std::string pattern = temporary_pattern("split_image");
    if (!::mkdtemp(pattern.data()))
        fail("mkdtemp");
    path_ = pattern;
    fs::permissions(path_, fs::perms(0755));
}

scratch_dir::~scratch_dir()
{
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
}

void scratch_dir::hand_to_unprivileged() const
{
    if (::geteuid() != 0)
        return;
    const passwd* user = unprivileged_user();
    ASSERT_NE(user, nullptr) << "no user 'nobody' to run unprivileged cases as";
    ASSERT_EQ(::lchown(path_.c_str(), user->pw_uid, user->pw_gid), 0);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path_))
        ASSERT_EQ(::lchown(entry.path().c_str(), user->pw_uid, user->pw_gid), 0) << entry.path();
}

image_folder::image_folder(std::size_t size, std::uint32_t seed)
    : image_folder(make_image(size, seed))
{
}

image_folder::image_folder(const bytes& image) : image(image)
{
    write_file(path() / image_name, image);
}

const bytes precious = make_image(1000, 0x77777777);

}  // namespace harness
