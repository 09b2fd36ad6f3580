#pragma once
// Helpers shared by the tokenizer tests: fixture paths and loading.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tokenizers/tokenizer.hpp"

namespace kavo::tokenizers::testing {

inline std::string fixture_path(const std::string& rel) {
    return std::string(KAVO_TEST_DATA_DIR) + "/tokenizers/" + rel;
}

inline std::string read_fixture(const std::string& rel) {
    std::ifstream in(fixture_path(rel), std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

inline nlohmann::json fixture_json(const std::string& rel) { return nlohmann::json::parse(read_fixture(rel)); }

// Builds a tokenizer from a JSON document; fails the test when it does not load.
inline Tokenizer load_json(const nlohmann::json& j) {
    auto tok = Tokenizer::from_json(j.dump());
    if (!tok) {
        ADD_FAILURE() << "tokenizer did not load: " << tok.error().message();
        std::abort();
    }
    return std::move(*tok);
}

}  // namespace kavo::tokenizers::testing
