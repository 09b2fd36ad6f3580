/*
 * Checks the JSON health reply during start-up and once the models are ready. The tests change a
 * StartupStatus, render it and compare the text, which fixes member order and number format as
 * well as the values. Until the models are ready the document carries the phase and both progress
 * blocks; afterwards it shrinks to service, status and version.
 */
#include <string>

#include <gtest/gtest.h>

#include "kavo_embedder_lib/download/progress.hpp"
#include "kavo_embedderd/rpc/health_document.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace {

namespace download = kavo::download;

using kavo::embedderd::ModelLoadProgress;
using kavo::embedderd::StartupPhase;

// GoogleTest builds a new fixture for each test, so progress set in one does not show in the next.
class HealthDocument : public testing::Test {
protected:
    kavo::embedderd::StartupStatus status;  // as a fresh start-up has it
};

TEST_F(HealthDocument, FreshProcessShowsZeroProgress) {
    auto reply = kavo::embedderd::rpc::health_json_handler(status);
    // A process that is still starting answers 200 as well, so callers have to read status in the
    // body to tell the two states apart.
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body,
              R"({"download_progress":{"bytes_downloaded":0,"bytes_mb":0.0,"current_file":"","files_done":0,)"
              R"("files_total":0,"finished":false},"model_load_progress":{"last_loaded":"","models_done":0,)"
              R"("models_total":0},"phase":"loading_models","service":"kavo_embedderd","status":"starting",)"
              R"("version":"0.5.0"})");
}

TEST_F(HealthDocument, StartupPhaseShowsLiveProgress) {
    status.set_phase(StartupPhase::LoadingEmbedderModels);
    status.download.with([](download::DownloadProgress& p) {
        p.current_file = "bge-small/model.onnx";
        // 1572864 / 1048576 = 1.5, the value expected as bytes_mb.
        p.bytes_downloaded = 1572864;
        p.files_done = 8;
        p.files_total = 8;
        p.finished = true;
    });
    status.model_load.with([](ModelLoadProgress& p) {
        p.last_loaded = "bge-small (Q1 - Fast): 384d";
        p.models_done = 1;
        p.models_total = 4;
    });
    // A finished download does not end the start-up: status stays "starting" while models are
    // still loading, here 1 of 4.
    EXPECT_EQ(
        kavo::embedderd::rpc::health_document(status),
        R"({"download_progress":{"bytes_downloaded":1572864,"bytes_mb":1.5,"current_file":"bge-small/model.onnx",)"
        R"("files_done":8,"files_total":8,"finished":true},"model_load_progress":{"last_loaded":)"
        R"("bge-small (Q1 - Fast): 384d","models_done":1,"models_total":4},"phase":"loading_embedder_models",)"
        R"("service":"kavo_embedderd","status":"starting","version":"0.5.0"})");

    // Changes one field and renders again, so a document cached from the first call would fail. 3
    // * 1048576 is 3145728, and a whole number of megabytes keeps its decimal: 3.0.
    status.download.with([](download::DownloadProgress& p) { p.bytes_downloaded = 3 * 1048576; });
    EXPECT_NE(kavo::embedderd::rpc::health_document(status).find(R"("bytes_downloaded":3145728,"bytes_mb":3.0,)"),
              std::string::npos);
}

TEST_F(HealthDocument, ReadyDocumentOnceModelsAreReady) {
    status.set_phase(StartupPhase::LoadingReranker);
    // This call alone switches to the short document; the test sets no Ready phase itself.
    status.set_models_ready();
    auto reply = kavo::embedderd::rpc::health_json_handler(status);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body, R"({"service":"kavo_embedderd","status":"ok","version":"0.5.0"})");
}

// These names appear as phase in the document, so changing one changes what its readers see.
TEST(StartupPhase, NamesAsTheHealthDocumentShowsThem) {
    EXPECT_EQ(kavo::embedderd::phase_name(StartupPhase::LoadingModels), "loading_models");
    EXPECT_EQ(kavo::embedderd::phase_name(StartupPhase::DownloadingModels), "downloading_models");
    EXPECT_EQ(kavo::embedderd::phase_name(StartupPhase::LoadingEmbedderModels), "loading_embedder_models");
    EXPECT_EQ(kavo::embedderd::phase_name(StartupPhase::LoadingReranker), "loading_reranker");
    EXPECT_EQ(kavo::embedderd::phase_name(StartupPhase::Ready), "ready");
}

}  // namespace
