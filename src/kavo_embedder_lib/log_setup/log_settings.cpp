/*
 * Chooses the log directory and fills in the file logger's settings. user_database_home has the
 * signature resolve_log_dir expects for its fallback, and the resulting path goes into
 * daemon_logger_config.
 */
#include "kavo_embedder_lib/log_setup/log_settings.hpp"

#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace kavo::log_setup {

std::optional<std::string> user_database_home() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    struct passwd pw {};
    struct passwd* found = nullptr;
    while (true) {
        const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        // ERANGE means the entry did not fit, so the buffer doubles and the lookup repeats. From
        // 1024 bytes, ten doublings reach 1048576, where a further ERANGE gives nullopt.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
        // pw_dir points into buf, so the text is copied before the buffer goes away.
        return std::string(found->pw_dir);
    }
}

std::filesystem::path resolve_log_dir(std::optional<std::string_view> home_env,
                                      const std::function<std::optional<std::string>()>& user_home) {
    std::filesystem::path home;
    // The callback runs only if this test fails, and an empty callback counts as no home. An empty
    // HOME with "/srv/u" from the callback gives /srv/u/kavo/var/logs.
    if (home_env && !home_env->empty()) {
        home = *home_env;
    } else if (auto db = user_home ? user_home() : std::nullopt; db && !db->empty()) {
        home = *db;
    } else {
        home = "/tmp";
    }
    return home / "kavo" / "var" / "logs";
}

kavo::file_logger::LoggerConfig daemon_logger_config(std::filesystem::path log_dir) {
    kavo::file_logger::LoggerConfig c;
    c.log_dir = std::move(log_dir);
    c.queue_capacity = 100'000;
    c.flush_interval_ms = 100;
    c.buffer_size = 262'144;
    c.max_open_files = 128;
    c.max_file_size = 268'435'456;
    c.max_rotated_files = 8;
    c.rate_limit_enabled = true;
    c.rate_limit_per_sec = 100;
    c.rate_limit_burst = 200;
    c.rate_limit_strike_secs = 3;
    c.rate_limit_block_secs = 30;
    c.rate_limit_max_sources = 4096;
    c.fsync = false;
    return c;
}

}  // namespace kavo::log_setup
