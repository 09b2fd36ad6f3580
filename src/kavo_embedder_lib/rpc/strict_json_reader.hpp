#pragma once
// A strict, position-aware JSON reader for request bodies.
//
// It reads one byte slice with exact positions for every failure, a nesting limit,
// exact integers (int64/uint64) and correctly rounded doubles, and rejects what a
// lenient reader would let through (invalid UTF-8 in strings, lone surrogates,
// numbers that overflow a double). Failures are thrown as JsonReadFailure inside
// this module only; the public entry points turn them into descriptions.
//
// Positions follow one rule: a failure is reported either at the bytes consumed so
// far ("at") or including the byte just looked at ("at peek"). Lines count from 1;
// the column is the number of bytes consumed on the current line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavo_embedder_lib::rpc {

struct JsonReadFailure {
    std::string what;
    std::size_t offset;  // bytes of the input up to the failure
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
    // The rest of a string whose opening quote has been consumed.
    std::string read_string_body();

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
    void expect_ident(std::string_view rest);
    void read_escape(std::string& out);
    std::uint16_t read_hex4();

    std::string_view text_;
    std::size_t pos_ = 0;
    int remaining_depth_ = MAX_DEPTH;
};

}  // namespace kavo_embedder_lib::rpc
