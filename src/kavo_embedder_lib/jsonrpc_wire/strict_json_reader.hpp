#pragma once
// A strict, position-aware JSON reader for request bodies.
//
// It reads one byte slice with exact positions for every failure, a nesting limit,
// exact integers (int64/uint64) and correctly rounded doubles, and rejects what a
// lenient reader would let through (invalid UTF-8 in strings, lone surrogates,
// numbers that overflow a double). Failures are thrown as JsonReadFailure inside
// this module only; the public entry points turn them into descriptions.
//
// Values are either kept (read_value builds them) or only checked (skip_value
// walks them with the same checks and failures and builds nothing). What the
// kept values will take in memory is counted as they are built; past the limit
// set by limit_kept_bytes the read fails, so nests of tiny values such as
// `{}` or `[]` (each a heap node of its own) cannot grow a small body into a
// large tree.
//
// Positions follow one rule: a failure is reported either at the bytes consumed so
// far ("at") or including the byte just looked at ("at peek"). Lines count from 1;
// the column is the number of bytes consumed on the current line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavo::jsonrpc_wire {

struct JsonReadFailure {
    std::string what;
    std::size_t offset;        // bytes of the input up to the failure
    bool over_bounds = false;  // the nesting or memory bound was passed, not the grammar broken
};

class StrictJsonReader {
public:
    static constexpr int END = -1;
    static constexpr int MAX_DEPTH = 128;

    explicit StrictJsonReader(std::string_view text) noexcept : text_(text) {}

    // Skip JSON white space (space, tab, LF, CR) and return the next byte without
    // consuming it, or END.
    int peek_non_ws() noexcept;
    void eat() noexcept { ++pos_; }

    // Any JSON value, starting at the next non-white-space byte.
    nlohmann::json read_value();
    // The same checks as read_value, without building the value.
    void skip_value();
    // The rest of a string whose opening quote has been consumed.
    std::string read_string_body();

    // Fails with "values take too much memory" once the values built by
    // read_value would take more than this many bytes (estimated from the
    // allocations each kind of value makes). Unlimited by default.
    void limit_kept_bytes(std::size_t bytes) noexcept { kept_left_ = bytes; }

    // Walking a container whose opening bracket the caller has consumed.
    // next_element: false when ']' is next (not consumed); otherwise the next
    // element starts at the next non-white-space byte. next_member_key: false when
    // '}' is next (not consumed); otherwise the key has been read, the colon not.
    bool next_element(bool& first);
    bool next_member_key(bool& first, std::string& key);
    void read_colon();

    // Nesting bookkeeping for containers that the caller walks itself.
    void enter_container();  // fails with "recursion limit exceeded"
    void leave_container() noexcept { ++remaining_depth_; }

    [[noreturn]] void fail(std::string what) const;          // at the consumed position
    [[noreturn]] void fail_at_peek(std::string what) const;  // including the next byte

    std::size_t offset() const noexcept { return pos_; }
    bool at_end() const noexcept { return pos_ >= text_.size(); }

    // "<what> at line L column C" for a failure of this input.
    std::string describe(const JsonReadFailure& failure) const;

private:
    nlohmann::json read_number();
    nlohmann::json read_array();
    nlohmann::json read_object();
    void skip_array();
    void skip_object();
    void expect_ident(std::string_view rest);
    // Checks a string body; appends its decoded text to out unless out is null.
    void scan_string_body(std::string* out);
    void read_escape(std::string* out);
    std::uint16_t read_hex4();
    void charge(std::size_t bytes);
    [[noreturn]] void fail_over_bounds(std::string what, std::size_t offset) const;

    std::string_view text_;
    std::size_t pos_ = 0;
    int remaining_depth_ = MAX_DEPTH;
    std::size_t kept_left_ = static_cast<std::size_t>(-1);
};

}  // namespace kavo::jsonrpc_wire
