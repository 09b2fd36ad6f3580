#pragma once
// Shared daemon state: the dispatch state built once at the end of start-up, and
// the readiness statics the start-up health document reads.
#include <atomic>
#include <mutex>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "kavo_embedder_lib/config/catalogue.hpp"
#include "kavo_version.hpp"

namespace kavo_embedder_lib::ml {
class OnnxEmbedder;
class OnnxReranker;
}  // namespace kavo_embedder_lib::ml

namespace kavo_embedderd {

using kavo_embedder_lib::config::EmbedderModel;

inline constexpr std::string_view SERVICE_NAME = "kavo_embedderd";
inline constexpr std::string_view SERVICE_VERSION = KAVO_VERSION;  // from versions.env

// Immutable once built; shared by all requests without locking.
struct EmbedderdState {
    std::unordered_map<EmbedderModel, std::shared_ptr<kavo_embedder_lib::ml::OnnxEmbedder>> embedders;
    std::shared_ptr<kavo_embedder_lib::ml::OnnxReranker> reranker;  // null: not available
};

// Current start-up phase: "loading_models", "downloading_models",
// "loading_embedder_models", "loading_reranker", "ready".
class StartupPhase {
public:
    std::string get() const {
        std::shared_lock lock(mu_);
        return value_;
    }
    void set(std::string v) {
        std::unique_lock lock(mu_);
        value_ = std::move(v);
    }

private:
    mutable std::shared_mutex mu_;
    std::string value_ = "loading_models";  // guarded by mu_
};

StartupPhase& STARTUP_PHASE();
extern std::atomic<bool> MODELS_READY;  // set once, release; read with acquire

}  // namespace kavo_embedderd
