/*
 * Builds the real logging pipeline on a scratch directory, sends events through it and reads back
 * what reached the two console streams and the log files. The fixture opens a file for each
 * stream, build() hands the descriptors to build_tracing, and emit() asks the filter before it
 * dispatches. A test must shut the logger down before it reads the log files. The tests at the end
 * need no fixture and check the rules for messages, level codes, directory and colour by
 * themselves.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kavo_embedder_lib/log_setup/init_tracing.hpp"
#include "kavo_embedder_lib/log_setup/kavo_log_layer.hpp"
#include "kavo_embedder_lib/log_setup/log_settings.hpp"
#include "kavo_embedder_lib/log_setup/message_visitor.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kavo::log_setup {
namespace {

using kavo::log::Event;
using kavo::log::Field;
using kavo::log::Level;
using kavo::log::MESSAGE_FIELD;

using kavo_test::read_file;

// Everything under `dir` that is a file, as "relative/dir" -> content (the day file's name varies).
std::map<std::string, std::string> files_by_directory(const std::filesystem::path& dir) {
    // Content is appended, so several files in one directory are joined under one key. A file
    // directly in `dir` gets the key ".".
    std::map<std::string, std::string> out;
    // A directory that does not exist gives an empty map, because the iterator would throw on it.
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.is_regular_file())
            out[std::filesystem::relative(e.path().parent_path(), dir).string()] += read_file(e.path());
    }
    return out;
}

// A scratch directory with a file standing in for each console stream.
class PipelineTest : public ::testing::Test {
protected:
    // Runs before the test body, so both descriptors are open when build() passes them on.
    void SetUp() override {
        out_fd_ = ::open((root() / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        err_fd_ = ::open((root() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    // The BuiltTracing is a local of the test body and is already destroyed here, so the
    // descriptors are closed after its last use.
    void TearDown() override {
        ::close(out_fd_);
        ::close(err_fd_);
    }

    // A filter of nullopt stands for an unset environment value. Colour is off so that the console
    // text can be searched without escape codes.
    BuiltTracing build(std::optional<std::string_view> filter) {
        auto built = build_tracing(TracingParts{.filter = filter_from_env(filter),
                                                .log_dir = root() / "logs",
                                                .colour = false,
                                                .stdout_fd = out_fd_,
                                                .stderr_fd = err_fd_});
        EXPECT_TRUE(built.has_value());
        return std::move(*built);
    }

    // What the producer macros and the bridge do: ask the filter, then dispatch.
    static void emit(BuiltTracing& t, Level level, std::string_view target, std::vector<Field> fields,
                     std::string_view display_target = {}) {
        // The filter sees the display target when there is one. A bridged record with target "log"
        // and display target "chatty::sub" is judged as chatty::sub.
        const std::string_view filter_target = display_target.empty() ? target : display_target;
        if (!t.pipeline->enabled(level, filter_target)) return;
        // The event carries both names: `target` picks the log directory, while the display target
        // is what the console prints.
        t.pipeline->dispatch(Event{level, target, filter_target, fields});
    }
    static std::vector<Field> msg(std::string text) { return {Field{MESSAGE_FIELD, std::move(text), false}}; }

    std::string stdout_text() const { return read_file(root() / "stdout"); }
    std::string stderr_text() const { return read_file(root() / "stderr"); }
    std::map<std::string, std::string> logs() const { return files_by_directory(root() / "logs"); }

    const std::filesystem::path& root() const { return dir_.path(); }

    const kavo_test::TempDir dir_;
    int out_fd_ = -1;
    int err_fd_ = -1;
};

// Warn and Error go to stderr, Info to stdout, and the Debug event is stopped by the default
// filter. The searches for absent text matter as much as the others, since they show that an event
// is not written to both streams.
TEST_F(PipelineTest, EachEventGoesToOneConsoleStreamAndToTheFile) {
    BuiltTracing t = build(std::nullopt);  // unset: "info"
    emit(t, Level::Warn, "alpha::beta", msg("careful"));
    // Without a display target the console shows "log" itself, while the file still goes to the
    // daemon's directory.
    emit(t, Level::Error, "log", msg("broken"));
    emit(t, Level::Info, "log", msg("bridged info"), "plain::module");
    emit(t, Level::Debug, "log", msg("bridged debug"), "plain::module");
    // Comes before reading, so the checks do not depend on when the logger writes its records.
    ASSERT_TRUE(t.logger->shutdown().has_value());

    const std::string err = stderr_text();
    const std::string out = stdout_text();
    EXPECT_NE(err.find(" WARN alpha::beta: careful\n"), std::string::npos) << err;
    EXPECT_NE(err.find("ERROR log: broken\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("bridged"), std::string::npos) << err;
    EXPECT_NE(out.find(" INFO plain::module: bridged info\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("careful"), std::string::npos);
    EXPECT_EQ(out.find("bridged debug"), std::string::npos);

    auto files = logs();
    // Four events leave two directories: one for alpha::beta and one shared by the two accepted
    // events with target "log".
    ASSERT_EQ(files.size(), 2u);
    // The 30 is the level code for Warn. The checks below expect 254 for Error and 10 for Info in
    // the same column.
    EXPECT_NE(files["alpha::beta"].find("\t0\t30\t-\tcareful\n"), std::string::npos);
    // Target "log" (every record of the plain facade) is filed under the daemon's name.
    const std::string& daemon = files["kavo_embedderd"];
    EXPECT_NE(daemon.find("\t0\t254\t-\tbroken\n"), std::string::npos) << daemon;
    EXPECT_NE(daemon.find("\t0\t10\t-\tbridged info\n"), std::string::npos) << daemon;
    EXPECT_EQ(daemon.find("bridged debug"), std::string::npos);
}

// Info for "other" falls under the general "warn" and is dropped. Debug for "chatty::sub" passes
// through the directive for its parent, which would fail if the filter were asked about "log".
TEST_F(PipelineTest, FilterDirectivesDecideWhatReachesAnyOutput) {
    BuiltTracing t = build("warn,chatty=debug");
    emit(t, Level::Info, "log", msg("quiet info"), "other");
    emit(t, Level::Debug, "log", msg("loud debug"), "chatty::sub");
    ASSERT_TRUE(t.logger->shutdown().has_value());
    EXPECT_EQ(stdout_text().find("quiet info"), std::string::npos);
    EXPECT_NE(stdout_text().find("DEBUG chatty::sub: loud debug"), std::string::npos);
    // Debug is written with level code 0 and, like Info, goes to stdout.
    EXPECT_NE(logs()["kavo_embedderd"].find("\t0\t0\t-\tloud debug\n"), std::string::npos);
}

// The file keeps a single message per event, whereas the console prints the fields as well. An
// event with just a string field therefore has an empty message in the file but still shows
// name="ignored" on stderr.
TEST_F(PipelineTest, FileMessageFollowsTheMessageRules) {
    BuiltTracing t = build("warn");
    emit(t, Level::Warn, "counts", {Field{"count", "3", false}});
    emit(t, Level::Warn, "counts", {Field{MESSAGE_FIELD, "with message", false}, Field{"count", "3", false}});
    emit(t, Level::Warn, "counts", {Field{"name", "ignored", true}});
    ASSERT_TRUE(t.logger->shutdown().has_value());
    const std::string file = logs()["counts"];
    EXPECT_NE(file.find("\t30\t-\tcount=3\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\t30\t-\twith message\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\t30\t-\t\n"), std::string::npos) << file;  // no message at all
    EXPECT_NE(stderr_text().find("counts: name=\"ignored\"\n"), std::string::npos);
}

// A message field wins wherever it stands, before or after others. Without one, the first field
// not flagged as a string is written as name=value: a string "path" is passed over and "ok=true"
// is kept.
TEST(MessageVisitor, KeepsTheFirstNonStringFieldOnlyWhileNoMessageIsSet) {
    struct Case {
        std::vector<Field> fields;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{{"count", "3", false}}, "count=3"},
        {{{"count", "3", false}, {"size", "9", false}}, "count=3"},
        {{{"count", "3", false}, {MESSAGE_FIELD, "m", false}}, "m"},
        {{{MESSAGE_FIELD, "m", false}, {"count", "3", false}}, "m"},
        {{{MESSAGE_FIELD, "s", true}}, "s"},
        {{{"path", "/x", true}, {"ok", "true", false}}, "ok=true"},
    };
    for (const Case& c : cases) EXPECT_EQ(file_message(c.fields), c.message);
}

// Trace and Debug share code 0, so the number in a file record cannot tell them apart.
TEST(LevelCode, MatchesTheFileRecordCodes) {
    EXPECT_EQ(level_code(Level::Trace), 0);
    EXPECT_EQ(level_code(Level::Debug), 0);
    EXPECT_EQ(level_code(Level::Info), 10);
    EXPECT_EQ(level_code(Level::Warn), 30);
    EXPECT_EQ(level_code(Level::Error), 254);
}

// An empty string counts as missing for both sources: an empty home falls through to the database,
// and an empty database entry falls through to /tmp.
TEST(LogDir, HomeThenUserDatabaseThenTmp) {
    auto db = [](std::optional<std::string> v) { return [v] { return v; }; };
    EXPECT_EQ(resolve_log_dir("/home/u", db("/db")), "/home/u/kavo/var/logs");
    EXPECT_EQ(resolve_log_dir("", db("/db")), "/db/kavo/var/logs");
    EXPECT_EQ(resolve_log_dir(std::nullopt, db("/db")), "/db/kavo/var/logs");
    EXPECT_EQ(resolve_log_dir(std::nullopt, db("")), "/tmp/kavo/var/logs");
    EXPECT_EQ(resolve_log_dir(std::nullopt, db(std::nullopt)), "/tmp/kavo/var/logs");
}

// The value itself is not interpreted: unset and empty both leave colour on, and "1" turns it off
// by being non-empty.
TEST(Colour, OnUnlessNoColorIsNonEmpty) {
    EXPECT_TRUE(colour_from_env(std::nullopt));
    EXPECT_TRUE(colour_from_env(""));
    EXPECT_FALSE(colour_from_env("1"));
}

}  // namespace
}  // namespace kavo::log_setup
