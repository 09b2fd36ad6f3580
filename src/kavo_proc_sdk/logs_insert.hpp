#pragma once
// Payload of the process manager's "logs.insert" method.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace kavo::proc_sdk {

struct LogsInsertInput {
    std::string src;
    std::string content;
    std::optional<std::string> context_name;
    std::optional<std::int64_t> loglevel;
    std::optional<bool> error;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::int64_t> epoch;

    // Members in declaration order; unset ones are left out, never written as null.
    nlohmann::ordered_json to_json() const;
};

struct LogsInsertOutput {
    std::optional<std::int64_t> logid;

    // Any object is accepted; "logid" may be missing or null.
    static kavo::Result<LogsInsertOutput> from_json(const nlohmann::json& value);
};

}  // namespace kavo::proc_sdk
