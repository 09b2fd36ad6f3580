/*
 * Renders one scrape as text. metrics_text owns a single TextWriter and hands it by reference to
 * the helpers, each of which appends whole families, so the order of the calls is the order of the
 * document. A family's header has to be written before its samples, and the samples have to follow
 * before the next header. Sources are read while the text is being built, so numbers in different
 * families may come from slightly different moments. Per-model, per-endpoint and per-outcome
 * values are found by casting the enum to an index, which ties the arrays to the order of their
 * enums.
 */
#include "kavo_embedderd/metrics/metrics_document.hpp"

#include "kavo_embedderd/metrics/text_format.hpp"
#include "kavo_version.hpp"

namespace kavo::embedderd::metrics {

namespace {

using kavo::catalogue::ALL_MODELS;
using kavo::catalogue::EmbedderModel;

// Every phase, in the order start-up goes through them.
constexpr std::array<StartupPhase, 5> PHASES = {StartupPhase::LoadingModels, StartupPhase::DownloadingModels,
                                                StartupPhase::LoadingEmbedderModels, StartupPhase::LoadingReranker,
                                                StartupPhase::Ready};

void build_info(TextWriter& w) {
    w.family("kavo_embedderd_build_info", "gauge",
             "The daemon's version and the ONNX Runtime release it is built and tested against; always 1.");
    // The integer type is spelled out because sample is overloaded on std::uint64_t and double; a
    // plain 1 converts to either equally well and the call would be ambiguous.
    w.sample("kavo_embedderd_build_info", {{"version", SERVICE_VERSION}, {"onnxruntime", KAVO_ORT_VERSION}},
             std::uint64_t{1});
}

void startup(TextWriter& w, const StartupStatus& status, const ModelIds& ids) {
    // Read once, before the loop: if each sample asked for the phase anew, a change half-way could
    // put 1 on two phases or on none.
    const StartupPhase now = status.phase();
    w.family("kavo_embedderd_startup_phase", "gauge", "1 on the start-up phase the daemon is in, 0 on the others.");
    for (StartupPhase p : PHASES)
        w.sample("kavo_embedderd_startup_phase", {{"phase", phase_name(p)}}, std::uint64_t{p == now ? 1u : 0u});

    // One snapshot serves both the embedders and the reranker below.
    const ModelLoadProgress load = status.model_load.snapshot();
    w.family("kavo_embedderd_model_load_seconds", "gauge", "Seconds each model took to load, for the models loaded.");
    for (EmbedderModel m : ALL_MODELS) {
        // A model without a recorded time gets no sample at all, so that "not loaded" can't be
        // mistaken for a load of 0 seconds.
        if (const auto& s = load.embedder_seconds[static_cast<std::size_t>(m)])
            w.sample("kavo_embedderd_model_load_seconds", {{"model", ids.embedders[static_cast<std::size_t>(m)]}},
                     static_cast<double>(*s));
    }
    // The reranker has no place in ALL_MODELS, so it is added by hand, still under the load
    // seconds header and therefore before the next family starts.
    if (load.reranker_seconds)
        w.sample("kavo_embedderd_model_load_seconds", {{"model", ids.reranker}},
                 static_cast<double>(*load.reranker_seconds));

    w.family("kavo_embedderd_degraded_total", "counter",
             "Times start-up went on in a degraded mode, each also in the log, by kind: a model loaded from its file "
             "because the model cache could not serve it, an embedder left out, the reranker not loaded, a model "
             "file not downloaded.");
    // Each kind holds a pointer to the member that counts it. The parentheses are needed because a
    // member call binds tighter than .*, so without them value() would be applied to the pointer.
    for (const DegradedKind& kind : DEGRADED_KINDS)
        w.sample("kavo_embedderd_degraded_total", {{"kind", kind.label}}, (status.degraded.*kind.count).value());
}

void requests(TextWriter& w, const RequestMetrics& m, const ModelIds& ids) {
    w.family("kavo_embedderd_requests_total", "counter",
             "Requests by route, method and outcome (ok, invalid, busy, error, cancelled).");
    // Writes every endpoint with every outcome, zeros included: 10 endpoints by 5 outcomes make 50
    // samples on each scrape, whether or not a request ever came.
    for (std::size_t e = 0; e < ENDPOINT_COUNT; ++e) {
        const EndpointLabels l = labels(static_cast<Endpoint>(e));
        for (std::size_t o = 0; o < OUTCOME_COUNT; ++o)
            w.sample("kavo_embedderd_requests_total",
                     {{"route", l.route}, {"method", l.method}, {"outcome", outcome_name(static_cast<Outcome>(o))}},
                     m.requests(static_cast<Endpoint>(e), static_cast<Outcome>(o)));
    }

    w.family("kavo_embedderd_request_duration_seconds", "histogram",
             "Time from a route taking a request to its answer (or its end, for a client that left).");
    for (std::size_t e = 0; e < ENDPOINT_COUNT; ++e) {
        const EndpointLabels l = labels(static_cast<Endpoint>(e));
        const auto snap = m.durations(static_cast<Endpoint>(e));
        // A named array, since histogram takes a span and has no initializer-list overload; it has
        // to live until the call returns.
        const std::array<Label, 2> series = {Label{"route", l.route}, Label{"method", l.method}};
        w.histogram("kavo_embedderd_request_duration_seconds", series, DURATION_BOUNDS, snap.buckets, snap.sum_seconds);
    }

    w.family("kavo_embedderd_tokens_total", "counter",
             "Tokens given to each embedder by answered embed calls, special tokens included, after the length cap.");
    for (EmbedderModel model : ALL_MODELS)
        w.sample("kavo_embedderd_tokens_total", {{"model", ids.embedders[static_cast<std::size_t>(model)]}},
                 m.tokens(model));
}

}  // namespace

// A null pointer or empty optional drops that source's families, headers included, so the same
// function serves a daemon that is still starting and one that is ready.
std::string metrics_text(const ScrapeSources& sources) {
    TextWriter w;
    build_info(w);
    if (sources.startup) startup(w, *sources.startup, sources.model_ids);
    w.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    w.sample("process_resident_memory_bytes", {}, sources.resident_bytes);
    if (sources.pool) {
        w.family("kavo_embedderd_inference_jobs_queued", "gauge", "Embed and rerank jobs waiting for a pool thread.");
        w.sample("kavo_embedderd_inference_jobs_queued", {}, std::uint64_t{sources.pool->queued});
        w.family("kavo_embedderd_inference_jobs_running", "gauge", "Embed and rerank jobs running on a pool thread.");
        w.sample("kavo_embedderd_inference_jobs_running", {}, std::uint64_t{sources.pool->running});
        // Checked before the header is written, so that an empty list doesn't leave a family
        // without samples.
        if (!sources.pool->shared_runs.empty()) {
            w.family("kavo_embedderd_model_shared_runs", "gauge",
                     "1 when a model's runs take texts of several calls, 0 when each call runs alone.");
            for (const auto& [model, shared] : sources.pool->shared_runs)
                w.sample("kavo_embedderd_model_shared_runs", {{"model", model}}, std::uint64_t{shared ? 1u : 0u});
        }
    }
    if (sources.requests) requests(w, *sources.requests, sources.model_ids);
    // Moves the text out of the writer, which must be the last use of it.
    return w.take();
}

}  // namespace kavo::embedderd::metrics
