// What the Windows layer holds for a run. Its files keep their own state
// as yet, and its calls are the free functions below, which the run's
// calls hand on to (run.cpp); each is as the run's call
// of the same name says in platform.h.
#ifndef SPLIT_IMAGE_PLATFORM_WINDOWS_RUN_H
#define SPLIT_IMAGE_PLATFORM_WINDOWS_RUN_H

namespace platform {

namespace windows {

struct run_state {};

}  // namespace windows

using layer_run = windows::run_state;

start_result start_up();
image_result _lopen(const char* path, int mode);
count_result _lwrite(file_handle file, const char* data, unsigned int count);
output_result _lcreat(const char* path, int attribute);
handle_result open_kept(const char* path, const seen_file& seen);
handle_result _lclose(file_handle file);
failure remove_output(file_handle file);
failure keep_output(file_handle kept, const char* path);
bool commit_outputs(commit_failure failed);

}  // namespace platform

#endif
