// The process's umask for the length of a scope, given back afterwards.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace kestravon::testing {

class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;
    ~ScopedUmask() { ::umask(previous_); }

  private:
    mode_t previous_;
};

}  // namespace kestravon::testing
