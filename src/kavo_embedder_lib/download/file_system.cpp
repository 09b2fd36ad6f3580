/*
 * Wraps std::filesystem and POSIX stat so that a failed system call reaches callers as a Status, a
 * bool or an empty optional, not as an exception.
 */
#include "kavo_embedder_lib/download/file_system.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/os_error.hpp"

namespace kavo::download {

kavo::Status create_dir_all(const std::string& path) {
    if (path.empty()) return {};
    std::error_code ec;
    // A directory that already exists is no error here, so repeated calls for the same path
    // succeed.
    std::filesystem::create_directories(path, ec);
    if (ec) return kavo::fail(kavo::os_error_text(ec));
    return {};
}

std::string parent_dir(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::uint64_t> file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::string short_file_name(const std::string& path) {
    std::vector<std::string_view> parts;
    std::string_view rest = path;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (!part.empty() && part != ".") parts.push_back(part);
        // The last component has no slash after it; npos + 1 would wrap to 0 and the loop would
        // never advance.
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (parts.empty()) return {};
    if (parts.size() == 1) return std::string(parts.back());
    // Traced: "/models/bge-small/model.onnx" splits into three parts and gives
    // "bge-small/model.onnx".
    std::string name(parts[parts.size() - 2]);
    name += '/';
    name += parts.back();
    return name;
}

}  // namespace kavo::download
