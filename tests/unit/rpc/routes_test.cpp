/*
 * Calls the startup router and the final router directly with hand-made requests and checks the
 * status, content type, body and Allow header of the answers. The service documents are parsed and
 * compared by structure and member order; the icon first goes through a Python helper that turns
 * it into JSON. The last test sends one final router a fixed mix of good and bad requests and then
 * reads the counters back through the metrics route, so there the order of requests matters. The
 * states hold null model handles, so a request added here must not reach a model.
 */
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavo_embedderd/rpc/routes.hpp"
#include "kavo_embedderd/rpc/service_documents.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "test_requests.hpp"

namespace {

using kavo::http::Method;

// The icon as tests/unit/rpc/svg_outline.py reads it (null when it cannot).
nlohmann::json svg_outline(std::string_view svg) {
    // The script opens the icon by path, so the directory has to outlive the child process. As a
    // local it is destroyed when the function returns, after pclose has waited for the script.
    const kavo_test::TempDir dir;
    kavo_test::write_file(dir.path() / "icon.svg", std::string(svg));
    const std::string cmd =
        std::string("/usr/bin/python3 ") + KAVO_SOURCE_DIR + "/tests/unit/rpc/svg_outline.py " + dir.file("icon.svg");
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << cmd;
        return nullptr;
    }
    std::string out;
    char buf[4096];
    // The loop ends when fread returns 0. The output is drained before pclose because pclose
    // closes the read end: a script still writing at that point would fail, and its exit status
    // would no longer be 0.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0) << cmd;
    // With exceptions turned off, output that is not JSON gives a discarded value instead of a
    // throw. That value is unequal to the expected outline, so the caller's comparison fails and
    // the test run goes on.
    return nlohmann::json::parse(out, nullptr, false);
}

// Returns the value of the first header spelled exactly Allow; the comparison is case sensitive. A
// response without that header gives an empty string, which equals none of the method lists
// expected below.
std::string allow_header(const kavo::http::Response& r) {
    for (const auto& [name, value] : r.headers) {
        if (name == "Allow") return value;
    }
    return "";
}

// A path the router does not have gets 404, while a path it has gets 405 when the method is wrong,
// with the accepted methods in Allow. The two must stay distinct.
TEST(Routes, StartupRouterServesHealthAndMetricsOnly) {
    auto router = kavo::embedderd::rpc::make_startup_router(std::make_shared<kavo::embedderd::StartupStatus>());
    auto health = router->route(rpc_test::get_request("/health"));
    EXPECT_EQ(health.status, 200u);
    EXPECT_EQ(health.content_type, "application/json");
    EXPECT_NE(health.body.find(R"("service":"kavo_embedderd")"), std::string::npos);
    // The positional call is well formed, so the 404 comes from the missing /rpc route and not
    // from the body.
    EXPECT_EQ(router->route(rpc_test::post_request(R"(["2.0",1,"health"])")).status, 404u);
    EXPECT_EQ(router->route(rpc_test::get_request("/openrpc.json")).status, 404u);
    auto post_health = router->route(rpc_test::get_request("/health", Method::Post));
    EXPECT_EQ(post_health.status, 405u);
    EXPECT_EQ(allow_header(post_health), "GET,HEAD");
    auto metrics = router->route(rpc_test::get_request("/metrics"));
    EXPECT_EQ(metrics.status, 200u);
    EXPECT_EQ(metrics.content_type, "text/plain; version=0.0.4; charset=utf-8");
    // A StartupStatus that has not been advanced reports loading_models. The line break at the end
    // of the searched text pins the value to exactly 1; a 10 would not match.
    EXPECT_NE(metrics.body.find("kavo_embedderd_startup_phase{phase=\"loading_models\"} 1\n"), std::string::npos);
}

TEST(Routes, FinalRouterServesEveryRoute) {
    // One model with a null handle is enough, because health reports on the table of models
    // without calling into one. The other four context members are null too, so requests in this
    // test must be answerable without them.
    auto state = std::make_shared<const kavo::embedderd::EmbedderdState>(
        rpc_test::state_with({kavo::embedderd::EmbedderModel::SmallInt8}, false));
    auto router = kavo::embedderd::rpc::make_final_router(
        kavo::embedderd::rpc::AppCtx{state, nullptr, nullptr, nullptr, nullptr});

    struct Case {
        std::string path;
        std::string content_type;
    };
    for (const Case& c :
         {Case{"/health", "application/json"}, Case{"/openrpc.json", "application/json"},
          Case{"/.well-known/kavoservice.json", "application/json"}, Case{"/favicon.svg", "image/svg+xml"}}) {
        // HEAD has to give the same status and content type as GET.
        for (Method m : {Method::Get, Method::Head}) {
            auto r = router->route(rpc_test::get_request(c.path, m));
            EXPECT_EQ(r.status, 200u) << c.path;
            EXPECT_EQ(r.content_type, c.content_type) << c.path;
        }
        // get_request is used for a POST here because it takes the path as an argument;
        // post_request is fixed to /rpc.
        auto posted = router->route(rpc_test::get_request(c.path, Method::Post));
        EXPECT_EQ(posted.status, 405u) << c.path;
        EXPECT_EQ(allow_header(posted), "GET,HEAD") << c.path;
    }

    const std::string body = R"({"jsonrpc":"2.0","id":3,"method":"health"})";
    auto via_rpc = router->route(rpc_test::post_request(body));
    auto root_req = rpc_test::post_request(body);
    // The request carries its address twice, as target and as path, so both change to keep it
    // consistent.
    root_req.path = root_req.target = "/";
    auto via_root = router->route(root_req);
    EXPECT_EQ(via_rpc.status, 200u);
    // The reply is compared as text, so the member order counts as well: the result's names come
    // in alphabetical order, and the id 3 is echoed as a number.
    EXPECT_EQ(
        via_rpc.body,
        R"({"jsonrpc":"2.0","id":3,"result":{"model_count":1,"models_loaded":true,"reranker_available":false,"status":"ok"}})");
    EXPECT_EQ(via_root.body, via_rpc.body);
    EXPECT_EQ(via_root.content_type, "application/json");

    auto get_rpc = router->route(rpc_test::get_request("/rpc"));
    EXPECT_EQ(get_rpc.status, 405u);
    EXPECT_EQ(allow_header(get_rpc), "POST");
    // A trailing slash makes a different path; the router does not fold it into /health.
    EXPECT_EQ(router->route(rpc_test::get_request("/health/")).status, 404u);
}

TEST(ServiceDocuments, OpenRpcDescribesTheFourMethods) {
    const auto& doc = kavo::embedderd::rpc::openrpc_document();
    EXPECT_EQ(doc.content_type, "application/json");
    // ordered_json keeps members in document order. Plain json would sort them by name, and the
    // order checks below would then say nothing about the document.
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
    // The indexes below rely on the order just checked: 0 is info, 1 health, 2 embed and 3 rerank.
    // Adding or moving a method means renumbering them.
    const auto& methods = json["methods"];
    EXPECT_EQ(property_names(methods[0]["result"]["schema"]["properties"]),
              (std::vector<std::string>{"service", "version", "models_loaded", "model_count", "reranker_available"}));
    EXPECT_EQ(methods[1]["result"]["schema"]["properties"]["status"]["enum"],
              nlohmann::ordered_json::parse(R"(["ok","degraded"])"));
    // The second parameter of embed is checked as a whole schema, so an extra member in it, such
    // as a description, would fail here too.
    EXPECT_EQ(methods[2]["params"][1]["schema"],
              nlohmann::ordered_json::parse(R"({"type":"integer","enum":[1,2,3,4],"default":1})"));
    EXPECT_EQ(property_names(methods[2]["result"]["schema"]["properties"]),
              (std::vector<std::string>{"embeddings", "precision", "dimensions", "quality", "model"}));
    EXPECT_EQ(methods[3]["params"][1]["schema"]["items"]["required"],
              nlohmann::ordered_json::parse(R"(["id","text"])"));
    EXPECT_EQ(methods[3]["params"][2]["schema"]["default"], 10);
    EXPECT_EQ(methods[3]["result"]["name"], "RerankResult");
    EXPECT_EQ(doc.body.back(), '\n');
}

TEST(ServiceDocuments, DiscoveryRecordAndIcon) {
    const auto& record = kavo::embedderd::rpc::discovery_record();
    EXPECT_EQ(record.content_type, "application/json");
    const auto expected = nlohmann::ordered_json::parse(
        R"({"protocol":"openrpc","name":"kavo_embedderd","title":"Kavo Embedder Daemon","version":"0.5.0",)"
        R"("description":"Stateless embed + rerank JSON-RPC daemon. Loads ONNX models once per host; kavo_embedder_server delegates here.",)"
        R"("transport":"tcp","default_port":8092,"rpc_path":"/rpc"})");
    // Parsing and dumping both sides takes white space out of the comparison but keeps member
    // order, so a record with the same members in another order still fails.
    EXPECT_EQ(nlohmann::ordered_json::parse(record.body).dump(), expected.dump());

    // Member order is free in the outline, but array order is not: the translate step has to come
    // before the scale step, since swapping them would move the glyph by 24 instead of 8.
    const auto& icon = kavo::embedderd::rpc::favicon_svg();
    EXPECT_EQ(icon.content_type, "image/svg+xml");
    // What an XML parser reads in it: a 64 by 64 blue rounded square, and a
    // white glyph moved by 8 and scaled by 3. Its spelling is free.
    EXPECT_EQ(svg_outline(icon.body), nlohmann::json::parse(R"({
        "root": "{http://www.w3.org/2000/svg}svg", "viewBox": [0, 0, 64, 64],
        "background": {"width": 64, "height": 64, "rx": 12, "fill": "#0d6efd"},
        "glyph": {"transform": [["translate", [8, 8]], ["scale", [3, 3]]], "paint": ["#ffffff"]}})"));
}

}  // namespace

namespace {

// Reads one sample from the metrics text. The series must be spelled as in the output, labels in
// the same order. The leading line break and the trailing space keep it from matching inside a
// longer name. For the series "a" in "\na 7", the match is at 0 and the number starts at 0 + 1 + 2
// = 3.
std::uint64_t counter(const std::string& metrics, const std::string& series) {
    const std::size_t at = metrics.find("\n" + series + " ");
    // A missing series gives the largest 64-bit value, so it cannot be mistaken for a series that
    // is present with the value 0.
    if (at == std::string::npos) return ~std::uint64_t{0};
    return std::stoull(metrics.substr(at + series.size() + 2));
}

}  // namespace

TEST(Routes, FinalRouterCountsEachRequestOnceUnderItsMethodAndOutcome) {
    auto state = std::make_shared<const kavo::embedderd::EmbedderdState>(
        rpc_test::state_with({kavo::embedderd::EmbedderModel::SmallInt8}, false));
    // The test keeps no direct check on this object: the router counts into it, and the numbers
    // are read back from the metrics text.
    auto counts = std::make_shared<kavo::embedderd::metrics::RequestMetrics>();
    auto status = std::make_shared<kavo::embedderd::StartupStatus>();
    status->set_phase(kavo::embedderd::StartupPhase::Ready);
    auto router =
        kavo::embedderd::rpc::make_final_router(kavo::embedderd::rpc::AppCtx{state, nullptr, nullptr, counts, status});

    // Each of these seven bodies gets HTTP 200, the broken ones too, because a JSON-RPC failure is
    // told in the body. With the two unread bodies below, /rpc receives nine requests, which the
    // expected counts split as 2 + 1 + 3 + 1 + 1 + 1.
    for (const char* body :
         {R"({"jsonrpc":"2.0","id":1,"method":"health"})", R"({"jsonrpc":"2.0","id":2,"method":"info"})",
          R"({"jsonrpc":"2.0","id":3,"method":"health"})", R"({"jsonrpc":"2.0","id":4,"method":"no such method"})",
          "{not json", R"({"jsonrpc":"2.0","id":5,"method":"embed","params":{"texts":"not a list"}})",
          R"({"jsonrpc":"2.0","id":6,"method":"rerank","params":{"query":"q","documents":[]}})"})
        EXPECT_EQ(router->route(rpc_test::post_request(body)).status, 200u);
    // The body status is set by hand to stand for a body that was never delivered. The two cases
    // must land in different outcomes: too large is invalid, refused is busy.
    auto too_large = rpc_test::post_request("");
    too_large.body_status = kavo::http::BodyStatus::TooLarge;
    router->route(too_large);
    auto refused = rpc_test::post_request("");
    refused.body_status = kavo::http::BodyStatus::Refused;
    router->route(refused);
    // This also counts under the method health but with its own route label, so the /rpc count for
    // health stays at 2.
    router->route(rpc_test::get_request("/health"));
    EXPECT_EQ(router->route(rpc_test::get_request("/v1/models")).status, 200u);

    const auto answer = router->route(rpc_test::get_request("/metrics"));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.content_type, "text/plain; version=0.0.4; charset=utf-8");
    // m refers into answer, which therefore has to stay alive and unchanged for the checks below.
    const std::string& m = answer.body;
    auto requests = [&m](const char* route, const char* method, const char* outcome) {
        return counter(m, std::string("kavo_embedderd_requests_total{route=\"") + route + "\",method=\"" + method +
                              "\",outcome=\"" + outcome + "\"}");
    };
    EXPECT_EQ(requests("/rpc", "health", "ok"), 2u);
    EXPECT_EQ(requests("/rpc", "info", "ok"), 1u);
    EXPECT_EQ(requests("/rpc", "other", "invalid"), 3u);  // unknown name, bad JSON, body too large
    EXPECT_EQ(requests("/rpc", "other", "busy"), 1u);     // body over the buffer budget
    EXPECT_EQ(requests("/rpc", "embed", "invalid"), 1u);
    EXPECT_EQ(requests("/rpc", "rerank", "invalid"), 1u);  // no reranker loaded
    EXPECT_EQ(requests("/health", "health", "ok"), 1u);
    EXPECT_EQ(requests("/v1/models", "models", "ok"), 1u);
    EXPECT_EQ(requests("/metrics", "metrics", "ok"), 0u);  // this scrape counts once it is answered
    EXPECT_EQ(counter(m, R"(kavo_embedderd_request_duration_seconds_count{route="/rpc",method="health"})"), 2u);
    EXPECT_EQ(counter(m, R"(kavo_embedderd_startup_phase{phase="ready"})"), 1u);
    EXPECT_NE(m.find("\nprocess_resident_memory_bytes "), std::string::npos);
    // No name a client sent becomes a label value.
    EXPECT_EQ(m.find("no such method"), std::string::npos);

    // The second scrape sees the first one but not itself, hence 1 and not 2.
    const auto again = router->route(rpc_test::get_request("/metrics"));
    EXPECT_EQ(counter(again.body, R"(kavo_embedderd_requests_total{route="/metrics",method="metrics",outcome="ok"})"),
              1u);
}
