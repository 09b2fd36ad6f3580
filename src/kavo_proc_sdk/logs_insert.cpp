/*
 * Builds the request object of a log insert and reads its reply, where a log id is optional but
 * must fit a signed 64-bit integer when given.
 */
#include "kavo_proc_sdk/logs_insert.hpp"

#include <limits>

#include <fmt/format.h>

#include "common/json_errors.hpp"

namespace kavo::proc_sdk {

nlohmann::ordered_json LogsInsertInput::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["src"] = src;
    out["content"] = content;
    if (context_name) out["context_name"] = *context_name;
    if (loglevel) out["loglevel"] = *loglevel;
    if (error) out["error"] = *error;
    if (tags) out["tags"] = *tags;
    if (epoch) out["epoch"] = *epoch;
    return out;
}

kavo::Result<LogsInsertOutput> LogsInsertOutput::from_json(const nlohmann::json& value) {
    if (!value.is_object()) return kavo::fail(kavo::json::invalid_type(value, "struct LogsInsertOutput"));
    LogsInsertOutput out;
    auto logid = value.find("logid");
    if (logid == value.end() || logid->is_null()) return out;
    // Tested before is_number_integer, which is also true for unsigned values. Without the range
    // check, 9223372036854775808 would turn negative in the cast; here it is an error.
    if (logid->is_number_unsigned()) {
        auto v = logid->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return kavo::fail(fmt::format("invalid value: {}, expected i64", kavo::json::unexpected(*logid)));
        out.logid = static_cast<std::int64_t>(v);
        return out;
    }
    if (logid->is_number_integer()) {
        out.logid = logid->get<std::int64_t>();
        return out;
    }
    // Strings, booleans, floats such as 1.0, arrays and objects end here; no number is rounded to
    // fit.
    return kavo::fail(kavo::json::invalid_type(*logid, "i64"));
}

}  // namespace kavo::proc_sdk
