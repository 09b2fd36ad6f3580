#pragma once
// Size of a model file for the load log lines.
#include <optional>
#include <string>

namespace kavo::ml {

// Size in mebibytes, or nothing when the file's metadata cannot be read.
std::optional<double> model_file_mebibytes(const std::string& path);

}  // namespace kavo::ml
