// A daemon stand-in for ChildLifetimeTest.CurlEndsWhenItsParentDies: it
// downloads <url> to <dest> the way the daemon does, and the test kills it in
// the middle of that. The fake curl's behaviour comes from the environment.
#include <cstdio>

#include "kavo_embedder_lib/download/download.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <url> <dest>\n", argv[0]);
        return 2;
    }
    return kavo::download::download_file(argv[1], argv[2], {}) ? 0 : 1;
}
