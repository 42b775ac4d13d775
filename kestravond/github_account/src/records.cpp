#include "kestravon/github_account/records.h"

#include "kestravon/support/secret_json.h"

namespace kestravon::github_account {
namespace {

std::optional<std::string> required_string(const support::json::Value& object,
                                           std::string_view key) {
    const support::json::Value* v = support::json::find_member(object, key);
    if (v == nullptr) {
        return std::nullopt;
    }
    auto s = support::json::as_string(*v);
    if (!s) {
        return std::nullopt;
    }
    return std::string(*s);
}

std::optional<std::int64_t> required_i64(const support::json::Value& object, std::string_view key) {
    const support::json::Value* v = support::json::find_member(object, key);
    return v == nullptr ? std::nullopt : support::json::as_i64(*v);
}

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
    auto login = required_string(value, "login");
    auto avatar = required_string(value, "avatar_url");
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
        auto id = required_i64(entry, "id");
        if (!id) {
            return std::nullopt;
        }
        out.installation_ids.push_back(*id);
    }
    return out;
}

std::optional<RepositoriesResponse> RepositoriesResponse::decode(
    const support::json::Value& value) {
    const support::json::Value* total = support::json::find_member(value, "total_count");
    const support::json::Value* list = required_array(value, "repositories");
    if (total == nullptr || list == nullptr) {
        return std::nullopt;
    }
    auto count = support::json::as_u64(*total);
    if (!count) {
        return std::nullopt;
    }
    RepositoriesResponse out;
    out.total_count = *count;
    for (const support::json::Value& entry : *list) {
        auto id = required_i64(entry, "id");
        auto name = required_string(entry, "full_name");
        const support::json::Value* flag = support::json::find_member(entry, "private");
        if (!id || !name || flag == nullptr || !flag->is_boolean()) {
            return std::nullopt;
        }
        out.repositories.push_back(RepositoryResponse{*id, std::move(*name), flag->get<bool>()});
    }
    return out;
}

}  // namespace kestravon::github_account
