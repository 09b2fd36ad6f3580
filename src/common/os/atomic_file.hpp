#pragma once
// Writing a file so that readers see the old content or the new, never a part:
// write a temporary file, flush it, rename it over the name.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kavo::os {

// A step of a file operation that failed, for the caller to word and to judge
// (a full disk, say): what was being done ("Cannot write"), to which name in
// the directory, and the OS error.
struct FileStepError {
    const char* what = "";
    std::string name;
    int err = 0;
};

// A fresh suffix for a temporary name: 16 hex digits from the system's
// randomness. A name made with it must still be created exclusively, which is
// what keeps a planted link from being followed.
std::string random_suffix();

// Replaces `name` in the directory `dir_fd` with a file of mode `mode` (before
// the umask) holding `content`. The content goes into a new file named
// `name`.tmp-<random_suffix()>, made only where nothing is and never through a
// link; it is flushed to disk and renamed over `name`. On failure the
// temporary file is removed again, and `name` is as it was. The directory is
// not flushed: a caller whose new name must survive a power cut flushes it,
// once, after its last rename.
Result<void, FileStepError> write_file_atomically(int dir_fd, const std::string& name, std::string_view content,
                                                  mode_t mode);

}  // namespace kavo::os
