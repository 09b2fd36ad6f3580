// The daemon-facing layer: loading errors and the [batch, seq_len] matrices.
#include <filesystem>
#include <fstream>

#include "kavo_embedder_lib/ml/tokenize/tokenize.hpp"
#include "support/temp_dir.hpp"
#include "test_support.hpp"

namespace kavo::ml::tokenize {
namespace {

using kavo::tokenizers::testing::fixture_path;

// Loads the fixture on the first call and keeps the result in a static, so the tests here share
// one tokenizer, held as const. Callers may dereference the result at once, since a failed load
// never returns.
std::shared_ptr<const Tokenizer> bge() {
    static auto tok = load_tokenizer(fixture_path("bge/tokenizer.json"));
    if (!tok) {
        // The fatal ASSERT macros return void and cannot be used in a function with a result,
        // hence a recorded failure followed by an abort.
        ADD_FAILURE() << tok.error().message();
        std::abort();
    }
    return *tok;
}

// Copies row `i` out of a matrix stored row after row: with `seq_len` 9, row 2 is elements 18 to
// 26. Nothing is bounds-checked, so tests assert the width before calling it.
std::vector<std::int64_t> row(const std::vector<std::int64_t>& m, std::size_t seq_len, std::size_t i) {
    return {m.begin() + static_cast<std::ptrdiff_t>(i * seq_len),
            m.begin() + static_cast<std::ptrdiff_t>((i + 1) * seq_len)};
}

TEST(LoadTokenizer, MissingFileNamesTheOsErrorAndThePath) {
    auto tok = load_tokenizer("/nonexistent/dir/tokenizer.json");
    ASSERT_FALSE(tok);
    EXPECT_EQ(tok.error().message(),
              "Failed to load tokenizer: No such file or directory (os error 2): /nonexistent/dir/tokenizer.json");
}

TEST(LoadTokenizer, RejectedFileNamesTheProblemAndThePath) {
    const kavo_test::TempDir scratch;
    const auto& dir = scratch.path();
    const auto file = (dir / "tokenizer.json").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is loaded below.
    std::ofstream(file) << R"({"model": {"type": "BPE", "vocab": {}, "merges": []}})";
    auto tok = load_tokenizer(file);
    ASSERT_FALSE(tok);
    EXPECT_EQ(tok.error().message(),
              "Failed to load tokenizer: model: unsupported model type `BPE` "
              "(supported: WordPiece, Unigram): " +
                  file);
    // On Linux a directory can be opened for reading and only the read itself fails, with EISDIR
    // (21), so an error check on opening alone would miss this.
    auto from_dir = load_tokenizer(dir.string());
    ASSERT_FALSE(from_dir);
    EXPECT_EQ(from_dir.error().message(), "Failed to load tokenizer: Is a directory (os error 21): " + dir.string());
}

TEST(EncodeBatch, RowsArePaddedWithZerosToTheLongest) {
    // 5, 9 and 3 tokens with [CLS] and [SEP].
    const std::vector<std::string> texts = {"one two three", "one two three four five six seven", "x"};
    // The limit of 128 is not reached, so the width comes from the longest text, 9, and the matrix
    // holds 3 * 9 = 27 ids.
    auto m = encode_batch(*bge(), texts, 128);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(m->batch, 3u);
    ASSERT_EQ(m->seq_len, 9u);
    EXPECT_EQ(m->input_ids.size(), 27u);
    EXPECT_EQ(row(m->input_ids, 9, 0), (std::vector<std::int64_t>{101, 2028, 2048, 2093, 102, 0, 0, 0, 0}));
    EXPECT_EQ(row(m->attention_mask, 9, 0), (std::vector<std::int64_t>{1, 1, 1, 1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(row(m->token_type_ids, 9, 1), std::vector<std::int64_t>(9, 0));
    EXPECT_EQ(row(m->input_ids, 9, 2), (std::vector<std::int64_t>{101, 1060, 102, 0, 0, 0, 0, 0, 0}));
    // Lengths count the real tokens of a row, without its padding.
    EXPECT_EQ(m->row_lengths, (std::vector<std::uint32_t>{5, 9, 3}));
}

// The cut is made after the special tokens are added: 298 words and 2 specials make 300, and the
// first 128 are [CLS] and 127 words.
TEST(EncodeBatch, LongRowsKeepTheirStartWithoutTheClosingToken) {
    std::string text;
    for (int i = 0; i < 298; ++i) text += "word ";
    auto m = encode_batch(*bge(), std::vector<std::string>{text, "short"}, 128);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(m->seq_len, 128u);
    const auto ids = row(m->input_ids, 128, 0);
    EXPECT_EQ(ids.front(), 101);
    EXPECT_EQ(ids.back(), 2773);  // "word", not [SEP]
    EXPECT_EQ(row(m->attention_mask, 128, 0), std::vector<std::int64_t>(128, 1));
    // The length from before the cut, so comparing it with `seq_len` shows that the row lost
    // tokens.
    EXPECT_EQ(m->row_lengths[0], 300u);
    EXPECT_EQ(m->row_lengths[1], 3u);
}

TEST(EncodeBatch, EmptyTextStillGetsTheSpecialTokens) {
    auto m = encode_batch(*bge(), std::vector<std::string>{""}, 128);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->seq_len, 2u);
    EXPECT_EQ(m->input_ids, (std::vector<std::int64_t>{101, 102}));
    EXPECT_EQ(m->attention_mask, (std::vector<std::int64_t>{1, 1}));
}

TEST(EncodeBatch, InvalidUtf8FailsTheWholeBatch) {
    // \xC3 opens a two-byte sequence, but "(" cannot continue it. The valid first text does not
    // save the batch: no partial matrix is returned.
    auto m = encode_batch(*bge(), std::vector<std::string>{"fine", std::string("bad \xC3(", 6)}, 128);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "Tokenization failed: input is not valid UTF-8");
}

// The first row is [CLS], four query tokens and [SEP] with type 0, then seven document tokens and
// [SEP] with type 1: 6 + 8 = 14.
TEST(EncodePairs, WidthFollowsTheLongestPairAndTypesMarkTheDocument) {
    const std::vector<std::string_view> docs = {"The giant panda is a bear.", "bamboo"};
    auto m = encode_pairs(*bge(), "what is panda?", docs, 512);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(m->seq_len, 14u);
    EXPECT_EQ(row(m->input_ids, 14, 0), (std::vector<std::int64_t>{101, 2054, 2003, 25462, 1029, 102, 1996, 5016, 25462,
                                                                   2003, 1037, 4562, 1012, 102}));
    EXPECT_EQ(row(m->token_type_ids, 14, 0), (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}));
    // Padding has type 0, the same as the query, so types alone cannot tell the two apart; that
    // takes the attention mask or the row length.
    EXPECT_EQ(row(m->token_type_ids, 14, 1), (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(m->row_lengths, (std::vector<std::uint32_t>{14, 8}));
}

// The joined pair has 1 + 1 + 1 + 50 + 1 = 54 tokens. Keeping 16 leaves the query part whole, then
// 13 document tokens and no closing [SEP].
TEST(EncodePairs, CutAppliesToTheJoinedPair) {
    std::string doc;
    for (int i = 0; i < 50; ++i) doc += "bamboo ";
    auto m = encode_pairs(*bge(), "panda", std::vector<std::string_view>{doc}, 16);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->seq_len, 16u);
    const auto ids = row(m->input_ids, 16, 0);
    EXPECT_EQ(std::vector<std::int64_t>(ids.begin(), ids.begin() + 4),
              (std::vector<std::int64_t>{101, 25462, 102, 15216}));
    EXPECT_EQ(ids.back(), 15216);
    EXPECT_EQ(m->row_lengths[0], 54u);
}

TEST(EncodePairs, LibraryFailureUsesThePairPrefix) {
    auto def = kavo::tokenizers::testing::fixture_json("bge/tokenizer.json");
    // The failure comes from this section, not from the 512 passed below. A pair needs three
    // special tokens, so 6 leaves room for 3, and `OnlyFirst` may shorten only the one-token
    // query, which cannot make up for the long document.
    def["truncation"] = {{"direction", "Right"}, {"max_length", 6}, {"strategy", "OnlyFirst"}, {"stride", 0}};
    auto tok = kavo::tokenizers::Tokenizer::from_json(def.dump());
    ASSERT_TRUE(tok);
    auto m = encode_pairs(*tok, "q", std::vector<std::string_view>{"a much longer document than the budget"}, 512);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(),
              "Pair tokenization failed: Truncation error: Sequence to truncate too short to respect the provided "
              "max_length");
}

}  // namespace
}  // namespace kavo::ml::tokenize
