// Placeholder pipeline until the full one is installed: WARN and ERROR to stderr,
// the rest to stdout, no filter beyond "info".
#include "logging/log.hpp"

#include <cstdio>

namespace kavo::log {

bool enabled(Level level, std::string_view) noexcept { return level >= Level::Info; }

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field>) noexcept {
    std::FILE* out = level >= Level::Warn ? stderr : stdout;
    std::fprintf(out, "%.*s: %.*s\n", static_cast<int>(target.size()), target.data(),
                 static_cast<int>(message.size()), message.data());
}

}  // namespace kavo::log
