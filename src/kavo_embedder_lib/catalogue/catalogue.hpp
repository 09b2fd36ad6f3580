#pragma once
// The compiled-in model catalogue: the four embedder variants behind quality
// levels 1..4, the reranker's files, and where every file is downloaded from.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::catalogue {

enum class EmbedderModel : std::uint8_t { SmallInt8 = 0, SmallFp32 = 1, BaseInt8 = 2, BaseFp32 = 3 };

inline constexpr std::array<EmbedderModel, 4> ALL_MODELS = {EmbedderModel::SmallInt8, EmbedderModel::SmallFp32,
                                                            EmbedderModel::BaseInt8, EmbedderModel::BaseFp32};

// 1 -> SmallInt8, 2 -> SmallFp32, 3 -> BaseInt8, anything else -> BaseFp32.
EmbedderModel from_quality(std::uint8_t q) noexcept;
std::uint8_t quality(EmbedderModel m) noexcept;           // discriminant + 1
std::string_view variant_name(EmbedderModel m) noexcept;  // "SmallInt8", ...
std::string_view dir_name(EmbedderModel m) noexcept;      // "bge-small" / "bge-base"
std::string_view model_file(EmbedderModel m) noexcept;    // "model.int8.onnx" / "model.onnx"
std::uint32_t dimensions(EmbedderModel m) noexcept;       // 384 / 768
std::uint32_t max_seq_len(EmbedderModel m) noexcept;      // 128, 256, 256, 512
std::string_view description(EmbedderModel m) noexcept;   // "Fast", "Balanced", "Quality", "Best"
bool is_int8(EmbedderModel m) noexcept;
// "bge-small (Q1 - Fast): 384d"
std::string label(EmbedderModel m);

// Paths are plain concatenations with "/", never normalised.
std::string model_path(const std::string& models_dir, EmbedderModel m);
std::string tokenizer_path(const std::string& models_dir, EmbedderModel m);
std::string reranker_model_path(const std::string& models_dir);
std::string reranker_tokenizer_path(const std::string& models_dir);

inline constexpr std::string_view RERANKER_DIR = "bge-reranker-base";
inline constexpr std::uint32_t RERANKER_MAX_LEN = 512;

struct ModelFile {
    std::string url;
    std::string_view filename;
};
struct ModelConfig {
    std::string_view name;
    std::vector<ModelFile> files;
};
// The eight files in download order, built fresh on each call.
std::vector<ModelConfig> download_catalogue();

}  // namespace kavo::catalogue

template <>
struct std::hash<kavo::catalogue::EmbedderModel> {
    std::size_t operator()(kavo::catalogue::EmbedderModel m) const noexcept { return static_cast<std::size_t>(m); }
};
