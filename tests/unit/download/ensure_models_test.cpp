/*
 * Runs ensure_models_downloaded over a scratch models directory and checks which catalogue files
 * it fetches, in what order, and what it reports. Tests put some files in place, serve others
 * through the fake curl, and then compare the curl calls, the files, the logged errors and
 * PROGRESS. They separate two kinds of failure: a file that cannot be downloaded is logged and the
 * run goes on, while a directory that cannot be created ends the run with an error. PROGRESS and
 * the error capture outlive a test, so leftovers have to be cleared or overwritten before they are
 * compared.
 */
#include <gtest/gtest.h>

#include "download_test_support.hpp"
#include "kavo_embedder_lib/download/download.hpp"
#include "kavo_embedder_lib/download/progress.hpp"

namespace download_test {
namespace {

using kavo::download::DownloadOptions;
using kavo::download::DownloadProgress;
using kavo::download::ensure_models_downloaded;

// What the health document would read.
kavo::Guarded<DownloadProgress> PROGRESS;
// Polls every 10 ms so the runs stay short, and publishes into the PROGRESS of this test file.
const DownloadOptions FAST_POLL = [] {
    DownloadOptions options;
    options.poll_interval = std::chrono::milliseconds(10);
    options.progress = &PROGRESS;
    return options;
}();

class EnsureModelsTest : public FakeCurlTest {
protected:
    // Put every catalogue file in place except those listed.
    void install_all_except(const std::vector<std::string>& missing) {
        // A name in the list that matches no catalogue entry is silently ignored, so a typing
        // mistake leaves that file installed. The names must equal relative_path exactly.
        for (const auto& f : catalogue_files())
            if (std::find(missing.begin(), missing.end(), f.relative_path) == missing.end())
                write_file(models_dir() / f.relative_path, "present");
    }
    static const CatalogueFile& file_named(const std::string& relative_path) {
        // Static because the function returns a reference into this vector, which must stay valid
        // after the call.
        static const auto files = catalogue_files();
        for (const auto& f : files)
            if (f.relative_path == relative_path) return f;
        throw std::runtime_error("not in the catalogue: " + relative_path);
    }
};

TEST_F(EnsureModelsTest, AnythingUnderAFinalNameCountsAsPresent) {
    // Empty files and even a directory count; no curl runs.
    for (const auto& f : catalogue_files()) write_file(models_dir() / f.relative_path, "");
    // The regular file has to go first, since create_directories cannot make a directory where a
    // file already stands.
    fs::remove(models_dir() / "bge-base/model.onnx");
    fs::create_directories(models_dir() / "bge-base/model.onnx");

    ASSERT_TRUE(ensure_models_downloaded(models_dir().string(), FAST_POLL));

    EXPECT_TRUE(curl_calls().empty());
    const DownloadProgress p = PROGRESS.snapshot();
    // The total counts the files that were missing when the run began, not the size of the
    // catalogue, so a complete directory gives 0 of 0 and is still finished.
    EXPECT_EQ(p.files_total, 0u);
    EXPECT_EQ(p.files_done, 0u);
    EXPECT_TRUE(p.finished);
    EXPECT_EQ(p.current_file, "");
    // The empty file was left as it was, not fetched again.
    EXPECT_EQ(fs::file_size(models_dir() / "bge-small/model.onnx"), 0u);
}

TEST_F(EnsureModelsTest, DownloadsTheOneMissingFileOverAStaleTemporaryFile) {
    const auto& reranker = file_named("bge-reranker-base/model.onnx");
    install_all_except({reranker.relative_path});
    const std::string dest = (models_dir() / reranker.relative_path).string();
    // A leftover from an interrupted run: longer than the real file, and ignored
    // by the missing-file test, which looks at final names only.
    write_file(dest + ".download", std::string(5000, 'x'));
    // These 20 bytes are far shorter than the 5000 stale ones. If the old temporary file were
    // written over without being truncated, its tail would show up in the comparison of the
    // contents below.
    const std::string content = "reranker graph bytes";
    serve(reranker.url, content);

    ASSERT_TRUE(ensure_models_downloaded(models_dir().string(), FAST_POLL));

    const std::vector<std::vector<std::string>> expected_calls = {
        {"--progress-bar", "--location", "--fail", "--output", dest + ".download", reranker.url}};
    // Compares the complete argument list, so adding or reordering a curl option breaks this test.
    // The URL is the sixth argument, index 5, which the next test relies on.
    EXPECT_EQ(curl_calls(), expected_calls);
    EXPECT_EQ(read_file(dest), content);
    EXPECT_FALSE(fs::exists(dest + ".download"));
    const DownloadProgress p = PROGRESS.snapshot();
    EXPECT_EQ(p.files_done, 1u);
    EXPECT_EQ(p.files_total, 1u);
    EXPECT_TRUE(p.finished);
    // The name of the last file stays in place after the run has finished.
    EXPECT_EQ(p.current_file, "bge-reranker-base/model.onnx");
    EXPECT_EQ(p.bytes_downloaded, content.size());
}

TEST_F(EnsureModelsTest, FailedFilesAreSkippedAndTheRunFinishes) {
    // Missing: bge-base/tokenizer.json (404), bge-base/model.onnx (404),
    // bge-reranker-base/tokenizer.json (served).
    install_all_except({"bge-base/tokenizer.json", "bge-base/model.onnx", "bge-reranker-base/tokenizer.json"});
    serve(file_named("bge-reranker-base/tokenizer.json").url, "{}");
    // The result is thrown away on purpose: the call installs the capture if needed and removes
    // errors logged by earlier tests, which would otherwise appear in the comparison below.
    take_logged_errors();

    // Still a success with two of three files failing; those failures are visible only in the log
    // and in the progress counts.
    ASSERT_TRUE(ensure_models_downloaded(models_dir().string(), FAST_POLL));

    const auto calls = curl_calls();
    ASSERT_EQ(calls.size(), 3u);
    // The calls follow catalogue order, and a failed file is not tried a second time, hence three
    // calls for three files.
    EXPECT_EQ(calls[0][5], file_named("bge-base/tokenizer.json").url);
    EXPECT_EQ(calls[1][5], file_named("bge-base/model.onnx").url);
    EXPECT_EQ(calls[2][5], file_named("bge-reranker-base/tokenizer.json").url);
    for (const char* failed : {"bge-base/tokenizer.json", "bge-base/model.onnx"}) {
        EXPECT_FALSE(fs::exists(models_dir() / failed)) << failed;
        EXPECT_FALSE(fs::exists(models_dir() / (std::string(failed) + ".download"))) << failed;
    }
    EXPECT_EQ(read_file(models_dir() / "bge-reranker-base/tokenizer.json"), "{}");
    // The logged line joins the target, the full destination path and the message of the
    // download_file error.
    std::vector<std::string> expected_errors;
    for (const char* failed : {"bge-base/tokenizer.json", "bge-base/model.onnx"})
        expected_errors.push_back("kavo_embedder_lib::download: Failed to download " +
                                  (models_dir() / failed).string() +
                                  ": Download failed for URL: " + file_named(failed).url);
    EXPECT_EQ(take_logged_errors(), expected_errors);
    const DownloadProgress p = PROGRESS.snapshot();
    // Only successful downloads count as done, so a finished run can end at 1 of 3. Finished means
    // that the pass is over, not that all files are there.
    EXPECT_EQ(p.files_done, 1u);
    EXPECT_EQ(p.files_total, 3u);
    EXPECT_TRUE(p.finished);
    EXPECT_EQ(p.current_file, "bge-reranker-base/tokenizer.json");
}

TEST_F(EnsureModelsTest, WithoutCurlEveryFileFailsAndTheRunStillFinishes) {
    // No file is installed in this test, so the whole catalogue counts as missing.
    use_path_without_curl();
    take_logged_errors();

    ASSERT_TRUE(ensure_models_downloaded(models_dir().string(), FAST_POLL));

    const auto errors = take_logged_errors();
    ASSERT_EQ(errors.size(), 8u);
    // The first error belongs to the first catalogue entry, and it carries the error for a program
    // that cannot be started, not the one for a failed transfer.
    EXPECT_EQ(errors.front(), "kavo_embedder_lib::download: Failed to download " +
                                  (models_dir() / "bge-small/tokenizer.json").string() +
                                  ": curl execution failed: No such file or directory (os error 2)");

    const DownloadProgress p = PROGRESS.snapshot();
    EXPECT_EQ(p.files_total, 8u);
    EXPECT_EQ(p.files_done, 0u);
    EXPECT_TRUE(p.finished);
    // The current file is the last one tried, even though it failed.
    EXPECT_EQ(p.current_file, "bge-reranker-base/model.onnx");
    // The sub-directories were created on the way.
    EXPECT_TRUE(fs::is_directory(models_dir() / "bge-reranker-base"));
}

TEST_F(EnsureModelsTest, ModelsDirectoryThatCannotBeCreatedLeavesProgressAlone) {
    // A regular file in the middle of the path makes creating "file/models" fail with error 20.
    write_file(dir() / "file", "a regular file");
    // Resets what earlier tests left and plants a marker name. If the run touched progress before
    // the directory was ready, the marker or the zero total would change.
    PROGRESS.with([](DownloadProgress& p) {
        p = DownloadProgress{};
        p.current_file = "untouched";
    });

    const auto result = ensure_models_downloaded((dir() / "file/models").string(), FAST_POLL);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Not a directory (os error 20)");
    EXPECT_TRUE(curl_calls().empty());
    const DownloadProgress p = PROGRESS.snapshot();
    EXPECT_EQ(p.current_file, "untouched");
    EXPECT_EQ(p.files_total, 0u);
    // The flag still has its value from the reset, so a run that fails this early is not reported
    // as finished.
    EXPECT_FALSE(p.finished);
}

TEST_F(EnsureModelsTest, SubDirectoryThatCannotBeCreatedStopsTheRun) {
    // "bge-small" is a regular file, so its three files are missing and their
    // directory cannot be made; nothing after it is attempted.
    install_all_except({"bge-small/tokenizer.json", "bge-small/model.onnx", "bge-small/model.int8.onnx",
                        "bge-reranker-base/model.onnx"});
    // The files of this directory were left out above, so it may not exist at all; remove_all
    // accepts that as well.
    fs::remove_all(models_dir() / "bge-small");
    write_file(models_dir() / "bge-small", "not a directory");

    const auto result = ensure_models_downloaded(models_dir().string(), FAST_POLL);

    ASSERT_FALSE(result);
    // The run ends at the first directory, before any curl starts, and so the reranker file is not
    // tried although its own directory exists.
    EXPECT_TRUE(curl_calls().empty());
    const DownloadProgress p = PROGRESS.snapshot();
    // Three files under bge-small and one reranker file make 4. The total is published before the
    // first directory is attempted, so it stays visible after the failure, with nothing done and
    // the run not finished.
    EXPECT_EQ(p.files_total, 4u);
    EXPECT_EQ(p.files_done, 0u);
    EXPECT_FALSE(p.finished);
}

}  // namespace
}  // namespace download_test
