/*
 * Maps each embedder variant to its directory, file name, limits and label, and lists the download
 * sources. The accessors read one constant table indexed by the enum value, and the label and path
 * builders are composed from those accessors. The download list is written out separately, so its
 * directory and file names must agree with the table and the path functions for a downloaded file
 * to be found.
 */
#include "kavo_embedder_lib/catalogue/catalogue.hpp"

#include <fmt/format.h>

namespace kavo::catalogue {

namespace {

struct Row {
    std::string_view name, dir, file;
    std::uint32_t dims, max_len;
    std::string_view description;
};

// Row order must follow the enumerator values, since row() indexes by them.
constexpr std::array<Row, 4> ROWS = {{
    {"SmallInt8", "bge-small", "model.int8.onnx", 384, 128, "Fast"},
    {"SmallFp32", "bge-small", "model.onnx", 384, 256, "Balanced"},
    {"BaseInt8", "bge-base", "model.int8.onnx", 768, 256, "Quality"},
    {"BaseFp32", "bge-base", "model.onnx", 768, 512, "Best"},
}};

// The mask keeps the index inside the four rows even for a value cast from outside the enum: 5
// reads row 1. A fifth row would need a different bound.
const Row& row(EmbedderModel m) noexcept { return ROWS[static_cast<std::size_t>(m) & 3]; }

constexpr std::string_view HUB_BASE = "https://huggingface.co";

}  // namespace

// Level 0 and levels above 4 also land on BaseFp32, so quality(from_quality(0)) is 4, not 0.
EmbedderModel from_quality(std::uint8_t q) noexcept {
    switch (q) {
        case 1: return EmbedderModel::SmallInt8;
        case 2: return EmbedderModel::SmallFp32;
        case 3: return EmbedderModel::BaseInt8;
        default: return EmbedderModel::BaseFp32;
    }
}

std::uint8_t quality(EmbedderModel m) noexcept { return static_cast<std::uint8_t>(static_cast<std::uint8_t>(m) + 1); }
std::string_view variant_name(EmbedderModel m) noexcept { return row(m).name; }
std::string_view dir_name(EmbedderModel m) noexcept { return row(m).dir; }
std::string_view model_file(EmbedderModel m) noexcept { return row(m).file; }
std::uint32_t dimensions(EmbedderModel m) noexcept { return row(m).dims; }
std::uint32_t max_seq_len(EmbedderModel m) noexcept { return row(m).max_len; }
std::string_view description(EmbedderModel m) noexcept { return row(m).description; }
bool is_int8(EmbedderModel m) noexcept { return m == EmbedderModel::SmallInt8 || m == EmbedderModel::BaseInt8; }

// fmt prints std::uint8_t as a number, not a character, so BaseInt8 gives "bge-base (Q3 -
// Quality): 768d".
std::string label(EmbedderModel m) {
    return fmt::format("{} (Q{} - {}): {}d", dir_name(m), quality(m), description(m), dimensions(m));
}

std::string model_path(const std::string& models_dir, EmbedderModel m) {
    return fmt::format("{}/{}/{}", models_dir, dir_name(m), model_file(m));
}
// Both precisions of a size share one directory and therefore one tokenizer file.
std::string tokenizer_path(const std::string& models_dir, EmbedderModel m) {
    return fmt::format("{}/{}/tokenizer.json", models_dir, dir_name(m));
}
std::string reranker_model_path(const std::string& models_dir) { return models_dir + "/bge-reranker-base/model.onnx"; }
std::string reranker_tokenizer_path(const std::string& models_dir) {
    return models_dir + "/bge-reranker-base/tokenizer.json";
}

std::vector<ModelConfig> download_catalogue() {
    const std::string small = fmt::format("{}/BAAI/bge-small-en-v1.5/resolve/main", HUB_BASE);
    const std::string small_q = fmt::format("{}/Qdrant/bge-small-en-v1.5-onnx-Q/resolve/main", HUB_BASE);
    const std::string base = fmt::format("{}/BAAI/bge-base-en-v1.5/resolve/main", HUB_BASE);
    const std::string base_q = fmt::format("{}/Qdrant/bge-base-en-v1.5-onnx-Q/resolve/main", HUB_BASE);
    const std::string rerank = fmt::format("{}/BAAI/bge-reranker-base/resolve/main", HUB_BASE);
    std::vector<ModelConfig> out;
    // The int8 file comes from a different repository and is saved under another name:
    // model_optimized.onnx becomes model.int8.onnx, the name model_file() returns.
    out.push_back({"bge-small",
                   {{small + "/tokenizer.json", "tokenizer.json"},
                    {small + "/onnx/model.onnx", "model.onnx"},
                    {small_q + "/model_optimized.onnx", "model.int8.onnx"}}});
    out.push_back({"bge-base",
                   {{base + "/tokenizer.json", "tokenizer.json"},
                    {base + "/onnx/model.onnx", "model.onnx"},
                    {base_q + "/model_optimized.onnx", "model.int8.onnx"}}});
    out.push_back({"bge-reranker-base",
                   {{rerank + "/tokenizer.json", "tokenizer.json"}, {rerank + "/onnx/model.onnx", "model.onnx"}}});
    return out;
}

}  // namespace kavo::catalogue
