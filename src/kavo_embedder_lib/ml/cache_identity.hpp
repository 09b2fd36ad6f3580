#pragma once
// What tells the model cache's entries apart: the name an entry is filed
// under, made from the model file's path, and the CPU the graph was optimised
// for (model_cache.hpp).
#include <cstdint>
#include <string>

namespace kavo::ml {

// "<folder>-<stem>-<12 hex digits>": readable, and unique per model path. The
// hash is the one entry names have always been made with, so that a new
// version finds (and replaces) the entries an earlier one wrote instead of
// leaving them behind.
std::string cache_entry_name(const std::string& model_path);

// The instruction set of this machine's CPU, as a hash of its vendor and
// feature flags.
std::uint64_t cpu_identity();

}  // namespace kavo::ml
