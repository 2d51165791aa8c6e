// The disks the cases of file systems and power cuts write to: each made
// and mounted in the case's folder, which takes root, and let go on every
// way out; a kind this machine cannot mount is told, not tried.
#ifndef SPLIT_IMAGE_TESTS_DISKS_H
#define SPLIT_IMAGE_TESTS_DISKS_H

#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/harness.h"

namespace disks {

namespace fs = std::filesystem;
using harness::bytes;
using harness::run_options;
using harness::scratch_dir;

const char* const disk_folder = "disk";

// How a kind of disk is made and mounted.
struct disk_kind {
    const char* name;
    std::vector<std::string> make;  // run with the image's name after it
    bool needs_loop;                // mounted from a loop device
    bool fuse;
    std::vector<std::string> mount;  // run with the image or device, then the folder
    // A new disk of this kind has its power cut: its loop device sits on
    // the image as served_disk serves it, so that a copy is what the disk
    // holds at one moment.
    bool cut = false;
};

// A disk image in the case's folder, mounted on its own folder there, and
// unmounted, its loop device let go and its server ended on every way out.
class mounted_disk {
public:
    // Makes a new disk; with `image` given, mounts that image as it is.
    mounted_disk(const scratch_dir& dir, const disk_kind& kind, const std::string& folder,
                 const std::string& image = "");

    ~mounted_disk() { unmount(); }
    mounted_disk(const mounted_disk&) = delete;
    mounted_disk& operator=(const mounted_disk&) = delete;

    void unmount();

    // The disk as a power cut leaves it, copied to `name` in the case's
    // folder: what the loop device has handed over, and none of what the
    // system had still to write.
    std::string cut(const std::string& name) const;

    explicit operator bool() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    const std::string& image() const { return image_; }
    const fs::path& folder() const { return folder_; }

private:
    // Serves the new image on a folder of its own, for the loop device.
    bool serve(const scratch_dir& dir, const std::string& folder);

    const scratch_dir& dir_;
    fs::path folder_;
    fs::path served_;
    std::string image_;
    std::string loop_;
    std::string why_not_;
    bool mounted_ = false;
};

run_options on_disk();

// A new image, on the disk itself: a power cut must not take it. Written
// as a new file, since the FUSE FAT driver cannot empty one.
void put_image(const fs::path& folder, const bytes& image);

// Each output holds its slice of the image, whatever its mode.
void expect_contents(const fs::path& dir, const bytes& image);

// Runs `body` on a new disk of each kind, in a folder of its own. The kinds
// this machine cannot mount are told; a case that could try none is
// skipped.
template <typename Body>
void on_each_disk(std::initializer_list<const disk_kind*> kinds, Body body)
{
    std::string skipped;
    bool tried = false;
    for (const disk_kind* kind : kinds) {
        SCOPED_TRACE(kind->name);
        scratch_dir dir;
        mounted_disk disk(dir, *kind, disk_folder);
        if (!disk) {
            skipped += std::string(" ") + kind->name + ": " + disk.why_not() + ";";
            continue;
        }
        tried = true;
        body(*kind, dir, disk);
    }
    if (!skipped.empty())
        std::cout << "[   NOTE   ] not tried on" << skipped << '\n';
    if (!tried)
        GTEST_SKIP() << "no disk could be mounted:" << skipped;
}

}  // namespace disks

#endif
