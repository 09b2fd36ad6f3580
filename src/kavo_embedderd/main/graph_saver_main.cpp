// kavo_embedderd_graph_saver: writes one model's optimised graph into the
// daemon's model cache, run by the daemon as a child process (see
// kavo_embedder_lib/ml/graph_saver.hpp for why it is a process of its own).
#include "kavo_embedder_lib/ml/graph_saver.hpp"

int main(int argc, char** argv) { return kavo::ml::run_graph_saver(argc, argv); }
