#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/os/child_process.hpp"
#include "common/os_error.hpp"
#include "download_test_support.hpp"
#include "support/processes.hpp"

namespace download_test {
namespace {

using kavo::os::ChildProcess;
using namespace std::chrono_literals;

class ChildLifetimeTest : public FakeCurlTest {};

TEST_F(ChildLifetimeTest, CurlEndsWhenItsParentDies) {
    const std::string url = "https://models.test/slow/model.onnx";
    serve(url, std::string(1 << 20, 's'));
    const fs::path pidfile = dir() / "curl.pid";
    // The transfer must still be running when the helper dies, since a curl that had simply
    // finished would pass as well.
    env_.set("FAKE_CURL_CHUNK", "1024");
    env_.set("FAKE_CURL_DELAY", "0.2");
    env_.set("FAKE_CURL_PIDFILE", pidfile.string());
    env_.set("FAKE_CURL_QUIET", "1");  // a broken stderr pipe alone must not be what ends it

    // A daemon stand-in that is in the middle of a slow download when it gets killed.
    auto helper = ChildProcess::spawn(KAVO_SLOW_DOWNLOAD_HELPER, {url, (dir() / "helper/model.onnx").string()});
    ASSERT_TRUE(helper) << kavo::os_error_text(helper.error().err);

    pid_t curl_pid = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         curl_pid == 0 && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
        std::ifstream in(pidfile);
        // Zero means "not known yet", so an absent or empty file just leads to another round.
        if (!(in >> curl_pid)) curl_pid = 0;
    }
    ASSERT_GT(curl_pid, 0) << "the helper never started curl";

    ASSERT_EQ(::kill(helper->pid(), SIGKILL), 0);
    ASSERT_TRUE(kavo_test::wait_for_exit(*helper));

    // Curl is a child of the helper, not of this process, so it is followed by pid and not waited
    // for.
    const bool gone = kavo_test::becomes_gone(curl_pid);
    if (!gone) ::kill(curl_pid, SIGKILL);
    EXPECT_TRUE(gone) << "curl outlived the process that started it";
}

}  // namespace
}  // namespace download_test
