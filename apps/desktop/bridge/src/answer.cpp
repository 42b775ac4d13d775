/*
 * Settles which answer goes out: an atomic exchange picks one caller before the sink runs, so
 * answered() may be true while delivery is still under way.
 */
#include "kestravon/bridge/answer.h"

namespace kestravon::bridge {

bool Answer::operator()(BridgeAnswer answer) const {
    bool expected = false;
    if (!state_->done.compare_exchange_strong(expected, true)) {
        return false;
    }
    state_->sink(std::move(answer));
    return true;
}

}  // namespace kestravon::bridge
