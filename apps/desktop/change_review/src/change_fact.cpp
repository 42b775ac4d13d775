/*
 * Gives the fixed English words and the Chinese display labels for change operations and origins.
 * The returned views refer to string literals and stay valid.
 */
#include "kestravon/change_review/change_fact.h"

namespace kestravon::change_review {

// These words are written to JSON and read back through operation_words in change_review.cpp, so
// both places must be changed together.
std::string_view change_operation_word(ChangeOperation operation) {
    switch (operation) {
        case ChangeOperation::Added:
            return "added";
        case ChangeOperation::Modified:
            return "modified";
        case ChangeOperation::Deleted:
            return "deleted";
        case ChangeOperation::Conflicted:
            return "conflicted";
        case ChangeOperation::Renamed:
            return "renamed";
    }
    // Reached only by a value outside the enumerators, which is treated as a modification.
    return "modified";
}

std::string_view change_operation_label(ChangeOperation operation) {
    switch (operation) {
        case ChangeOperation::Added:
            return "新增";
        case ChangeOperation::Modified:
            return "更新";
        case ChangeOperation::Deleted:
            return "移除";
        case ChangeOperation::Conflicted:
            return "核对";
        case ChangeOperation::Renamed:
            return "移动";
    }
    return "更新";
}

std::string_view change_origin_word(ChangeOrigin origin) {
    switch (origin) {
        case ChangeOrigin::Local:
            return "local";
        case ChangeOrigin::Github:
            return "github";
        case ChangeOrigin::Both:
            return "both";
        case ChangeOrigin::Unknown:
            return "unknown";
    }
    return "unknown";
}

}  // namespace kestravon::change_review
