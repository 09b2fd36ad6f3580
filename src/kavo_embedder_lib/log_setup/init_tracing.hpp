#pragma once
// Installs the process-wide logging pipeline: the run-time filter (from
// KAVO_EMBEDDERD_LOG, default "info"), the file layer feeding the rotating logger
// under HOME/kavo/var/logs, standard output for TRACE..INFO and standard error for
// WARN and ERROR (coloured unless NO_COLOR is non-empty).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "file_logger/logger.hpp"
#include "log/filter.hpp"
#include "log/pipeline.hpp"

namespace kavo::log_setup {

inline constexpr const char* LOG_FILTER_VAR = "KAVO_EMBEDDERD_LOG";

// The filter the variable's value asks for; "info" when unset, not UTF-8, empty or unparsable.
kavo::log::Filter filter_from_env(std::optional<std::string_view> value);

// Colour unless NO_COLOR holds a non-empty value.
bool colour_from_env(std::optional<std::string_view> no_color);

// The start-up warning when the filter asks for levels the build removed; empty when it does not.
std::string ceiling_warning(const kavo::log::Filter& filter, kavo::log::Level ceiling);

struct TracingParts {
    kavo::log::Filter filter;
    std::filesystem::path log_dir;
    bool colour = true;
    int stdout_fd = 1;
    int stderr_fd = 2;
};

struct BuiltTracing {
    std::unique_ptr<kavo::log::LayeredPipeline> pipeline;
    std::shared_ptr<kavo::file_logger::Logger> logger;
};

// The layer stack, innermost first: file layer, standard output, standard error.
kavo::Result<BuiltTracing, kavo::file_logger::LoggerError> build_tracing(TracingParts parts);

// Call once, before the first event. Stops the process when the pipeline cannot be
// installed (the file logger's thread cannot start, or a pipeline is already in place).
void init_tracing(TracingParts parts);

}  // namespace kavo::log_setup
