#pragma once

#include <korvane/model/generic_element.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::runner {

// Changes the simulated elements of a model on a thread of its own, as a plant's values change
// without anyone writing them: every tick it sets each one to what its simulation gives for the
// time since start().
class Simulator {
public:
    static constexpr std::chrono::milliseconds kTick{100};

    // Keeps the simulated ones of `elements`.
    explicit Simulator(const std::vector<std::shared_ptr<model::GenericElement>>& elements);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Whether any element is simulated; start() does nothing otherwise.
    bool empty() const { return elements_.empty(); }
    void start();
    // Returns once the thread has ended.
    void stop();

private:
    void run();

    std::vector<std::shared_ptr<model::GenericElement>> elements_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace korvane::runner
