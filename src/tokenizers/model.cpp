/*
 * Picks the model class for a JSON object, by its "type" member or, without one, by the shape of
 * the object, and hands the whole object to that class's parser.
 */
#include "tokenizers/model.hpp"

#include <fmt/format.h>

#include "tokenizers/unigram.hpp"
#include "tokenizers/wordpiece.hpp"

namespace kavo::tokenizers {

Result<ModelPtr> parse_model(const Json& j, std::string_view where) {
    if (!j.is_object()) return fail(fmt::format("{}: expected an object, found {}", where, json_kind(j)));
    std::string type;
    // An absent or null type leads to the guesses below, but a type of the wrong kind is an error
    // and is not guessed around.
    if (const Json* t = optional_member(j, "type")) {
        if (!t->is_string()) return fail(fmt::format("{}.type: expected a string, found {}", where, json_kind(*t)));
        type = t->get<std::string>();
    } else if (j.contains("continuing_subword_prefix") && j.contains("max_input_chars_per_word")) {
        type = "WordPiece";  // files from before models carried their type
    } else if (j.contains("vocab") && j["vocab"].is_array()) {
        // Only an array counts; an object-valued vocab without the WordPiece members ends in the
        // missing-type error.
        type = "Unigram";
    } else {
        return fail(fmt::format("{}: missing field `type`", where));
    }
    if (type == "WordPiece") return WordPiece::parse(j, where);
    if (type == "Unigram") return Unigram::parse(j, where);
    return fail(fmt::format("{}: unsupported model type `{}` (supported: WordPiece, Unigram)", where, type));
}

}  // namespace kavo::tokenizers
