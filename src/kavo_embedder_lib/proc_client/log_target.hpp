#pragma once

namespace kavo::proc_client {

// Log target of every record about the process-manager link.
inline constexpr const char* LOG_TARGET = "kavo_embedder_lib::proc_client";

}  // namespace kavo::proc_client
