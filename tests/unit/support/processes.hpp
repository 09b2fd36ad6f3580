#pragma once
// Waiting on processes in tests: a child of ours to its end, and any process
// until it is gone. Each wait gives up after a minute, generous on a loaded
// machine, and the test fails then.
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "common/os/child_process.hpp"

namespace kavo_test {

// Poll a child to its end and reap it.
inline std::optional<kavo::os::ExitStatus> wait_for_exit(kavo::os::ChildProcess& child) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        auto state = child.try_wait();
        if (!state) {
            ADD_FAILURE() << state.error().message();
            return std::nullopt;
        }
        if (*state) return *state;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "child did not exit";
    return std::nullopt;
}

// Gone, or a zombie left for a reaper that is not us.
inline bool process_is_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const auto close_paren = line.rfind(')');
    return close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] == 'Z';
}

// Whether the process is gone within the minute.
inline bool becomes_gone(pid_t pid) {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(10)))
        if (process_is_gone(pid)) return true;
    return false;
}

}  // namespace kavo_test
