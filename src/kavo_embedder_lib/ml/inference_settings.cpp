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

namespace {

std::size_t from_env(const char* name, std::size_t fallback, std::size_t max) {
    const char* v = std::getenv(name);
    if (!v) return fallback;
    return parse_positive(v, max).value_or(fallback);
}

}  // namespace

int intra_op_threads() {
    static const int threads =
        static_cast<int>(from_env("KAVO_EMBEDDERD_INTRA_THREADS", DEFAULT_INTRA_OP_THREADS, 256));
    return threads;
}

std::size_t max_batch_tokens() {
    static const std::size_t budget =
        from_env("KAVO_EMBEDDERD_MAX_BATCH_TOKENS", DEFAULT_MAX_BATCH_TOKENS, std::size_t{1} << 40);
    return budget;
}

}  // namespace kavo_embedder_lib::ml
