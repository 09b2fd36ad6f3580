/*
 * Checks how environment values turn into daemon settings and startup warnings. Tests of whole
 * settings go through the local read helper, which answers read_settings from a map, so the
 * variables of the machine running the tests have no influence; they then compare fields and the
 * list of warnings. The port and listen address rules are called directly with tables of inputs.
 * Only the last test works on the real process environment, because it must show that looking for
 * the ONNX Runtime library leaves ORT_DYLIB_PATH as it was.
 */
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/debug_quote.hpp"
#include "common/endpoint_text.hpp"
#include "kavo_embedderd/config/config.hpp"
#include "kavo_embedderd/config/settings.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace cfg = kavo::embedderd::config;
using boost::asio::ip::make_address;

namespace {

// Settings from a table of variables; everything else unset.
cfg::Settings read(std::map<std::string, std::string> vars, std::size_t descriptor_limit = 1 << 20) {
    // The callback owns the map and keeps unset apart from set but empty: a name missing from the
    // map gives nullopt, a name mapped to "" gives an empty string. With the default limit of 1 <<
    // 20 descriptors the connection cap stays at its own default; the cap test passes small limits
    // instead.
    return cfg::read_settings(
        [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        },
        descriptor_limit);
}

// Joins the endpoints with commas in the order given, so a comparison with the result checks their
// order and number as well as their text.
std::string addrs_text(const std::vector<boost::asio::ip::tcp::endpoint>& eps) {
    std::string out;
    for (const auto& e : eps) out += (out.empty() ? "" : ",") + kavo::endpoint_text(e);
    return out;
}

}  // namespace

// The whole text must be a number that fits 16 bits. 65536 gives 8092 rather than wrapping to 0,
// and 0 itself is a valid port, so it must not be taken for a failure. Leading zeros are harmless
// (0008093 is 8093), but blanks are not trimmed and a second plus is refused.
TEST(PortRule, AcceptsDigitsWithOptionalPlusOtherwiseDefault) {
    struct Case {
        std::optional<std::string> text;
        std::uint16_t port;
    } cases[] = {
        {std::nullopt, 8092}, {"8093", 8093}, {"+8093", 8093}, {"0", 0},          {"65535", 65535},
        {"65536", 8092},      {"-1", 8092},   {"", 8092},      {" 8093", 8092},   {"8093 ", 8092},
        {"abc", 8092},        {"+", 8092},    {"++1", 8092},   {"0008093", 8093}, {"99999999999999999999", 8092},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> view;
        // The view borrows the characters of the table row, which outlives the call. An unset row
        // leaves the view empty, which is different from a view of "".
        if (c.text) view = *c.text;
        EXPECT_EQ(cfg::parse_port(view), c.port) << (c.text ? *c.text : "<unset>");
    }
}

TEST(ListenAddrs, FollowTheBindAddressTable) {
    struct Case {
        const char* bind;  // nullptr: none
        const char* expected;
    } cases[] = {
        {nullptr, "127.0.0.1:8092"},
        {"127.0.0.2", "127.0.0.1:8092"},
        {"::1", "127.0.0.1:8092"},
        {"0.0.0.0", "0.0.0.0:8092"},
        {"::", "[::]:8092"},
        {"10.0.0.5", "127.0.0.1:8092,10.0.0.5:8092"},
        {"fe80::2", "127.0.0.1:8092,[fe80::2]:8092"},
    };
    for (const auto& c : cases) {
        std::optional<boost::asio::ip::address> bind;
        // make_address throws on text it cannot parse, so a mistyped row fails the test instead of
        // passing as "no address".
        if (c.bind) bind = make_address(c.bind);
        EXPECT_EQ(addrs_text(cfg::listen_addrs(bind, 8092)), c.expected) << (c.bind ? c.bind : "<none>");
    }
}

TEST(BindAddress, TrimsAndRejectsNonLiteralsWithOneWarning) {
    {
        // Blanks, tabs and newlines around the address are removed before parsing, and a value
        // that needed trimming is still accepted without a warning.
        auto s = read({{"KAVO_EMBEDDERD_ADDRESS", " \t10.0.0.5\n "}});
        ASSERT_TRUE(s.bind_address);
        EXPECT_EQ(s.bind_address->to_string(), "10.0.0.5");
        EXPECT_TRUE(s.warnings.empty());
    }
    // Near misses of an IP literal: a host name, three octets, brackets, a zone suffix, an octet
    // with a leading zero, and an address with a port. Each must leave the bind address unset.
    for (const char* bad : {"localhost", "10.0.0", "[::1]", "fe80::1%eth0", "010.0.0.1", "1.2.3.4:80"}) {
        auto s = read({{"KAVO_EMBEDDERD_ADDRESS", bad}});
        EXPECT_FALSE(s.bind_address) << bad;
        // Stops the test unless there is exactly one warning, because the next checks index the
        // first element.
        ASSERT_EQ(s.warnings.size(), 1u) << bad;
        EXPECT_EQ(s.warnings[0].target, "kavo_embedderd");
        EXPECT_EQ(s.warnings[0].message, "KAVO_EMBEDDERD_ADDRESS=" + kavo::debug_quoted(bad) +
                                             " is not a valid IP: invalid IP address syntax — ignoring");
    }
    // A value that is blank after trimming counts as unset, so it costs no warning. The last entry
    // is a no-break space in UTF-8, so trimming has to know more than the ASCII blanks.
    for (const char* empty : {"", "   ", "\xC2\xA0"}) {
        auto s = read({{"KAVO_EMBEDDERD_ADDRESS", empty}});
        EXPECT_FALSE(s.bind_address);
        EXPECT_TRUE(s.warnings.empty());
    }
}

TEST(ModelsDir, EnvironmentThenHomeThenRelative) {
    // EMBEDDER_MODELS wins although HOME is set too.
    EXPECT_EQ(read({{"EMBEDDER_MODELS", "/data/m"}, {"HOME", "/home/u"}}).models_dir, "/data/m");
    EXPECT_EQ(read({{"EMBEDDER_MODELS", ""}}).models_dir, "");  // used verbatim: paths then begin with a slash
    // Without EMBEDDER_MODELS the fixed path below HOME is used; the last case below has neither a
    // usable value nor HOME and so ends at the relative directory.
    EXPECT_EQ(read({{"HOME", "/home/u"}}).models_dir, "/home/u/kavo/var/embedder/models");
    EXPECT_EQ(read({{"EMBEDDER_MODELS", "\xFF\xFE"}}).models_dir, "./models");  // not UTF-8: counts as unset
}

TEST(Settings, UnsetValuesGiveTheDefaults) {
    // HOME is unset here as well, which is why the model cache directory below is expected to be
    // relative.
    const auto defaults = read({});
    EXPECT_EQ(defaults.port, 8092);
    EXPECT_EQ(defaults.max_queued_calls, cfg::DEFAULT_MAX_QUEUED_CALLS);
    EXPECT_EQ(defaults.inference.session.intra_op_threads, 4);
    EXPECT_EQ(defaults.inference.max_inputs, 4096u);
    EXPECT_TRUE(defaults.inference.length_bucketing);
    EXPECT_TRUE(defaults.inference.session.prepacking);
    EXPECT_EQ(defaults.inference.session.model_cache_dir, "./model-cache");
    EXPECT_FALSE(defaults.inference.session.graph_save_limit);  // grows with each model file
    EXPECT_EQ(defaults.download.stall_timeout, std::chrono::seconds(300));
    EXPECT_EQ(defaults.limits.max_connections, cfg::DEFAULT_MAX_CONNECTIONS);
    EXPECT_EQ(defaults.proc_socket_path, "/tmp/kavo/var/sockets/kavo_proc/rpc.sock");
    // Settings only carry what ORT_DYLIB_PATH says. The search through candidate paths is a
    // separate step, resolve_ort_dylib_path, tested at the end.
    EXPECT_FALSE(defaults.ort_library_path);
    EXPECT_TRUE(defaults.warnings.empty());
}

// Every value that is set but cannot be used keeps the default and costs one
// warning naming the variable, the value and the default.
TEST(Settings, EachRejectedValueWarnsOnceAndKeepsTheDefault) {
    using Field = std::function<std::string(const cfg::Settings&)>;
    // Turns numbers and booleans alike into text, so that one Field type can serve settings of
    // different types.
    auto text = [](auto v) { return fmt::format("{}", v); };
    struct Case {
        const char* name;
        const char* value;
        Field field;          // the setting the variable sets, as text
        std::string warning;  // after "NAME=\"value\" is not "
        // Most rows use this target; the download stall row overrides it because its warning is
        // logged under the download library's name.
        std::string target = "kavo_embedderd";
    };
    // The upper bound is the largest size_t, which depends on the platform, so the text is built
    // instead of written out.
    const std::string any_size = fmt::format("a whole number from 1 to {}", SIZE_MAX);
    // Several values sit one step outside their range (0, 257, 10001, 86401); others are numbers
    // in a form that is not accepted, such as 8k, 1e6 or 12 MB. The empty string for
    // MAX_BUFFERED_BYTES shows that, unlike for the address, set but empty is a rejected value
    // here. The graph save row compares has_value(), since its default is no fixed limit at all.
    const Case cases[] = {
        {"KAVO_EMBEDDERD_MAX_QUEUED_CALLS", "0", [&](auto& s) { return text(s.max_queued_calls); },
         "a whole number from 1 to 1048576 — using 128"},
        {"KAVO_EMBEDDERD_RUN_TARGET_MS", "10001", [&](auto& s) { return text(s.run_target.count()); },
         "a whole number from 1 to 10000 — using 20"},
        {"KAVO_EMBEDDERD_MICRO_BATCHING", "true", [&](auto& s) { return text(s.micro_batching); }, "1 or 0 — using 1"},
        {"KAVO_EMBEDDERD_THREAD_SPINNING", "2", [&](auto& s) { return text(s.thread_spinning); }, "1 or 0 — using 1"},
        {"KAVO_EMBEDDERD_INTRA_THREADS", "257", [&](auto& s) { return text(s.inference.session.intra_op_threads); },
         "a whole number from 0 to 256 — using 4"},
        {"KAVO_EMBEDDERD_MAX_BATCH_TOKENS", "8k", [&](auto& s) { return text(s.inference.max_batch_tokens); },
         "a whole number from 1 to 1099511627776 — using 8192"},
        {"KAVO_EMBEDDERD_MAX_INPUTS", "-3", [&](auto& s) { return text(s.inference.max_inputs); },
         "a whole number from 1 to 1099511627776 — using 4096"},
        {"KAVO_EMBEDDERD_LENGTH_BUCKETING", "yes", [&](auto& s) { return text(s.inference.length_bucketing); },
         "1 or 0 — using 1"},
        {"KAVO_EMBEDDERD_PREPACKING", "off", [&](auto& s) { return text(s.inference.session.prepacking); },
         "1 or 0 — using 1"},
        {"KAVO_EMBEDDERD_GRAPH_SAVE_TIMEOUT_SECS", "0",
         [&](auto& s) { return text(s.inference.session.graph_save_limit.has_value()); },
         "a whole number from 1 to 604800 — using 120 + 60 per 100 MiB of the model file"},
        {"KAVO_EMBEDDERD_MAX_BODY_BYTES", "1e6", [&](auto& s) { return text(s.limits.max_body_bytes); },
         any_size + " — using 33554432"},
        {"KAVO_EMBEDDERD_MAX_BUFFERED_BYTES", "", [&](auto& s) { return text(s.limits.max_buffered_body_bytes); },
         any_size + " — using 268435456"},
        {"KAVO_EMBEDDERD_MAX_BUFFERED_ANSWER_BYTES", "12 MB",
         [&](auto& s) { return text(s.limits.max_buffered_answer_bytes); }, any_size + " — using 268435456"},
        {"KAVO_EMBEDDERD_REQUEST_TIMEOUT_SECS", "86401", [&](auto& s) { return text(s.limits.request_timeout_secs); },
         "a whole number from 1 to 86400 — using 60"},
        {"KAVO_EMBEDDERD_DOWNLOAD_STALL_SECS", "soon", [&](auto& s) { return text(s.download.stall_timeout.count()); },
         "a positive number of seconds — using 300", "kavo_embedder_lib::download"},
    };
    const auto defaults = read({});
    // Each row sets one variable alone, so a single warning can only come from that variable.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = read({{c.name, c.value}});
        // The default is taken from a run with nothing set, so this line needs no literal numbers;
        // the warning text further down does spell the default out and has to change with it.
        EXPECT_EQ(c.field(s), c.field(defaults));
        ASSERT_EQ(s.warnings.size(), 1u);
        EXPECT_EQ(s.warnings[0].target, c.target);
        // For example, 257 threads must give: KAVO_EMBEDDERD_INTRA_THREADS="257" is not a whole
        // number from 0 to 256 — using 4.
        EXPECT_EQ(s.warnings[0].message,
                  std::string(c.name) + "=" + kavo::debug_quoted(c.value) + " is not " + c.warning);
    }
}

// A bad port and a bad log filter fall back without a word, as documented for
// them; a value that is not UTF-8 counts as unset.
TEST(Settings, SomeValuesFallBackSilently) {
    // The last two values are broken UTF-8: 0xFF never occurs in it, and 0xC3 starts a two-byte
    // character that is not finished. Had they counted as set, they would have cost a warning, as
    // in the test above.
    const std::map<std::string, std::string> cases[] = {
        {{"KAVO_EMBEDDERD_PORT", "80 80"}},
        {{"KAVO_EMBEDDERD_LOG", "nonsense=level"}},
        {{"KAVO_EMBEDDERD_MAX_INPUTS", "\xFF"}},
        {{"KAVO_EMBEDDERD_PREPACKING", "\xC3"}},
    };
    for (const auto& vars : cases) {
        const auto s = read(vars);
        // The streamed text is evaluated only if the check fails, and then there is at least one
        // warning, so index 0 is not read from an empty list.
        EXPECT_TRUE(s.warnings.empty()) << vars.begin()->first << ": " << s.warnings[0].message;
    }
}

TEST(Settings, SetValuesReachTheirPlace) {
    // The three byte limits get different numbers (1000, 5000, 6000), so a value stored in the
    // wrong one of these fields is noticed.
    const auto s = read({{"KAVO_EMBEDDERD_PORT", "+9000"},
                         {"KAVO_EMBEDDERD_MAX_QUEUED_CALLS", " 7 "},
                         {"KAVO_EMBEDDERD_INTRA_THREADS", "0"},
                         {"KAVO_EMBEDDERD_MAX_BATCH_TOKENS", "512"},
                         {"KAVO_EMBEDDERD_MAX_INPUTS", "9"},
                         {"KAVO_EMBEDDERD_LENGTH_BUCKETING", "1"},
                         {"KAVO_EMBEDDERD_MAX_BODY_BYTES", "1000"},
                         {"KAVO_EMBEDDERD_MAX_BUFFERED_BYTES", "5000"},
                         {"KAVO_EMBEDDERD_MAX_BUFFERED_ANSWER_BYTES", "6000"},
                         {"KAVO_EMBEDDERD_REQUEST_TIMEOUT_SECS", "3"},
                         {"KAVO_EMBEDDERD_DOWNLOAD_STALL_SECS", "2"},
                         {"KAVO_EMBEDDERD_GRAPH_SAVE_TIMEOUT_SECS", "90"},
                         {"KAVO_EMBEDDERD_LOG", "debug"},
                         {"KAVO_PROC_SOCKET", "/run/p.sock"},
                         {"HOME", "/home/u"},
                         {"ORT_DYLIB_PATH", "/opt/ort.so"}});
    EXPECT_EQ(s.port, 9000);
    // The variable was set to " 7 ", so blanks around a number are accepted at this level, whereas
    // parse_port refuses them.
    EXPECT_EQ(s.max_queued_calls, 7u);
    // Zero is a valid thread count and must not be mistaken for unset, which would give 4.
    EXPECT_EQ(s.inference.session.intra_op_threads, 0);
    EXPECT_EQ(s.inference.max_batch_tokens, 512u);
    EXPECT_EQ(s.inference.max_inputs, 9u);
    EXPECT_TRUE(s.inference.length_bucketing);
    // Follows from HOME alone, as does the log directory below; neither has a variable of its own
    // in this table.
    EXPECT_EQ(s.inference.session.model_cache_dir, "/home/u/kavo/var/embedder/model-cache");
    EXPECT_EQ(s.limits.max_body_bytes, 1000u);
    EXPECT_EQ(s.limits.max_buffered_body_bytes, 5000u);
    EXPECT_EQ(s.limits.max_buffered_answer_bytes, 6000u);
    EXPECT_EQ(s.limits.request_timeout_secs, 3u);
    EXPECT_EQ(s.download.stall_timeout, std::chrono::seconds(2));
    // Compares an optional with a duration, so it also fails if no limit was stored.
    EXPECT_EQ(s.inference.session.graph_save_limit, std::chrono::seconds(90));
    EXPECT_TRUE(s.tracing.filter.enabled(kavo::log::Level::Debug, "kavo_embedderd"));
    EXPECT_EQ(s.tracing.log_dir, "/home/u/kavo/var/logs");
    EXPECT_EQ(s.proc_socket_path, "/run/p.sock");
    EXPECT_EQ(s.ort_library_path, "/opt/ort.so");
    EXPECT_TRUE(s.warnings.empty());
}

// The cap depends on the descriptor limit passed as the second argument: 1024 less the reserve
// leaves 896, which is both the default and the largest value accepted.
TEST(Settings, ConnectionCapLeavesRoomForOtherDescriptors) {
    EXPECT_EQ(read({}, 1024).limits.max_connections, 1024u - cfg::RESERVED_DESCRIPTORS);
    const auto too_many = read({{"KAVO_EMBEDDERD_MAX_CONNECTIONS", "5000"}}, 1024);
    EXPECT_EQ(too_many.limits.max_connections, 1024u - cfg::RESERVED_DESCRIPTORS);  // more than there is room for
    ASSERT_EQ(too_many.warnings.size(), 1u);
    // The range in the message follows the descriptor limit, so 5000 is refused here and falls
    // back to the cap of 896.
    EXPECT_EQ(too_many.warnings[0].message,
              "KAVO_EMBEDDERD_MAX_CONNECTIONS=\"5000\" is not a whole number from 1 to 896 — using 896");
    EXPECT_EQ(read({{"KAVO_EMBEDDERD_MAX_CONNECTIONS", "100"}}, 1024).limits.max_connections, 100u);
    // The reserve is larger than this limit, so subtracting it would go below zero; half of the
    // limit is used instead, 100 / 2 = 50.
    EXPECT_EQ(read({}, 100).limits.max_connections, 50u);
}

TEST(OrtDylibPath, SetValueIsKeptOtherwiseTheFirstCandidateThatExistsAndTheEnvironmentStaysAsFound) {
    const kavo_test::TempDir dir;
    // These strings must stay alive and unchanged for the whole test, since the candidate lists
    // below hold pointers into them. The absent file is only named, never created.
    const std::string absent = dir.file("absent.so"), first = dir.file("first.so"), second = dir.file("second.so");
    // An empty file is enough: the lookup is expected to go by existence, not to load the library.
    kavo_test::write_file(first, "");
    kavo_test::write_file(second, "");
    // In the second row the file called second is listed before first and must win, which shows
    // that the order of the list decides.
    struct Case {
        const char* why;
        std::optional<std::string> given;
        std::vector<const char*> candidates;
        std::optional<std::string> found;
    } cases[] = {
        {"the operator's value wins, even over a library that exists",
         "/nonexistent/libonnxruntime.so",
         {first.c_str()},
         "/nonexistent/libonnxruntime.so"},
        {"the first existing candidate in order",
         std::nullopt,
         {absent.c_str(), second.c_str(), first.c_str()},
         second},
        {"no candidate exists", std::nullopt, {absent.c_str()}, std::nullopt},
        {"no candidates", std::nullopt, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        kavo_test::ScopedEnv env;
        // The daemon reads ORT_DYLIB_PATH into `given`; the path found goes to
        // the loader as a value, and the environment is not written.
        if (c.given)
            env.set("ORT_DYLIB_PATH", *c.given);
        else
            env.unset("ORT_DYLIB_PATH");
        // The result is compared as an optional, so "nothing found" has to be nullopt and not an
        // empty path.
        EXPECT_EQ(cfg::resolve_ort_dylib_path(c.given, c.candidates), c.found);
        const char* after = std::getenv("ORT_DYLIB_PATH");
        // Must match what was set before the call. In the row where second is found, the variable
        // still has to be unset afterwards.
        EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, c.given);
    }
}
