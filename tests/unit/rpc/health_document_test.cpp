#include <string>

#include <gtest/gtest.h>

#include "kavo_embedder_lib/download/progress.hpp"
#include "kavo_embedderd/rpc/health_document.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace {

namespace download = kavo_embedder_lib::download;

// The health document reads process-wide statics; every test leaves them as a
// fresh process has them.
class HealthDocument : public testing::Test {
protected:
    void TearDown() override {
        kavo_embedderd::MODELS_READY.store(false, std::memory_order_release);
        kavo_embedderd::STARTUP_PHASE().set("loading_models");
        download::DOWNLOAD_PROGRESS().with([](download::DownloadProgress& p) { p = {}; });
        download::MODEL_LOAD_PROGRESS().with([](download::ModelLoadProgress& p) { p = {}; });
    }
};

TEST_F(HealthDocument, FreshProcessShowsZeroProgress) {
    auto reply = kavo_embedderd::health_json_handler();
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body,
              R"({"download_progress":{"bytes_downloaded":0,"bytes_mb":0.0,"current_file":"","files_done":0,)"
              R"("files_total":0,"finished":false},"model_load_progress":{"last_loaded":"","models_done":0,)"
              R"("models_total":0},"phase":"loading_models","service":"kavo_embedderd","status":"starting",)"
              R"("version":"0.5.0"})");
}

TEST_F(HealthDocument, StartupPhaseShowsLiveProgress) {
    kavo_embedderd::STARTUP_PHASE().set("loading_embedder_models");
    download::DOWNLOAD_PROGRESS().with([](download::DownloadProgress& p) {
        p.current_file = "bge-small/model.onnx";
        p.bytes_downloaded = 1572864;
        p.files_done = 8;
        p.files_total = 8;
        p.finished = true;
    });
    download::MODEL_LOAD_PROGRESS().with([](download::ModelLoadProgress& p) {
        p.last_loaded = "bge-small (Q1 - Fast): 384d";
        p.models_done = 1;
        p.models_total = 4;
    });
    EXPECT_EQ(kavo_embedderd::health_document(),
              R"({"download_progress":{"bytes_downloaded":1572864,"bytes_mb":1.5,"current_file":"bge-small/model.onnx",)"
              R"("files_done":8,"files_total":8,"finished":true},"model_load_progress":{"last_loaded":)"
              R"("bge-small (Q1 - Fast): 384d","models_done":1,"models_total":4},"phase":"loading_embedder_models",)"
              R"("service":"kavo_embedderd","status":"starting","version":"0.5.0"})");

    download::DOWNLOAD_PROGRESS().with([](download::DownloadProgress& p) { p.bytes_downloaded = 3 * 1048576; });
    EXPECT_NE(kavo_embedderd::health_document().find(R"("bytes_downloaded":3145728,"bytes_mb":3.0,)"), std::string::npos);
}

TEST_F(HealthDocument, ReadyDocumentOnceModelsAreReady) {
    kavo_embedderd::STARTUP_PHASE().set("loading_reranker");
    kavo_embedderd::MODELS_READY.store(true, std::memory_order_release);
    auto reply = kavo_embedderd::health_json_handler();
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body, R"({"service":"kavo_embedderd","status":"ok","version":"0.5.0"})");
}

}  // namespace
