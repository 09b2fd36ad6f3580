#pragma once
// GET "/health" in both serving phases: the start-up progress document until the
// models are ready, then the short ready document. Always 200 application/json.
#include <string>

#include "http/types.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace kavo::embedderd::rpc {

// The body for the current moment. Each shared record is copied under its own
// lock, one after the other, so the parts may come from slightly different moments.
std::string health_document(const StartupStatus& status);

kavo::http::Response health_json_handler(const StartupStatus& status);
// The final router's: models are ready for good.
kavo::http::Response ready_health_json_handler();

}  // namespace kavo::embedderd::rpc
