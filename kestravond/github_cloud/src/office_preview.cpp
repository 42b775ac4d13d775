/*
 * Picks the builder for a Word, Excel or PowerPoint file by its extension and returns the finished
 * JSON text. The package is opened first, then the builder fills a PreviewText from it, and
 * finishing joins the builder's own truncation flag with the text's.
 */
#include "kestravon/github_cloud/office_preview.h"

#include <utility>

#include "kestravon/github_cloud/preview.h"
#include "kestravon/support/try.h"
#include "office_cells.h"
#include "office_package.h"
#include "office_paragraphs.h"
#include "office_text.h"

namespace kestravon::github_cloud {

std::expected<std::string, GitHubCloudError> office_preview(std::string_view name,
                                                            std::string_view bytes) {
    using office::Package;
    using office::PreviewText;
    if (!bytes.starts_with("PK")) {
        return std::unexpected(GitHubCloudError::CloudResponseInvalid);
    }
    // The archive reads these bytes in place, so they must stay valid until the builder has
    // returned.
    KESTRAVON_TRY(package, Package::open(bytes));
    // The extension comes back in lower case, so "Report.XLSX" selects excel.
    const std::string extension = file_extension(name);
    std::expected<bool, GitHubCloudError> (*build)(Package&, PreviewText&) = nullptr;
    const char* format = nullptr;
    if (extension == "docx") {
        format = "word";
        build = office::word;
    } else if (extension == "xlsx") {
        format = "excel";
        build = office::excel;
    } else if (extension == "pptx") {
        format = "powerpoint";
        build = office::powerpoint;
    } else {
        return std::unexpected(GitHubCloudError::CloudResponseInvalid);
    }
    PreviewText out(format);
    KESTRAVON_TRY(truncated, build(*package, out));
    return std::move(out).finish(*truncated);
}

}  // namespace kestravon::github_cloud
