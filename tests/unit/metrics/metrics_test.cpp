/*
 * Checks the metrics from the text writer up to the whole scrape document. The writer tests fix
 * escaping and histogram layout, the request tests fix how durations and HTTP statuses are sorted,
 * and the document tests fill a ScrapeSources and look for lines in the text that metrics_text
 * makes of it. The sources point to counters and startup status owned by the test, so those must
 * be filled first and outlive the call. A source that is not set leaves its metrics out of the
 * document.
 */
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavo_embedderd/metrics/metrics_document.hpp"
#include "kavo_embedderd/metrics/request_metrics.hpp"
#include "kavo_embedderd/metrics/text_format.hpp"

namespace {

using namespace kavo::embedderd::metrics;
using kavo::embedderd::EmbedderModel;
using kavo::embedderd::StartupPhase;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Finds a whole line, not a part of one: the newlines on both sides keep "x 1" from matching "x
// 10". The newline put in front of the text lets the first line match too, and the last line must
// end in a newline to be found.
bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Returns the matching lines in document order, so callers can compare both the set and the order.
// Passing a prefix that ends in "{" leaves out the HELP and TYPE lines.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        if (line.starts_with(prefix)) out.push_back(line);
        // find gives npos on a last line without a newline; substr has then taken the rest of the
        // text, and moving to the end stops the loop.
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// The ids follow the order of the EmbedderModel values, which index them: SmallInt8, SmallFp32,
// BaseInt8, BaseFp32. Changing the order here would put counts under the wrong model label.
ModelIds ids() { return ModelIds{{"small-int8", "small", "base-int8", "base"}, "reranker"}; }

// Label values escape backslash, double quote and newline, while help text escapes backslash and
// newline but keeps its quotes. A sample without labels has no braces, and infinity is written as
// +Inf.
TEST(TextFormat, EscapesLabelValuesAndHelp) {
    TextWriter w;
    w.family("x_total", "counter", "a\\b\nc \"quoted\"");
    w.sample("x_total", {{"a", R"(back\slash "quote")"}, {"b", "line\nbreak"}}, std::uint64_t{7});
    w.sample("y", {}, 0.25);
    w.sample("z", {}, std::numeric_limits<double>::infinity());
    EXPECT_EQ(w.text(),
              "# HELP x_total a\\\\b\\nc \"quoted\"\n"
              "# TYPE x_total counter\n"
              "x_total{a=\"back\\\\slash \\\"quote\\\"\",b=\"line\\nbreak\"} 7\n"
              "y 0.25\n"
              "z +Inf\n");
}

// The counts go in per bucket and come out as running totals: 2, 0, 3, 1 become 2, 2, 5, 6. There
// is one count more than there are bounds, for the values above the last bound, and the +Inf
// bucket must equal the count line.
TEST(TextFormat, HistogramBucketsAreCumulativeWithInfSumAndCount) {
    TextWriter w;
    const std::array<double, 3> bounds = {0.005, 0.5, 10};
    const std::array<std::uint64_t, 4> counts = {2, 0, 3, 1};
    const std::array<Label, 1> labels = {Label{"method", "embed"}};
    w.histogram("d_seconds", labels, bounds, counts, 12.5);
    EXPECT_EQ(w.text(),
              "d_seconds_bucket{method=\"embed\",le=\"0.005\"} 2\n"
              "d_seconds_bucket{method=\"embed\",le=\"0.5\"} 2\n"
              "d_seconds_bucket{method=\"embed\",le=\"10\"} 5\n"
              "d_seconds_bucket{method=\"embed\",le=\"+Inf\"} 6\n"
              "d_seconds_sum{method=\"embed\"} 12.5\n"
              "d_seconds_count{method=\"embed\"} 6\n");
}

// Upper bounds are inclusive. 500 microseconds lies on the first bound and shares bucket 0 with
// the negative duration, which makes 2, and 501 falls in bucket 1. Likewise 30 seconds lies on the
// last bound and 31 goes to the extra bucket behind it.
TEST(RequestMetrics, DurationsFallInTheFirstBucketAtOrAboveThem) {
    DurationHistogram h;
    h.observe(microseconds(500));  // exactly on the first bound
    h.observe(microseconds(501));  // just above it
    h.observe(std::chrono::seconds(30));
    h.observe(std::chrono::seconds(31));
    h.observe(std::chrono::nanoseconds(-5));  // a clock step backwards counts as 0
    const auto s = h.snapshot();
    EXPECT_EQ(s.buckets[0], 2u);
    EXPECT_EQ(s.buckets[1], 1u);
    EXPECT_EQ(s.buckets[DURATION_BOUNDS.size() - 1], 1u);
    EXPECT_EQ(s.buckets[DURATION_BOUNDS.size()], 1u);
    // The negative duration adds nothing to the sum; 61 is 30 + 31 seconds. The tolerance absorbs
    // floating-point rounding.
    EXPECT_NEAR(s.sum_seconds, 0.0005 + 0.000501 + 61, 1e-9);
}

// 429 and 503 both mean busy and are picked out of their classes; the other 4xx codes in the table
// are invalid and the other 5xx codes are errors.
TEST(RequestMetrics, OutcomesOfHttpStatuses) {
    struct Case {
        unsigned status;
        Outcome outcome;
    };
    for (const Case& c : {Case{200, Outcome::Ok}, Case{204, Outcome::Ok}, Case{400, Outcome::Invalid},
                          Case{404, Outcome::Invalid}, Case{413, Outcome::Invalid}, Case{429, Outcome::Busy},
                          Case{503, Outcome::Busy}, Case{500, Outcome::Error}, Case{502, Outcome::Error}})
        EXPECT_EQ(outcome_of_status(c.status), c.outcome) << c.status;
}

// Fills the counters by hand and checks the whole path to the text. The two embed calls of 40 and
// 60 milliseconds are chosen to fall in different buckets.
TEST(MetricsDocument, CountsRequestsDurationsAndTokens) {
    RequestMetrics m;
    m.count(Endpoint::RpcEmbed, Outcome::Ok, milliseconds(40));
    m.count(Endpoint::RpcEmbed, Outcome::Ok, milliseconds(60));
    m.count(Endpoint::RpcOther, Outcome::Invalid, microseconds(10));
    m.count(Endpoint::Embeddings, Outcome::Busy, microseconds(20));
    // The meter is a temporary, destroyed right after finish. The count of exactly 1 expected
    // below shows that its destruction does not count the request again.
    RequestMeter(&m, Endpoint::Health).finish(Outcome::Ok);
    RequestMeter(nullptr, Endpoint::Health).finish(Outcome::Ok);  // counts nothing
    m.add_tokens(EmbedderModel::BaseInt8, 12);
    m.add_tokens(EmbedderModel::BaseInt8, 30);

    ScrapeSources sources;
    sources.requests = &m;
    // Three jobs queued and two running, then one flag for each model that says whether it shares
    // runs, written as 1 or 0.
    sources.pool = PoolLoad{3, 2, {{"small-int8", true}, {"small", false}}};
    sources.resident_bytes = 123456789;
    sources.model_ids = ids();
    const std::string text = metrics_text(sources);

    EXPECT_TRUE(has_line(text, R"(kavo_embedderd_requests_total{route="/rpc",method="embed",outcome="ok"} 2)"));
    EXPECT_TRUE(has_line(text, R"(kavo_embedderd_requests_total{route="/rpc",method="other",outcome="invalid"} 1)"));
    // The method label is embed for both routes, so the route label is what keeps this request
    // apart from the two sent to /rpc.
    EXPECT_TRUE(
        has_line(text, R"(kavo_embedderd_requests_total{route="/v1/embeddings",method="embed",outcome="busy"} 1)"));
    EXPECT_TRUE(has_line(text, R"(kavo_embedderd_requests_total{route="/health",method="health",outcome="ok"} 1)"));
    // Every route and method with every outcome, from the start.
    EXPECT_EQ(lines_starting(text, "kavo_embedderd_requests_total{").size(), ENDPOINT_COUNT * OUTCOME_COUNT);
    EXPECT_TRUE(
        has_line(text, R"(kavo_embedderd_requests_total{route="/metrics",method="metrics",outcome="cancelled"} 0)"));

    // Neither duration is within 25 ms, 40 ms is within 50 ms, and both are within 100 ms, so the
    // running totals are 0, 1 and 2.
    EXPECT_TRUE(
        has_line(text, R"(kavo_embedderd_request_duration_seconds_bucket{route="/rpc",method="embed",le="0.025"} 0)"));
    EXPECT_TRUE(
        has_line(text, R"(kavo_embedderd_request_duration_seconds_bucket{route="/rpc",method="embed",le="0.05"} 1)"));
    EXPECT_TRUE(
        has_line(text, R"(kavo_embedderd_request_duration_seconds_bucket{route="/rpc",method="embed",le="0.1"} 2)"));
    EXPECT_TRUE(
        has_line(text, R"(kavo_embedderd_request_duration_seconds_bucket{route="/rpc",method="embed",le="+Inf"} 2)"));
    // 0.04 + 0.06 seconds must print as 0.1, without rounding digits at the end.
    EXPECT_TRUE(has_line(text, R"(kavo_embedderd_request_duration_seconds_sum{route="/rpc",method="embed"} 0.1)"));
    EXPECT_TRUE(has_line(text, R"(kavo_embedderd_request_duration_seconds_count{route="/rpc",method="embed"} 2)"));

    // Token counts add up per model, 12 + 30 = 42, and a model that was not used is still listed
    // with 0.
    EXPECT_TRUE(has_line(text, R"(kavo_embedderd_tokens_total{model="base-int8"} 42)"));
    EXPECT_TRUE(has_line(text, R"(kavo_embedderd_tokens_total{model="small"} 0)"));
    EXPECT_TRUE(has_line(text, "kavo_embedderd_inference_jobs_queued 3"));
    EXPECT_TRUE(has_line(text, "kavo_embedderd_inference_jobs_running 2"));
    EXPECT_TRUE(has_line(text, R"(kavo_embedderd_model_shared_runs{model="small-int8"} 1)"));
    EXPECT_TRUE(has_line(text, R"(kavo_embedderd_model_shared_runs{model="small"} 0)"));
    EXPECT_TRUE(has_line(text, "process_resident_memory_bytes 123456789"));
    EXPECT_TRUE(has_line(text, "# TYPE kavo_embedderd_request_duration_seconds histogram"));
}

// Describes a daemon that is still starting: there is a startup status, but neither request
// counters nor a pool.
TEST(MetricsDocument, StartupPhaseIsOneHotAndLoadTimesListOnlyLoadedModels) {
    kavo::embedderd::StartupStatus status;
    status.set_phase(StartupPhase::LoadingReranker);
    // The load times are reached through a callback and indexed by the model's enum value. 1.5 is
    // exact as a float, so the text shows no stray digits.
    status.model_load.with([](kavo::embedderd::ModelLoadProgress& p) {
        p.embedder_seconds[static_cast<std::size_t>(EmbedderModel::SmallFp32)] = 1.5f;
    });
    // add takes an amount, and without one it adds 1.
    status.degraded.download_failed.add(2);
    status.degraded.reranker_unavailable.add();
    ScrapeSources sources;
    sources.startup = &status;
    sources.model_ids = ids();
    const std::string text = metrics_text(sources);

    const auto phases = lines_starting(text, "kavo_embedderd_startup_phase{");
    // All phases are listed in a fixed order, and just the current one is 1.
    EXPECT_EQ(phases, (std::vector<std::string>{
                          R"(kavo_embedderd_startup_phase{phase="loading_models"} 0)",
                          R"(kavo_embedderd_startup_phase{phase="downloading_models"} 0)",
                          R"(kavo_embedderd_startup_phase{phase="loading_embedder_models"} 0)",
                          R"(kavo_embedderd_startup_phase{phase="loading_reranker"} 1)",
                          R"(kavo_embedderd_startup_phase{phase="ready"} 0)",
                      }));
    // Unlike the counters, a load time that was not recorded gives no line at all, since a 0 would
    // read as an instant load.
    EXPECT_EQ(lines_starting(text, "kavo_embedderd_model_load_seconds{"),
              (std::vector<std::string>{R"(kavo_embedderd_model_load_seconds{model="small"} 1.5)"}));
    // Every kind from the start, those that did not happen at 0.
    EXPECT_EQ(lines_starting(text, "kavo_embedderd_degraded_total{"),
              (std::vector<std::string>{
                  R"(kavo_embedderd_degraded_total{kind="model_cache_fallback"} 0)",
                  R"(kavo_embedderd_degraded_total{kind="model_skipped"} 0)",
                  R"(kavo_embedderd_degraded_total{kind="reranker_unavailable"} 1)",
                  R"(kavo_embedderd_degraded_total{kind="download_failed"} 2)",
              }));
    EXPECT_EQ(lines_starting(text, "kavo_embedderd_build_info{").size(), 1u);
    // Before the final router: no request counters, no pool.
    EXPECT_EQ(text.find("kavo_embedderd_requests_total"), std::string::npos);
    // The search is for the bare name, so HELP and TYPE lines for these metrics must be absent as
    // well, not just the samples.
    EXPECT_EQ(text.find("kavo_embedderd_inference_jobs"), std::string::npos);
}

}  // namespace
