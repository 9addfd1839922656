/*
 * Leases strands from a fixed pool through a ring of free indices: take() draws at first_, a
 * lease's end puts its index behind the last free one, and take() finds nothing before make() or
 * after release().
 */
#include "libhttp/Strands.hpp"

namespace korvane::libhttp {

Strands::Strands(std::size_t count)
    : runs_(std::make_unique<StrandRun[]>(count)), free_(std::make_unique<std::size_t[]>(count)),
      count_(count) {
    strands_.reserve(count);
}

Strands::Lease Strands::make(const std::vector<boost::asio::io_context*>& loops) {
    for (std::size_t i = 0; i < count_; ++i) {
        strands_.emplace_back(LoopExecutor(*loops[i % loops.size()], runs_[i]));
        free_[i] = i;
    }
    available_ = count_ - 1;
    first_ = 1 % count_;
    return Lease(*this, 0);
}

std::optional<Strands::Lease> Strands::take() noexcept {
    std::lock_guard lock(mutex_);
    // Leases returned after release() still raise available_, so the empty vector needs its own
    // test.
    if (available_ == 0 || strands_.empty()) {
        return std::nullopt;
    }
    const std::size_t index = free_[first_];
    first_ = (first_ + 1) % count_;
    --available_;
    return Lease(*this, index);
}

void Strands::give(std::size_t index) noexcept {
    std::lock_guard lock(mutex_);
    // With 4 strands, first_ 3 and 2 available, the index goes to slot 1.
    free_[(first_ + available_) % count_] = index;
    ++available_;
}

void Strands::release() noexcept {
    std::lock_guard lock(mutex_);
    strands_.clear();
}

} // namespace korvane::libhttp
