#pragma once
// The Prometheus text exposition format, version 0.0.4: metric families, each
// with its # HELP and # TYPE lines, then its samples; label values escaped.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace kavo::embedderd::metrics {

inline constexpr std::string_view TEXT_FORMAT_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

struct Label {
    std::string_view name;   // a valid label name; not checked
    std::string_view value;  // any text; escaped on output
};

class TextWriter {
public:
    // Starts a family: `type` is counter, gauge or histogram. A backslash or a
    // line break in `help` is escaped.
    void family(std::string_view name, std::string_view type, std::string_view help);

    void sample(std::string_view name, std::span<const Label> labels, std::uint64_t value);
    void sample(std::string_view name, std::span<const Label> labels, double value);
    void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value) {
        sample(name, std::span<const Label>(labels.begin(), labels.size()), value);
    }
    void sample(std::string_view name, std::initializer_list<Label> labels, double value) {
        sample(name, std::span<const Label>(labels.begin(), labels.size()), value);
    }

    // A histogram's samples: name_bucket{..., le} for every bound and +Inf,
    // cumulative, then name_sum and name_count (the +Inf bucket). `counts`
    // holds one entry per bound plus one above them all, not cumulative.
    void histogram(std::string_view name, std::span<const Label> labels, std::span<const double> bounds,
                   std::span<const std::uint64_t> counts, double sum);

    const std::string& text() const noexcept { return out_; }
    std::string take() noexcept { return std::move(out_); }

private:
    void series(std::string_view name, std::string_view suffix, std::span<const Label> labels,
                std::string_view le = {});

    std::string out_;
};

// `value` as a label value: backslash, double quote and line feed escaped.
void append_label_value(std::string& out, std::string_view value);
// A sample value: shortest round-trip decimal, "+Inf", "-Inf" or "NaN".
void append_number(std::string& out, double value);

}  // namespace kavo::embedderd::metrics
