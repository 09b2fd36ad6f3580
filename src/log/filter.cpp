/*
 * Parses a comma-separated directive list into a Filter and answers whether a level is let through
 * for a target. Filter::parse trims each piece, has parse_directive read it, drops an earlier
 * directive for the same target and finally sorts by target length, longest first. Filter::enabled
 * depends on that order, because it stops at the first directive that target_matches accepts. One
 * malformed piece makes the whole parse fail, while empty pieces are skipped.
 */
#include "log/filter.hpp"

#include <algorithm>
#include <cctype>

namespace kavo::log {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// nullopt: not a level. A level: {true, threshold} where threshold nullopt means off.
struct ParsedLevel {
    std::optional<Level> most_verbose;
};

std::optional<ParsedLevel> parse_level(std::string_view s) {
    if (iequals(s, "off") || s == "0") return ParsedLevel{std::nullopt};
    if (iequals(s, "error") || s == "1") return ParsedLevel{Level::Error};
    if (iequals(s, "warn") || s == "2") return ParsedLevel{Level::Warn};
    if (iequals(s, "info") || s == "3") return ParsedLevel{Level::Info};
    if (iequals(s, "debug") || s == "4") return ParsedLevel{Level::Debug};
    if (iequals(s, "trace") || s == "5") return ParsedLevel{Level::Trace};
    return std::nullopt;
}

bool is_target_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are accepted so that UTF-8 names pass. The unsigned char cast matters
    // because isalnum is undefined for negative values.
    return std::isalnum(u) || c == '_' || c == ':' || c == '-' || u >= 0x80;
}

// nullopt on a syntax error. Span selectors ("target[span]=level") are accepted
// but select nothing: this system has no spans.
std::optional<std::optional<Directive>> parse_directive(std::string_view text) {
    // A bare level is tried first, so "info" or "3" is read as a level for every target and not as
    // a target name.
    if (auto level = parse_level(text)) return Directive{"", level->most_verbose, std::string(text)};

    std::string_view rest = text;
    std::optional<Level> most_verbose = Level::Trace;
    // The last '=' splits off the level, so "a[x=1]=debug" yields "debug" and "a[x=1]". Spaces
    // around it are not trimmed: "a = debug" is a syntax error.
    if (const auto eq = rest.rfind('='); eq != std::string_view::npos) {
        const auto level = parse_level(rest.substr(eq + 1));
        if (!level) return std::nullopt;
        most_verbose = level->most_verbose;
        rest = rest.substr(0, eq);
    }
    bool has_span = false;
    if (const auto open = rest.find('['); open != std::string_view::npos) {
        if (rest.back() != ']') return std::nullopt;
        has_span = true;
        rest = rest.substr(0, open);
    }
    // "=debug" is refused here, but "[x]=debug" passes because the brackets stand in for a target.
    if (rest.empty() && !has_span) return std::nullopt;
    if (!std::all_of(rest.begin(), rest.end(), is_target_char)) return std::nullopt;
    // The outer optional is set and the inner one empty, meaning valid but nothing to add.
    // Returning nullopt instead would make Filter::parse fail.
    if (has_span) return std::optional<Directive>{};
    return Directive{std::string(rest), most_verbose, std::string(text)};
}

}  // namespace

bool target_matches(std::string_view target, std::string_view prefix) noexcept {
    if (prefix.empty()) return true;
    if (!target.starts_with(prefix)) return false;
    // The "::" test stops matches in mid-name: "net" covers "net::tcp" but not "network".
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    std::size_t start = 0;
    // start may equal the size, as after the trailing comma in "info,", where substr still yields
    // an empty piece. Empty text gives a filter without directives, which lets nothing through.
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece =
            trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!piece.empty()) {
            auto directive = parse_directive(piece);
            if (!directive) return std::nullopt;
            if (*directive) {
                // The later directive for the same target replaces the earlier one.
                std::erase_if(filter.directives_, [&](const Directive& d) { return d.target == (*directive)->target; });
                filter.directives_.push_back(std::move(**directive));
            }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // Ties do not affect matching: two different targets of equal length cannot both be prefixes
    // of one name.
    std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return filter;
}

Filter Filter::info() { return *parse("info"); }

bool Filter::enabled(Level level, std::string_view target) const noexcept {
    for (const Directive& d : directives_) {
        if (!target_matches(target, d.target)) continue;
        // The first match decides, even when it says off: with "net=off,info", an Error from
        // "net::tcp" is dropped and the wider "info" is not consulted.
        return d.most_verbose.has_value() && level >= *d.most_verbose;
    }
    return false;
}

// With a ceiling of Warn, "info" is returned but "warn", "error" and "off" are not. The copies
// keep the most-specific-first order.
std::vector<Directive> Filter::more_verbose_than(Level ceiling) const {
    std::vector<Directive> out;
    for (const Directive& d : directives_)
        if (d.most_verbose && *d.most_verbose < ceiling) out.push_back(d);
    return out;
}

}  // namespace kavo::log
