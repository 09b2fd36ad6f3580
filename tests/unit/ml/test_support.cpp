/*
 * Builds token input for the inference tests in padded and unpadded form, and obtains an
 * independent answer to compare their results with. Two namespace-scope objects set up the runtime
 * library and the model cache setting before the tests run. The graph directory is generated by a
 * Python script on first use, and the reference run also keeps its request and reply files there.
 * That run passes matrices to a node script as JSON and reads floats back as base64, so that their
 * bits survive the trip.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kavo_embedder_lib/ml/batch_plan.hpp"
#include "support/ort_library.hpp"
#include "support/temp_dir.hpp"

namespace ml_test {

namespace {

struct LibraryPath {
    LibraryPath() { kavo_test::use_test_ort_library(); }
};
// Constructed during static initialisation, so the library is chosen before a test first asks for
// the runtime.
const LibraryPath library_path;

// Graphs loaded with the settings from the environment must not save into the
// model cache under the developer's home; the cache has tests of its own.
struct NoModelCache {
    // The final 0 means do not overwrite: a value already set in the environment stays in force.
    NoModelCache() { setenv("KAVO_EMBEDDERD_MODEL_CACHE_DIR", "off", 0); }
};
const NoModelCache no_model_cache;

// Collects six bits per character and emits a byte whenever eight are held. "TQ==" gives 19 and
// 16, so acc is 1232 with 12 bits held; 1232 >> 4 is 77, the letter M, and the four bits left over
// are dropped at the padding sign. Characters outside the alphabet are skipped.
std::string decode_base64(const std::string& in) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t acc = 0;
    int bits_held = 0;
    for (char c : in) {
        if (c == '=') break;
        auto pos = alphabet.find(c);
        if (pos == std::string::npos) continue;
        // Old bits may be shifted off the top, which does no harm: at most 12 bits are pending at
        // a time.
        acc = (acc << 6) | static_cast<std::uint32_t>(pos);
        bits_held += 6;
        if (bits_held >= 8) {
            bits_held -= 8;
            out.push_back(static_cast<char>((acc >> bits_held) & 0xFF));
        }
    }
    return out;
}

nlohmann::json matrix_json(const std::vector<std::int64_t>& m, std::size_t rows, std::size_t cols) {
    return {{"dims", {rows, cols}}, {"data", m}};
}

}  // namespace

// The generated graphs live as long as the test binary.
struct GeneratedDir {
    const kavo_test::TempDir scratch;
    std::string path;  // empty when the graphs could not be generated
    GeneratedDir() {
        const std::string d = scratch.path().string();
        std::string cmd = std::string("/usr/bin/python3 ") + KAVO_SOURCE_DIR + "/scripts/gen_test_models.py '" + d +
                          "' --unit-graphs";
        if (std::system(cmd.c_str()) == 0) path = d;
    }
};

const std::string& unit_graph_dir() {
    // A function-local static, so the script runs on the first call only. A failure is remembered
    // as an empty path and is not retried.
    static const GeneratedDir dir;
    return dir.path;
}

std::string unit_graph(const std::string& name) {
    EXPECT_FALSE(unit_graph_dir().empty()) << "could not generate the test graphs";
    return unit_graph_dir() + "/" + name;
}

// Cells are stored row by row, cell (i, j) at i * seq_len + j. Rows of 2 and 3 ids give seq_len 3:
// the first row leaves cell 2 as padding with id 0 and mask 0, and the second starts at cell 3.
kavo::ml::tokenize::TokenMatrices make_tokens(const std::vector<std::vector<std::int64_t>>& rows) {
    kavo::ml::tokenize::TokenMatrices t;
    t.batch = rows.size();
    for (const auto& r : rows) t.seq_len = std::max(t.seq_len, r.size());
    t.input_ids.assign(t.batch * t.seq_len, 0);
    t.attention_mask.assign(t.batch * t.seq_len, 0);
    t.token_type_ids.assign(t.batch * t.seq_len, 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (std::size_t j = 0; j < rows[i].size(); ++j) {
            t.input_ids[i * t.seq_len + j] = rows[i][j];
            t.attention_mask[i * t.seq_len + j] = 1;
            // The middle is taken from the row's own length, not the padded width. Five ids give 0
            // 0 1 1 1, and a single id gives 1. make_rows must use the same rule, or the two forms
            // stop agreeing.
            t.token_type_ids[i * t.seq_len + j] = j >= rows[i].size() / 2 ? 1 : 0;
        }
        t.row_lengths.push_back(static_cast<std::uint32_t>(rows[i].size()));
    }
    return t;
}

kavo::ml::tokenize::TokenRows make_rows(const std::vector<std::vector<std::int64_t>>& rows) {
    kavo::ml::tokenize::TokenRows t;
    t.batch = rows.size();
    // The leading 0 gives offsets one entry more than there are rows, so row i spans offsets[i] to
    // offsets[i + 1]. Rows of 4 and 2 ids give 0, 4, 6.
    t.offsets.push_back(0);
    for (const auto& r : rows) {
        t.seq_len = std::max(t.seq_len, r.size());
        for (std::size_t j = 0; j < r.size(); ++j) {
            t.ids.push_back(static_cast<std::uint32_t>(r[j]));
            t.attention_mask.push_back(1);
            t.type_ids.push_back(j >= r.size() / 2 ? 1 : 0);
        }
        t.offsets.push_back(t.ids.size());
        t.row_lengths.push_back(static_cast<std::uint32_t>(r.size()));
    }
    return t;
}

std::vector<ReferenceTensor> run_reference(const std::string& model, const kavo::ml::tokenize::TokenMatrices& tokens,
                                           bool with_type_ids, const std::vector<std::string>& outputs) {
    nlohmann::json req;
    req["model"] = model;
    req["threads"] = 4;
    req["inputs"]["input_ids"] = matrix_json(tokens.input_ids, tokens.batch, tokens.seq_len);
    req["inputs"]["attention_mask"] = matrix_json(tokens.attention_mask, tokens.batch, tokens.seq_len);
    if (with_type_ids)
        req["inputs"]["token_type_ids"] = matrix_json(tokens.token_type_ids, tokens.batch, tokens.seq_len);
    req["outputs"] = outputs;
    const std::string dir = unit_graph_dir();
    const std::string req_path = dir + "/reference-request.json";
    const std::string reply_path = dir + "/reference-reply.json";
    // The temporary stream is closed at the end of this statement, so the request is written out
    // before node starts.
    std::ofstream(req_path) << req.dump();
    // A reply from an earlier run must not be taken for this one's.
    std::filesystem::remove(reply_path);
    const char* node_path = std::getenv("NODE_PATH");
    std::string cmd = std::string("NODE_PATH='") +
                      (node_path ? node_path : "/usr/local/lib/kavo-node-tools/node_modules") + "' node " +
                      KAVO_SOURCE_DIR + "/tests/unit/ml/ort_reference.js '" + req_path + "' '" + reply_path + "'";
    if (std::system(cmd.c_str()) != 0) {
        ADD_FAILURE() << "the onnxruntime-node reference run failed: " << cmd;
        return {};
    }
    std::ifstream in(reply_path);
    std::stringstream ss;
    ss << in.rdbuf();
    auto reply = nlohmann::json::parse(ss.str());
    std::vector<ReferenceTensor> out;
    for (const auto& name : outputs) {
        ReferenceTensor t;
        t.dims = reply[name]["dims"].get<std::vector<std::int64_t>>();
        std::string raw = decode_base64(reply[name]["f32_base64"].get<std::string>());
        t.values.resize(raw.size() / sizeof(float));
        std::memcpy(t.values.data(), raw.data(), t.values.size() * sizeof(float));
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<std::uint32_t> bits(const std::vector<float>& v) {
    std::vector<std::uint32_t> out(v.size());
    std::memcpy(out.data(), v.data(), v.size() * sizeof(float));
    return out;
}

void expect_plan_within_budget(const kavo::ml::tokenize::TokenMatrices& tokens,
                               const std::vector<std::vector<std::size_t>>& plan, std::size_t budget) {
    std::vector<std::size_t> seen;
    for (const auto& group : plan) {
        // A fatal failure returns from this helper only; the calling test goes on.
        ASSERT_FALSE(group.empty());
        const auto part = kavo::ml::gather_rows(tokens, group);
        // A row wider than the budget cannot be split, so a group of one is exempt.
        EXPECT_TRUE(group.size() == 1 || part.batch * part.seq_len <= budget) << "budget " << budget;
        seen.insert(seen.end(), group.begin(), group.end());
    }
    std::sort(seen.begin(), seen.end());
    std::vector<std::size_t> all(tokens.batch);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    // Comparing the sorted list with 0 to batch - 1 catches both repeated and missing rows: for
    // three rows, a plan of {0, 1} and {1} gives 0, 1, 1 and fails.
    EXPECT_EQ(seen, all) << "budget " << budget;
}

}  // namespace ml_test
