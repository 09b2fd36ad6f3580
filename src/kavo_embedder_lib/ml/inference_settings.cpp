#include "kavo_embedder_lib/ml/inference_settings.hpp"

#include <charconv>
#include <cstdlib>

namespace kavo_embedder_lib::ml {

std::optional<std::size_t> parse_positive(std::string_view text, std::size_t max) {
    std::size_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size() || v == 0 || v > max) return std::nullopt;
    return v;
}

std::optional<int> parse_thread_count(std::string_view text) {
    if (text == "0") return 0;
    if (auto v = parse_positive(text, 256)) return static_cast<int>(*v);
    return std::nullopt;
}

std::optional<bool> parse_switch(std::string_view text) {
    if (text == "1") return true;
    if (text == "0") return false;
    return std::nullopt;
}

std::optional<std::string> cache_dir_setting(const char* value, const char* home) {
    if (value) {
        const std::string_view v(value);
        if (v.empty() || v == "off") return std::nullopt;
        return std::string(v);
    }
    if (home && *home) return std::string(home) + "/kavo/var/embedder/model-cache";
    return std::string("./model-cache");
}

namespace {

std::size_t from_env(const char* name, std::size_t fallback, std::size_t max) {
    const char* v = std::getenv(name);
    if (!v) return fallback;
    return parse_positive(v, max).value_or(fallback);
}

}  // namespace

int intra_op_threads() {
    static const int threads = [] {
        const char* v = std::getenv("KAVO_EMBEDDERD_INTRA_THREADS");
        return v ? parse_thread_count(v).value_or(DEFAULT_INTRA_OP_THREADS) : DEFAULT_INTRA_OP_THREADS;
    }();
    return threads;
}

std::size_t max_batch_tokens() {
    static const std::size_t budget =
        from_env("KAVO_EMBEDDERD_MAX_BATCH_TOKENS", DEFAULT_MAX_BATCH_TOKENS, std::size_t{1} << 40);
    return budget;
}

std::size_t max_inputs() {
    static const std::size_t limit = from_env("KAVO_EMBEDDERD_MAX_INPUTS", DEFAULT_MAX_INPUTS, std::size_t{1} << 40);
    return limit;
}

bool length_bucketing() {
    static const bool on = [] {
        const char* v = std::getenv("KAVO_EMBEDDERD_LENGTH_BUCKETING");
        return v && parse_switch(v).value_or(false);
    }();
    return on;
}

std::optional<std::string> model_cache_dir() {
    static const std::optional<std::string> dir =
        cache_dir_setting(std::getenv("KAVO_EMBEDDERD_MODEL_CACHE_DIR"), std::getenv("HOME"));
    return dir;
}

bool prepacking() {
    static const bool on = [] {
        const char* v = std::getenv("KAVO_EMBEDDERD_PREPACKING");
        return !v || parse_switch(v).value_or(true);
    }();
    return on;
}

SessionSettings session_settings() {
    SessionSettings s;
    s.intra_op_threads = intra_op_threads();
    s.model_cache_dir = model_cache_dir();
    s.prepacking = prepacking();
    return s;
}

}  // namespace kavo_embedder_lib::ml
