#pragma once

namespace korvane::utils::tools {

// Base of objects that have an identity: neither copyable nor movable.
class Unique {
protected:
    Unique() = default;
    ~Unique() = default;

public:
    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;
};

// Base of objects that own a resource: movable, never copied.
class DisableCopy {
protected:
    DisableCopy() = default;
    ~DisableCopy() = default;
    DisableCopy(DisableCopy&&) = default;
    DisableCopy& operator=(DisableCopy&&) = default;

public:
    DisableCopy(const DisableCopy&) = delete;
    DisableCopy& operator=(const DisableCopy&) = delete;
};

} // namespace korvane::utils::tools
