/*
 * Turns a usage record into one line of JSON, logs it, then hands the same text to the process
 * manager's client if there is one.
 */
#include "kavo_embedderd/usage_log/usage_log.hpp"

#include <vector>

#include "common/json_write.hpp"
#include "log/log.hpp"

namespace kavo::embedderd::usage_log {

namespace {

// std::to_string takes no 128-bit integer, so digits are peeled off lowest first and written back
// in reverse: 120 is stored as 0, 2, 1. The largest value has 39 digits, which fits the buffer,
// and the do loop still gives one digit for 0.
void append_u128(std::string& out, unsigned __int128 v) {
    char digits[40];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    while (n > 0) out.push_back(digits[--n]);
}

// Writes its comma first, so a member must already stand in the object; to_json opens with ts_ms
// for that reason.
void append_member(std::string& out, std::string_view key, std::uint64_t v) {
    out.push_back(',');
    kavo::json::append_string(out, key);
    out.push_back(':');
    out += std::to_string(v);
}

void append_member(std::string& out, std::string_view key, std::string_view v) {
    out.push_back(',');
    kavo::json::append_string(out, key);
    out.push_back(':');
    kavo::json::append_string(out, v);
}

}  // namespace

std::string to_json(const UsageLogEntry& entry) {
    std::string out = R"({"ts_ms":)";
    append_u128(out, entry.ts_ms);
    append_member(out, "src_ipv6", entry.src_ipv6);
    append_member(out, "method", entry.method);
    append_member(out, "tokens_in", entry.tokens_in);
    append_member(out, "tokens_out", entry.tokens_out);
    append_member(out, "embeddings_processed", entry.embeddings_processed);
    append_member(out, "duration_ms", entry.duration_ms);
    append_member(out, "status", entry.status);
    out.push_back('}');
    return out;
}

void emit(const std::shared_ptr<kavo::proc_client::ProcClient>& proc, UsageLogEntry entry) {
    std::string text;
    try {
        text = to_json(entry);
    } catch (...) {
        return;  // out of memory: the record is dropped
    }
    // Logged before the null check, so the record reaches the log even without a client, and
    // before the text is moved away.
    KLOG_INFO("kavo_embedderd::usage", "{}", text);
    if (!proc) return;
    std::vector<std::string> tags{"kavo_embedderd", "usage"};
    // The forward runs in the background; the reply never waits for it.
    proc->log_async("kavo_embedderd.usage." + entry.method, std::move(text), std::move(tags));
}

}  // namespace kavo::embedderd::usage_log
