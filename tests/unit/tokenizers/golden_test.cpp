// Our encodings against goldens written by the reference library (scripts/gen_tokenizer_fixtures_golden.js).
#include <map>
#include <memory>

#include "test_support.hpp"

namespace kavo::tokenizers::testing {
namespace {

using nlohmann::json;

std::string describe(const json& inputs) {
    std::string s = inputs.dump();
    return s.size() > 300 ? s.substr(0, 300) + "..." : s;
}

json pack(const Encoding& e) {
    return json{{"ids", e.ids}, {"type_ids", e.type_ids}, {"attention_mask", e.attention_mask}};
}

class GoldenTest : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenTest, MatchesReference) {
    const json golden = fixture_json("golden/" + GetParam() + ".json");
    json def = fixture_json(golden["base"].get<std::string>());
    def["truncation"] = golden["truncation"];
    def["padding"] = golden["padding"];
    const Tokenizer tok = load_json(def);

    std::size_t checked = 0;
    for (const json& c : golden["cases"]) {
        const std::string kind = c["kind"];
        const bool specials = c["add_special_tokens"];
        const json& expected = c["expected"];
        std::vector<std::string> firsts;
        std::vector<std::string> seconds;
        const bool paired = kind == "pair" || kind == "pair_batch";
        for (const json& in : c["inputs"]) {
            if (paired) {
                firsts.push_back(in[0]);
                seconds.push_back(in[1]);
            } else {
                firsts.push_back(in);
            }
        }
        Result<std::vector<Encoding>> got;
        if (kind == "single" || kind == "pair") {
            auto one = tok.encode(firsts[0], paired ? std::optional<std::string_view>(seconds[0]) : std::nullopt, specials);
            if (one) {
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
        ++checked;
        if (expected.size() == 1 && expected[0].contains("error")) {
            EXPECT_FALSE(got.has_value()) << kind << " " << describe(c["inputs"]) << ": the reference failed with "
                                          << expected[0]["error"];
            continue;
        }
        if (!got) {
            ADD_FAILURE() << kind << " " << describe(c["inputs"]) << ": " << got.error().message();
            continue;
        }
        ASSERT_EQ(got->size(), expected.size());
        for (std::size_t k = 0; k < got->size(); ++k) {
            const json mine = pack((*got)[k]);
            EXPECT_EQ(mine, expected[k]) << kind << " #" << k << " specials=" << specials << " "
                                         << describe(c["inputs"]) << "\n ours: " << mine.dump()
                                         << "\n reference: " << expected[k].dump();
        }
    }
    EXPECT_GT(checked, 50u);
}

INSTANTIATE_TEST_SUITE_P(Reference, GoldenTest,
                         ::testing::Values("bge_plain", "bge_right16_batchlongest", "bge_left12_fixed20",
                                           "bge_onlyfirst20_multiple8", "bge_onlysecond20", "bge_right512",
                                           "unigram_plain", "unigram_right16_batchlongest",
                                           "unigram_left11_fixed24_multiple5"));

}  // namespace
}  // namespace kavo::tokenizers::testing
