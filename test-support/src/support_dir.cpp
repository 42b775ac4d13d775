#include "kestravon/testing/support_dir.h"

namespace kestravon::testing {

// The one place the source tree's folder is compiled in: the tests' translation units carry no
// path of the checkout, so a compiler cache serves them whichever folder holds the tree.
std::filesystem::path support_dir() {
    return KESTRAVON_TEST_SUPPORT_DIR;
}

}  // namespace kestravon::testing
