#pragma once
// The few file-system steps of the downloader, with errors as OS texts.
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace kavo::download {

// mkdir -p with mode 0777 before umask; an empty path needs nothing.
kavo::Status create_dir_all(const std::string& path);

// The parent directory of `path` ("" when it has none).
std::string parent_dir(const std::string& path);

// True when the file system can report anything under this name (follows links).
bool path_exists(const std::string& path);

// Size of a file, or nothing when it cannot be read.
std::optional<std::uint64_t> file_size(const std::string& path);

// "bge-small/model.onnx": the last two components of `path` joined by "/".
std::string short_file_name(const std::string& path);

}  // namespace kavo::download
