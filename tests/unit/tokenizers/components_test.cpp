// Behaviour the reference goldens do not pin down: regex engine limits, hostile charsmaps, added-token
// id assignment, Unigram ties and concurrent use.
#include <cstring>
#include <random>
#include <thread>

#include "test_support.hpp"
#include "tokenizers/precompiled_charsmap.hpp"
#include "tokenizers/simple_regex.hpp"

namespace kavo::tokenizers::testing {
namespace {

using Span = std::optional<std::pair<std::size_t, std::size_t>>;

TEST(SimpleRegex, FindsLeftmostMatchesWithOnigurumaPriorities) {
    struct Case {
        const char* pattern;
        std::string text;
        Span expected;
    };
    // Spans are byte offsets into UTF-8 text, start included and end excluded. In "12 héllo" the
    // letters begin at byte 3 and é takes two bytes, so the match ends at 9. Lookaheads take no
    // bytes: x(?=y) ends before the y. In "a   b" the greedy \s+ first reaches byte 4, where b
    // fails the lookahead, and gives back one space, ending at 3.
    const std::vector<Case> cases = {
        {" {2,}", "a b  c", std::make_pair(3, 5)},
        {"a|ab", "xab", std::make_pair(1, 2)},  // first alternative wins, not the longest
        {"a+?", "aaa", std::make_pair(0, 1)},   // lazy
        {"a{2}", "a aa", std::make_pair(2, 4)},
        {"a{1,2}b", "aaab", std::make_pair(1, 4)},
        {"\\s+(?!\\S)", "a   b", std::make_pair(1, 3)},  // leaves the last space for the word
        {"x(?=y)", "xz xy", std::make_pair(3, 4)},
        {"^b", "ab\nb", std::make_pair(3, 4)},
        {"a$", "a\nb", std::make_pair(0, 1)},
        {"\\p{L}+", "12 héllo", std::make_pair(3, 9)},
        {"[^\\s\\p{L}]+", "ab €€ cd", std::make_pair(3, 9)},
        {"[a-c]+", "xyz", std::nullopt},
        {"\\d+", "x١٢3", std::make_pair(1, 6)},  // Unicode digits
        {"\\x{1F600}", "a😀", std::make_pair(1, 5)},
        {"\\.", "a.b", std::make_pair(1, 2)},
        {"\\w+", "-a\u200Db", std::make_pair(1, 2)},            // joiners are not word characters here
        {"\\w+", "-\u00B2\u00BD\u2070", std::make_pair(1, 5)},  // Latin-1 superscripts are
        {"\\s", "a\x1F b", std::make_pair(2, 3)},               // U+001F is no white space
    };
    for (const auto& c : cases) {
        // A pattern that fails to compile ends the test here, since re holds no regex to search
        // with.
        auto re = SimpleRegex::compile(c.pattern);
        ASSERT_TRUE(re) << c.pattern << ": " << re.error().message();
        EXPECT_EQ(re->find(c.text, 0), c.expected) << c.pattern << " on " << c.text;
    }
}

// Compiling has to refuse these patterns, because an approximate match would split text
// differently without any sign of it. The list mixes unsupported constructs, such as
// backreferences and lookbehind, with malformed patterns such as a reversed range or an unbalanced
// parenthesis.
TEST(SimpleRegex, RejectsConstructsItCannotMatchFaithfully) {
    for (const char* p : {"\\bword\\b", "a++", "(a)\\1", "(?<=a)b", "(?i)abc", "[[:alpha:]]", "[a&&b]", "\\p{Greek}",
                          "a{5,2}", "*a", "(ab", "ab)"}) {
        auto re = SimpleRegex::compile(p);
        EXPECT_FALSE(re) << p;
        // EXPECT_FALSE lets the loop go on, so the error is read only when there is one.
        if (!re) {
            EXPECT_NE(re.error().message().find("unsupported regex"), std::string::npos) << p;
        }
    }
}

// The run of a's can be divided between the two stars in exponentially many ways, and without a b
// all of them fail. An engine that tried them one by one would not finish, so a regression shows
// as a hang, not as a failed comparison.
TEST(SimpleRegex, NestedQuantifiersStayLinear) {
    auto re = SimpleRegex::compile("(a*)*b");
    ASSERT_TRUE(re);
    const std::string text(20000, 'a');
    EXPECT_EQ(re->find(text, 0), std::nullopt);
    // With the b added the match covers the whole text: 20000 a's and one b, ending at 20001.
    EXPECT_EQ(re->find(text + "b", 0), std::make_pair(std::size_t{0}, std::size_t{20001}));
}

TEST(PrecompiledCharsmap, GarbageMapsNeverReadOutOfBounds) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(42);
    const std::string text = "Ａ\xCC\x81 ﬁ ½ ｶﾞ 한국어 😀 abc\r\n\t\xE2\x80\x8D end";
    for (int round = 0; round < 300; ++round) {
        const std::uint32_t units = 1 + rng() % 64;
        // A blob is a four-byte size, that many bytes of units, then 0 to 31 spare bytes. With 3
        // units the size field holds 12 and the blob is 16 to 47 bytes long.
        std::string blob(4 + units * 4 + rng() % 32, '\0');
        const std::uint32_t trie_size = units * 4;
        std::memcpy(blob.data(), &trie_size, 4);
        // Filling starts after the size field, which stays truthful so that parse accepts the blob
        // and the garbage reaches apply.
        for (std::size_t k = 4; k < blob.size(); ++k) blob[k] = static_cast<char>(rng());
        auto map = PrecompiledCharsmap::parse(blob);
        ASSERT_TRUE(map);
        std::string out;
        map->apply(text, out);  // any result is fine; reading past the map is not
        // A loose ceiling: the text itself plus one whole blob for each of its bytes.
        EXPECT_LE(out.size(), text.size() + blob.size() * text.size());
    }
}

// The ids asked for in the file are not the ones given. "hello" asks for 5 but is already in the
// vocabulary as 7592. The two new tokens ask for 40000 and 7 and get the next free ids in file
// order, 30522 and 30523, so swapping the entries would swap their ids.
TEST(AddedTokens, VocabularyIdsWinOverTheFileAndNewTokensFollowTheVocabulary) {
    auto def = fixture_json("bge/tokenizer.json");
    def["added_tokens"].push_back({{"id", 5},
                                   {"content", "hello"},
                                   {"single_word", false},
                                   {"lstrip", false},
                                   {"rstrip", false},
                                   {"normalized", false},
                                   {"special", false}});
    def["added_tokens"].push_back({{"id", 40000},
                                   {"content", "<new>"},
                                   {"single_word", false},
                                   {"lstrip", false},
                                   {"rstrip", false},
                                   {"normalized", false},
                                   {"special", true}});
    def["added_tokens"].push_back({{"id", 7},
                                   {"content", "<newer>"},
                                   {"single_word", false},
                                   {"lstrip", false},
                                   {"rstrip", false},
                                   {"normalized", false},
                                   {"special", true}});
    const Tokenizer tok = load_json(def);
    auto e = tok.encode("hello<new><newer>", std::nullopt);
    ASSERT_TRUE(e);
    // 101 and 102 are the special tokens put around the text by default.
    EXPECT_EQ(e->ids, (std::vector<std::uint32_t>{101, 7592, 30522, 30523, 102}));
}

// "xy" scores -2.0 as one piece and -1.0 + -1.0 as two, an exact tie. The last piece starts at 0
// in the first split and at 1 in the second, so the single piece, id 3, has to win. Changing a
// score here removes the tie and with it the point of the test.
TEST(Unigram, EqualScoresKeepTheSegmentationWhoseLastPieceStartsFirst) {
    const nlohmann::json def = {
        {"model",
         {{"type", "Unigram"},
          {"unk_id", 0},
          {"vocab",
           nlohmann::json::array({nlohmann::json::array({"<unk>", 0.0}), nlohmann::json::array({"x", -1.0}),
                                  nlohmann::json::array({"y", -1.0}), nlohmann::json::array({"xy", -2.0})})}}}};
    const Tokenizer tok = load_json(def);
    auto e = tok.encode("xy", std::nullopt);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ids, (std::vector<std::uint32_t>{3}));
    // Neither q is in the vocabulary, so both become unk_id 0 around the known x.
    auto unknown = tok.encode("qxq", std::nullopt);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->ids, (std::vector<std::uint32_t>{0, 1, 0}));
}

// A model without unk_id still loads and encodes text its vocabulary covers. The error comes at
// encoding, once b has no piece to fall back on.
TEST(Unigram, UnknownCharacterWithoutUnkIdIsAnError) {
    const nlohmann::json def = {
        {"model", {{"type", "Unigram"}, {"vocab", nlohmann::json::array({nlohmann::json::array({"a", -1.0})})}}}};
    const Tokenizer tok = load_json(def);
    EXPECT_TRUE(tok.encode("aa", std::nullopt));
    auto e = tok.encode("ab", std::nullopt);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "Unigram: an unknown token was found but the model has no unk_id");
}

// Four threads share one const tokenizer, so state changed inside encoding would show up as ids
// that differ from the sequential run.
TEST(Concurrency, ParallelBatchesFromManyThreadsMatchSequentialEncodes) {
    const Tokenizer tok = load_json(fixture_json("unigram/tokenizer.json"));
    std::vector<std::string> texts;
    for (int i = 0; i < 64; ++i)
        texts.push_back("text number " + std::to_string(i) + std::string(i % 7, '!') + " café ｶﾞ");
    // The views point into texts, which must not change or grow from here on.
    std::vector<std::string_view> views(texts.begin(), texts.end());
    std::vector<Encoding> expected;
    for (const auto& t : texts) expected.push_back(*tok.encode(t, std::nullopt));

    std::vector<std::thread> threads;
    // One slot per thread, so counting needs no lock. The slots are read after the joins.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop goes on changing it. The rest is captured by reference and
        // outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                auto got = tok.encode_batch(std::span<const std::string_view>(views));
                if (!got || got->size() != expected.size()) {
                    // A failed or wrongly sized batch counts once and is skipped, as its elements
                    // cannot be compared by index.
                    ++mismatches[t];
                    continue;
                }
                for (std::size_t i = 0; i < expected.size(); ++i)
                    if ((*got)[i].ids != expected[i].ids) ++mismatches[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace kavo::tokenizers::testing
