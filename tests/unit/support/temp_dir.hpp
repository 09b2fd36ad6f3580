#pragma once
// A private scratch directory for one test (or one test binary), removed with
// everything in it when the object goes. Failing to create it throws, which
// fails the test, fixture or set-up that asked for it with the reason.
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kavo_test {

class TempDir {
public:
    // `parent` defaults to the system's temporary directory; pass "/tmp" where
    // the paths must stay short (Unix socket paths hold at most 107 bytes).
    explicit TempDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
        std::string pattern = (parent / "kavo-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // A path inside the directory, as text: `dir.file("rpc.sock")`.
    std::string file(std::string_view name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace kavo_test
