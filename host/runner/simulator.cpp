/*
 * Runs one thread that passes the elapsed seconds to every simulated element at each tick until
 * stop() sets the flag.
 */
#include "simulator.hpp"

namespace korvane::runner {

Simulator::Simulator(const std::vector<std::shared_ptr<model::GenericElement>>& elements) {
    for (const auto& element : elements)
        if (element->simulated())
            elements_.push_back(element);
}

Simulator::~Simulator() {
    stop();
}

void Simulator::start() {
    if (!elements_.empty() && !thread_.joinable())
        thread_ = std::thread(&Simulator::run, this);
}

void Simulator::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void Simulator::run() {
    const auto started = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const std::chrono::duration<double> since = std::chrono::steady_clock::now() - started;
        for (const auto& element : elements_)
            element->simulate(since.count());
        // Releases mutex_ while waiting, which lets stop() take it and set the flag; the predicate
        // then ends the wait without sitting out the tick.
        wake_.wait_for(lock, kTick, [this] { return stopping_; });
    }
}

} // namespace korvane::runner
