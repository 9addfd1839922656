#pragma once

#include <cstddef>

namespace korvane::plugins::webService {

// How much one batch read may ask for, so that a single request cannot make the host process
// hold gigabytes: the number of endpoints it names (duplicates count), and the size of its answer.
inline constexpr std::size_t kMaxBatchItems = 100'000;
inline constexpr std::size_t kMaxBatchAnswerSize = std::size_t{64} << 20;

// Refuses a batch that names more than kMaxBatchItems endpoints ("413 Payload Too Large"); called
// with the number named so far, before the next one is taken.
void checkBatchItemCount(std::size_t count);

} // namespace korvane::plugins::webService
