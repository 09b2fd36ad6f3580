// The runtime library loader and the status funnel.
#include <gtest/gtest.h>

#include "kavo_embedder_lib/ml/ort.hpp"
#include "kavo_embedder_lib/ml/ort_env.hpp"
#include "kavo_embedder_lib/ml/ort_library.hpp"
#include "test_support.hpp"

namespace ort = kavo::ml::ort;

TEST(OrtLibrary, UnloadableLibrariesSayWhatWasTriedAndWhy) {
    struct Case {
        std::string path;
        std::string expected_start;
        std::string expected_part;
    };
    // The three rows fail at successive stages: the file cannot be opened, the file opens but
    // lacks the entry symbol, and the symbol is there but the library is too old for the requested
    // C API. libm.so.6 serves the second stage because it is a real shared library with nothing of
    // ONNX Runtime in it.
    const std::vector<Case> cases = {
        {"/nonexistent/libonnxruntime.so",
         "ONNX Runtime library could not be loaded from /nonexistent/libonnxruntime.so: ", "No such file"},
        {"libm.so.6", "ONNX Runtime library libm.so.6 has no OrtGetApiBase: ", "OrtGetApiBase"},
        {KAVO_FAKE_OLD_ORT, std::string("ONNX Runtime library ") + KAVO_FAKE_OLD_ORT + " (version 1.9.0)",
         "does not offer C API version 24"},
    };
    for (const auto& c : cases) {
        auto lib = ort::load_ort_library(c.path);
        ASSERT_FALSE(lib.has_value()) << c.path;
        // rfind with position 0 can only match at the very start, so this is a prefix test. The
        // detail text below may stand anywhere, since what surrounds it comes from the system or
        // the library.
        EXPECT_EQ(lib.error().message().rfind(c.expected_start, 0), 0u) << lib.error().message();
        EXPECT_NE(lib.error().message().find(c.expected_part), std::string::npos) << lib.error().message();
    }
}

TEST(OrtLibrary, InstalledLibraryOffersVersion24) {
    auto f = ort::ort_functions();
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ((*f)->version.rfind("1.", 0), 0u);
    EXPECT_TRUE(kavo::ml::ort_environment().has_value());
}

TEST(OrtLibrary, StatusFunnelKeepsTheRuntimesCodeAndMessage) {
    auto f = ort::ort_functions();
    ASSERT_TRUE(f.has_value());
    // In the C API a null status means success, so the funnel has to turn it into a value and not
    // into an error.
    EXPECT_TRUE(ort::check(nullptr).has_value());
    for (OrtErrorCode code : {ORT_CODE_FAIL, ORT_CODE_INVALID_ARGUMENT, ORT_CODE_NO_SUCHFILE}) {
        auto st = ort::check((*f)->CreateStatus(code, "bad input"));
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().code(), code);
        EXPECT_EQ(st.error().message(), "bad input");
    }
}

TEST(OrtLibrary, MissingModelFileIsAnErrorWithContext) {
    auto env = kavo::ml::ort_environment();
    ASSERT_TRUE(env.has_value());
    auto options = ort::create_session_options();
    ASSERT_TRUE(options.has_value());
    auto session = ort::create_session(*env, "/nonexistent/model.onnx", *options);
    ASSERT_FALSE(session.has_value());
    EXPECT_NE(session.error().message().find("/nonexistent/model.onnx"), std::string::npos);
    // The path was added to the message above, and adding it must not lose the runtime's own code.
    EXPECT_EQ(session.error().code(), ORT_CODE_NO_SUCHFILE);
}

TEST(OrtLibrary, OptionsBuilderKeepsTheFirstFailure) {
    ASSERT_TRUE(ort::ort_functions().has_value());
    // A failure from the runtime keeps its code; the steps after it do not run.
    auto refused =
        ort::SessionOptionsBuilder().intra_op_threads(1).config_entry("", "1").log_severity(ORT_LOG_ERROR).finish();
    // The thread count is accepted and the empty config key is what the runtime refuses, so the
    // code seen here belongs to the second step.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ORT_CODE_INVALID_ARGUMENT) << refused.error().message();

    // A failure made before the builder is the one reported, not a later step's.
    ort::Result<ort::SessionOptions> earlier = std::unexpected(ort::Error(kavo::Error("made elsewhere")));
    // The empty key would fail with ORT_CODE_INVALID_ARGUMENT, as it did above. Seeing the older
    // message and no code shows that this step did not replace the first error.
    auto kept = ort::SessionOptionsBuilder(std::move(earlier)).config_entry("", "1").finish();
    ASSERT_FALSE(kept.has_value());
    EXPECT_EQ(kept.error().message(), "made elsewhere");
    EXPECT_FALSE(kept.error().code());

    auto env = kavo::ml::ort_environment();
    ASSERT_TRUE(env.has_value());
    auto made = ort::SessionOptionsBuilder()
                    .intra_op_threads(1)
                    .config_entry(kavo::ml::ort_config::DISABLE_PREPACKING, "1")
                    .finish();
    ASSERT_TRUE(made.has_value()) << made.error().message();
    // A finished builder only proves that the settings were accepted; opening a session proves
    // that the options can be used.
    auto session = ort::create_session(*env, ml_test::unit_graph("hidden_and_pooled.onnx"), *made);
    EXPECT_TRUE(session.has_value()) << session.error().message();
}
