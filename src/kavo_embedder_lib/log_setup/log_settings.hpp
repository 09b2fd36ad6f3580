#pragma once
// Where the daemon's log files live and how its file logger is tuned.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "file_logger/config.hpp"

namespace kavo::log_setup {

// The current user's home directory from the user database; nullopt when there is none.
std::optional<std::string> user_database_home();

// HOME when set and not empty, else the user database's home when found and not empty,
// else "/tmp"; then kavo/var/logs below it. Nothing is created here.
std::filesystem::path resolve_log_dir(std::optional<std::string_view> home_env,
                                      const std::function<std::optional<std::string>()>& user_home);

// The file logger settings of the daemon.
kavo::file_logger::LoggerConfig daemon_logger_config(std::filesystem::path log_dir);

}  // namespace kavo::log_setup
