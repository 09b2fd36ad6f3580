#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavo_embedderd/rpc/routes.hpp"
#include "kavo_embedderd/rpc/service_documents.hpp"
#include "test_requests.hpp"

namespace {

using kavo::http::Method;

std::string allow_header(const kavo::http::Response& r) {
    for (const auto& [name, value] : r.headers) {
        if (name == "Allow") return value;
    }
    return "";
}

TEST(Routes, StartupRouterServesHealthOnly) {
    auto router = kavo_embedderd::make_startup_router(std::make_shared<kavo_embedderd::StartupStatus>());
    auto health = router->route(rpc_test::get_request("/health"));
    EXPECT_EQ(health.status, 200u);
    EXPECT_EQ(health.content_type, "application/json");
    EXPECT_NE(health.body.find(R"("service":"kavo_embedderd")"), std::string::npos);
    EXPECT_EQ(router->route(rpc_test::post_request(R"(["2.0",1,"health"])")).status, 404u);
    EXPECT_EQ(router->route(rpc_test::get_request("/openrpc.json")).status, 404u);
    auto post_health = router->route(rpc_test::get_request("/health", Method::Post));
    EXPECT_EQ(post_health.status, 405u);
    EXPECT_EQ(allow_header(post_health), "GET,HEAD");
}

TEST(Routes, FinalRouterServesEveryRoute) {
    auto state = std::make_shared<const kavo_embedderd::EmbedderdState>(
        rpc_test::state_with({kavo_embedderd::EmbedderModel::SmallInt8}, false));
    auto router = kavo_embedderd::make_final_router(kavo_embedderd::AppCtx{state, nullptr, nullptr});

    struct Case {
        std::string path;
        std::string content_type;
    };
    for (const Case& c : {Case{"/health", "application/json"}, Case{"/openrpc.json", "application/json"},
                          Case{"/.well-known/kavoservice.json", "application/json"},
                          Case{"/favicon.svg", "image/svg+xml"}}) {
        for (Method m : {Method::Get, Method::Head}) {
            auto r = router->route(rpc_test::get_request(c.path, m));
            EXPECT_EQ(r.status, 200u) << c.path;
            EXPECT_EQ(r.content_type, c.content_type) << c.path;
        }
        auto posted = router->route(rpc_test::get_request(c.path, Method::Post));
        EXPECT_EQ(posted.status, 405u) << c.path;
        EXPECT_EQ(allow_header(posted), "GET,HEAD") << c.path;
    }

    const std::string body = R"({"jsonrpc":"2.0","id":3,"method":"health"})";
    auto via_rpc = router->route(rpc_test::post_request(body));
    auto root_req = rpc_test::post_request(body);
    root_req.path = root_req.target = "/";
    auto via_root = router->route(root_req);
    EXPECT_EQ(via_rpc.status, 200u);
    EXPECT_EQ(via_rpc.body,
              R"({"jsonrpc":"2.0","id":3,"result":{"model_count":1,"models_loaded":true,"reranker_available":false,"status":"ok"}})");
    EXPECT_EQ(via_root.body, via_rpc.body);
    EXPECT_EQ(via_root.content_type, "application/json");

    auto get_rpc = router->route(rpc_test::get_request("/rpc"));
    EXPECT_EQ(get_rpc.status, 405u);
    EXPECT_EQ(allow_header(get_rpc), "POST");
    EXPECT_EQ(router->route(rpc_test::get_request("/health/")).status, 404u);
}

TEST(ServiceDocuments, OpenRpcDescribesTheFourMethods) {
    const auto& doc = kavo_embedderd::openrpc_document();
    EXPECT_EQ(doc.content_type, "application/json");
    const auto json = nlohmann::ordered_json::parse(doc.body);
    std::vector<std::string> top;
    for (const auto& [key, value] : json.items()) top.push_back(key);
    EXPECT_EQ(top, (std::vector<std::string>{"openrpc", "info", "servers", "methods"}));
    EXPECT_EQ(json["openrpc"], "1.2.6");
    EXPECT_EQ(json["info"]["version"], "0.5.0");
    EXPECT_EQ(json["info"]["license"]["name"], "MIT");
    EXPECT_EQ(json["servers"][0]["url"], "http://127.0.0.1:8092/rpc");

    std::vector<std::string> names;
    for (const auto& m : json["methods"]) names.push_back(m["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"info", "health", "embed", "rerank"}));

    auto property_names = [](const nlohmann::ordered_json& props) {
        std::vector<std::string> out;
        for (const auto& [key, value] : props.items()) out.push_back(key);
        return out;
    };
    const auto& methods = json["methods"];
    EXPECT_EQ(property_names(methods[0]["result"]["schema"]["properties"]),
              (std::vector<std::string>{"service", "version", "models_loaded", "model_count", "reranker_available"}));
    EXPECT_EQ(methods[1]["result"]["schema"]["properties"]["status"]["enum"], nlohmann::ordered_json::parse(R"(["ok","degraded"])"));
    EXPECT_EQ(methods[2]["params"][1]["schema"], nlohmann::ordered_json::parse(R"({"type":"integer","enum":[1,2,3,4],"default":1})"));
    EXPECT_EQ(property_names(methods[2]["result"]["schema"]["properties"]),
              (std::vector<std::string>{"embeddings", "precision", "dimensions", "quality", "model"}));
    EXPECT_EQ(methods[3]["params"][1]["schema"]["items"]["required"], nlohmann::ordered_json::parse(R"(["id","text"])"));
    EXPECT_EQ(methods[3]["params"][2]["schema"]["default"], 10);
    EXPECT_EQ(methods[3]["result"]["name"], "RerankResult");
    EXPECT_EQ(doc.body.back(), '\n');
}

TEST(ServiceDocuments, DiscoveryRecordAndIcon) {
    const auto& record = kavo_embedderd::discovery_record();
    EXPECT_EQ(record.content_type, "application/json");
    const auto expected = nlohmann::ordered_json::parse(
        R"({"protocol":"openrpc","name":"kavo_embedderd","title":"Kavo Embedder Daemon","version":"0.5.0",)"
        R"("description":"Stateless embed + rerank JSON-RPC daemon. Loads ONNX models once per host; kavo_embedder_server delegates here.",)"
        R"("transport":"tcp","default_port":8092,"rpc_path":"/rpc"})");
    EXPECT_EQ(nlohmann::ordered_json::parse(record.body).dump(), expected.dump());

    const auto& icon = kavo_embedderd::favicon_svg();
    EXPECT_EQ(icon.content_type, "image/svg+xml");
    EXPECT_EQ(icon.body.rfind("<svg ", 0), 0u);
    EXPECT_NE(icon.body.find(R"(viewBox="0 0 64 64")"), std::string::npos);
    EXPECT_NE(icon.body.find(R"(fill="#0d6efd")"), std::string::npos);
    EXPECT_NE(icon.body.find("translate(8 8) scale(3)"), std::string::npos);
}

}  // namespace
