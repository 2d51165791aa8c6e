// Swaps things under one name in a loop, the way a hostile user of a
// shared folder would, until it is killed or a minute has passed:
//   name_swapper DIR NAME LINK_TARGET COPY FIFO
// hard links of FIFO and of COPY (a read-only file) and a symbolic link to
// LINK_TARGET take turns under DIR/NAME, each put there by an atomic
// rename. The FIFO is always the same one, so that its opens can be told.
#include <cstdio>
#include <ctime>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: name_swapper DIR NAME LINK_TARGET COPY FIFO\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::string name = dir + "/" + argv[2];
    const std::string fifo = dir + "/.swap-fifo";
    const std::string copy = dir + "/.swap-copy";
    const std::string link = dir + "/.swap-link";
    const std::time_t end = std::time(nullptr) + 60;
    while (std::time(nullptr) < end) {
        if (::link(argv[5], fifo.c_str()) == 0)
            (void)rename(fifo.c_str(), name.c_str());
        if (::link(argv[4], copy.c_str()) == 0)
            (void)rename(copy.c_str(), name.c_str());
        if (symlink(argv[3], link.c_str()) == 0)
            (void)rename(link.c_str(), name.c_str());
    }
    return 0;
}
