/*
 * Reads a JSON object whose values are secret, and writes strings back out as escaped JSON. The
 * parser sends events to a collector, which stores the members of the top-level object in a
 * SecretObject and checks everything nested without keeping its values. Strings and number texts
 * are wiped as soon as their event has been handled. The first failure stops the parse, and its
 * fixed message becomes the error of read_secret_object.
 */
#include "kestravon/support/secret_json.h"

#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "json_escape.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/support/json.h"

namespace kestravon::support::json {
namespace {

// Every string the parser builds, its token buffer included, lives in wiping storage.
using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using SecretDom = nlohmann::basic_json<std::map, std::vector, WipingString>;

// Keeps only top-level members. In {"a":[{"b":1}]} the array arrives at depth 1 and is stored as
// kind Array; the inner object arrives at depth 2 and the 1 at depth 3, so put() accepts both but
// drops them.
class MemberCollector final : public nlohmann::json_sax<SecretDom> {
  public:
    explicit MemberCollector(SecretObject& out) : out_(out) {}

    bool null() override { return put(SecretMember{}); }
    bool boolean(bool v) override {
        SecretMember m;
        m.kind = SecretMember::Kind::Boolean;
        m.boolean = v;
        return put(std::move(m));
    }
    // The parser sends integers without a minus sign to number_unsigned(), so this one gets those
    // written with a minus.
    bool number_integer(number_integer_t v) override {
        SecretMember m;
        m.kind = SecretMember::Kind::Negative;
        m.negative_value = v;
        return put(std::move(m));
    }
    bool number_unsigned(number_unsigned_t v) override {
        SecretMember m;
        m.kind = SecretMember::Kind::Unsigned;
        m.unsigned_value = v;
        return put(std::move(m));
    }
    // Only the kind is recorded, not the value. Integers too large for 64 bits arrive here as
    // well.
    bool number_float(number_float_t, const string_t& raw) override {
        wipe(raw);
        SecretMember m;
        m.kind = SecretMember::Kind::Float;
        return put(std::move(m));
    }
    bool string(string_t& v) override {
        SecretMember m;
        m.kind = SecretMember::Kind::String;
        // A nested string would be dropped by put() anyway, so its text is not copied at all.
        if (depth() == 1) {
            m.text.append(std::string_view(v.data(), v.size()));
        }
        wipe(v);
        return put(std::move(m));
    }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override {
        if (depth() >= kMaxDepth) {
            return fail("the text nests too deep");
        }
        if (keys_.empty()) {
            keys_.emplace_back();
            return true;
        }
        // put() must run before the new key set is added: the object is a member of its parent,
        // and depth() has to be the parent's still.
        SecretMember m;
        m.kind = SecretMember::Kind::Object;
        if (!put(std::move(m))) {
            return false;
        }
        keys_.emplace_back();
        return true;
    }
    // Repeats are refused in nested objects too, each of which has its own set. The name waits in
    // pending_key_ for the value event that follows.
    bool key(string_t& k) override {
        std::string plain(k.data(), k.size());
        wipe(k);
        if (!keys_.back().insert(plain).second) {
            return fail("a key is repeated");
        }
        pending_key_ = std::move(plain);
        return true;
    }
    bool end_object() override {
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth() >= kMaxDepth) {
            return fail("the text nests too deep");
        }
        if (keys_.empty()) {
            return fail("the text is not a JSON object");
        }
        SecretMember m;
        m.kind = SecretMember::Kind::Array;
        if (!put(std::move(m))) {
            return false;
        }
        ++array_depth_;
        return true;
    }
    bool end_array() override {
        --array_depth_;
        return true;
    }
    // The parser's token and message can quote the input, so they are not passed on.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return fail("the text is not JSON");
    }

    [[nodiscard]] const std::string& error() const { return error_; }

  private:
    static void wipe(const string_t& s) {
        wipe_bytes(const_cast<char*>(s.data()), s.size());  // NOLINT: the parser's own buffer
    }

    // Objects open, counting the top-level one; values inside arrays count as nested.
    [[nodiscard]] std::size_t depth() const { return keys_.size() + array_depth_; }

    // Having no object open means that the text is a bare value such as 5, which is refused. Below
    // the top level the member is dropped, and true lets the parse go on.
    bool put(SecretMember m) {
        if (keys_.empty()) {
            return fail("the text is not a JSON object");
        }
        if (depth() == 1) {
            out_.add(std::move(pending_key_), std::move(m));
        }
        return true;
    }

    // Returning false makes the parser stop. The first message is kept, as it names the actual
    // cause.
    bool fail(const char* message) {
        if (error_.empty()) {
            error_ = message;
        }
        return false;
    }

    SecretObject& out_;
    // One set of seen names for each open object, innermost last; empty until the top-level object
    // starts.
    std::vector<std::set<std::string>> keys_;
    std::size_t array_depth_ = 0;
    std::string pending_key_;
    std::string error_;
};

}  // namespace

// The result points into this object and must not outlive it.
const SecretMember* SecretObject::find(std::string_view key) const {
    for (const auto& [name, member] : members_) {
        if (name == key) {
            return &member;
        }
    }
    return nullptr;
}

std::expected<SecretObject, SecretParseError> read_secret_object(std::string_view text) {
    SecretObject out;
    MemberCollector collector(out);
    // The JSON parser itself rather than basic_json::sax_parse, which also instantiates the
    // binary formats' reader, and that one does not build with a string type of our own.
    auto input = nlohmann::detail::input_adapter(text.begin(), text.end());
    nlohmann::detail::parser<SecretDom, decltype(input)> parser(
        std::move(input), nullptr, /*allow_exceptions_=*/false, /*skip_comments=*/false);
    // With strict set, text after the closing brace is an error. A failed parse may have filled
    // part of out, which is dropped here.
    bool ok = parser.sax_parse(&collector, /*strict=*/true);
    if (!ok) {
        return std::unexpected(SecretParseError{
            collector.error().empty() ? std::string("the text is not JSON") : collector.error()});
    }
    return out;
}

// The text is checked before anything is written, so out is unchanged when this returns false.
bool append_string(SecretBuffer& out, std::string_view text) {
    if (!domain::utf8::is_valid(text)) {
        return false;
    }
    out.append('"');
    for (char c : text) {
        detail::append_escaped(out, static_cast<unsigned char>(c));
    }
    out.append('"');
    return true;
}

}  // namespace kestravon::support::json
