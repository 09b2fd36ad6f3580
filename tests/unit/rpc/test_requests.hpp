#pragma once
// Hand-made HTTP requests and dispatch states for the handler tests.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "http/types.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace rpc_test {

inline kavo::http::Request post_request(std::string_view body, std::vector<kavo::http::Header> headers = {},
                                        std::string_view peer_ip = "127.0.0.1", unsigned short peer_port = 51234) {
    kavo::http::Request req;
    req.method = kavo::http::Method::Post;
    req.target = "/rpc";
    req.path = "/rpc";
    req.headers = std::move(headers);
    req.body = body;
    req.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(peer_ip), peer_port);
    return req;
}

inline kavo::http::Request get_request(std::string_view path, kavo::http::Method method = kavo::http::Method::Get) {
    kavo::http::Request req = post_request("");
    req.method = method;
    req.target = path;
    req.path = path;
    return req;
}

// A state with the given qualities "loaded" and optionally a reranker. The model
// objects are never touched by info and health, so the table holds null handles
// and the reranker handle points at a placeholder it never dereferences.
inline kavo::embedderd::EmbedderdState state_with(std::vector<kavo::embedderd::EmbedderModel> models, bool reranker) {
    kavo::embedderd::EmbedderdState state;
    for (auto m : models) state.embedders.emplace(m, nullptr);
    if (reranker) {
        static const auto anchor = std::make_shared<int>(0);
        state.reranker =
            std::shared_ptr<kavo::ml::OnnxReranker>(anchor, reinterpret_cast<kavo::ml::OnnxReranker*>(anchor.get()));
    }
    return state;
}

}  // namespace rpc_test
