// A stand-in for a runtime library that is too old: it exports the entry point
// but offers no API version 24.
#include <cstdint>

namespace {

const void* const* get_api(std::uint32_t) { return nullptr; }
const char* version_string() { return "1.9.0"; }

struct ApiBase {
    const void* const* (*GetApi)(std::uint32_t);
    const char* (*GetVersionString)();
};

const ApiBase base{get_api, version_string};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ApiBase* OrtGetApiBase() { return &base; }
