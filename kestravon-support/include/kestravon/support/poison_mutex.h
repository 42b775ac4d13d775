// A mutex over a value that becomes unusable when a holder fails.
//
// "Fails" here means an exception leaves the scope of a guard: the state behind the lock may
// then be half-changed, so every later lock() answers nothing and the caller reports its own
// "unavailable" error instead of using that state.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace kestravon::support {

template <typename T>
class PoisonMutex {
  public:
    class Guard {
      public:
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
                owner_->poisoned_ = true;
            }
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

      private:
        friend class PoisonMutex;
        explicit Guard(PoisonMutex& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        PoisonMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    PoisonMutex() = default;
    explicit PoisonMutex(T value) : value_(std::move(value)) {}
    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    // Nothing when a holder failed before.
    [[nodiscard]] std::optional<Guard> lock() {
        Guard guard(*this);
        if (poisoned_) {
            return std::nullopt;
        }
        return std::optional<Guard>(std::move(guard));
    }

  private:
    std::mutex mutex_;
    bool poisoned_ = false;  // read and written only under mutex_
    T value_;
};

}  // namespace kestravon::support
