#include "kestravon/support/ascii.h"

namespace kestravon::support {

std::string ascii_lower(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
        c = ascii_lower(c);
    }
    return folded;
}

}  // namespace kestravon::support
