/*
 * Converts a credential between its JSON text and a StoredCredential. Parsing checks only shape
 * and member types; validate_stored_credential is a separate step that checks the version, the
 * login and the tokens, so a parsed credential is not yet a valid one. Writing and parsing must
 * agree on the key names. The JSON text is built in a secret buffer because it contains the
 * tokens.
 */
#include "kestravon/github_account/stored_credential.h"

#include <string>

#include "kestravon/github_account/token.h"
#include "kestravon/support/secret_json.h"

namespace kestravon::github_account {
namespace {

using support::json::SecretMember;
using MemberKind = SecretMember::Kind;

constexpr GitHubAccountError invalid() {
    return GitHubAccountError::Kind::StoredCredentialInvalid;
}

// An absent value is written as null, which parsing reads back as absent.
void append_optional_number(support::SecretBuffer& out, const std::optional<std::uint64_t>& value) {
    if (value) {
        out.append(std::to_string(*value));
    } else {
        out.append("null");
    }
}

}  // namespace

// Secret buffers are copied by an explicit duplicate(), so the fields are listed by hand; a field
// added to the struct but not here would keep its default in the copy.
StoredCredential StoredCredential::duplicate() const {
    StoredCredential copy;
    copy.version = version;
    copy.login = login;
    copy.access_token = access_token.duplicate();
    if (refresh_token) {
        copy.refresh_token = refresh_token->duplicate();
    }
    copy.access_token_expires_at_unix = access_token_expires_at_unix;
    copy.refresh_token_expires_at_unix = refresh_token_expires_at_unix;
    return copy;
}

std::expected<StoredCredential, GitHubAccountError> parse_stored_credential(std::string_view text) {
    auto object = support::json::read_secret_object(text);
    if (!object) {
        return std::unexpected(invalid());
    }
    StoredCredential out;
    const SecretMember* version = object->find("version");
    // The range check comes before the narrowing below: 257 cast to eight bits would be 1 and
    // would pass for the accepted version.
    if (version == nullptr || version->kind != MemberKind::Unsigned ||
        version->unsigned_value > 255) {
        return std::unexpected(invalid());
    }
    out.version = static_cast<std::uint8_t>(version->unsigned_value);
    const SecretMember* login = object->find("login");
    const SecretMember* access = object->find("access_token");
    if (login == nullptr || login->kind != MemberKind::String || access == nullptr ||
        access->kind != MemberKind::String) {
        return std::unexpected(invalid());
    }
    out.login = std::string(login->text.view());
    out.access_token = access->text.duplicate();
    // Null and absent both mean no refresh token; any other kind than a string refuses the whole
    // text.
    if (const SecretMember* refresh = object->find("refresh_token");
        refresh != nullptr && refresh->kind != MemberKind::Null) {
        if (refresh->kind != MemberKind::String) {
            return std::unexpected(invalid());
        }
        out.refresh_token = refresh->text.duplicate();
    }
    for (auto [key, slot] :
         {std::pair{"access_token_expires_at_unix", &out.access_token_expires_at_unix},
          std::pair{"refresh_token_expires_at_unix", &out.refresh_token_expires_at_unix}}) {
        const SecretMember* expiry = object->find(key);
        if (expiry == nullptr || expiry->kind == MemberKind::Null) {
            continue;
        }
        if (expiry->kind != MemberKind::Unsigned) {
            return std::unexpected(invalid());
        }
        *slot = expiry->unsigned_value;
    }
    return out;
}

std::expected<support::SecretBuffer, GitHubAccountError> serialize_stored_credential(
    const StoredCredential& credential) {
    support::SecretBuffer out;
    out.append("{\"version\":");
    // std::to_string promotes the eight-bit version to int, so it comes out as digits and not as a
    // character.
    out.append(std::to_string(credential.version));
    out.append(",\"login\":");
    // A string that cannot be appended does not stop the building: ok remembers it, later strings
    // are skipped, and the unfinished text is dropped at the end.
    bool ok = support::json::append_string(out, credential.login);
    out.append(",\"access_token\":");
    ok = ok && support::json::append_string(out, credential.access_token.view());
    out.append(",\"refresh_token\":");
    if (credential.refresh_token) {
        ok = ok && support::json::append_string(out, credential.refresh_token->view());
    } else {
        out.append("null");
    }
    out.append(",\"access_token_expires_at_unix\":");
    append_optional_number(out, credential.access_token_expires_at_unix);
    out.append(",\"refresh_token_expires_at_unix\":");
    append_optional_number(out, credential.refresh_token_expires_at_unix);
    out.append('}');
    if (!ok) {
        return std::unexpected(GitHubAccountError::Kind::ResponseInvalid);
    }
    return out;
}

std::expected<void, GitHubAccountError> validate_stored_credential(
    const StoredCredential& credential) {
    // The login limit counts bytes. A refresh token may be absent, but one that is present must
    // pass, so an empty one is refused. Expiry times are not looked at.
    const bool ok = credential.version == 1 && !credential.login.empty() &&
                    credential.login.size() <= 100 && valid_token(credential.access_token.view()) &&
                    (!credential.refresh_token || valid_token(credential.refresh_token->view()));
    if (!ok) {
        return std::unexpected(invalid());
    }
    return {};
}

}  // namespace kestravon::github_account
