// The XML parts of an Office package as events, read with expat.
//
// Bounds: a part ends at its first error and at a DOCTYPE (no DTD is read and no entity
// expanded), and where its handler says nothing later can be kept; what was read before
// counts. Beyond 256 elements deep, 256 attributes on one element or 4,096 names (of elements
// and attributes) in one part, expat's work grows much faster than the part's bytes (a table
// entry for every new name, a frame for every open element, a whole start tag of attributes
// read before anything is reported): no Office part comes near them, so such a part is too
// large.
#pragma once

#include <expat.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestravon/github_cloud/cloud_error.h"

namespace kestravon::github_cloud::office {

inline constexpr std::size_t kMaxXmlDepth = 256;
inline constexpr std::size_t kMaxAttributes = 256;
inline constexpr std::size_t kMaxXmlNames = 4096;

using Attributes = std::vector<std::pair<std::string, std::string>>;  // by local name

// Start tags, end tags, empty-element tags and text as separate events, names without their
// prefix. CDATA sections are skipped.
class XmlHandler {
  public:
    virtual ~XmlHandler() = default;
    virtual void start(std::string_view name, const Attributes& attributes) = 0;
    virtual void empty(std::string_view name) = 0;
    virtual void end(std::string_view name) = 0;
    virtual void text(std::string_view text) = 0;
    // True once nothing later in the part can change what the handler holds: the reading
    // stops there instead of walking the rest of the part.
    [[nodiscard]] virtual bool finished() const { return false; }
};

class XmlReader {
  public:
    explicit XmlReader(XmlHandler& handler) : handler_(handler) {}

    // Reads until the end, the first error, a DOCTYPE or the handler's finish; a part beyond
    // the reader's limits (depth, attributes of one element, names) is CloudPreviewTooLarge.
    [[nodiscard]] std::expected<void, GitHubCloudError> read(std::string_view text);

  private:
    struct Pending {
        std::string name;
        Attributes attributes;
    };

    // Runs one handler event, then stops the parser when the handler is finished. Expat may
    // still report an event or two after it was stopped; they are not passed on.
    template <typename Event>
    void deliver(Event event) {
        if (stopped_) {
            return;
        }
        event();
        if (handler_.finished()) {
            stop();
        }
    }
    void stop();
    bool within_limits(const XML_Char* name, const XML_Char** attributes);
    bool known_name(std::string_view name);
    void flush();

    static void on_start(void* user, const XML_Char* name, const XML_Char** attributes);
    static void on_end(void* user, const XML_Char* name);
    static void on_text(void* user, const XML_Char* text, int length);
    static void on_cdata_start(void* user);
    static void on_cdata_end(void* user);
    static void on_doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int);

    XmlHandler& handler_;
    XML_Parser parser_ = nullptr;
    std::optional<Pending> pending_;
    bool in_cdata_ = false;
    bool stopped_ = false;
    bool too_large_ = false;
    std::size_t depth_ = 0;
    std::set<std::string, std::less<>> names_;  // qualified, of elements and attributes
};

}  // namespace kestravon::github_cloud::office
