/*
 * Feeds one XML part to expat and passes its events to a handler. Expat calls the static
 * functions, which get the reader back from the user pointer and share its state. A start tag is
 * checked against the limits, then held until the next event shows whether the element was
 * self-closing. A passed limit or a finished handler stops the parser, but only the limit makes
 * the read fail.
 */
#include "office_xml.h"

#include <memory>

namespace kestravon::github_cloud::office {
namespace {

// "w:p" becomes "p"; a name without a colon is returned whole.
std::string_view local_name(std::string_view qualified) {
    const auto colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

struct ParserFree {
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

}  // namespace

std::expected<void, GitHubCloudError> XmlReader::read(std::string_view text) {
    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate("UTF-8"));
    if (!parser) {
        return {};
    }
    // The depth, names and flags are not reset here, so a reader serves one part only;
    // paragraph_rows builds a new one for each call.
    parser_ = parser.get();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XmlReader::on_start, &XmlReader::on_end);
    XML_SetCharacterDataHandler(parser_, &XmlReader::on_text);
    XML_SetCdataSectionHandler(parser_, &XmlReader::on_cdata_start, &XmlReader::on_cdata_end);
    XML_SetStartDoctypeDeclHandler(parser_, &XmlReader::on_doctype);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    (void)XML_Parse(parser_, text.data(), static_cast<int>(text.size()), XML_TRUE);
    parser_ = nullptr;
    if (too_large_) {
        return std::unexpected(GitHubCloudError::CloudPreviewTooLarge);
    }
    return {};
}

void XmlReader::stop() {
    // Set before expat is stopped, since deliver relies on it to drop events that still arrive.
    // XML_FALSE makes the stop final rather than a pause.
    stopped_ = true;
    XML_StopParser(parser_, XML_FALSE);
}

// Counts the element's depth and its names; false once a limit is passed.
bool XmlReader::within_limits(const XML_Char* name, const XML_Char** attributes) {
    // An element at depth 256 passes and one at 257 does not; on_end takes the level off again.
    if (++depth_ > kMaxXmlDepth) {
        return false;
    }
    std::size_t count = 0;
    // Expat passes names and values alternately, ended by a null name, hence the step of two.
    for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
        if (++count > kMaxAttributes || !known_name(a[0])) {
            return false;
        }
    }
    return known_name(name);
}

bool XmlReader::known_name(std::string_view name) {
    if (names_.find(name) == names_.end()) {
        // Only a new name can hit the limit, so names already seen still pass when the set is
        // full. Names keep their prefix here: "w:p" and "a:p" count as two.
        if (names_.size() == kMaxXmlNames) {
            return false;
        }
        names_.emplace(name);
    }
    return true;
}

// Expat reports an empty-element tag as a start and an end whose byte count is 0, so a start
// is held back until the next event shows which of the two it was.
void XmlReader::flush() {
    if (pending_) {
        Pending start = std::move(*pending_);
        // Cleared before delivery, because a moved-from optional still holds a value and the start
        // would be sent again.
        pending_.reset();
        deliver([&] { handler_.start(start.name, start.attributes); });
    }
}

void XmlReader::on_start(void* user, const XML_Char* name, const XML_Char** attributes) {
    auto* self = static_cast<XmlReader*>(user);
    self->flush();
    // The flush may have delivered the start that finished the handler, so this is tested after
    // it.
    if (self->stopped_) {
        return;
    }
    if (!self->within_limits(name, attributes)) {
        self->too_large_ = true;
        self->stop();
        return;
    }
    // Copied because expat's strings are valid only during the callback, while the start is
    // delivered in a later one.
    Pending start{std::string(local_name(name)), {}};
    for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
        start.attributes.emplace_back(std::string(local_name(a[0])), std::string(a[1]));
    }
    self->pending_ = std::move(start);
}

void XmlReader::on_end(void* user, const XML_Char* name) {
    auto* self = static_cast<XmlReader*>(user);
    if (self->stopped_) {
        return;
    }
    --self->depth_;
    // For <w:br/> the start is still held and the end has no bytes, so the handler gets one empty
    // event, without attributes. For <w:br></w:br> the end tag has bytes of its own, so start and
    // end are both sent.
    if (self->pending_ && XML_GetCurrentByteCount(self->parser_) == 0) {
        Pending start = std::move(*self->pending_);
        self->pending_.reset();
        self->deliver([&] { self->handler_.empty(start.name); });
        return;
    }
    self->flush();
    self->deliver([&] { self->handler_.end(local_name(name)); });
}

void XmlReader::on_text(void* user, const XML_Char* text, int length) {
    auto* self = static_cast<XmlReader*>(user);
    // Sends the held start first, so that the handler has entered the element before its text
    // arrives. Expat may split one run of text over several calls, so handlers have to append.
    self->flush();
    if (!self->in_cdata_) {
        self->deliver(
            [&] { self->handler_.text(std::string_view(text, static_cast<std::size_t>(length))); });
    }
}

void XmlReader::on_cdata_start(void* user) {
    auto* self = static_cast<XmlReader*>(user);
    self->flush();
    self->in_cdata_ = true;
}

void XmlReader::on_cdata_end(void* user) {
    static_cast<XmlReader*>(user)->in_cdata_ = false;
}

// A document type may declare entities and name external ones: the part ends here.
void XmlReader::on_doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    XML_StopParser(static_cast<XmlReader*>(user)->parser_, XML_FALSE);
}

}  // namespace kestravon::github_cloud::office
