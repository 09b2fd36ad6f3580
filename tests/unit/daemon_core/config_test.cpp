/*
 * Checks configuration functions that read the process environment themselves. Each such case
 * creates ScopedEnv guards first, then calls the function, and the guards put the old values back
 * at the end of the block. The environment is shared by the whole process, so these cases must not
 * run at the same time in several threads. The port, listen address and quoting rules need no
 * environment and are called with plain values.
 */
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/debug_quote.hpp"
#include "kavo_embedderd/config/config.hpp"

namespace cfg = kavo_embedderd::config;
using boost::asio::ip::make_address;

namespace {

// Sets or unsets a variable for one test and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copies the old value before changing anything, because the pointer from getenv may
        // become invalid with the next setenv.
        if (const char* old = std::getenv(name)) old_ = old;
        // A null value means the variable is to be unset, which is not the same as setting it to
        // "".
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        // Also undoes changes made to the variable by the tested code, such as a library path
        // exported during the test.
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; the string literals used here
    // do.
    const char* name_;
    // Empty if the variable did not exist, so that it is removed again and not left behind as "".
    std::optional<std::string> old_;
};

std::string addrs_text(const std::vector<boost::asio::ip::tcp::endpoint>& eps) {
    std::string out;
    for (const auto& e : eps) out += (out.empty() ? "" : ",") + cfg::endpoint_text(e);
    return out;
}

}  // namespace

TEST(PortRule, AcceptsDigitsWithOptionalPlusOtherwiseDefault) {
    struct Case {
        std::optional<std::string> text;
        std::uint16_t port;
    } cases[] = {
        {std::nullopt, 8092}, {"8093", 8093}, {"+8093", 8093}, {"0", 0},     {"65535", 65535},
        {"65536", 8092},      {"-1", 8092},   {"", 8092},      {" 8093", 8092}, {"8093 ", 8092},
        {"abc", 8092},        {"+", 8092},    {"++1", 8092},   {"0008093", 8093}, {"99999999999999999999", 8092},
    };
    // The twenty-digit row does not fit even 64 bits, so an overflow while reading digits must
    // also end at the default port.
    for (const auto& c : cases) {
        std::optional<std::string_view> view;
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
        if (c.bind) bind = make_address(c.bind);
        // An IPv6 endpoint is expected in brackets, which keeps the port apart from the colons of
        // the address.
        EXPECT_EQ(addrs_text(cfg::listen_addrs(bind, 8092)), c.expected) << (c.bind ? c.bind : "<none>");
    }
}

TEST(BindAddress, TrimsAndRejectsNonLiterals) {
    {
        ScopedEnv env("KAVO_EMBEDDERD_ADDRESS", " \t10.0.0.5\n ");
        auto a = cfg::bind_address();
        // Stops here if there is no address, since the next line dereferences it.
        ASSERT_TRUE(a);
        EXPECT_EQ(a->to_string(), "10.0.0.5");
    }
    for (const char* bad : {"localhost", "10.0.0", "[::1]", "fe80::1%eth0", "010.0.0.1", "1.2.3.4:80"}) {
        ScopedEnv env("KAVO_EMBEDDERD_ADDRESS", bad);
        EXPECT_FALSE(cfg::bind_address()) << bad;
    }
    for (const char* empty : {"", "   ", "\xC2\xA0"}) {
        ScopedEnv env("KAVO_EMBEDDERD_ADDRESS", empty);
        EXPECT_FALSE(cfg::bind_address());
    }
    // parse_ip hands back its reason through the pointer; bind_address itself gives only an empty
    // result.
    std::string reason;
    EXPECT_FALSE(cfg::parse_ip("localhost", &reason));
    EXPECT_EQ(reason, "invalid IP address syntax");
}

TEST(BindAddress, WarningQuotesTheValue) {
    EXPECT_EQ(kavo::debug_quoted("localhost"), "\"localhost\"");
    EXPECT_EQ(kavo::debug_quoted("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
}

TEST(ModelsDir, EnvironmentThenHomeThenRelative) {
    {
        ScopedEnv m("EMBEDDER_MODELS", "/data/m");
        ScopedEnv h("HOME", "/home/u");
        EXPECT_EQ(cfg::models_dir(), "/data/m");
    }
    {
        // HOME is left alone, because an empty but set value must win before HOME matters.
        ScopedEnv m("EMBEDDER_MODELS", "");
        EXPECT_EQ(cfg::models_dir(), "");  // used verbatim: paths then begin with a slash
    }
    {
        ScopedEnv m("EMBEDDER_MODELS", nullptr);
        ScopedEnv h("HOME", "/home/u");
        EXPECT_EQ(cfg::models_dir(), "/home/u/kavo/var/embedder/models");
    }
    {
        ScopedEnv m("EMBEDDER_MODELS", "\xFF\xFE");  // not UTF-8: counts as unset
        // HOME has to go too, otherwise the result would be the path below it.
        ScopedEnv h("HOME", nullptr);
        EXPECT_EQ(cfg::models_dir(), "./models");
    }
}

TEST(OrtDylibPath, SetValueIsKeptAndNothingIsExportedWithoutCandidates) {
    {
        ScopedEnv e("ORT_DYLIB_PATH", "/nonexistent/libonnxruntime.so");
        cfg::resolve_ort_dylib_path();
        EXPECT_STREQ(std::getenv("ORT_DYLIB_PATH"), "/nonexistent/libonnxruntime.so");
    }
    {
        ScopedEnv e("ORT_DYLIB_PATH", nullptr);
        // The result is seen through the environment: a library that is found gets exported as
        // ORT_DYLIB_PATH.
        cfg::resolve_ort_dylib_path();
        const char* v = std::getenv("ORT_DYLIB_PATH");
        // What to expect depends on the machine, so the test repeats the search in the same order:
        // /usr/local before /usr/lib, and no variable if neither file exists.
        if (::access("/usr/local/onnxruntime/lib/libonnxruntime.so", F_OK) == 0) {
            ASSERT_NE(v, nullptr);
            EXPECT_STREQ(v, "/usr/local/onnxruntime/lib/libonnxruntime.so");
        } else if (::access("/usr/lib/libonnxruntime.so", F_OK) == 0) {
            ASSERT_NE(v, nullptr);
            EXPECT_STREQ(v, "/usr/lib/libonnxruntime.so");
        } else {
            EXPECT_EQ(v, nullptr);
        }
    }
}
