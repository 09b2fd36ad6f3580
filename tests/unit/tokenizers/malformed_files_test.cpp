// Malformed tokenizer.json files fail to load with an error naming the problem; none crashes.
#include "test_support.hpp"

namespace kavo::tokenizers::testing {
namespace {

// One row of the table that the first test walks: a label printed on failure, the document to load
// and the message it must give.
struct MalformedCase {
    const char* name;
    std::string json;
    // Null where the exact wording is not pinned; the test then only asks that the message is not
    // empty.
    const char* expected;  // the error message
};

// A fragment rather than a document: one key with its value and no outer braces. Cases put it
// after a faulty section and add the closing brace themselves. It has to stay a valid model, so
// that the message a case gets is about the section in front of it and not about the model.
const std::string WORDPIECE_MODEL =
    R"("model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                 "max_input_chars_per_word": 100, "vocab": {"[UNK]": 0, "a": 1}})";

// Rows differ from a loadable file in one respect, and the expected text starts with the path of
// the offending value where there is one. For example, `model.vocab[1]` is the second vocabulary
// entry, `["b"]`, which has a piece but no score. A new row should break just one thing, or its
// message will depend on the order in which sections are checked.
std::vector<MalformedCase> malformed_cases() {
    // Some rows sit on a particular limit. With one vocabulary entry the only valid `unk_id` is 0,
    // so 5 is refused. The padding length 4000000000 still fits in 32 unsigned bits, so it is the
    // cap of 1048576 that rejects it, not an integer overflow. The last row has balanced brackets
    // and is thus well-formed JSON; its 100000 levels are there to strain code that recurses once
    // per level.
    return {
        {"empty", "",
         "invalid JSON: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
         "parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {"truncated", "{\"model\": {", nullptr},
        {"not_an_object", "[1, 2]", "expected a JSON object at the top level, found an array"},
        {"no_model", "{}", "missing field `model`"},
        {"bad_version", "{\"version\": \"2.0\", " + WORDPIECE_MODEL + "}",
         "version: unsupported version \"2.0\" (expected \"1.0\")"},
        {"bpe_model", R"({"model": {"type": "BPE", "vocab": {}, "merges": []}})",
         "model: unsupported model type `BPE` (supported: WordPiece, Unigram)"},
        {"wordpiece_vocab_array",
         R"({"model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
             "max_input_chars_per_word": 100, "vocab": [1]}})",
         "model.vocab: expected an object, found an array"},
        {"wordpiece_negative_id",
         R"({"model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
             "max_input_chars_per_word": 100, "vocab": {"a": -1}}})",
         "model.vocab.a: -1 is out of range"},
        {"wordpiece_missing_prefix",
         R"({"model": {"type": "WordPiece", "unk_token": "[UNK]", "max_input_chars_per_word": 100, "vocab": {}}})",
         "model: missing field `continuing_subword_prefix`"},
        {"unigram_bad_entry", R"({"model": {"type": "Unigram", "unk_id": 0, "vocab": [["a", -1.0], ["b"]]}})",
         "model.vocab[1]: expected [piece, score]"},
        {"unigram_unk_out_of_range", R"({"model": {"type": "Unigram", "unk_id": 5, "vocab": [["a", -1.0]]}})",
         "model.unk_id: 5 is not below the vocabulary size 1"},
        {"unknown_normalizer", "{\"normalizer\": {\"type\": \"Magic\"}, " + WORDPIECE_MODEL + "}",
         "normalizer: unsupported normalizer type `Magic`"},
        {"normalizer_without_type", "{\"normalizer\": {\"lowercase\": true}, " + WORDPIECE_MODEL + "}",
         "normalizer: missing field `type`"},
        {"bert_normalizer_wrong_kind",
         "{\"normalizer\": {\"type\": \"BertNormalizer\", \"clean_text\": 1, \"handle_chinese_chars\": true, "
         "\"lowercase\": true}, " +
             WORDPIECE_MODEL + "}",
         "normalizer.clean_text: expected a boolean, found an integer"},
        {"bad_base64",
         "{\"normalizer\": {\"type\": \"Precompiled\", \"precompiled_charsmap\": \"%%%\"}, " + WORDPIECE_MODEL + "}",
         "normalizer.precompiled_charsmap: invalid base64 character at offset 0"},
        {"charsmap_trie_too_big",
         "{\"normalizer\": {\"type\": \"Precompiled\", \"precompiled_charsmap\": \"AAEAAA==\"}, " + WORDPIECE_MODEL +
             "}",
         "normalizer.precompiled_charsmap: precompiled charsmap declares a trie of 256 bytes in a map of 4 bytes"},
        {"unsupported_regex",
         "{\"normalizer\": {\"type\": \"Replace\", \"pattern\": {\"Regex\": \"(?<=a)b\"}, \"content\": \"\"}, " +
             WORDPIECE_MODEL + "}",
         "normalizer.pattern.Regex: unsupported regex `(?<=a)b`: group kind `(?<` at offset 1"},
        {"unbalanced_regex",
         "{\"pre_tokenizer\": {\"type\": \"Split\", \"pattern\": {\"Regex\": \"(ab\"}, \"behavior\": \"Isolated\", "
         "\"invert\": false}, " +
             WORDPIECE_MODEL + "}",
         "pre_tokenizer.pattern.Regex: unsupported regex `(ab`: unterminated group at offset 3"},
        {"bad_split_behavior",
         "{\"pre_tokenizer\": {\"type\": \"Split\", \"pattern\": {\"String\": \"-\"}, \"behavior\": \"Sideways\", "
         "\"invert\": false}, " +
             WORDPIECE_MODEL + "}",
         "pre_tokenizer.behavior: unknown behavior \"Sideways\""},
        {"metaspace_long_replacement",
         "{\"pre_tokenizer\": {\"type\": \"Metaspace\", \"replacement\": \"ab\"}, " + WORDPIECE_MODEL + "}",
         "pre_tokenizer.replacement: expected exactly one character, found \"ab\""},
        {"template_undefined_special",
         "{\"post_processor\": {\"type\": \"TemplateProcessing\", \"single\": [{\"SpecialToken\": {\"id\": \"[X]\", "
         "\"type_id\": 0}}], \"pair\": [], \"special_tokens\": {}}, " +
             WORDPIECE_MODEL + "}",
         "post_processor.single[0].SpecialToken: special token `[X]` is not defined in special_tokens"},
        {"template_bad_sequence",
         "{\"post_processor\": {\"type\": \"TemplateProcessing\", \"single\": [{\"Sequence\": {\"id\": \"C\", "
         "\"type_id\": 0}}], \"pair\": [], \"special_tokens\": {}}, " +
             WORDPIECE_MODEL + "}",
         "post_processor.single[0].Sequence.id: expected \"A\" or \"B\", found \"C\""},
        {"bert_processing_bad_sep",
         "{\"post_processor\": {\"type\": \"BertProcessing\", \"sep\": [\"[SEP]\"], \"cls\": [\"[CLS]\", 1]}, " +
             WORDPIECE_MODEL + "}",
         "post_processor.sep: expected [token, id]"},
        {"truncation_bad_strategy",
         "{\"truncation\": {\"max_length\": 5, \"strategy\": \"Sometimes\", \"stride\": 0}, " + WORDPIECE_MODEL + "}",
         "truncation.strategy: unknown strategy \"Sometimes\""},
        {"padding_huge_fixed",
         "{\"padding\": {\"strategy\": {\"Fixed\": 4000000000}, \"direction\": \"Right\", \"pad_id\": 0, "
         "\"pad_type_id\": 0, \"pad_token\": \"[PAD]\"}, " +
             WORDPIECE_MODEL + "}",
         "padding.strategy.Fixed: 4000000000 exceeds the supported 1048576"},
        {"added_token_without_content", "{\"added_tokens\": [{\"id\": 0}], " + WORDPIECE_MODEL + "}",
         "added_tokens[0]: missing field `content`"},
        {"deep_nesting", std::string(100000, '[') + std::string(100000, ']'), nullptr},
    };
}

TEST(MalformedFiles, FailWithAClearErrorAndNeverCrash) {
    // The returned vector is a temporary, but the range-for keeps it alive until the loop ends, so
    // `c` and its strings stay valid.
    for (const auto& c : malformed_cases()) {
        auto tok = Tokenizer::from_json(c.json);
        // A fatal check, because there is no error to read once a document has loaded. It leaves
        // the test at that row, so later rows are not tried, whereas a wrong message below lets
        // the loop go on.
        ASSERT_FALSE(tok.has_value()) << c.name;
        // The pointer must be tested first: comparing a string with a null `const char*` is
        // undefined behaviour.
        if (c.expected) {
            EXPECT_EQ(tok.error().message(), c.expected) << c.name;
        } else {
            EXPECT_FALSE(tok.error().message().empty()) << c.name;
        }
    }
}

// Loading accepts a vocabulary that lacks its own `unk_token`; the gap becomes an error only when
// a word has to be replaced by that token.
TEST(MalformedFiles, UnknownTokenMissingFromTheVocabularyFailsOnlyWhenNeeded) {
    auto tok = Tokenizer::from_json(
        R"({"pre_tokenizer": {"type": "WhitespaceSplit"},
            "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                      "max_input_chars_per_word": 100, "vocab": {"a": 0, "##b": 1}}})");
    ASSERT_TRUE(tok) << tok.error().message();
    // Splitting on white space gives "ab" and "a". The first becomes "a" (0) and the continuation
    // "##b" (1), the second is "a" again, hence 0, 1, 0. There is no post-processor here, so no
    // special tokens are added.
    auto fine = tok->encode("ab a", std::nullopt);
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->ids, (std::vector<std::uint32_t>{0, 1, 0}));
    // No vocabulary entry matches the start of "zz", so it needs the unknown token. The whole call
    // fails, although "a" alone could be encoded.
    auto bad = tok->encode("a zz", std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "WordPiece: the unknown token `[UNK]` is not in the vocabulary");
}

// With two special tokens and a limit of 1, the room left for text would be 1 - 2, which in
// unsigned arithmetic wraps to a huge number and would turn truncation off. The test demands an
// error instead.
TEST(MalformedFiles, TruncationBelowTheSpecialTokensIsAnErrorNotAWrap) {
    auto def = fixture_json("bge/tokenizer.json");
    // Changes only the parsed copy in memory, so the fixture on disk and the other tests that read
    // it are unaffected. The nested braces become a JSON object because each inner pair starts
    // with a string.
    def["truncation"] = {{"direction", "Right"}, {"max_length", 1}, {"strategy", "LongestFirst"}, {"stride", 0}};
    // `load_json` aborts the process if loading fails, so this also shows that such a limit is
    // accepted at load time and reported only by `encode`.
    const Tokenizer tok = load_json(def);
    auto e = tok.encode("the cat sat", std::nullopt);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "Truncation error: max_length 1 is smaller than the 2 special tokens added");
    // Passing false leaves the special tokens out, so the limit of 1 can be met: three words are
    // cut to the first, "the", which is 1996.
    auto without = tok.encode("the cat sat", std::nullopt, false);
    ASSERT_TRUE(without);
    EXPECT_EQ(without->ids, (std::vector<std::uint32_t>{1996}));
}

}  // namespace
}  // namespace kavo::tokenizers::testing
