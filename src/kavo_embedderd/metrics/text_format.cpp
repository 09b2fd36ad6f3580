/*
 * Appends metric families to one growing string. family writes the header, and sample and
 * histogram write the lines under it, both starting each line with series, which puts down the
 * name, the labels and the space before the value. The writer keeps no record of the current
 * family, so the caller must pass the same name to the header and to its samples and keep them
 * together.
 */
#include "kavo_embedderd/metrics/text_format.hpp"

#include <cmath>

#include <fmt/format.h>

namespace kavo::embedderd::metrics {

void append_label_value(std::string& out, std::string_view value) {
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out.push_back(c);
        }
    }
}

void append_number(std::string& out, double value) {
    // NaN and the infinities are spelled by hand because fmt would write them as nan and inf.
    if (std::isnan(value))
        out += "NaN";
    else if (std::isinf(value))
        out += value > 0 ? "+Inf" : "-Inf";
    else
        fmt::format_to(std::back_inserter(out), "{}", value);
}

void TextWriter::family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_.push_back(' ');
    // Unlike in a label value, a double quote stays as it is here, because help text isn't quoted.
    for (char c : help) {
        if (c == '\\')
            out_ += "\\\\";
        else if (c == '\n')
            out_ += "\\n";
        else
            out_.push_back(c);
    }
    out_ += "\n# TYPE ";
    out_ += name;
    out_.push_back(' ');
    out_ += type;
    out_.push_back('\n');
}

void TextWriter::series(std::string_view name, std::string_view suffix, std::span<const Label> labels,
                        std::string_view le) {
    out_ += name;
    out_ += suffix;
    if (labels.empty() && le.empty()) return out_.push_back(' ');
    // The separator starts as the opening brace and turns into a comma after the first label, so
    // le gets the right one whether or not labels came before it, as in
    // name_bucket{route="/rpc",le="0.005"}.
    char sep = '{';
    for (const Label& l : labels) {
        out_.push_back(sep);
        sep = ',';
        out_ += l.name;
        out_ += "=\"";
        append_label_value(out_, l.value);
        out_.push_back('"');
    }
    if (!le.empty()) {
        out_.push_back(sep);
        out_ += "le=\"";
        out_ += le;
        out_.push_back('"');
    }
    out_ += "} ";
}

void TextWriter::sample(std::string_view name, std::span<const Label> labels, std::uint64_t value) {
    series(name, "", labels);
    fmt::format_to(std::back_inserter(out_), "{}\n", value);
}

void TextWriter::sample(std::string_view name, std::span<const Label> labels, double value) {
    series(name, "", labels);
    append_number(out_, value);
    out_.push_back('\n');
}

// Turns separate counts into running totals: bounds 0.1 and 0.5 with counts 2, 0, 1 give buckets
// 2, 2 and, for +Inf, 3, then a count of 3.
void TextWriter::histogram(std::string_view name, std::span<const Label> labels, std::span<const double> bounds,
                           std::span<const std::uint64_t> counts, double sum) {
    std::uint64_t cumulative = 0;
    std::string le;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        cumulative += counts[i];
        le.clear();
        if (i < bounds.size())
            append_number(le, bounds[i]);
        else
            le = "+Inf";
        series(name, "_bucket", labels, le);
        fmt::format_to(std::back_inserter(out_), "{}\n", cumulative);
    }
    series(name, "_sum", labels);
    append_number(out_, sum);
    out_.push_back('\n');
    // The count is the final running total and not a value read separately, so it equals the +Inf
    // bucket even when the counts were read during traffic.
    series(name, "_count", labels);
    fmt::format_to(std::back_inserter(out_), "{}\n", cumulative);
}

}  // namespace kavo::embedderd::metrics
