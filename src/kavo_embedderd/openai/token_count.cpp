#include "kavo_embedderd/openai/token_count.hpp"

#include "kavo_embedder_lib/config/catalogue.hpp"

namespace kavo_embedderd::openai {

namespace tokenize = kavo_embedder_lib::ml::tokenize;

kavo::Result<std::uint64_t> TokenCounter::count(EmbedderModel model, std::span<const std::string> texts,
                                                std::size_t cap) {
    if (texts.empty()) return 0;
    Slot& slot = slots_[static_cast<std::size_t>(model)];
    std::call_once(slot.loaded, [&] {
        slot.tokenizer = tokenize::load_tokenizer(kavo_embedder_lib::config::tokenizer_path(models_dir_, model));
    });
    if (!slot.tokenizer) return kavo::fail(slot.tokenizer.error());
    auto rows = tokenize::encode_rows(**slot.tokenizer, texts, cap);
    if (!rows) return kavo::fail(rows.error());
    return static_cast<std::uint64_t>(rows->offsets.back());
}

}  // namespace kavo_embedderd::openai
