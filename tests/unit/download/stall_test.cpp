#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "download_test_support.hpp"
#include "kavo_embedder_lib/download/download.hpp"
#include "kavo_embedder_lib/download/download_settings.hpp"
#include "kavo_embedder_lib/download/stall_watch.hpp"

namespace download_test {
namespace {

using kavo::download::download_file;
using kavo::download::DownloadOptions;
using kavo::download::parse_stall_secs;
using kavo::download::StallWatch;
using namespace std::chrono_literals;

TEST(StallWatch, OnlyTimeWithoutANewByteCounts) {
    // (size seen, ms since start, stalled?) with a 1000 ms limit, on a made-up clock.
    struct Sample {
        std::uint64_t size;
        int at_ms;
        bool stalled;
    };
    struct Case {
        const char* name;
        std::vector<Sample> samples;
    };
    const Case cases[] = {
        {"nothing ever arrives", {{0, 0, false}, {0, 999, false}, {0, 1000, true}, {0, 5000, true}}},
        {"slow but steady outlives the limit", {{1, 600, false}, {2, 1200, false}, {3, 1800, false}, {4, 2400, false}}},
        {"a new byte restarts the wait", {{0, 900, false}, {10, 950, false}, {10, 1900, false}, {10, 1950, true}}},
        {"stopping after some data", {{500, 100, false}, {500, 1099, false}, {500, 1100, true}}},
        {"a file that shrinks has changed", {{500, 100, false}, {0, 1050, false}, {0, 2049, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = StallWatch::Clock::time_point{} + 1h;
        StallWatch watch(1000ms, start);
        for (const auto& s : c.samples)
            EXPECT_EQ(watch.stalled(s.size, start + std::chrono::milliseconds(s.at_ms)), s.stalled)
                << "size " << s.size << " at " << s.at_ms << " ms";
    }
}

TEST(StallSetting, AcceptsOnlyAPositiveWholeNumberOfSeconds) {
    EXPECT_EQ(parse_stall_secs("2"), std::chrono::seconds(2));
    EXPECT_EQ(parse_stall_secs("300"), std::chrono::seconds(300));
    EXPECT_EQ(parse_stall_secs("1000000000"), std::chrono::seconds(1000000000));
    for (const char* bad : {"", "0", "-5", "+5", " 5", "5 ", "1.5", "5s", "abc", "1000000001", "99999999999999999999"})
        EXPECT_EQ(parse_stall_secs(bad), std::nullopt) << '"' << bad << '"';
}

class StalledDownloadTest : public FakeCurlTest {};

TEST_F(StalledDownloadTest, AStalledCurlIsStoppedAndTheDownloadFails) {
    const std::string url = "https://models.test/org/repo/resolve/main/onnx/model.onnx";
    serve(url, std::string(100000, 's'));
    // Nothing here races: these curls never make progress, so the only
    // question is whether the download ends at all, not how fast. A curl
    // stopped before it even started writing fails the same way.
    DownloadOptions options;
    options.poll_interval = 10ms;
    options.stall_timeout = 300ms;
    options.stop_grace = 200ms;
    struct Case {
        const char* name;
        std::map<std::string, std::string> knobs;
    };
    const Case cases[] = {
        {"never writes a byte", {{"FAKE_CURL_STALL_AFTER", "0"}}},
        {"stops after the first bytes", {{"FAKE_CURL_STALL_AFTER", "4096"}}},
        {"stops and ignores SIGTERM", {{"FAKE_CURL_STALL_AFTER", "4096"}, {"FAKE_CURL_IGNORE_TERM", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv case_env;
        for (const auto& [k, v] : c.knobs) case_env.set(k, v);
        const std::string dest = (dir() / c.name / "model.onnx").string();

        const auto result = download_file(url, dest, options);

        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "Download failed for URL: " + url);
        EXPECT_FALSE(fs::exists(dest + ".download"));
        EXPECT_FALSE(fs::exists(dest));
    }
}

TEST_F(StalledDownloadTest, TheNextFileIsTriedAfterAStall) {
    // Two missing files; both stall. The pass goes on past the first and ends
    // with both logged as failed.
    std::vector<std::string> missing = {"bge-small/tokenizer.json", "bge-small/model.onnx"};
    for (const auto& f : catalogue_files())
        if (std::find(missing.begin(), missing.end(), f.relative_path) == missing.end())
            write_file(models_dir() / f.relative_path, "present");
    env_.set("FAKE_CURL_STALL_AFTER", "0");
    DownloadOptions options;
    options.poll_interval = 10ms;
    options.stall_timeout = 300ms;
    options.stop_grace = 5s;
    (void)take_logged_errors();

    ASSERT_TRUE(kavo::download::ensure_models_downloaded(models_dir().string(), options));

    // Each file ended with a curl that failed (curl may be stopped before it
    // even logged its arguments on a busy machine, so those are not counted).
    const auto errors = take_logged_errors();
    ASSERT_EQ(errors.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(errors[i].starts_with("kavo_embedder_lib::download: Failed to download " +
                                          (models_dir() / missing[i]).string() + ": Download failed for URL: "))
            << errors[i];
        EXPECT_FALSE(fs::exists(models_dir() / missing[i]));
    }
}

}  // namespace
}  // namespace download_test
