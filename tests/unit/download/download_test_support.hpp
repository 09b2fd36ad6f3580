#pragma once
// Shared scaffolding for the download tests: a scratch directory, environment
// overrides that are undone afterwards, and the fake curl on PATH.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace download_test {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& content);

// The path part of a URL: "https://host/a/b" -> "/a/b".
std::string url_path(const std::string& url);

// Sets environment variables for the test's lifetime and restores them after.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();
    void set(const std::string& name, const std::string& value);

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A scratch directory with the fake curl first on PATH, serving files from
// root() and recording its argument lists in calls_log().
class FakeCurlTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    const fs::path& dir() const { return dir_; }
    fs::path root() const { return dir_ / "served"; }
    fs::path calls_log() const { return dir_ / "curl_calls.log"; }
    fs::path models_dir() const { return dir_ / "models"; }

    // Make the fake answer `url` with `content`.
    void serve(const std::string& url, const std::string& content);
    // Argument lists of every curl run so far.
    std::vector<std::vector<std::string>> curl_calls() const;
    // Replace PATH with a directory that holds no curl.
    void use_path_without_curl();

    ScopedEnv env_;

private:
    fs::path dir_;
};

// Error lines the downloader logged since the last call, as "target: message".
// The first call installs a capturing log pipeline for the whole test binary.
std::vector<std::string> take_logged_errors();

// The eight catalogue files as (url, path under models_dir) in catalogue order.
struct CatalogueFile {
    std::string url;
    std::string relative_path;  // "bge-small/model.onnx"
};
std::vector<CatalogueFile> catalogue_files();

}  // namespace download_test
