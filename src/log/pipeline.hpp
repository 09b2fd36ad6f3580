#pragma once
// A pipeline made of one run-time filter and a stack of layers. Every event that
// passes the filter is offered to each layer in order; a layer picks what it wants.
#include <memory>
#include <vector>

#include "log/filter.hpp"
#include "log/log.hpp"

namespace kavo::log {

class Layer {
public:
    virtual ~Layer() = default;
    virtual void on_event(const Event& event) noexcept = 0;
};

class LayeredPipeline final : public Pipeline {
public:
    LayeredPipeline(Filter filter, std::vector<std::unique_ptr<Layer>> layers)
        : filter_(std::move(filter)), layers_(std::move(layers)) {}

    bool enabled(Level level, std::string_view target) const noexcept override {
        return filter_.enabled(level, target);
    }
    void dispatch(const Event& event) noexcept override {
        for (const auto& layer : layers_) layer->on_event(event);
    }

    const Filter& filter() const noexcept { return filter_; }

private:
    const Filter filter_;
    const std::vector<std::unique_ptr<Layer>> layers_;
};

}  // namespace kavo::log
