#include "kavo_embedderd/state/state.hpp"

namespace kavo_embedderd {

StartupPhase& STARTUP_PHASE() {
    static StartupPhase phase;
    return phase;
}

std::atomic<bool> MODELS_READY{false};

}  // namespace kavo_embedderd
