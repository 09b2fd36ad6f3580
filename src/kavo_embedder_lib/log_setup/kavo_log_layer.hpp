#pragma once
// The file layer: every event that passed the filter becomes one record of the
// rotating file logger, filed under the event's target (the default source when
// the target is empty or "log", which is what records of the plain facade carry).
#include <cstdint>
#include <memory>
#include <string>

#include "file_logger/logger.hpp"
#include "log/pipeline.hpp"

namespace kavo::log_setup {

inline constexpr std::string_view DEFAULT_SOURCE = "kavo_embedderd";

// Level codes of file records: TRACE and DEBUG 0, INFO 10, WARN 30, ERROR 254.
std::uint8_t level_code(kavo::log::Level level) noexcept;

class KavoLogLayer final : public kavo::log::Layer {
public:
    KavoLogLayer(std::shared_ptr<kavo::file_logger::Logger> logger, std::string default_source)
        : default_source_(std::move(default_source)), logger_(std::move(logger)) {}

    void on_event(const kavo::log::Event& event) noexcept override;

    std::string_view source_for(std::string_view target) const noexcept {
        return target.empty() || target == "log" ? std::string_view(default_source_) : target;
    }

private:
    const std::string default_source_;
    const std::shared_ptr<kavo::file_logger::Logger> logger_;
};

}  // namespace kavo::log_setup
