// The inference benchmarks at full model size (models from scripts/gen_bench_models.py).
// bench/inference/run.py drives it; each mode prints one JSON object per line.
//
//   inference_bench e2e <models_dir> <port> <corpus.json> <reps>
//       embed (quality 1-4, batch 1, 8, 32) and rerank (1, 8, 32 short documents)
//       through the daemon on <port>, against a bare session run of the same
//       graph on the same token matrices in this process, measured alternately.
//   inference_bench knobs <models_dir> <corpus.json> <reps> <quality> <threads...>
//       calls of mixed lengths on one embedder graph: intra-op thread counts
//       (0 = the runtime's own choice) x length bucketing off/on.
//   inference_bench fidelity <models_dir> <corpus.json> <quality> <calls> <threads>
//       the first <calls> calls of 32 texts of the corpus's "mixed" list, in
//       corpus order, run as the daemon runs them with length bucketing off and
//       on, against each text run alone: how far each call's vectors are from
//       the solo ones (largest absolute difference, cosine distance).
//   inference_bench floor <models_dir> <corpus.json> <list> <quality> <seconds> <threads>
//       the texts of one corpus list, one bare run per text in list order, back
//       to back for <seconds>: the sequential floor of the concurrent-clients
//       runs (bench/inference/load_clients.cpp).
//   inference_bench churn <port> <corpus.json> <count>
//       a fixed mix of health, info, embed and rerank calls on one connection.
//   inference_bench load <models_dir> <quality 1-4 | 0 for the reranker>
//       time from process start until one model is ready, loaded alone.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <expected>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "kavo_embedder_lib/catalogue/catalogue.hpp"
#include "kavo_embedder_lib/ml/batch_plan.hpp"
#include "kavo_embedder_lib/ml/embedder.hpp"
#include "kavo_embedder_lib/ml/inference_settings.hpp"
#include "kavo_embedder_lib/ml/open_session.hpp"
#include "kavo_embedder_lib/ml/ort.hpp"
#include "kavo_embedder_lib/ml/output_choice.hpp"
#include "kavo_embedder_lib/ml/reranker.hpp"
#include "kavo_embedder_lib/ml/token_inputs.hpp"
#include "kavo_embedder_lib/ml/tokenize/tokenize.hpp"
#include "kavo_embedderd/config/config.hpp"
#include "kavo_embedderd/config/settings.hpp"

namespace {

namespace catalogue = kavo::catalogue;
namespace ml = kavo::ml;
namespace ort = kavo::ml::ort;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The inference settings the daemon would read from this environment.
const ml::InferenceSettings& daemon_inference_settings() {
    static const ml::InferenceSettings settings = [] {
        auto s =
            kavo::embedderd::config::read_settings(kavo::embedderd::config::process_environment(), SIZE_MAX).inference;
        s.session.graph_saver = KAVO_GRAPH_SAVER;  // beside the daemon, not this program
        return s;
    }();
    return settings;
}

const Clock::time_point PROCESS_START = Clock::now();

// The value of a result (from the binding or from the layers above it), or an
// exception naming what failed.
template <typename T, typename E>
T must(std::expected<T, E> r, const char* what) {
    if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
    return std::move(*r);
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ONNX Runtime's pool threads keep spinning for tens of milliseconds after a
// run; this lets those of the other process park before a timed block starts.
void quiesce() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

json read_json(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    return json::parse(in);
}

std::vector<std::string> take(const json& corpus, const char* list, std::size_t n) {
    const auto& all = corpus.at(list);
    if (all.size() < n) throw std::runtime_error(std::string("corpus list too short: ") + list);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(all[i].get<std::string>());
    return out;
}

// A session made as the daemon makes its own, at the given intra-op thread
// count. It loads the model file itself: the graph is the one a saved graph
// holds, and a benchmark writes nothing into the model cache.
ml::ModelSession open_session(const std::string& path, int threads) {
    ml::SessionSettings settings = daemon_inference_settings().session;
    settings.intra_op_threads = threads;
    settings.model_cache_dir.reset();
    auto session = ml::open_session(path, settings);
    if (!session) throw std::runtime_error("session: " + session.error().message());
    return std::move(*session);
}

bool takes_token_types(ort::SessionView session) {
    const auto names = must(ort::input_names(session), "input names");
    return std::ranges::find(names, "token_type_ids") != names.end();
}

// Not through must(): GCC 12 then warns, wrongly, that the moved-from
// expected may be uninitialised.
ml::TokenInputs bind_inputs(ml::tokenize::TokenMatrices& tokens, bool with_types) {
    auto inputs = ml::TokenInputs::bind(tokens, with_types);
    if (!inputs) throw std::runtime_error("tensors: " + inputs.error().message());
    return std::move(*inputs);
}

// One graph with its inputs bound to a fixed set of matrices; run() is the
// bare floor: nothing but the session run.
class BareRun {
public:
    BareRun(ort::SessionView session, ml::tokenize::TokenMatrices& tokens, std::string output)
        : session_(session), output_(std::move(output)), inputs_(bind_inputs(tokens, takes_token_types(session))) {}

    std::vector<ort::Value> run() const {
        const std::array<const char*, 1> wanted{output_.c_str()};
        return must(ort::run(session_, inputs_.named(), wanted), "run");
    }

private:
    ort::SessionView session_;
    std::string output_;
    ml::TokenInputs inputs_;
};

std::size_t real_tokens(const ml::tokenize::TokenMatrices& t) {
    std::size_t n = 0;
    for (auto v : t.attention_mask) n += v != 0;
    return n;
}

std::string doc_id(std::size_t i) {
    std::string id = std::to_string(i);
    id.insert(id.begin(), 'd');
    return id;
}

void check_reply(const kavo_bench::HttpReply& r, const char* what) {
    if (r.status != 200 || r.body.find("\"result\"") == std::string::npos)
        throw std::runtime_error(std::string(what) + ": unexpected reply " + std::to_string(r.status) + " " +
                                 r.body.substr(0, 200));
}

// Times `reps` daemon calls and `reps` bare runs in alternating blocks of up
// to five, each side back to back as a client would send them, after a warm-up
// of each. Blocks, not single pairs, keep one process's spinning pool threads
// out of the other's timings.
std::pair<double, double> side_by_side(kavo_bench::HttpClient& http, const std::string& body, const BareRun& bare,
                                       std::size_t reps, std::size_t warmup, const char* what) {
    for (std::size_t i = 0; i < warmup; ++i) {
        check_reply(http.post("/rpc", body), what);
        bare.run();
    }
    constexpr std::size_t BLOCK = 5;
    std::vector<double> e2e, floor;
    while (e2e.size() < reps) {
        const std::size_t n = std::min(BLOCK, reps - e2e.size());
        quiesce();
        for (std::size_t i = 0; i < n; ++i) {
            auto t0 = Clock::now();
            auto reply = http.post("/rpc", body);
            e2e.push_back(ms_since(t0));
            check_reply(reply, what);
        }
        quiesce();
        for (std::size_t i = 0; i < n; ++i) {
            auto t0 = Clock::now();
            bare.run();
            floor.push_back(ms_since(t0));
        }
    }
    return {median(e2e), median(floor)};
}

std::size_t reps_for(std::size_t batch, std::size_t reps) {
    return batch == 1 ? reps * 4 : batch == 8 ? reps * 2 : reps;
}

void bench_e2e(const std::string& models, int port, const json& corpus, std::size_t reps) {
    kavo_bench::HttpClient http(port);
    const std::array<std::size_t, 3> batches{1, 8, 32};
    for (auto model : catalogue::ALL_MODELS) {
        const int q = catalogue::quality(model);
        auto tok = must(ml::tokenize::load_tokenizer(catalogue::tokenizer_path(models, model)), "tokenizer");
        auto session =
            open_session(catalogue::model_path(models, model), daemon_inference_settings().session.intra_op_threads);
        const auto output = ml::choose_embedding_output(must(ort::output_names(session), "output names")).name;
        for (std::size_t b : batches) {
            const auto texts = take(corpus, "sentences", b);
            auto tokens = must(ml::tokenize::encode_batch(*tok, texts, catalogue::max_seq_len(model)), "encode");
            BareRun bare(session, tokens, output);
            const std::string body =
                json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "embed"}, {"params", {{"texts", texts}, {"quality", q}}}}
                    .dump();
            const std::size_t n = reps_for(b, reps);
            auto [e2e, floor] = side_by_side(http, body, bare, n, b == 32 ? 1 : 2, "embed");
            std::printf("%s\n", json{{"bench", "embed"},
                                     {"quality", q},
                                     {"batch", b},
                                     {"seq_len", tokens.seq_len},
                                     {"real_tokens", real_tokens(tokens)},
                                     {"reps", n},
                                     {"e2e_ms", e2e},
                                     {"bare_ms", floor}}
                                    .dump()
                                    .c_str());
            std::fflush(stdout);
        }
    }
    auto tok = must(ml::tokenize::load_tokenizer(catalogue::reranker_tokenizer_path(models)), "tokenizer");
    auto session =
        open_session(catalogue::reranker_model_path(models), daemon_inference_settings().session.intra_op_threads);
    const auto outs = must(ort::output_names(session), "output names");
    const std::string output = std::ranges::find(outs, "logits") != outs.end() ? "logits" : outs.at(0);
    const std::string query = take(corpus, "queries", 1)[0];
    for (std::size_t n : batches) {
        const auto texts = take(corpus, "documents", n);
        std::vector<std::string_view> views(texts.begin(), texts.end());
        auto tokens = must(ml::tokenize::encode_pairs(*tok, query, views, ml::RERANKER_MAX_LENGTH), "encode");
        BareRun bare(session, tokens, output);
        json docs = json::array();
        for (std::size_t i = 0; i < n; ++i) docs.push_back({{"id", doc_id(i)}, {"text", texts[i]}});
        const std::string body = json{{"jsonrpc", "2.0"},
                                      {"id", 1},
                                      {"method", "rerank"},
                                      {"params", {{"query", query}, {"docs", docs}, {"top_k", n}}}}
                                     .dump();
        const std::size_t r = reps_for(n, reps);
        auto [e2e, floor] = side_by_side(http, body, bare, r, n == 32 ? 1 : 2, "rerank");
        std::printf("%s\n", json{{"bench", "rerank"},
                                 {"docs", n},
                                 {"seq_len", tokens.seq_len},
                                 {"real_tokens", real_tokens(tokens)},
                                 {"reps", r},
                                 {"e2e_ms", e2e},
                                 {"bare_ms", floor}}
                                .dump()
                                .c_str());
        std::fflush(stdout);
    }
}

// Calls of 32 texts, one passage for every three short queries, in a fixed shuffle.
std::vector<std::vector<std::string>> mixed_calls(const json& corpus, std::size_t calls) {
    const auto& queries = corpus.at("queries");
    const auto& passages = corpus.at("passages");
    std::vector<std::vector<std::string>> out(calls);
    std::size_t qi = 0, pi = 0, k = 0;
    for (auto& call : out) {
        for (std::size_t i = 0; i < 32; ++i, ++k) {
            const bool passage = (k * 7 + 3) % 4 == 0;
            call.push_back(passage ? passages.at(pi++ % passages.size()).get<std::string>()
                                   : queries.at(qi++ % queries.size()).get<std::string>());
        }
    }
    return out;
}

// First-token vectors of one output, rows in order.
std::vector<std::vector<float>> first_token_vectors(const ort::Value& value) {
    auto view = must(ort::read_float_tensor(value), "read output");
    const auto rows = static_cast<std::size_t>(view.shape.at(0));
    const auto width = static_cast<std::size_t>(view.shape.back());
    const std::size_t stride = view.element_count / std::max<std::size_t>(rows, 1);
    std::vector<std::vector<float>> out;
    for (std::size_t r = 0; r < rows; ++r) out.emplace_back(view.data + r * stride, view.data + r * stride + width);
    return out;
}

// One call the way the daemon makes it with bucketing on: plan, gather, one
// run per group, vectors put back in input order.
std::vector<std::vector<float>> bucketed_call(ort::SessionView session, const std::string& output,
                                              ml::tokenize::TokenMatrices& tokens, const ml::BatchPlanPolicy& policy) {
    const auto plan = ml::plan_sub_batches(tokens, policy);
    std::vector<std::vector<float>> vectors(tokens.batch);
    for (const auto& rows : plan) {
        auto part = plan.size() == 1 ? tokens : ml::gather_rows(tokens, rows);
        BareRun run(session, part, output);
        auto got = first_token_vectors(run.run().front());
        for (std::size_t i = 0; i < rows.size(); ++i) vectors[rows[i]] = std::move(got[i]);
    }
    return vectors;
}

void bench_knobs(const std::string& models, const json& corpus, std::size_t reps, int quality,
                 const std::vector<int>& thread_counts) {
    const auto model = catalogue::from_quality(static_cast<std::uint8_t>(quality));
    auto tok = must(ml::tokenize::load_tokenizer(catalogue::tokenizer_path(models, model)), "tokenizer");
    std::vector<ml::tokenize::TokenMatrices> calls;
    std::size_t cells_off = 0, cells_on = 0, real = 0, runs_on = 0;
    const ml::BatchPlanPolicy off{.max_batch_tokens = ml::DEFAULT_MAX_BATCH_TOKENS};
    const ml::BatchPlanPolicy on{.max_batch_tokens = ml::DEFAULT_MAX_BATCH_TOKENS, .length_bucketing = true};
    for (const auto& texts : mixed_calls(corpus, 3)) {
        calls.push_back(must(ml::tokenize::encode_batch(*tok, texts, catalogue::max_seq_len(model)), "encode"));
        const auto& t = calls.back();
        cells_off += ml::planned_cells(t, ml::plan_sub_batches(t, off));
        const auto plan = ml::plan_sub_batches(t, on);
        cells_on += ml::planned_cells(t, plan);
        runs_on += plan.size();
        real += real_tokens(t);
    }
    for (int threads : thread_counts) {
        auto session = open_session(catalogue::model_path(models, model), threads);
        const auto output = ml::choose_embedding_output(must(ort::output_names(session), "output names")).name;
        double max_diff = 0;
        for (auto& t : calls) {  // warm-up, and the check that bucketing keeps the vectors
            const auto a = bucketed_call(session, output, t, off);
            const auto b = bucketed_call(session, output, t, on);
            for (std::size_t r = 0; r < a.size(); ++r)
                for (std::size_t i = 0; i < a[r].size(); ++i)
                    max_diff = std::max<double>(max_diff, std::fabs(a[r][i] - b[r][i]));
        }
        std::vector<double> t_off, t_on;
        for (std::size_t rep = 0; rep < reps; ++rep) {
            for (auto& t : calls) {
                auto t0 = Clock::now();
                bucketed_call(session, output, t, off);
                t_off.push_back(ms_since(t0));
                t0 = Clock::now();
                bucketed_call(session, output, t, on);
                t_on.push_back(ms_since(t0));
            }
        }
        std::printf("%s\n", json{{"bench", "knobs"},
                                 {"quality", quality},
                                 {"threads", threads},
                                 {"calls", calls.size()},
                                 {"reps", reps},
                                 {"off_ms", median(t_off)},
                                 {"on_ms", median(t_on)},
                                 {"real_tokens", real},
                                 {"cells_off", cells_off},
                                 {"cells_on", cells_on},
                                 {"runs_on", runs_on},
                                 {"max_abs_diff", max_diff}}
                                .dump()
                                .c_str());
        std::fflush(stdout);
    }
}

// How far one set of vectors is from another, text by text.
struct Distance {
    double max_abs = 0;      // over every value of every text
    double sum_max_abs = 0;  // of each text's largest difference
    double max_cos = 0;      // 1 - cosine similarity, the worst text
    double sum_cos = 0;
    std::size_t identical = 0;  // texts whose vectors are equal bit for bit
    std::size_t texts = 0;

    void add(const std::vector<float>& a, const std::vector<float>& b) {
        double worst = 0, dot = 0, na = 0, nb = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            worst = std::max<double>(worst, std::fabs(double(a[i]) - double(b[i])));
            dot += double(a[i]) * b[i];
            na += double(a[i]) * a[i];
            nb += double(b[i]) * b[i];
        }
        const double cos = na > 0 && nb > 0 ? 1.0 - dot / std::sqrt(na * nb) : 0.0;
        max_abs = std::max(max_abs, worst);
        sum_max_abs += worst;
        max_cos = std::max(max_cos, cos);
        sum_cos += cos;
        identical += a == b;
        ++texts;
    }

    json to_json() const {
        const double n = static_cast<double>(std::max<std::size_t>(texts, 1));
        return {{"max_abs", max_abs},      {"mean_max_abs", sum_max_abs / n}, {"max_cos", max_cos},
                {"mean_cos", sum_cos / n}, {"identical", identical},          {"texts", texts}};
    }
};

void bench_fidelity(const std::string& models, const json& corpus, int quality, std::size_t calls, int threads) {
    const auto model = catalogue::from_quality(static_cast<std::uint8_t>(quality));
    auto tok = must(ml::tokenize::load_tokenizer(catalogue::tokenizer_path(models, model)), "tokenizer");
    auto session = open_session(catalogue::model_path(models, model), threads);
    const auto output = ml::choose_embedding_output(must(ort::output_names(session), "output names")).name;
    const ml::BatchPlanPolicy off{.max_batch_tokens = ml::DEFAULT_MAX_BATCH_TOKENS};
    const ml::BatchPlanPolicy on{.max_batch_tokens = ml::DEFAULT_MAX_BATCH_TOKENS, .length_bucketing = true};
    const auto& mixed = corpus.at("mixed");
    calls = std::min(calls, mixed.size() / 32);
    Distance bucketed, unbucketed, between;
    std::size_t runs_off = 0, runs_on = 0, closer = 0, farther = 0;
    for (std::size_t c = 0; c < calls; ++c) {
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < 32; ++i) texts.push_back(mixed.at(c * 32 + i).get<std::string>());
        auto tokens = must(ml::tokenize::encode_batch(*tok, texts, catalogue::max_seq_len(model)), "encode");
        runs_off += ml::plan_sub_batches(tokens, off).size();
        runs_on += ml::plan_sub_batches(tokens, on).size();
        const auto a = bucketed_call(session, output, tokens, off);
        const auto b = bucketed_call(session, output, tokens, on);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            auto alone = must(ml::tokenize::encode_batch(*tok, std::span(&texts[i], 1), catalogue::max_seq_len(model)),
                              "encode");
            const auto solo = bucketed_call(session, output, alone, off).at(0);
            Distance one_off, one_on;
            one_off.add(a[i], solo);
            one_on.add(b[i], solo);
            closer += one_on.max_abs < one_off.max_abs;
            farther += one_on.max_abs > one_off.max_abs;
            unbucketed.add(a[i], solo);
            bucketed.add(b[i], solo);
            between.add(a[i], b[i]);
        }
    }
    std::printf("%s\n", json{{"bench", "fidelity"},
                             {"quality", quality},
                             {"calls", calls},
                             {"runs_off", runs_off},
                             {"runs_on", runs_on},
                             {"unbucketed_vs_solo", unbucketed.to_json()},
                             {"bucketed_vs_solo", bucketed.to_json()},
                             {"bucketed_vs_unbucketed", between.to_json()},
                             {"bucketed_closer", closer},
                             {"bucketed_farther", farther}}
                            .dump()
                            .c_str());
    std::fflush(stdout);
}

void bench_floor(const std::string& models, const json& corpus, const std::string& list, int quality, double seconds,
                 int threads) {
    const auto model = catalogue::from_quality(static_cast<std::uint8_t>(quality));
    auto tok = must(ml::tokenize::load_tokenizer(catalogue::tokenizer_path(models, model)), "tokenizer");
    auto session = open_session(catalogue::model_path(models, model), threads);
    const auto output = ml::choose_embedding_output(must(ort::output_names(session), "output names")).name;
    const auto& texts = corpus.at(list);
    // Runs bind to their matrices, which therefore never move.
    std::deque<ml::tokenize::TokenMatrices> tokens;
    std::vector<BareRun> runs;
    runs.reserve(texts.size());
    for (const auto& t : texts) {
        const std::string text = t.get<std::string>();
        tokens.push_back(
            must(ml::tokenize::encode_batch(*tok, std::span(&text, 1), catalogue::max_seq_len(model)), "encode"));
        runs.emplace_back(session, tokens.back(), output);
    }
    if (runs.empty()) throw std::runtime_error("empty text list");
    for (std::size_t i = 0; i < std::min<std::size_t>(runs.size(), 16); ++i) runs[i].run();  // warm-up
    quiesce();
    std::vector<double> ms;
    const auto t0 = Clock::now();
    while (ms_since(t0) < seconds * 1000) {
        const auto r0 = Clock::now();
        runs[ms.size() % runs.size()].run();
        ms.push_back(ms_since(r0));
    }
    const double elapsed = ms_since(t0) / 1000;
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) {
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * double(ms.size() - 1) + 0.5))];
    };
    std::printf("%s\n", json{{"bench", "floor"},
                             {"list", list},
                             {"quality", quality},
                             {"calls", ms.size()},
                             {"seconds", elapsed},
                             {"per_second", double(ms.size()) / elapsed},
                             {"p50_ms", pct(0.5)},
                             {"p99_ms", pct(0.99)}}
                            .dump()
                            .c_str());
    std::fflush(stdout);
}

void bench_churn(int port, const json& corpus, std::size_t count) {
    const auto queries = take(corpus, "queries", 8);
    const auto sentences = take(corpus, "documents", 3);
    auto embed = [&](int q, std::size_t n) {
        std::vector<std::string> texts(queries.begin(), queries.begin() + static_cast<std::ptrdiff_t>(n));
        return json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "embed"}, {"params", {{"texts", texts}, {"quality", q}}}}
            .dump();
    };
    json docs = json::array();
    for (std::size_t i = 0; i < 3; ++i) docs.push_back({{"id", doc_id(i)}, {"text", sentences[i]}});
    const std::string health = R"({"jsonrpc":"2.0","id":1,"method":"health"})";
    const std::string info = R"({"jsonrpc":"2.0","id":2,"method":"info"})";
    const std::string empty = R"({"jsonrpc":"2.0","id":4,"method":"embed","params":{"texts":[],"quality":2}})";
    const std::string rerank =
        json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "rerank"}, {"params", {{"query", queries[0]}, {"docs", docs}}}}
            .dump();
    // One cycle of 50: mostly cheap calls, every model at least once. An empty
    // body stands for GET /health.
    std::vector<std::string> bodies;
    auto add = [&](const std::string& b, int times) { bodies.insert(bodies.end(), times, b); };
    add(health, 20);
    add("", 5);
    add(info, 5);
    add(empty, 5);
    add(embed(1, 1), 8);
    add(embed(1, 4), 2);
    add(embed(2, 2), 2);
    add(embed(3, 1), 1);
    add(embed(4, 1), 1);
    add(rerank, 1);
    kavo_bench::HttpClient http(port);
    std::size_t errors = 0;
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& body = bodies[i % bodies.size()];
        auto reply = body.empty() ? http.get("/health") : http.post("/rpc", body);
        if (reply.status != 200 || (!body.empty() && reply.body.find("\"result\"") == std::string::npos)) ++errors;
    }
    std::printf("%s\n",
                json{{"bench", "churn"}, {"requests", count}, {"errors", errors}, {"seconds", ms_since(t0) / 1000}}
                    .dump()
                    .c_str());
}

void bench_load(const std::string& models, int which) {
    if (which == 0) {
        must(ml::OnnxReranker::create(catalogue::reranker_model_path(models),
                                      catalogue::reranker_tokenizer_path(models), daemon_inference_settings()),
             "load");
    } else {
        const auto model = catalogue::from_quality(static_cast<std::uint8_t>(which));
        must(ml::OnnxEmbedder::create(catalogue::model_path(models, model), catalogue::tokenizer_path(models, model),
                                      catalogue::max_seq_len(model), daemon_inference_settings()),
             "load");
    }
    std::printf("%s\n",
                json{{"bench", "load"}, {"model", which}, {"seconds", ms_since(PROCESS_START) / 1000}}.dump().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // The library the daemon would open from this environment.
    const char* given = std::getenv("ORT_DYLIB_PATH");
    ort::use_ort_library(
        kavo::embedderd::config::resolve_ort_dylib_path(given ? std::optional<std::string>(given) : std::nullopt));
    try {
        const std::vector<std::string> a(argv + 1, argv + argc);
        if (a.size() == 5 && a[0] == "e2e") {
            bench_e2e(a[1], std::stoi(a[2]), read_json(a[3]), std::stoul(a[4]));
        } else if (a.size() >= 6 && a[0] == "knobs") {
            std::vector<int> threads;
            for (std::size_t i = 5; i < a.size(); ++i) threads.push_back(std::stoi(a[i]));
            bench_knobs(a[1], read_json(a[2]), std::stoul(a[3]), std::stoi(a[4]), threads);
        } else if (a.size() == 6 && a[0] == "fidelity") {
            bench_fidelity(a[1], read_json(a[2]), std::stoi(a[3]), std::stoul(a[4]), std::stoi(a[5]));
        } else if (a.size() == 7 && a[0] == "floor") {
            bench_floor(a[1], read_json(a[2]), a[3], std::stoi(a[4]), std::stod(a[5]), std::stoi(a[6]));
        } else if (a.size() == 4 && a[0] == "churn") {
            bench_churn(std::stoi(a[1]), read_json(a[2]), std::stoul(a[3]));
        } else if (a.size() == 3 && a[0] == "load") {
            bench_load(a[1], std::stoi(a[2]));
        } else {
            std::fprintf(stderr, "usage: see the head of bench/inference/inference_bench.cpp\n");
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "inference_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
