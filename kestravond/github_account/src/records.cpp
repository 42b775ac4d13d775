/*
 * Turns GitHub's JSON replies into typed values and writes accounts and repositories out as JSON
 * under camel-case keys. Token replies go through the secret JSON reader, and their tokens are
 * duplicated from its members, while the other replies arrive as ordinary parsed values. Each
 * decoder is all or nothing: a member it cannot accept gives nullopt rather than a partial record.
 */
#include "kestravon/github_account/records.h"

#include "kestravon/support/secret_json.h"

namespace kestravon::github_account {
namespace {

// Null covers both an absent member and one that is not an array. A pointer that is returned leads
// into object, so it is good only while object lives unchanged.
const support::json::Value* required_array(const support::json::Value& object,
                                           std::string_view key) {
    const support::json::Value* v = support::json::find_member(object, key);
    return v != nullptr && v->is_array() ? v : nullptr;
}

}  // namespace

support::json::Value to_json(const GitHubAccount& account) {
    support::json::Value v = support::json::Value::object();
    v["login"] = account.login;
    v["avatarUrl"] = account.avatar_url;
    // The key is left out at zero, so its absence stands for none left out.
    if (account.installations_left_out > 0) {
        v["installationsLeftOut"] = account.installations_left_out;
    }
    return v;
}

support::json::Value to_json(const GitHubRepository& repository) {
    support::json::Value v = support::json::Value::object();
    v["id"] = repository.id;
    v["installationId"] = repository.installation_id;
    v["fullName"] = repository.full_name;
    v["private"] = repository.is_private;
    return v;
}

// Success means only that the body was well formed: GitHub reports a refused token request in an
// error member, and such a body decodes with error set and no tokens. An absent or null member
// leaves its field as it started. For example, {"error":"expired_token"} yields a record, whereas
// {"expires_in":"60"} yields nullopt because the number is quoted.
std::optional<TokenResponse> TokenResponse::decode(std::string_view body) {
    using support::json::SecretMember;
    using Kind = SecretMember::Kind;
    auto object = support::json::read_secret_object(body);
    if (!object) {
        return std::nullopt;
    }
    TokenResponse out;
    for (auto [key, slot] : {std::pair{"access_token", &out.access_token},
                             std::pair{"refresh_token", &out.refresh_token}}) {
        const SecretMember* m = object->find(key);
        if (m == nullptr || m->kind == Kind::Null) {
            continue;
        }
        if (m->kind != Kind::String) {
            return std::nullopt;
        }
        *slot = m->text.duplicate();
    }
    for (auto [key, slot] :
         {std::pair{"expires_in", &out.expires_in},
          std::pair{"refresh_token_expires_in", &out.refresh_token_expires_in}}) {
        const SecretMember* m = object->find(key);
        if (m == nullptr || m->kind == Kind::Null) {
            continue;
        }
        if (m->kind != Kind::Unsigned) {
            return std::nullopt;
        }
        *slot = m->unsigned_value;
    }
    if (const SecretMember* m = object->find("error"); m != nullptr && m->kind != Kind::Null) {
        if (m->kind != Kind::String) {
            return std::nullopt;
        }
        out.error = std::string(m->text.view());
    }
    return out;
}

std::optional<UserResponse> UserResponse::decode(const support::json::Value& value) {
    auto login = support::json::read_member<std::string>(value, "login");
    auto avatar = support::json::read_member<std::string>(value, "avatar_url");
    if (!login || !avatar) {
        return std::nullopt;
    }
    return UserResponse{std::move(*login), std::move(*avatar)};
}

std::optional<InstallationsResponse> InstallationsResponse::decode(
    const support::json::Value& value) {
    const support::json::Value* list = required_array(value, "installations");
    if (list == nullptr) {
        return std::nullopt;
    }
    InstallationsResponse out;
    for (const support::json::Value& entry : *list) {
        auto id = support::json::read_member<std::int64_t>(entry, "id");
        // The outer optional is empty when the member cannot be read, the inner one when there is
        // no suspension.
        auto suspended = support::json::read_optional_member<std::string>(entry, "suspended_at");
        if (!id || !suspended) {
            return std::nullopt;
        }
        // A suspended installation goes into both lists: ids 7 and 9 with 9 suspended give
        // installation_ids 7, 9 and suspended_ids 9.
        out.installation_ids.push_back(*id);
        if (*suspended) {
            out.suspended_ids.push_back(*id);
        }
    }
    return out;
}

std::optional<RepositoriesResponse> RepositoriesResponse::decode(
    const support::json::Value& value) {
    auto count = support::json::read_member<std::uint64_t>(value, "total_count");
    const support::json::Value* list = required_array(value, "repositories");
    if (!count || list == nullptr) {
        return std::nullopt;
    }
    RepositoriesResponse out;
    // The count is kept as sent and not compared with the list: total_count 250 beside 100 entries
    // decodes, with 100 repositories.
    out.total_count = *count;
    for (const support::json::Value& entry : *list) {
        auto id = support::json::read_member<std::int64_t>(entry, "id");
        auto name = support::json::read_member<std::string>(entry, "full_name");
        auto is_private = support::json::read_member<bool>(entry, "private");
        if (!id || !name || !is_private) {
            return std::nullopt;
        }
        out.repositories.push_back(RepositoryResponse{*id, std::move(*name), *is_private});
    }
    return out;
}

}  // namespace kestravon::github_account
