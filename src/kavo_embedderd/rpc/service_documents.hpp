#pragma once
// The three fixed documents that let tools discover and describe the daemon.
// Each is compiled in and served unchanged with its content type.
#include <string_view>

#include "http/types.hpp"

namespace kavo::embedderd::rpc {

struct ServiceDocument {
    std::string_view content_type;
    std::string_view body;
};

const ServiceDocument& openrpc_document();  // "/openrpc.json"
const ServiceDocument& discovery_record();  // "/.well-known/kavoservice.json"
const ServiceDocument& favicon_svg();       // "/favicon.svg"

// A 200 response carrying the document.
kavo::http::Response serve_document(const ServiceDocument& document);

}  // namespace kavo::embedderd::rpc
