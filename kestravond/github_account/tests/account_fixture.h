// What the account tests' GitHub stand-in is set up with: the App's client id, the fixed clock
// and the token endpoint the tests script.
#pragma once

#include <cstdint>

namespace kestravon::github_account::fixture {

inline constexpr std::uint64_t kNow = 1'800'000'000;
inline constexpr const char* kClientId = "Iv1.kestravon-test";
inline constexpr const char* kTokenPath = "/login/oauth/access_token";

}  // namespace kestravon::github_account::fixture
