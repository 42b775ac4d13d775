#include "kestravon/support/json.h"

#include <limits>
#include <vector>

namespace kestravon::support::json {
namespace {

// Builds the document itself so that a repeated key can be seen while its object is still
// open; the stock parser silently keeps the last value of a repeated key.
class StrictBuilder final : public nlohmann::json_sax<Value> {
  public:
    explicit StrictBuilder(Value& root) : root_(root) {}

    bool null() override { return put(Value(nullptr)); }
    bool boolean(bool v) override { return put(Value(v)); }
    bool number_integer(number_integer_t v) override { return put(Value(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
    bool string(string_t& v) override { return put(Value(std::move(v))); }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override {
        Value* slot = place(Value::object());
        if (slot == nullptr) {
            return false;
        }
        stack_.push_back(slot);
        return true;
    }
    bool key(string_t& k) override {
        Value& object = *stack_.back();
        if (object.contains(k)) {
            return fail("duplicate key \"" + k + "\"");
        }
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        Value* slot = place(Value::array());
        if (slot == nullptr) {
            return false;
        }
        stack_.push_back(slot);
        return true;
    }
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
    bool put(Value v) { return place(std::move(v)) != nullptr; }

    Value* place(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Value& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        auto [it, inserted] = parent.emplace(pending_key_, std::move(v));
        if (!inserted) {
            fail("duplicate key \"" + pending_key_ + "\"");
            return nullptr;
        }
        return &it.value();
    }

    bool fail(std::string message) {
        if (error_.empty()) {
            error_ = std::move(message);
        }
        return false;
    }

    Value& root_;
    std::vector<Value*> stack_;
    std::string pending_key_;
    std::string error_;
};

}  // namespace

std::expected<Value, ParseError> parse_strict(std::string_view text) {
    Value root;
    StrictBuilder builder(root);
    bool ok =
        Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) {
        return std::unexpected(
            ParseError{builder.error().empty() ? "invalid JSON" : builder.error()});
    }
    return root;
}

std::string write_pretty(const Value& value, FinalNewline newline) {
    std::string out = value.dump(2, ' ', /*ensure_ascii=*/false, Value::error_handler_t::strict);
    if (newline == FinalNewline::Yes) {
        out.push_back('\n');
    }
    return out;
}

std::string write_compact(const Value& value) {
    return value.dump(-1, ' ', /*ensure_ascii=*/false, Value::error_handler_t::strict);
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

}  // namespace kestravon::support::json
