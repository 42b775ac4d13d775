// The two keyword classifiers of the change review.
//
// Both are pure functions of their text: the text is lower-cased with the full Unicode
// mapping and tested for plain substrings of fixed keyword lists, with no word boundaries
// and no weighting ("hr" inside "three" counts). The review applies them to the path of every
// reviewed file and to the text of every content evidence item.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kestravon/change_review/change_review.h"

namespace kestravon::change_review {

// The business categories that the text touches, in ascending order of their UTF-8 bytes,
// without repetition; empty when none.
[[nodiscard]] std::vector<std::string> classify_domains(std::string_view text);

// "restricted" when the text holds a restricted keyword (identity papers, pay, passwords,
// keys, tokens, pasted GitHub tokens or PEM blocks); else "confidential" when it touches a
// confidential category; else "normal".
[[nodiscard]] SensitivityLevel classify_sensitivity(std::string_view text);

}  // namespace kestravon::change_review
