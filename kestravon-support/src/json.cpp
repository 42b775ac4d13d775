#include "kestravon/support/json.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "json_escape.h"

namespace kestravon::support::json {
namespace {

// Builds the document itself so that a repeated key can be seen while its object is still
// open; the stock parser silently keeps the last value of a repeated key. Members are appended
// in document order without searching the object, since the key check already proved each new.
// The level past kMaxDepth stops the parse before anything of it is built.
template <typename Document>
class StrictBuilder final : public nlohmann::json_sax<Document> {
    using Base = nlohmann::json_sax<Document>;
    using Object = typename Document::object_t;
    // Value keeps members in document order in a vector; nlohmann::json keeps them sorted.
    static constexpr bool kOrdered = std::is_same_v<Document, Value>;

  public:
    using typename Base::binary_t;
    using typename Base::number_float_t;
    using typename Base::number_integer_t;
    using typename Base::number_unsigned_t;
    using typename Base::string_t;

    explicit StrictBuilder(Document& root) : root_(root) {}

    bool null() override { return put(Document(nullptr)); }
    bool boolean(bool v) override { return put(Document(v)); }
    bool number_integer(number_integer_t v) override { return put(Document(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Document(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Document(v)); }
    bool string(string_t& v) override { return put(Document(std::move(v))); }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(Document::object()); }
    bool key(string_t& k) override {
        if (stack_.back().has_key(k)) {
            return fail("duplicate key \"" + k + "\"");
        }
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(Document::array()); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        return fail(ex.what());
    }

    const std::string& error() const { return error_; }

  private:
    // Up to this many members a scan of the keys is cheaper than hashing them.
    static constexpr std::size_t kScannedMembers = 16;

    // An open array or object. For an ordered object of kScannedMembers members or more,
    // `hashes` holds the hash of every key so far; a key whose hash is not there is new, and
    // only a hash that is there (a repeat, or the rare collision) costs a scan.
    struct Open {
        Document* value;
        std::unordered_set<std::size_t> hashes;
        std::size_t key_hash = 0;  // of the key last checked, when hashed

        [[nodiscard]] bool has_key(const std::string& key) {
            const auto& members = value->template get_ref<const Object&>();
            if constexpr (!kOrdered) {
                return members.find(key) != members.end();
            } else {
                if (members.size() >= kScannedMembers) {
                    if (hashes.empty()) {
                        for (const auto& member : members) {
                            hashes.insert(std::hash<std::string_view>{}(member.first));
                        }
                    }
                    key_hash = std::hash<std::string_view>{}(key);
                    if (!hashes.contains(key_hash)) {
                        return false;
                    }
                }
                return std::any_of(members.begin(), members.end(),
                                   [&key](const auto& member) { return member.first == key; });
            }
        }
        // The key last checked is now a member.
        void added() {
            if (!hashes.empty()) {
                hashes.insert(key_hash);
            }
        }
    };

    bool open(Document container) {
        if (stack_.size() >= kMaxDepth) {
            return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
        }
        Document* slot = place(std::move(container));
        if (slot == nullptr) {
            return false;
        }
        stack_.push_back({slot, {}, 0});
        return true;
    }

    bool put(Document v) { return place(std::move(v)) != nullptr; }

    Document* place(Document v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Open& parent = stack_.back();
        if (parent.value->is_array()) {
            parent.value->push_back(std::move(v));
            return &parent.value->back();
        }
        auto& members = parent.value->template get_ref<Object&>();
        if constexpr (kOrdered) {
            // Appending to the innermost open container moves only its own members, none of
            // which is open, so the pointers on the stack stay valid.
            members.emplace_back(std::move(pending_key_), std::move(v));
            parent.added();
            return &members.back().second;
        } else {
            // Map nodes never move.
            return &members.emplace(std::move(pending_key_), std::move(v)).first->second;
        }
    }

    bool fail(std::string message) {
        if (error_.empty()) {
            error_ = std::move(message);
        }
        return false;
    }

    Document& root_;
    std::vector<Open> stack_;
    std::string pending_key_;
    std::string error_;
};

}  // namespace

template <typename Document>
std::expected<Document, ParseError> parse_strict(std::string_view text) {
    Document root;
    StrictBuilder<Document> builder(root);
    bool ok = Document::sax_parse(text.begin(), text.end(), &builder,
                                  nlohmann::detail::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) {
        return std::unexpected(
            ParseError{builder.error().empty() ? "invalid JSON" : builder.error()});
    }
    return root;
}

template std::expected<Value, ParseError> parse_strict<Value>(std::string_view);
template std::expected<nlohmann::json, ParseError> parse_strict<nlohmann::json>(std::string_view);

namespace {

// The library's writer reports invalid UTF-8 by throwing; this is the one place that happens.
std::expected<std::string, WriteError> dump(const Value& value, int indent) {
    try {
        return value.dump(indent, ' ', /*ensure_ascii=*/false, Value::error_handler_t::strict);
    } catch (const nlohmann::json::type_error& error) {
        return std::unexpected(WriteError{error.what()});
    }
}

}  // namespace

std::expected<std::string, WriteError> write_pretty(const Value& value, FinalNewline newline) {
    auto out = dump(value, 2);
    if (out && newline == FinalNewline::Yes) {
        out->push_back('\n');
    }
    return out;
}

std::expected<std::string, WriteError> write_compact(const Value& value) {
    return dump(value, -1);
}

std::optional<std::int64_t> as_i64(const Value& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(u);
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> as_u64(const Value& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer()) {
        auto i = value.get<std::int64_t>();
        if (i >= 0) {
            return static_cast<std::uint64_t>(i);
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> as_u32(const Value& value) {
    auto u = as_u64(value);
    if (u && *u <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(*u);
    }
    return std::nullopt;
}

std::optional<std::string_view> as_string(const Value& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    return std::string_view(value.get_ref<const std::string&>());
}

const Value* find_member(const Value& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    if (it == object.end()) {
        return nullptr;
    }
    return &*it;
}

const Value* find_present_member(const Value& object, std::string_view key) {
    const Value* member = find_member(object, key);
    return member != nullptr && !member->is_null() ? member : nullptr;
}

void append_member(Value& object, std::string key, Value value) {
    if (object.is_object()) {
        auto& members = object.get_ref<Value::object_t&>();
        // std::string orders bytes as unsigned values, the order of a std::map of strings.
        if (members.empty() || members.back().first < key) {
            members.emplace_back(std::move(key), std::move(value));
            return;
        }
    }
    object[std::move(key)] = std::move(value);
}

std::size_t quoted_size(std::string_view text) {
    std::size_t size = 2;
    for (char c : text) {
        size += detail::escaped_size(static_cast<unsigned char>(c));
    }
    return size;
}

void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char c : text) {
        detail::append_escaped(out, static_cast<unsigned char>(c));
    }
    out.push_back('"');
}

}  // namespace kestravon::support::json
