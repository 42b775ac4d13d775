// The one shape of a failed system call: its errno value and the name of the call.
//
// Support functions hand OS failures back as this value; each module turns it into its own
// error at its edge (usually under a kind such as Io), keeping the number and the call for
// diagnostics.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

namespace kestravon::support {

struct OsError {
    int errno_value = 0;
    // The failing call or step ("openat", "fsync", "create_directories"); always a literal.
    std::string_view operation;

    // The current errno, taken right after `operation` failed.
    [[nodiscard]] static OsError last(std::string_view operation) { return {errno, operation}; }

    // The system's text for the number ("No such file or directory").
    [[nodiscard]] std::string message() const;
    // "openat: No such file or directory".
    [[nodiscard]] std::string describe() const;

    friend bool operator==(const OsError&, const OsError&) = default;
};

}  // namespace kestravon::support
