// The process-wide facade: runs as one test because installing is once per process.
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/filter.hpp"

namespace kavo::log {
namespace {

// An owning copy of one dispatched event, so it can be read after the event's own storage has
// gone.
struct Seen {
    Level level;
    std::string target;
    std::string display_target;
    std::vector<std::pair<std::string, std::string>> fields;  // name, value
};

// Keeps what reaches dispatch() in arrival order. dispatch() does not consult the filter, so
// callers must ask enabled() first.
class Recording final : public Pipeline {
public:
    explicit Recording(Filter f) : filter_(std::move(f)) {}
    bool enabled(Level level, std::string_view target) const noexcept override {
        return filter_.enabled(level, target);
    }
    void dispatch(const Event& e) noexcept override {
        Seen s{e.level, std::string(e.target), std::string(e.display_target), {}};
        for (const Field& f : e.fields) s.fields.emplace_back(std::string(f.name), f.value);
        seen.push_back(std::move(s));
    }
    std::vector<Seen> seen;

private:
    Filter filter_;
};

int side_effects = 0;
// Used as a log argument, it shows whether the macro evaluated its arguments.
int counted(int v) {
    ++side_effects;
    return v;
}

TEST(Facade, CeilingFilterFieldsAndBridge) {
    // Nothing is installed yet: events go nowhere.
    EXPECT_FALSE(enabled(Level::Error, "x"));
    KLOG_ERROR("x", "lost {}", 1);

    // Static because the facade goes on using the installed pipeline after this point. "trace"
    // lets every level through, so an event missing below was removed by the build ceiling.
    static Recording recording(*Filter::parse("trace"));
    ASSERT_TRUE(install(&recording));
    static Recording second(Filter::info());
    // A second install is refused and the first stays in place: the events below must arrive in
    // `recording`.
    EXPECT_FALSE(install(&second));

    KLOG_WARN("kavo_embedder_lib::proc_client", "Failed to insert kavo_proc log: {}", "boom");
    KLOG_INFO("kavo_embedderd::usage", "{}", counted(1));
    KLOG_DEBUG("kavo_embedderd", "{}", counted(2));
    KLOG_WARN_FIELDS("a::b", {{"count", 3}});
    KLOG_ERROR_FIELDS("a::b", {{"count", 3}, {"path", std::string("p")}}, "done {}", 7);
    bridge(Level::Debug, "plain::mod", "bridged");

    // Severity grows with the enum value. With the ceiling at Info, info_kept is true and
    // debug_kept false, which gives one side effect and five events.
    const bool info_kept = MAX_LEVEL <= Level::Info;
    const bool debug_kept = MAX_LEVEL <= Level::Debug;
    // Levels above the build ceiling are removed with their arguments.
    EXPECT_EQ(side_effects, (info_kept ? 1 : 0) + (debug_kept ? 1 : 0));
    ASSERT_EQ(recording.seen.size(), 4u + (info_kept ? 1 : 0) + (debug_kept ? 1 : 0));

    const Seen& warn = recording.seen.front();
    EXPECT_EQ(warn.level, Level::Warn);
    EXPECT_EQ(warn.target, "kavo_embedder_lib::proc_client");
    ASSERT_EQ(warn.fields.size(), 1u);
    EXPECT_EQ(warn.fields[0], (std::pair<std::string, std::string>{"message", "Failed to insert kavo_proc log: boom"}));

    // Counted from the back, because the info and debug events before the last three calls may be
    // absent.
    const Seen& only_field = recording.seen[recording.seen.size() - 3];
    ASSERT_EQ(only_field.fields.size(), 1u);
    EXPECT_EQ(only_field.fields[0].first, "count");

    const Seen& with_fields = recording.seen[recording.seen.size() - 2];
    // The formatted message comes first, followed by the two fields in the order given.
    ASSERT_EQ(with_fields.fields.size(), 3u);
    EXPECT_EQ(with_fields.fields[0].second, "done 7");
    EXPECT_EQ(with_fields.fields[2], (std::pair<std::string, std::string>{"path", "p"}));

    // The bridge ignores the build ceiling and carries "log" as its pipeline target.
    const Seen& bridged = recording.seen.back();
    EXPECT_EQ(bridged.level, Level::Debug);
    EXPECT_EQ(bridged.target, "log");
    EXPECT_EQ(bridged.display_target, "plain::mod");
}

}  // namespace
}  // namespace kavo::log
