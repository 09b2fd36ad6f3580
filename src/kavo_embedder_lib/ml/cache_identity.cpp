/*
 * Builds the name a cache entry is filed under from the model path, and a number that stands for
 * the CPU. The name joins readable parts of the path with a hash of the whole path, so models that
 * share a folder name and a stem are still told apart. The CPU number is computed on the first
 * call and kept for the rest of the process.
 */
#include "kavo_embedder_lib/ml/cache_identity.hpp"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include <fmt/format.h>

#include "kavo_embedder_lib/ml/content_hash.hpp"

namespace kavo::ml {

namespace {

std::uint64_t name_hash(std::string_view s) {
    const auto mix = [](std::uint64_t h) {
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        h *= 0xc4ceb9fe1a85ec53ULL;
        h ^= h >> 33;
        return h;
    };
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::uint64_t lane[4] = {1, 2, 3, 4};
    std::uint64_t tail = 0xcbf29ce484222325ULL;
    std::size_t i = 0;
    for (; i + 32 <= s.size(); i += 32) {
        for (int l = 0; l < 4; ++l) {
            std::uint64_t w = 0;
            std::memcpy(&w, p + i + 8 * l, 8);
            lane[l] = (lane[l] ^ w) * 0x9e3779b97f4a7c15ULL;
            lane[l] ^= lane[l] >> 29;
        }
    }
    // The 0 to 31 bytes that fill no block go in one at a time: a 70-byte path takes two blocks
    // and leaves 6 here.
    for (; i < s.size(); ++i) tail = (tail ^ p[i]) * 0x100000001b3ULL;
    std::uint64_t h = mix(s.size());
    for (std::uint64_t l : lane) h = mix(h ^ l);
    return mix(h ^ tail);
}

}  // namespace

// For "/m/small/model.onnx" the result starts "small-model-"; a bare "model.onnx" has no folder,
// so it starts "model-" without a leading dash.
std::string cache_entry_name(const std::string& model_path) {
    const std::filesystem::path p(model_path);
    std::string folder = p.parent_path().filename().string();
    std::string stem = p.stem().string();
    return fmt::format("{}{}{}-{}", folder, folder.empty() ? "" : "-", stem,
                       fmt::format("{:016x}", name_hash(model_path)).substr(0, 12));
}

std::uint64_t cpu_identity() {
    static const std::uint64_t id = [] {
        std::ifstream in("/proc/cpuinfo");
        std::string line, vendor, flags;
        // Reading stops at the first vendor and flags lines. If the file cannot be read, both stay
        // empty and a lone newline is hashed.
        while (std::getline(in, line) && (vendor.empty() || flags.empty())) {
            if (line.starts_with("vendor_id"))
                vendor = line;
            else if (line.starts_with("flags"))
                flags = line;
        }
        const std::string both = vendor + "\n" + flags;
        return xxh64(both.data(), both.size());
    }();
    return id;
}

}  // namespace kavo::ml
