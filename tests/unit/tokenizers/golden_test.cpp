// Our encodings against goldens written by the reference library (scripts/gen_tokenizer_fixtures_golden.js).
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

#include "test_support.hpp"

namespace kavo::tokenizers::testing {
namespace {

using nlohmann::json;

// Shortens long inputs for failure messages; the comparison does not use this text.
std::string describe(const json& inputs) {
    std::string s = inputs.dump();
    return s.size() > 300 ? s.substr(0, 300) + "..." : s;
}

// Single-digit sequences are stored as digit strings.
json digits(const std::vector<std::uint32_t>& v) {
    // {0, 0, 1} becomes "001", while a single value above 9, as in {0, 10}, keeps the whole
    // sequence a number array. The form has to agree with the goldens, because a string and an
    // array never compare equal.
    std::string s;
    for (auto x : v) {
        if (x > 9) return json(v);
        s.push_back(static_cast<char>('0' + x));
    }
    return s;
}

// The result is compared with the golden as a whole, so the key names must be the golden's own.
json pack(const Encoding& e) {
    return json{{"ids", e.ids}, {"type_ids", digits(e.type_ids)}, {"attention_mask", digits(e.attention_mask)}};
}

// The variant's base file with the golden's replacements applied.
json variant_definition(const json& golden) {
    // The order matters: patch may replace the whole normalizer or model, and the later steps then
    // work on the replacement. Run first, their edits would be lost.
    json def = fixture_json(golden["base"].get<std::string>());
    for (const auto& [k, v] : golden["patch"].items()) def[k] = v;
    if (golden["normalizer_first_only"].get<bool>()) def["normalizer"] = json(def["normalizer"]["normalizers"][0]);
    for (const auto& [k, v] : golden["model_patch"].items()) def["model"][k] = v;
    // Pieces are appended to the list form of the vocabulary, so existing ids keep their
    // positions.
    for (const auto& piece : golden["vocab_append"]) def["model"]["vocab"].push_back(piece);
    return def;
}

std::vector<std::string> golden_names() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(fixture_path("golden")))
        if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
    // Directory order is unspecified; sorting keeps the test order the same between runs.
    std::sort(names.begin(), names.end());
    return names;
}

class GoldenTest : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenTest, MatchesReference) {
    const json golden = fixture_json("golden/" + GetParam() + ".json");
    const Tokenizer tok = load_json(variant_definition(golden));
    // Shared by the variants, so the inputs are parsed once per process.
    static const json inputs = fixture_json("golden_inputs.json");

    std::size_t checked = 0;
    for (const json& c : golden["cases"]) {
        const std::string kind = c["kind"];
        const bool specials = c["add_special_tokens"];
        const json& expected = c["expected"];
        std::vector<std::string> firsts;
        std::vector<std::string> seconds;
        const bool paired = kind == "pair" || kind == "pair_batch";
        // Cases hold indices into the shared inputs, and the kind picks the list. A batch index
        // stands for a whole list of texts, the other kinds' for one text or pair.
        for (const json& index : c["inputs"]) {
            const std::size_t i = index.get<std::size_t>();
            if (paired) {
                firsts.push_back(inputs["pairs"][i][0]);
                seconds.push_back(inputs["pairs"][i][1]);
            } else if (kind == "batch") {
                for (const json& t : inputs["batches"][i]) firsts.push_back(t);
            } else {
                firsts.push_back(inputs["texts"][i]);
            }
        }
        const json described = paired ? json::array({json(firsts), json(seconds)}) : json(firsts);
        Result<std::vector<Encoding>> got;
        if (kind == "single" || kind == "pair") {
            auto one =
                tok.encode(firsts[0], paired ? std::optional<std::string_view>(seconds[0]) : std::nullopt, specials);
            if (one) {
                // A single result is wrapped as a batch of one, so one comparison below serves the
                // four kinds.
                got = std::vector<Encoding>{std::move(*one)};
            } else {
                got = std::unexpected(one.error());
            }
        } else if (kind == "batch") {
            std::vector<std::string_view> views(firsts.begin(), firsts.end());
            got = tok.encode_batch(std::span<const std::string_view>(views), specials);
        } else {
            std::vector<TextPair> pairs;
            for (std::size_t k = 0; k < firsts.size(); ++k) pairs.emplace_back(firsts[k], seconds[k]);
            got = tok.encode_batch(std::span<const TextPair>(pairs), specials);
        }
        // Counted before the outcome is known, so failing cases and expected errors count too.
        ++checked;
        // Where the reference failed, ours must fail as well, but the messages are not compared.
        if (expected.size() == 1 && expected[0].contains("error")) {
            EXPECT_FALSE(got.has_value())
                << kind << " " << describe(described) << ": the reference failed with " << expected[0]["error"];
            continue;
        }
        if (!got) {
            ADD_FAILURE() << kind << " " << describe(described) << ": " << got.error().message();
            continue;
        }
        // A size mismatch ends this variant, since the loop would index past the shorter side.
        ASSERT_EQ(got->size(), expected.size());
        for (std::size_t k = 0; k < got->size(); ++k) {
            const json mine = pack((*got)[k]);
            EXPECT_EQ(mine, expected[k]) << kind << " #" << k << " specials=" << specials << " " << describe(described)
                                         << "\n ours: " << mine.dump() << "\n reference: " << expected[k].dump();
        }
    }
    // Keeps a golden with few or no cases from passing without having checked much.
    EXPECT_GT(checked, 40u);
}

// A missing golden file produces no test of its own, so its absence is noticed by this count.
TEST(GoldenFiles, EveryVariantIsPresent) { EXPECT_GE(golden_names().size(), 28u); }

// The file stem becomes the test name, and GoogleTest accepts only letters, digits and underscores
// there, so golden files must be named accordingly.
INSTANTIATE_TEST_SUITE_P(Reference, GoldenTest, ::testing::ValuesIn(golden_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace kavo::tokenizers::testing
