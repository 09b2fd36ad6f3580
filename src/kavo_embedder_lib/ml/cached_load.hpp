#pragma once
// Loading a model through the optimised-graph cache (model_cache.hpp).
#include <functional>
#include <string>

#include "common/result.hpp"
#include "kavo_embedder_lib/ml/open_session.hpp"
#include "kavo_embedder_lib/ml/session_settings.hpp"

namespace kavo::ml {

// How a session is made, from the model file or from a saved graph.
struct SessionMakers {
    std::function<kavo::Result<ModelSession>()> from_model_file;
    std::function<kavo::Result<ModelSession>(const std::string& graph_path)> from_saved_graph;
};

// The session for the model, from its saved graph when the cache holds a
// whole one (its data file checked against its hash before the session is
// handed out), else from the model file, saving the optimised graph for the
// next start. Whatever keeps the cache from serving costs a warning, never
// the model, and each model loaded from its file instead is counted in
// settings.cache_fallbacks:
// - a cache directory another user could have written into: one warning for
//   the whole start, and no model uses the cache;
// - a damaged entry: one warning naming it; it is removed and saved again;
// - a full file system: one warning for the whole start, and nothing more is
//   saved in it until the next start, which leaves nothing behind;
// - a saver that fails or passes its time limit: one warning for the model.
kavo::Result<ModelSession> load_through_cache(const std::string& model_path, const SessionSettings& settings,
                                              const SessionMakers& make);

}  // namespace kavo::ml
