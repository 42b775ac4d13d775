#include "kestravon/support/os_error.h"

#include <cstring>

namespace kestravon::support {

std::string OsError::message() const {
    // strerror_r in its GNU form: the text may or may not land in the buffer.
    char buffer[256];
    return ::strerror_r(errno_value, buffer, sizeof buffer);
}

std::string OsError::describe() const {
    std::string text(operation);
    if (!text.empty()) {
        text += ": ";
    }
    text += message();
    return text;
}

}  // namespace kestravon::support
