/*
 * Calls the router directly, without sockets, and checks which response each method and path leads
 * to. sample_router registers a GET route, a POST route and one that throws, and make_request
 * builds the smallest request that route() needs. Together the tests fix exact path matching, HEAD
 * falling back to GET, the contents of Allow and the turning of exceptions into a 500.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "http/router.hpp"

namespace kavo::http {
namespace {

// Sets target and path to the same text, so requests made here have no query string to separate.
Request make_request(Method m, std::string_view path) {
    Request r;
    r.method = m;
    r.target = path;
    r.path = path;
    return r;
}

// The handler keeps the pointer, so the counter must outlive the returned router. With nullptr the
// calls are simply not counted.
Router sample_router(int* get_calls = nullptr) {
    Router router;
    router.get("/health", [get_calls](const Request& req) {
        if (get_calls != nullptr) ++*get_calls;
        Response r;
        r.content_type = "application/json";
        // The body depends on the method, so a test can see that the handler was given Head itself
        // and not a request rewritten to Get.
        r.body = req.method == Method::Head ? "head" : "get";
        return r;
    });
    // 201 shows that the status comes from the handler and is not a fixed 200.
    router.post("/rpc", [](const Request&) { return Response{201, "application/json", "{}", {}}; });
    router.get("/boom", [](const Request&) -> Response { throw std::runtime_error("kaput"); });
    return router;
}

TEST(Router, RoutesByExactPathAndMethod) {
    const Router router = sample_router();
    // Paths match character for character: "/health/", "/Health" and the empty path all miss. A
    // known path with the wrong method gives 405 with the allowed methods, and an unknown path
    // gives 404.
    struct Case {
        Method method;
        std::string_view path;
        unsigned status;
        const char* allow;  // expected Allow header, nullptr for none
    } cases[] = {
        {Method::Get, "/health", 200, nullptr},
        {Method::Head, "/health", 200, nullptr},
        {Method::Post, "/rpc", 201, nullptr},
        {Method::Get, "/rpc", 405, "POST"},
        {Method::Head, "/rpc", 405, "POST"},
        {Method::Post, "/health", 405, "GET,HEAD"},
        {Method::Delete, "/health", 405, "GET,HEAD"},
        {Method::Options, "/rpc", 405, "POST"},
        {Method::Get, "/health/", 404, nullptr},
        {Method::Post, "/rpc/", 404, nullptr},
        {Method::Get, "/Health", 404, nullptr},
        {Method::Get, "/", 404, nullptr},
        {Method::Get, "", 404, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        const Response r = router.route(make_request(c.method, c.path));
        EXPECT_EQ(r.status, c.status);
        const std::string* allow = nullptr;
        // The name is compared with exact case, as the router itself writes it, before any wire
        // format is involved.
        for (const auto& [name, value] : r.headers)
            if (name == "Allow") allow = &value;
        // Unlike a skipped check, nullptr here demands that the header is absent.
        if (c.allow == nullptr) {
            EXPECT_EQ(allow, nullptr);
        } else {
            ASSERT_NE(allow, nullptr);
            EXPECT_EQ(*allow, c.allow);
        }
        if (c.status == 404 || c.status == 405) {
            EXPECT_TRUE(r.body.empty());
        }
    }
}

TEST(Router, HeadRunsTheGetHandler) {
    int calls = 0;
    const Router router = sample_router(&calls);
    const Response r = router.route(make_request(Method::Head, "/health"));
    // Exactly one call: HEAD has no handler of its own and must not run the GET handler twice.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r.body, "head");  // the wire layer drops it and keeps its length
}

TEST(Router, SamePathUnderBothMethodsListsBoth) {
    Router router;
    router.get("/x", [](const Request&) { return Response{}; });
    router.post("/x", [](const Request&) { return Response{}; });
    // PUT is registered for neither route, so the 405 has to gather the methods of both.
    const Response r = router.route(make_request(Method::Put, "/x"));
    EXPECT_EQ(r.status, 405);
    ASSERT_EQ(r.headers.size(), 1u);
    // HEAD is listed although it was never registered, because a GET route also answers it.
    EXPECT_EQ(r.headers[0].second, "GET,HEAD,POST");
    // The GET route on the same path, registered first, must not hide the POST route.
    EXPECT_EQ(router.route(make_request(Method::Post, "/x")).status, 200);
}

TEST(Router, ThrowingHandlerGives500PlainText) {
    const Router router = sample_router();
    const Response r = router.route(make_request(Method::Get, "/boom"));
    EXPECT_EQ(r.status, 500);
    // A prefix test, so a parameter such as a charset may follow the type.
    EXPECT_EQ(r.content_type.rfind("text/plain", 0), 0u);
    EXPECT_FALSE(r.body.empty());
}

}  // namespace
}  // namespace kavo::http
