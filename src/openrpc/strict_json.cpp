/*
 * Parses JSON through a SAX handler that forwards events to nlohmann's DOM builder while keeping
 * its own stack of open containers. The stack supplies the seen member names and the path handed
 * to the caller's DuplicateCheck. A handler that returns false stops the parse, and parse_strict
 * then turns the stored error text into the failed result.
 */
#include "openrpc/strict_json.hpp"

#include <set>

#include "common/json_errors.hpp"

namespace kavo::openrpc {

namespace {

using Json = nlohmann::json;

// Builds the document like the library's own DOM reader, and stops at the first
// repeated member that the caller cares about.
class DuplicateAwareReader {
public:
    DuplicateAwareReader(Json& root, const DuplicateCheck& check) : dom_(root, false), check_(check) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
    bool string(Json::string_t& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }

    bool start_object(std::size_t n) {
        open(true);
        return dom_.start_object(n);
    }
    bool end_object() {
        close();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        open(false);
        return dom_.start_array(n);
    }
    bool end_array() {
        close();
        return dom_.end_array();
    }

    bool key(Json::string_t& k) {
        // A key event occurs only inside an object, whose start pushed a frame, so back() is valid
        // here.
        Frame& f = frames_.back();
        f.pending_key = k;
        // The check is asked only about repeats. If it accepts one, parsing goes on and the later
        // value replaces the earlier one in the DOM.
        if (!f.seen.insert(k).second && check_(path(), k)) {
            error_ = kavo::json::duplicate_field(k);
            return false;
        }
        return dom_.key(k);
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag; keep its description.
        if (!what.empty() && what.front() == '[') {
            auto close = what.find("] ");
            if (close != std::string::npos) what.erase(0, close + 2);
        }
        error_ = std::move(what);
        return false;
    }

    const std::string& error() const { return error_; }

private:
    struct Frame {
        bool is_object;
        std::string name;  // member name of this container in its parent object
        std::set<std::string> seen;
        std::string pending_key;
    };

    // Must run before the new frame is pushed, since the name comes from the parent's pending_key.
    // The root and containers directly inside an array get an empty name.
    void open(bool is_object) {
        std::string name;
        if (!frames_.empty() && frames_.back().is_object) name = frames_.back().pending_key;
        frames_.push_back(Frame{is_object, std::move(name), {}, {}});
    }
    void close() {
        if (!frames_.empty()) frames_.pop_back();
    }
    // Starts at 1 to skip the nameless root. Arrays count as well: for x in
    // {"error":{"data":[{"x":1}]}} the path is "error", "data", "".
    std::vector<std::string> path() const {
        std::vector<std::string> p;
        for (std::size_t i = 1; i < frames_.size(); ++i) p.push_back(frames_[i].name);
        return p;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    // Held by reference, so the check must outlive the reader; in parse_strict it is the caller's
    // argument.
    const DuplicateCheck& check_;
    std::vector<Frame> frames_;
    std::string error_;
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Trailing white space is left out of the position: for {"a":1} plus a newline the size is 8 but
// offset 7 is used.
std::string end_position(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && is_ws(text[end - 1])) --end;
    return kavo::json::at_line_column(text, end);
}

kavo::Result<Json> parse_strict(std::string_view text, const DuplicateCheck& is_duplicate_error) {
    Json root;
    DuplicateAwareReader reader(root, is_duplicate_error);
    bool ok = false;
    try {
        ok = Json::sax_parse(text, &reader, Json::input_format_t::json, true);
    } catch (const std::exception& e) {
        return kavo::fail(std::string(e.what()));
    }
    if (!ok) {
        // A duplicate is recorded without a position, so the end of the document is added here,
        // not the place of the repeated member. The test relies on the prefix that duplicate_field
        // writes; change both together.
        if (reader.error().starts_with("duplicate field")) return kavo::fail(reader.error() + end_position(text));
        return kavo::fail(reader.error());
    }
    return root;
}

}  // namespace kavo::openrpc
