/*
 * Assembles the logging pipeline from a filter, a file logger and two console layers, and installs
 * it for the whole process. The environment helpers turn raw variable values into the filter and
 * the colour choice that a caller puts into TracingParts. init_tracing consumes those parts:
 * build_tracing makes the pipeline without installing it, so its failure comes back as an error,
 * while init_tracing ends the process on failure.
 */
#include "kavo_embedder_lib/log_setup/init_tracing.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "kavo_embedder_lib/log_setup/kavo_log_layer.hpp"
#include "kavo_embedder_lib/log_setup/log_settings.hpp"
#include "log/console.hpp"

namespace kavo::log_setup {
namespace {

using kavo::log::Level;

// Writes straight to descriptor 2 because it also runs when no pipeline could be installed.
// std::exit does not unwind the stack, so destructors of the callers' locals do not run.
[[noreturn]] void stop(const std::string& message) {
    kavo::log::write_fully(2, message + "\n");
    std::exit(1);
}

}  // namespace

kavo::log::Filter filter_from_env(std::optional<std::string_view> value) {
    if (!value || !kavo::utf8::is_valid(*value)) return kavo::log::Filter::info();
    auto parsed = kavo::log::Filter::parse(*value);
    // An empty value selects nothing on purpose only rarely; it is read as unset.
    if (!parsed || parsed->directives().empty()) return kavo::log::Filter::info();
    return *parsed;
}

bool colour_from_env(std::optional<std::string_view> no_color) { return !no_color || no_color->empty(); }

std::string ceiling_warning(const kavo::log::Filter& filter, Level ceiling) {
    const auto above = filter.more_verbose_than(ceiling);
    if (above.empty()) return {};
    std::string out = "warning: the log filter enables levels that this build removed at compile time\n";
    for (const auto& d : above) {
        // A directive without a target applies everywhere, so it is shown as "all targets".
        out += fmt::format(" | `{}` would enable the {} level for {}\n", d.text, kavo::log::level_name(*d.most_verbose),
                           d.target.empty() ? std::string("all targets") : d.target);
    }
    out += fmt::format(
        " = note: the build-time ceiling is {}; only records of the plain facade can appear below it\n"
        " = help: configure with -DKAVO_LOG_MAX_LEVEL=<level> to keep more levels\n",
        kavo::log::level_name(ceiling));
    return out;
}

kavo::Result<BuiltTracing, kavo::file_logger::LoggerError> build_tracing(TracingParts parts) {
    auto logger = kavo::file_logger::Logger::with_overflow(daemon_logger_config(parts.log_dir),
                                                           kavo::file_logger::OverflowPolicy::Drop);
    if (!logger) return std::unexpected(std::move(logger.error()));

    std::vector<std::unique_ptr<kavo::log::Layer>> layers;
    // The layer gets its own shared reference here; the result's reference is moved into
    // BuiltTracing below, so this copy has to come first.
    layers.push_back(std::make_unique<KavoLogLayer>(*logger, std::string(DEFAULT_SOURCE)));
    layers.push_back(
        std::make_unique<kavo::log::ConsoleLayer>(parts.stdout_fd, Level::Trace, Level::Info, parts.colour));
    // This range starts right above the previous layer's upper bound, Info. Move both bounds
    // together, or a level is printed twice or on neither stream.
    layers.push_back(
        std::make_unique<kavo::log::ConsoleLayer>(parts.stderr_fd, Level::Warn, Level::Error, parts.colour));
    return BuiltTracing{
        std::make_unique<kavo::log::LayeredPipeline>(std::move(parts.filter), std::move(layers)),
        std::move(*logger),
    };
}

void init_tracing(TracingParts parts) {
    // Must be computed before parts is moved into build_tracing, which takes the filter away.
    const std::string warning = ceiling_warning(parts.filter, kavo::log::MAX_LEVEL);

    auto built = build_tracing(std::move(parts));
    if (!built) stop("failed to create kavolib_core logger: " + built.error().debug());

    // The pipeline (which holds the logger) lives until the process ends: the logger is
    // never shut down, so whatever is still queued or buffered at exit is lost.
    kavo::log::LayeredPipeline* pipeline = built->pipeline.release();
    if (!kavo::log::install(pipeline)) {
        stop("failed to set global default subscriber: a global default pipeline has already been set");
    }
    // Written directly to descriptor 2, so the filter it warns about cannot hide it, and only once
    // installation has succeeded.
    if (!warning.empty()) kavo::log::write_fully(2, warning);
}

}  // namespace kavo::log_setup
