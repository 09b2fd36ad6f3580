#pragma once
// Run-time level filter built from directives, e.g.
//   "info"                                       INFO and more severe, every target
//   "kavo_embedder_lib::proc_client=debug,warn"  DEBUG for that module and its "::" children, WARN elsewhere
// A directive is a bare level, or a target with an optional "=level" (a target
// alone means every level). The most specific (longest) matching target wins; for
// the same target the later directive wins. An event no directive matches is off.
// Levels: off, error, warn, info, debug, trace (any case) or 0..5 in that order.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace kavo::log {

struct Directive {
    std::string target;                 // empty: every target
    std::optional<Level> most_verbose;  // least severe level let through; nullopt: off
    std::string text;                   // the directive as written
};

class Filter {
public:
    // nullopt when any directive does not parse.
    static std::optional<Filter> parse(std::string_view text);
    // "info" for every target.
    static Filter info();

    bool enabled(Level level, std::string_view target) const noexcept;

    // Directives that let through levels less severe than `ceiling`.
    std::vector<Directive> more_verbose_than(Level ceiling) const;

    const std::vector<Directive>& directives() const noexcept { return directives_; }

private:
    std::vector<Directive> directives_;  // most specific first
};

// True when `target` is `prefix` itself or one of its "::" descendants.
bool target_matches(std::string_view target, std::string_view prefix) noexcept;

}  // namespace kavo::log
