/*
 * Reads a project's root documents into one view and stores the readme edited there. Loading
 * checks each file for type, size and encoding, and the first failure refuses the whole view.
 * Saving cleans the text, prepares the folder, replaces the file and then loads everything again,
 * so the answer shows what is on disk. Failures travel as ProjectDocumentError values, which
 * code() turns into the strings the interface receives. The caller must hold the sync gate across
 * a save, since nothing here locks.
 */
#include "kestravon/project_docs/project_docs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kestravon/data_root/project_folder.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/managed_documents/managed_documents.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/files.h"
#include "kestravon/support/try.h"
#include "kestravon/support/unique_fd.h"

namespace kestravon::project_docs {
namespace {

using managed_documents::ManagedDocument;

// Turns CRLF and a lone CR into one LF each: "one\r\ntwo\r" becomes "one\ntwo\n".
std::string normalise_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            // Skips the LF of a CRLF pair, which would otherwise add an empty line.
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Copies the text line by line without the readme marker lines. The line end goes in front of each
// kept line but the first, so "two", marker, "three" becomes "two\nthree" with no gap. Expects LF
// line ends only.
std::string drop_marker_lines(std::string_view text) {
    std::string out;
    bool first = true;
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = text.find('\n', start);
        // The last line has no line end, and passing npos as the length then takes the rest of the
        // text. Text ending in a line end yields an empty last line, which keeps that line end in
        // the output.
        std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
        // White space around the marker is ignored, so an indented marker line is dropped too.
        if (domain::utf8::trim_white_space(line) != managed_documents::kReadmeDocument.marker) {
            if (!first) {
                out.push_back('\n');
            }
            out.append(line);
            first = false;
        }
        if (nl == std::string_view::npos) {
            break;
        }
        start = nl + 1;
    }
    return out;
}

DocumentResult<ProjectDocumentView> read_managed(const std::filesystem::path& root,
                                                 const ManagedDocument& doc, Editable editable) {
    return read_document(root / doc.file_name, doc.file_name, doc.marker, editable);
}

}  // namespace

std::string_view code(ProjectDocumentError error) {
    switch (error) {
        case ProjectDocumentError::Unavailable:
            return "project_document_unavailable";
        case ProjectDocumentError::Unsafe:
            return "project_document_unsafe";
        case ProjectDocumentError::Invalid:
            return "project_document_invalid";
        case ProjectDocumentError::Empty:
            return "project_document_empty";
    }
    // Reached only by a value that is none of the enumerators.
    return "project_document_unavailable";
}

std::filesystem::path repository_root(const std::filesystem::path& data_root,
                                      std::string_view workspace_id) {
    return data_root::ProjectFolder(data_root, workspace_id).repo();
}

DocumentResult<ProjectDocumentView> read_document(const std::filesystem::path& path,
                                                  std::string_view name, std::string_view marker,
                                                  Editable editable) {
    ProjectDocumentView view;
    view.name = std::string(name);
    // Set before the file is looked at, so a readme that does not exist yet is still shown as
    // editable.
    view.editable = editable == Editable::Yes;
    struct stat st {};
    // lstat describes a link itself and not its target, so a link fails the regular file check
    // below. Only ENOENT counts as a missing document; other failures, such as a parent that is
    // not a folder, are errors.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return view;
        }
        return std::unexpected(ProjectDocumentError::Unavailable);
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxDocumentBytes) {
        return std::unexpected(ProjectDocumentError::Unsafe);
    }
    // The file can change after lstat, so the read applies the type and size rules again, and its
    // refusals map to the same error. A file that vanished in between is Unavailable, not missing.
    auto data = support::read_regular_file(path, kMaxDocumentBytes);
    if (!data) {
        switch (data.error().kind) {
            case support::ReadErrorKind::NotRegularFile:
            case support::ReadErrorKind::TooLarge:
                return std::unexpected(ProjectDocumentError::Unsafe);
            default:
                return std::unexpected(ProjectDocumentError::Unavailable);
        }
    }
    if (!domain::utf8::is_valid(*data)) {
        return std::unexpected(ProjectDocumentError::Invalid);
    }
    // The marker counts wherever it stands in the text. This has to come before the next line,
    // which moves the data away.
    view.managed = data->find(marker) != std::string::npos;
    view.content = std::move(*data);
    view.exists = true;
    return view;
}

DocumentResult<ProjectDocumentsView> load_project_documents(
    const store::WorkspaceConfig& config, const std::filesystem::path& data_root) {
    const std::filesystem::path root = repository_root(data_root, config.workspace_id);
    ProjectDocumentsView view;
    const std::string& full = config.repository_full_name;
    auto slash = full.rfind('/');
    // "octo/notes" gives "notes"; a name without a slash is used whole.
    view.project_name = slash == std::string::npos ? full : full.substr(slash + 1);

    // Each step returns at once on failure, so with several bad documents the earliest in this
    // order decides the error.
    KESTRAVON_TRY(readme, read_managed(root, managed_documents::kReadmeDocument, Editable::Yes));
    KESTRAVON_TRY(agents, read_managed(root, managed_documents::kAgentsDocument, Editable::No));
    KESTRAVON_TRY(project, read_managed(root, managed_documents::kManifestDocument, Editable::No));
    KESTRAVON_TRY(index,
                  read_managed(root, managed_documents::kContextIndexDocument, Editable::No));
    view.readme = std::move(*readme);
    view.agents = std::move(*agents);
    view.project = std::move(*project);
    view.context_index = std::move(*index);
    return view;
}

namespace {

// Hands back the open folder, so that the caller can work relative to it instead of resolving the
// path again. Something else in the folder's place is Unsafe; every other failure is Unavailable.
DocumentResult<support::UniqueFd> open_private_directory(const std::filesystem::path& folder) {
    auto dir = support::prepare_private_folder(folder);
    if (!dir) {
        return std::unexpected(dir.error().not_real_directory()
                                   ? ProjectDocumentError::Unsafe
                                   : ProjectDocumentError::Unavailable);
    }
    return std::move(*dir);
}

}  // namespace

DocumentResult<void> ensure_private_directory(const std::filesystem::path& folder) {
    // Only the preparation and its checks matter here; the descriptor is not kept.
    KESTRAVON_TRY(open_private_directory(folder));
    return {};
}

// Writes, flushes and compares through one folder descriptor, so all steps act on the same folder
// even if its path is changed meanwhile. The flush and the comparison come after the replacement:
// an error does not mean that the old text is still there.
DocumentResult<void> write_text_atomic(const std::filesystem::path& path,
                                       std::string_view content) {
    KESTRAVON_TRY(dir, open_private_directory(path.parent_path()));
    support::AtomicWriteOptions options;
    options.temp_name = {".tmp", "", support::RandomPart::SixCharacters};
    if (!support::write_atomically_at(dir->get(), path.filename().c_str(), content, options)) {
        return std::unexpected(ProjectDocumentError::Unavailable);
    }
    // The file is opened again by name to flush what now stands there; O_NOFOLLOW makes this fail
    // if that is a link.
    support::UniqueFd reopened(
        ::openat(dir->get(), path.filename().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!reopened || !support::FileOps::system().flush(reopened.get())) {
        return std::unexpected(ProjectDocumentError::Unavailable);
    }
    auto back =
        support::read_regular_file_at(dir->get(), path.filename().c_str(), kMaxDocumentBytes + 1);
    // Anything but the exact bytes just written counts as a failed save.
    if (!back || *back != content) {
        return std::unexpected(ProjectDocumentError::Unavailable);
    }
    return {};
}

DocumentResult<ProjectDocumentsView> save_project_readme(const store::WorkspaceConfig& config,
                                                         const std::filesystem::path& data_root,
                                                         std::string_view text) {
    // Checked on the raw text, so 131073 bytes are refused even when trimming would bring them
    // under the cap.
    if (text.size() > kMaxDocumentBytes || text.find('\0') != std::string_view::npos) {
        return std::unexpected(ProjectDocumentError::Invalid);
    }
    // Line ends come first because drop_marker_lines splits at LF only; a marker line ended by a
    // lone CR would otherwise be missed.
    const std::string without_markers = drop_marker_lines(normalise_line_ends(text));
    // A view into without_markers, which must therefore stay alive until content is built.
    const std::string_view trimmed = domain::utf8::trim_white_space(without_markers);
    if (trimmed.empty()) {
        return std::unexpected(ProjectDocumentError::Empty);
    }
    // Trimming removed the line ends at the close, so the stored file ends in exactly one. This
    // added byte can take the text over the cap: 131072 letters become 131073 bytes.
    const std::string content = std::string(trimmed) + "\n";
    // The cap is the one every load applies, so it holds for the text as stored.
    if (content.size() > kMaxDocumentBytes) {
        return std::unexpected(ProjectDocumentError::Invalid);
    }

    const std::filesystem::path root = repository_root(data_root, config.workspace_id);
    // Creates the worktree folder when it is missing. All checks of the text come before this, so
    // refused text changes nothing on disk.
    KESTRAVON_TRY(ensure_private_directory(root));
    const std::filesystem::path readme = root / managed_documents::kReadmeDocument.file_name;
    struct stat st {};
    // A link or folder in the readme's place is refused instead of being replaced. A failing lstat
    // passes, since the file may simply not exist yet.
    if (::lstat(readme.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return std::unexpected(ProjectDocumentError::Unsafe);
    }
    KESTRAVON_TRY(write_text_atomic(readme, content));
    // Reads all the documents again, so a bad one among the others makes the answer an error
    // although the readme has been stored.
    return load_project_documents(config, data_root);
}

nlohmann::ordered_json to_json(const ProjectDocumentView& view) {
    // ordered_json keeps members in the order they are added, so moving these assignments changes
    // the output.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["name"] = view.name;
    j["content"] = view.content;
    j["exists"] = view.exists;
    j["managed"] = view.managed;
    j["editable"] = view.editable;
    return j;
}

nlohmann::ordered_json to_json(const ProjectDocumentsView& view) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["projectName"] = view.project_name;
    j["readme"] = to_json(view.readme);
    j["agents"] = to_json(view.agents);
    j["project"] = to_json(view.project);
    j["contextIndex"] = to_json(view.context_index);
    return j;
}

}  // namespace kestravon::project_docs
