/*
 * Both handles follow one path: an error stored at creation is returned first, then the weak
 * target is locked and the slot call forwarded.
 */
#include <korvane/data/read_handle.hpp>
#include <korvane/data/write_handle.hpp>

namespace korvane::data {

std::error_code ReadHandle::read(Variant& out) const {
    if (state_ != Error::success)
        return state_;
    // Holding the shared pointer keeps the target alive until readSlot() returns.
    const std::shared_ptr<const HandleTarget> target = target_.lock();
    if (!target)
        return Error::elementGone;
    return target->readSlot(slot_, out);
}

std::error_code WriteHandle::write(const Variant& value) const {
    if (state_ != Error::success)
        return state_;
    const std::shared_ptr<HandleTarget> target = target_.lock();
    if (!target)
        return Error::elementGone;
    return target->writeSlot(slot_, value);
}

} // namespace korvane::data
