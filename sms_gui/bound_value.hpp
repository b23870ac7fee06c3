// A value that widgets show and edit, with write traces.
//
// Every set() notifies every listener, even when the value does not change: handlers bound to a
// write (the source type, the XML path) must run on each write, which Qt's own change signals do
// not do for an unchanged value.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include <QString>

namespace sms_gui {

template <typename T>
class BoundValue {
public:
    using Listener = std::function<void(const T&)>;

    BoundValue() = default;
    explicit BoundValue(T initial) : value_(std::move(initial)) {}
    BoundValue(const BoundValue&) = delete;
    BoundValue& operator=(const BoundValue&) = delete;

    const T& get() const { return value_; }

    void set(T value) {
        value_ = std::move(value);
        // Listeners may add listeners; iterate over a copy so a new one does not see this write.
        const auto listeners = listeners_;
        for (const auto& listener : listeners) listener(value_);
    }

    // Runs after every write; the value given at creation runs nothing.
    void add_trace(Listener listener) { listeners_.push_back(std::move(listener)); }

    std::size_t trace_count() const { return listeners_.size(); }

private:
    T value_{};
    std::vector<Listener> listeners_;
};

using BoundText = BoundValue<QString>;
using BoundBool = BoundValue<bool>;

}  // namespace sms_gui
