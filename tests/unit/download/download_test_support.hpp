#pragma once
// Shared scaffolding for the download tests: a scratch directory with the fake
// curl first on PATH, and what the downloader logged.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace download_test {

namespace fs = std::filesystem;
using kavo_test::read_file;
using kavo_test::ScopedEnv;
using kavo_test::write_file;

// The path part of a URL: "https://host/a/b" -> "/a/b".
std::string url_path(const std::string& url);

// A scratch directory with the fake curl first on PATH, serving files from
// root() and recording its argument lists in calls_log().
class FakeCurlTest : public ::testing::Test {
public:
    void SetUp() override;

    const fs::path& dir() const { return dir_.path(); }
    fs::path root() const { return dir() / "served"; }
    fs::path calls_log() const { return dir() / "curl_calls.log"; }
    fs::path models_dir() const { return dir() / "models"; }

    // Make the fake answer `url` with `content`.
    void serve(const std::string& url, const std::string& content);
    // Argument lists of every curl run so far.
    std::vector<std::vector<std::string>> curl_calls() const;
    // Replace PATH with a directory that holds no curl.
    void use_path_without_curl();

    ScopedEnv env_;

private:
    kavo_test::TempDir dir_;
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
