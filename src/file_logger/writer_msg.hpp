#pragma once
// What producers and shutdown send to the writer thread.
#include <future>
#include <memory>
#include <string>
#include <variant>

namespace kavo::file_logger {

struct RecordMsg {
    std::string path;  // target file
    std::string line;  // finished line, newline included
};
struct FlushMsg {};
struct ShutdownMsg {
    std::shared_ptr<std::promise<void>> reply;  // answered once the queue is drained
};

using WriterMsg = std::variant<RecordMsg, FlushMsg, ShutdownMsg>;

}  // namespace kavo::file_logger
