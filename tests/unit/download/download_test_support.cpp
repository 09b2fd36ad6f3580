/*
 * Puts the fake curl in front of PATH, maps served URLs to files under root(), and collects the
 * errors that the downloader logs. The environment changes go through the fixture's env_, while
 * the log capture is one object for the whole process. Tests that compare logged errors therefore
 * call take_logged_errors() once before the run to install the capture and drop older lines.
 */
#include "download_test_support.hpp"

#include <cstdlib>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kavo_embedder_lib/catalogue/catalogue.hpp"
#include "log/log.hpp"

namespace download_test {

std::string url_path(const std::string& url) {
    const auto scheme_end = url.find("://");
    const auto path_start = url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    return path_start == std::string::npos ? "/" : url.substr(path_start);
}

void FakeCurlTest::SetUp() {
    fs::create_directories(root());
    const char* path = std::getenv("PATH");
    // The previous PATH stays behind the fake's directory, so other programs are still found.
    env_.set("PATH", std::string(KAVO_TEST_DATA_DIR) + "/fake_curl:" + (path ? path : "/usr/bin:/bin"));
    env_.set("FAKE_CURL_ROOT", root().string());
    env_.set("FAKE_CURL_LOG", calls_log().string());
}

void FakeCurlTest::serve(const std::string& url, const std::string& content) {
    // Joined as strings because url_path() starts with a slash: the path operator / would treat it
    // as absolute and discard root().
    write_file(root().string() + url_path(url), content);
}

std::vector<std::vector<std::string>> FakeCurlTest::curl_calls() const {
    std::vector<std::vector<std::string>> calls;
    std::istringstream lines(read_file(calls_log()));
    // The log holds one JSON array per line, one line per curl run, so the calls come back in the
    // order they were logged.
    for (std::string line; std::getline(lines, line);)
        calls.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    return calls;
}

void FakeCurlTest::use_path_without_curl() {
    fs::create_directories(dir() / "empty_bin");
    env_.set("PATH", (dir() / "empty_bin").string());
}

namespace {

class ErrorCapture final : public kavo::log::Pipeline {
public:
    bool enabled(kavo::log::Level level, std::string_view) const noexcept override {
        return level >= kavo::log::Level::Warn;
    }
    void dispatch(const kavo::log::Event& event) noexcept override {
        // Warnings pass enabled() but are dropped here; only errors are kept.
        if (event.level != kavo::log::Level::Error) return;
        for (const auto& field : event.fields) {
            if (field.name != "message") continue;
            // The lock covers just the append, as events may come from a different thread than the
            // one calling take().
            std::lock_guard lock(mu_);
            lines_.push_back(std::string(event.target) + ": " + field.value);
        }
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mu_);
        // Reading and emptying happen under one lock, so a line logged meanwhile is neither lost
        // nor returned twice.
        return std::exchange(lines_, {});
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace

std::vector<std::string> take_logged_errors() {
    // The static initialiser runs once, so later calls reuse the installed pipeline.
    static ErrorCapture* capture = [] {
        auto* c = new ErrorCapture;  // lives as long as the process, like any pipeline
        EXPECT_TRUE(kavo::log::install(c));
        return c;
    }();
    return capture->take();
}

std::vector<CatalogueFile> catalogue_files() {
    std::vector<CatalogueFile> files;
    for (const auto& config : kavo::catalogue::download_catalogue())
        for (const auto& file : config.files)
            files.push_back({file.url, std::string(config.name) + "/" + std::string(file.filename)});
    return files;
}

}  // namespace download_test
