// The Windows build's case of a link under the image's name.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness/harness.h"
#include "image_cases.h"

namespace {

using namespace harness;
using namespace image_cases;

TEST(windows_image, a_link_under_the_images_name_is_refused_wherever_it_leads)
{
    REQUIRE_WINDOWS_BUILD("refusal of a link under the image's name");
    const std::string symbolic_link = "Is a symbolic link";
    const std::vector<name_case> cases = {
        {"a link to an image elsewhere", link_to_image_elsewhere, symbolic_link},
        {"a link to the runner's private file",
         [](planting& p) { fs::create_symlink(private_file(p), p.dir / image_name); },
         symbolic_link},
        {"a link to an image in the same folder",
         [](planting& p) {
             write_file(p.dir / "image.bin", p.image);
             fs::create_symlink("image.bin", p.dir / image_name);
         },
         symbolic_link},
        // The same name to the system, and no link.
        {"the image under its name in other case",
         [](planting& p) { write_file(p.dir / "PLAYER_NEW.BIN", p.image); }, ""},
    };
    run_name_cases(cases, false);
}

}  // namespace
