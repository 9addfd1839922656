#pragma once

#include <boost/asio/detail/executor_op.hpp>
#include <boost/asio/detail/operation.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvane::libhttp {

class StrandRun;

namespace strandRun {

// Hands out a StrandRun's room for the loop's operation that carries its run; there is one at a
// time.
template <class T> struct InRun {
    using value_type = T;
    StrandRun* run;
    template <class U> struct rebind { using other = InRun<U>; };
    InRun(StrandRun* run) noexcept : run(run) {}
    template <class U> InRun(const InRun<U>& other) noexcept : run(other.run) {}
    T* allocate(std::size_t n);
    void deallocate(T*, std::size_t) noexcept {}
    template <class U> bool operator==(const InRun<U>& other) const noexcept {
        return run == other.run;
    }
    template <class U> bool operator!=(const InRun<U>& other) const noexcept {
        return run != other.run;
    }
};

// What the loop runs: the run held in the StrandRun, or, when the loop goes first, nothing, and
// the run is destroyed.
struct Carrier {
    StrandRun* run;
    Carrier(StrandRun* run) noexcept : run(run) {}
    Carrier(Carrier&& other) noexcept : run(std::exchange(other.run, nullptr)) {}
    Carrier& operator=(Carrier&&) = delete;
    ~Carrier();
    void operator()();
};

// The loop's operation for a Carrier, as the loop's executor makes it.
using Operation =
    boost::asio::detail::executor_op<Carrier, InRun<void>, boost::asio::detail::operation>;

} // namespace strandRun

// Where a strand's next run waits for its loop: room for the strand's run itself and for the
// loop's operation that carries it, made with the strand. A strand has at most one run scheduled
// at a time, and it schedules the next one as the last returns, in a destructor; with the room
// made up front, scheduling it allocates nothing, so it cannot fail there.
class StrandRun {
public:
    // A strand's run: its implementation's pointer and the executor below it.
    static constexpr std::size_t kRunSize = 64;

    StrandRun() = default;
    StrandRun(const StrandRun&) = delete;
    StrandRun& operator=(const StrandRun&) = delete;
    ~StrandRun() { discard(); }

    // Takes the run when its room is free; false, with `run` untouched, when it is not.
    template <class Run> bool hold(Run&& run) {
        using Held = std::decay_t<Run>;
        static_assert(sizeof(Held) <= kRunSize && alignof(Held) <= alignof(std::max_align_t),
                      "a strand's run fits in its room");
        if (call_ != nullptr) {
            return false;
        }
        new (run_) Held(std::forward<Run>(run));
        call_ = [](StrandRun& self, bool invoke) {
            Held* held = std::launder(reinterpret_cast<Held*>(self.run_));
            if (!invoke) {
                held->~Held();
                self.call_ = nullptr;
                return;
            }
            Held local(std::move(*held));
            held->~Held();
            self.call_ = nullptr;
            local();
        };
        return true;
    }
    // Runs the run held, its room free again first so that it can schedule the next one.
    void invoke() {
        if (call_ != nullptr) {
            call_(*this, true);
        }
    }
    // Destroys the run held without running it: its loop went before it ran.
    void discard() noexcept {
        if (call_ != nullptr) {
            call_(*this, false);
        }
    }
    void* operation() { return operation_; }

private:
    alignas(std::max_align_t) unsigned char run_[kRunSize];
    alignas(strandRun::Operation) unsigned char operation_[sizeof(strandRun::Operation)];
    void (*call_)(StrandRun&, bool) = nullptr;
};

namespace strandRun {

template <class T> T* InRun<T>::allocate(std::size_t) {
    static_assert(std::is_same_v<T, Operation>, "only the loop's operation for a Carrier");
    return static_cast<T*>(run->operation());
}

inline Carrier::~Carrier() {
    if (run != nullptr) {
        run->discard();
    }
}

inline void Carrier::operator()() {
    std::exchange(run, nullptr)->invoke();
}

} // namespace strandRun

// The executor under a connection's strand: it posts to the connection's loop as the loop's own
// executor does, but into the strand's StrandRun.
class LoopExecutor {
public:
    LoopExecutor(boost::asio::io_context& loop, StrandRun& run) noexcept
        : loop_(&loop), run_(&run) {}

    boost::asio::io_context& query(boost::asio::execution::context_t) const noexcept {
        return *loop_;
    }
    boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
        return never_
                   ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
                   : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
    }
    LoopExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept {
        LoopExecutor never = *this;
        never.never_ = true;
        return never;
    }
    LoopExecutor require(boost::asio::execution::blocking_t::possibly_t) const noexcept {
        LoopExecutor possibly = *this;
        possibly.never_ = false;
        return possibly;
    }

    // Never runs `f` before it returns. Only the strand above calls it, with its run.
    template <class Function> void execute(Function&& f) const {
        if (run_->hold(std::forward<Function>(f))) {
            boost::asio::execution::execute(
                boost::asio::require(
                    loop_->get_executor(), boost::asio::execution::blocking.never,
                    boost::asio::execution::allocator(strandRun::InRun<void>{run_})),
                strandRun::Carrier{run_});
            return;
        }
        // The room is taken, which a strand never does: posted as by the loop's own executor.
        boost::asio::execution::execute(
            boost::asio::require(loop_->get_executor(), boost::asio::execution::blocking.never),
            std::forward<Function>(f));
    }

    friend bool operator==(const LoopExecutor& a, const LoopExecutor& b) noexcept {
        return a.loop_ == b.loop_ && a.run_ == b.run_ && a.never_ == b.never_;
    }
    friend bool operator!=(const LoopExecutor& a, const LoopExecutor& b) noexcept {
        return !(a == b);
    }

private:
    boost::asio::io_context* loop_;
    StrandRun* run_;
    bool never_ = false;
};

// Strands made up front, one for each connection the kit may hold and a few more, since Asio
// cannot survive a failed allocation while it makes one. A connection leases one for its life;
// strands are made in turn on the loops, and leased oldest-returned first, so connections go to
// the loops in turn.
//
//   Strands strands(count);                   // before the loops: they run in its memory
//   Strands::Lease own = strands.make(loops); // once the loops are there
//   if (std::optional<Strands::Lease> lease = strands.take()) ... lease->strand()
//   strands.release();                        // before the loops go
class Strands {
public:
    using Strand = boost::asio::strand<LoopExecutor>;

    class Lease {
    public:
        Lease(Lease&& other) noexcept
            : strands_(std::exchange(other.strands_, nullptr)), index_(other.index_) {}
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (strands_ != nullptr) {
                strands_->give(index_);
            }
        }
        const Strand& strand() const { return strands_->strands_[index_]; }

    private:
        friend class Strands;
        Lease(Strands& strands, std::size_t index) noexcept : strands_(&strands), index_(index) {}
        Strands* strands_;
        std::size_t index_;
    };

    explicit Strands(std::size_t count);
    Strands(const Strands&) = delete;
    Strands& operator=(const Strands&) = delete;

    // Makes the strands, in turn on each loop, and leases the first to the caller.
    Lease make(const std::vector<boost::asio::io_context*>& loops);
    // A strand that no connection holds, if there is one.
    std::optional<Lease> take() noexcept;
    // Drops the kit's own references to the strands, which must go before their loops.
    void release() noexcept;

private:
    void give(std::size_t index) noexcept;

    std::unique_ptr<StrandRun[]> runs_;
    std::vector<Strand> strands_;
    std::mutex mutex_;
    // Indices of the strands not leased, in the order they came back: a ring of strands_.size().
    std::unique_ptr<std::size_t[]> free_;
    std::size_t count_;
    std::size_t first_ = 0;
    std::size_t available_ = 0;
};

} // namespace korvane::libhttp
