#pragma once

namespace kavo_embedder_lib::proc_client {

// Log target of every record about the process-manager link.
inline constexpr const char* kLogTarget = "kavo_embedder_lib::proc_client";

}  // namespace kavo_embedder_lib::proc_client
