/*
 * Turns a project record into four texts and brings the files of a worktree into line with them.
 * All texts are built in memory first; ensure_project_harness then passes each one with its marker
 * to reconcile_managed_text_file, which checks what stands at the path, writes and reads back. The
 * builders use only the record and the settings, with no clock or random value, so a repeat with
 * the same record and untouched files writes nothing. Each text starts with its marker, because
 * the next run recognises its own file by it.
 */
#include "kestravon/managed_documents/managed_documents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "kestravon/domain/utf8.h"
#include "kestravon/store/mapping_kind_labels.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/files.h"
#include "kestravon/support/json.h"
#include "kestravon/support/try.h"

namespace kestravon::managed_documents {
namespace {

// The wording for one mapping kind, spread over three documents: area_name goes to the agent guide
// and the context index, management to the index alone, manifest_entry and mode to the manifest,
// and the others to the guide. The fields are views, so their texts must outlive the struct.
struct KindTexts {
    std::string_view area_description;
    std::string_view area_name;
    std::string_view area_contents;
    std::string_view sync_boundary;
    std::string_view manifest_entry;
    std::string_view mode;
    std::string_view management;
};

constexpr std::string_view documents_word(store::WorkspaceMappingKind kind) {
    return store::mapping_kind_label(kind, store::MappingLabelPlace::ProjectDocuments);
}

KindTexts texts_for(store::WorkspaceMappingKind kind) {
    switch (kind) {
        case store::WorkspaceMappingKind::SharedFiles:
            return {"项目资料：原始材料、协作文件与交付成果",
                    documents_word(kind),
                    "原始材料、协作文件、合同、方案与交付成果",
                    "双向同步；发生冲突时停止，不覆盖任一端",
                    "project_files",
                    "bidirectional",
                    "Kestravon 双向同步"};
        case store::WorkspaceMappingKind::KnowledgeBase:
            return {"项目知识：背景、决策、Wiki 与 Obsidian 内容",
                    documents_word(kind),
                    "项目背景、决策、Wiki 与 Obsidian 项目目录",
                    "双向同步；发生冲突时停止，不覆盖任一端",
                    "project_knowledge",
                    "bidirectional",
                    "Kestravon 双向同步，可由 Obsidian 直接打开"};
        // CodeContext shares the fallback after the switch with values outside the enumeration. As
        // there is no default label, a compiler that warns about unhandled enumerators points here
        // when a kind is added.
        case store::WorkspaceMappingKind::CodeContext:
            break;
    }
    return {"历史代码快照（不再建议使用）",
            documents_word(store::WorkspaceMappingKind::CodeContext),
            "旧版本遗留内容",
            "只读历史内容；新版本使用关联源，不再更新此目录",
            "legacy_code_context",
            "read_only_legacy",
            "只读历史内容，不再更新"};
}

// manifest_type goes into the YAML unquoted, so it has to stay a plain word; index_label is shown
// to people.
struct SourceTexts {
    std::string_view manifest_type;
    std::string_view index_label;
};

SourceTexts texts_for(store::LinkedSourceKind kind) {
    switch (kind) {
        case store::LinkedSourceKind::GitRepository:
            return {"git_repository", "Git 仓库"};
        case store::LinkedSourceKind::LocalDirectory:
            return {"local_directory", "本地目录"};
        case store::LinkedSourceKind::FeishuDocument:
            return {"feishu_document", "飞书文档"};
        case store::LinkedSourceKind::Website:
            return {"website", "网站"};
        case store::LinkedSourceKind::Other:
            break;
    }
    return {"other", "其他"};
}

// A prefix "docs" becomes "docs/", and an empty one, the repository root, becomes "./". The prefix
// is expected without a slash at its end, as one is added regardless.
std::string directory_of(const store::WorkspaceMapping& mapping) {
    return mapping.remote_prefix.empty() ? std::string("./") : mapping.remote_prefix + "/";
}

// Gives "[docs/](docs/)" for "docs", but for the root a bare "/" without a link, unlike
// directory_of.
std::string directory_link_of(const store::WorkspaceMapping& mapping) {
    if (mapping.remote_prefix.empty()) {
        return "/";
    }
    const std::string dir = mapping.remote_prefix + "/";
    return "[" + dir + "](" + dir + ")";
}

// A bare bar would end the table cell, so "a|b" becomes "a\|b".
std::string escape_bars(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '|') {
            out += "\\|";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// "owner/site" gives "site"; a name without a slash is returned whole.
std::string repository_name(const std::string& full_name) {
    auto slash = full_name.rfind('/');
    return slash == std::string::npos ? full_name : full_name.substr(slash + 1);
}

class Lines {
  public:
    // Each call adds one line feed, so an empty string makes a blank line and adjacent literals in
    // one call form a single line. The text is copied, which lets callers pass temporaries.
    Lines& operator<<(std::string_view line) {
        text_.append(line);
        text_.push_back('\n');
        return *this;
    }
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
};

std::string build_agents(const store::WorkspaceConfig& config) {
    // Both folders come from the first mapping of their kind and serve the numbered instructions
    // and the writing rules, while the list and the table show every mapping. If a kind is not
    // mapped, those sentences carry the placeholder text.
    const std::string files_dir =
        mapping_directory(config.mappings, store::WorkspaceMappingKind::SharedFiles);
    const std::string knowledge_dir =
        mapping_directory(config.mappings, store::WorkspaceMappingKind::KnowledgeBase);
    Lines l;
    l << kAgentsDocument.marker;
    l << "# " + config.repository_full_name + " — 项目上下文入口";
    l << "";
    l << "本仓库由 Kestravon "
         "按项目组织，将项目资料、项目知识、项目规则和关联源索引放在一个可查询、可追溯的位置。";
    l << "代码与第三方内容由各自系统管理，只通过 `PROJECT.yaml` 中的关联源定位，不复制到本仓库。";
    l << "";
    l << "## 项目背景与权威入口";
    l << "";
    l << "- [README.md](README.md)：面向人的项目定位与使用说明。";
    l << "- [PROJECT.yaml](PROJECT.yaml)：可供工具读取的目录映射与关联源清单。";
    l << "- [CONTEXT_INDEX.md](CONTEXT_INDEX.md)：面向人和 Agent 的上下文导航。";
    for (const store::WorkspaceMapping& m : config.mappings) {
        const std::string dir = directory_of(m);
        l << "- [" + dir + "](" + dir + ")：" + std::string(texts_for(m.kind).area_description) +
                 "。";
    }
    l << "";
    l << "进入任何子目录后，继续读取该目录及其上级最近的 `AGENTS.md`；离目标文件越近的规则优先。";
    l << "";
    l << "## 目录分配";
    l << "";
    l << "| 目录 | 内容 | 同步边界 |";
    l << "|---|---|---|";
    for (const store::WorkspaceMapping& m : config.mappings) {
        KindTexts t = texts_for(m.kind);
        l << "| " + directory_link_of(m) + " | " + std::string(t.area_name) + "：" +
                 std::string(t.area_contents) + " | " + std::string(t.sync_boundary) + " |";
    }
    l << "";
    l << "## 关联源";
    l << "";
    l << "关联源定义见 `PROJECT.yaml` 的 "
         "`linked_sources`"
         "。代码仓库、飞书文档、设计稿、网站或本地参考目录都可以作为关联源；它们由各自系统管理，不"
         "保存在本仓库，也不由 Kestravon 代理同步。";
    l << "";
    l << "## Agent harness";
    l << "";
    l << "1. 先阅读本文件、`README.md`、`PROJECT.yaml` 和 "
         "`CONTEXT_INDEX.md`，确认项目目标与上下文边界。";
    l << "2. 业务、产品、客户与决策问题，优先进入 `" + knowledge_dir +
             "`，并读取其中最近的 `AGENTS.md`。";
    l << "3. 合同、原始材料与交付证据，进入 `" + files_dir + "`；不要仅凭文件名推断内容。";
    l << "4. 工程、设计、飞书或其他系统内容，根据 `PROJECT.yaml` 的 `linked_sources` "
         "定位；先确认当前运行环境具备访问权限。";
    l << "5. 关联源只有 URL 时供云端 Agent 使用；只有本机绑定时供本地 Agent "
         "使用。不得把本机绝对路径写回仓库。";
    l << "6. 目录内存在更深层 `AGENTS.md` 时，更深层规则优先；跨目录任务必须明确来源与目标。";
    l << "";
    l << "## Git 与写入边界";
    l << "";
    l << "- 本仓库只同步项目资料与项目知识，不替代任何关联源自身的版本管理或权限系统。";
    l << "- `" + files_dir +
             "` 中的非文本文件（Office、PDF、图片等）按文件版本管理：上传副本使用 "
             "`原名_YYYYMMDD-HHmm.扩展名`"
             "；本地原文件不改名，同内容不重复上传，新内容新增版本且旧版本默认保留。";
    l << "- "
         "非文本文件只记录路径、类型、大小与版本，不做内容差异判断；删除已保留版本必须由用户明确确"
         "认。";
    l << "- 需要修改代码时，进入关联的原始 Git 工作区，遵循该仓库自己的 `AGENTS.md` 与 Git 流程。";
    l << "- 飞书、Figma、网站等关联源仅按其声明的权限和写入策略操作。";
    l << "- 不得把密码、令牌、私钥或其他凭据写入任何同步目录。";
    l << "";
    l << "## 维护说明";
    l << "";
    // This promise to the user rests on reconcile_managed_text_file, which leaves a file without
    // the marker alone.
    l << "此文件由 Kestravon 自动维护。可在各映射目录内增加项目自有的 "
         "`AGENTS.md`；如果要完全接管根规则，请用不含 Kestravon 管理标记的自定义根 `AGENTS.md` "
         "替换本文件。";
    return l.take();
}

// Uses nothing of the record but the repository name, so changes to mappings or linked sources do
// not cause the readme to be rewritten.
std::string build_readme(const store::WorkspaceConfig& config) {
    Lines l;
    l << kReadmeDocument.marker;
    l << "# " + config.repository_full_name;
    l << "";
    l << "这是一个由 Kestravon "
         "管理的项目上下文仓库。它同步项目资料与项目知识，并通过关联源指向代码仓库、飞书、设计稿和"
         "其他外部系统。";
    l << "";
    l << "- [上下文导航](CONTEXT_INDEX.md)";
    l << "- [机读项目清单](PROJECT.yaml)";
    l << "- [Agent 工作规则](AGENTS.md)";
    l << "";
    l << "Kestravon 不复制或接管关联源；代码继续由各自 Git "
         "仓库管理，本机路径只保存在对应设备的私有配置中。";
    return l.take();
}

std::string build_manifest(const store::WorkspaceConfig& config,
                           const github_settings::GitHubSettings& settings) {
    Lines l;
    l << kManifestDocument.marker;
    l << "schema_version: 1";
    l << "project:";
    l << "  name: " + yaml_string(repository_name(config.repository_full_name));
    // The two parts are joined without a separator, so web_base has to end in a slash.
    l << "  repository: " + yaml_string(settings.web_base + config.repository_full_name);
    l << "managed_content:";
    // With the mappings files A, knowledge K, files B, the first pass writes project_files with A
    // and B, the second writes project_knowledge with K, and the third is skipped. Repeating a key
    // would break YAML's rule that keys in a mapping are unique.
    std::vector<store::WorkspaceMappingKind> written;
    for (const store::WorkspaceMapping& m : config.mappings) {
        // A kind is one key of the manifest: written once, where its first mapping stands, with
        // every folder of that kind, so a reader that keeps one key still finds them all.
        if (std::find(written.begin(), written.end(), m.kind) != written.end()) {
            continue;
        }
        written.push_back(m.kind);
        // The scan covers all mappings and so meets m itself, which means the list is never empty.
        // Two mappings of this kind to the same folder give one entry.
        std::vector<std::string> folders;
        for (const store::WorkspaceMapping& same : config.mappings) {
            std::string folder = directory_of(same);
            if (same.kind == m.kind &&
                std::find(folders.begin(), folders.end(), folder) == folders.end()) {
                folders.push_back(std::move(folder));
            }
        }
        KindTexts t = texts_for(m.kind);
        l << "  " + std::string(t.manifest_entry) + ":";
        // One folder is written as a plain string and several as a list, so a reader of path has
        // to accept both shapes.
        if (folders.size() == 1) {
            l << "    path: " + yaml_string(folders.front());
        } else {
            l << "    path:";
            for (const std::string& folder : folders) {
                l << "      - " + yaml_string(folder);
            }
        }
        l << "    mode: " + std::string(t.mode);
        if (m.kind == store::WorkspaceMappingKind::SharedFiles) {
            l << "    binary_versions:";
            l << "      naming: original_YYYYMMDD-HHmm.ext";
            l << "      compatible_legacy_naming: original__YYYYMMDD-HHmm.ext";
            l << "      local_source_renamed: false";
            l << "      content_diff: false";
            l << "      retention: explicit_delete";
        }
    }
    // A key with nothing under it would read as null in YAML; [] keeps the value a list.
    if (config.linked_sources.empty()) {
        l << "linked_sources: []";
    } else {
        l << "linked_sources:";
        for (const store::LinkedSource& s : config.linked_sources) {
            l << "  - id: " + yaml_string(s.id);
            l << "    type: " + std::string(texts_for(s.kind).manifest_type);
            l << "    name: " + yaml_string(s.name);
            if (s.url) {
                l << "    url: " + yaml_string(*s.url);
            }
            if (s.role) {
                l << "    role: " + yaml_string(*s.role);
            }
            // The local path itself stays on the device.
            l << (s.local_root ? "    local_binding: available_on_configured_devices"
                               : "    local_binding: none");
        }
    }
    l << "local_bindings:";
    l << "  storage: device_private";
    l << "  synchronized: false";
    return l.take();
}

std::string build_context_index(const store::WorkspaceConfig& config) {
    Lines l;
    l << kContextIndexDocument.marker;
    l << "# 项目上下文索引";
    l << "";
    l << "本页由 Kestravon 根据 `PROJECT.yaml` 生成，用于快速判断信息在哪里、由谁管理。";
    l << "";
    l << "## 仓内内容";
    l << "";
    l << "| 类型 | 位置 | 管理方式 |";
    l << "|---|---|---|";
    // Each mapping gets its own row, so a kind that is mapped twice appears twice here, unlike in
    // the manifest.
    for (const store::WorkspaceMapping& m : config.mappings) {
        KindTexts t = texts_for(m.kind);
        const std::string dir = directory_of(m);
        l << "| " + std::string(t.area_name) + " | [`" + dir + "`](" + dir + ") | " +
                 std::string(t.management) + " |";
    }
    l << "";
    l << "## 关联源";
    l << "";
    if (config.linked_sources.empty()) {
        l << "尚未登记关联源。可在 Kestravon "
             "项目页添加代码仓库、飞书文档、设计稿、网站或本地参考目录。";
    } else {
        l << "| 名称 | 类型 | 定位 | 用途 |";
        l << "|---|---|---|---|";
        for (const store::LinkedSource& s : config.linked_sources) {
            // The url alone decides: a source with both a url and a local folder gets the link,
            // and one without a url is described as bound on the device.
            const std::string location =
                s.url ? "[打开](" + escape_bars(*s.url) + ")" : "本机绑定（路径不上传）";
            const std::string purpose = s.role ? escape_bars(*s.role) : "项目参考";
            l << "| " + escape_bars(s.name) + " | " + std::string(texts_for(s.kind).index_label) +
                     " | " + location + " | " + purpose + " |";
        }
    }
    l << "";
    l << "## 使用边界";
    l << "";
    l << "- 仓内内容可由 Kestravon 同步和形成版本记录。";
    l << "- 关联源继续由原系统管理；写入前必须遵循其权限和工作流。";
    l << "- 本机绝对路径属于设备私有绑定，不进入 GitHub。";
    return l.take();
}

ManagedDocumentError unsafe() {
    return {ManagedDocumentErrorKind::Unsafe, {}};
}

std::unexpected<ManagedDocumentError> io_failure(support::OsError os) {
    return std::unexpected(ManagedDocumentError{ManagedDocumentErrorKind::Io, os});
}

// Reads a file for comparison; anything but a regular file is unsafe.
ManagedDocumentResult<std::string> read_whole(const std::filesystem::path& path) {
    // The limit is the largest size_t, so the comparison is not cut short by a size bound.
    auto data = support::read_regular_file(path, std::numeric_limits<std::size_t>::max());
    if (!data) {
        if (data.error().kind == support::ReadErrorKind::NotRegularFile) {
            return std::unexpected(unsafe());
        }
        // A failure that carries no errno is reported as EIO, so the error does not hold 0, which
        // would read as success.
        return io_failure(data.error().os.errno_value != 0 ? data.error().os
                                                           : support::OsError{EIO, "read"});
    }
    return std::move(*data);
}

}  // namespace

std::string mapping_directory(const std::vector<store::WorkspaceMapping>& mappings,
                              store::WorkspaceMappingKind kind) {
    for (const store::WorkspaceMapping& m : mappings) {
        if (m.kind == kind) {
            return directory_of(m);
        }
    }
    return "（未配置）";
}

std::string yaml_string(std::string_view text) {
    // The record's rules keep its texts UTF-8; a byte that is not is shown as U+FFFD rather
    // than written where a reader would refuse the whole document.
    std::string valid;
    // The raw size tells two sources of U+FFFD apart: the genuine character takes three bytes in
    // UTF-8 and is copied, while a bad byte arrives as U+FFFD with one raw byte. The bytes 61 ff
    // 62 thus become a, U+FFFD, b.
    domain::utf8::for_each_code_point_lossy(text, [&](char32_t c, std::string_view raw) {
        if (c == 0xfffd && raw.size() == 1) {
            domain::utf8::append(valid, c);
        } else {
            valid.append(raw);
        }
    });
    // YAML reads a JSON string as a double-quoted scalar, so a name such as "a: b" or "true" stays
    // text. If the writer fails, an empty string keeps the line well formed.
    auto quoted = support::json::write_compact(support::json::Value(std::move(valid)));
    return quoted ? std::move(*quoted) : std::string("\"\"");
}

std::array<std::string, 4> build_managed_documents(
    const store::WorkspaceConfig& config, const github_settings::GitHubSettings& settings) {
    // ensure_project_harness pairs text, path and marker by position, so a swap here would put a
    // text into another document's file.
    return {build_agents(config), build_readme(config), build_manifest(config, settings),
            build_context_index(config)};
}

ManagedDocumentResult<bool> reconcile_managed_text_file(const std::filesystem::path& path,
                                                        std::string_view marker,
                                                        std::string_view content) {
    struct stat st {};
    // lstat looks at the entry itself, so a link is refused even if it leads to a regular file.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            return std::unexpected(unsafe());
        }
        KESTRAVON_TRY(existing, read_whole(path));
        // The comparison is byte for byte, and the marker may stand anywhere in the file. Both
        // cases return false, so the caller cannot tell an up-to-date file from a user's own. An
        // empty file has no marker and is left as it is.
        if (*existing == content || existing->find(marker) == std::string::npos) {
            return false;
        }
    } else if (errno != ENOENT) {
        // Only a missing entry lets the write go ahead. After any other errno it is unknown what
        // stands at the path, so nothing is written.
        return io_failure(support::OsError::last("lstat"));
    }

    // ENOENT can also mean that the folder is missing, so it is created when needed. Something
    // other than a real folder is Unsafe; other failures keep their own error.
    auto dir = support::open_real_directory(path.parent_path(), support::CreateMissing::Yes,
                                            support::OwnerOnly::No);
    if (!dir) {
        return dir.error().not_real_directory() ? std::unexpected(unsafe())
                                                : io_failure(dir.error().os);
    }
    support::AtomicWriteOptions options;
    options.temp_name = {".tmp", "", support::RandomPart::SixCharacters};
    // The write names the file relative to the opened folder and goes through a temporary name
    // with six random characters, so a reader meets the old text or the new one, not a part of it.
    if (auto written =
            support::write_atomically_at(dir->get(), path.filename().c_str(), content, options);
        !written) {
        return io_failure(written.error().os.errno_value != 0 ? written.error().os
                                                              : support::OsError{EIO, "write"});
    }
    // Reads by the full path again, not through the opened folder, so a folder exchanged in the
    // meantime can show up as well as a changed file.
    KESTRAVON_TRY(back, read_whole(path));
    if (*back != content) {
        return std::unexpected(unsafe());
    }
    return true;
}

ManagedDocumentResult<int> ensure_project_harness(const store::WorkspaceConfig& config,
                                                  const std::filesystem::path& worktree_root,
                                                  const github_settings::GitHubSettings& settings) {
    const std::array<std::string, 4> documents = build_managed_documents(config, settings);
    int written = 0;
    for (std::size_t i = 0; i < kManagedDocuments.size(); ++i) {
        KESTRAVON_TRY(result,
                      reconcile_managed_text_file(worktree_root / kManagedDocuments[i].file_name,
                                                  kManagedDocuments[i].marker, documents[i]));
        // A new worktree counts 4. If the user's own README.md is already there, the count is 3,
        // since that file is skipped without an error.
        if (*result) {
            ++written;
        }
    }
    return written;
}

}  // namespace kestravon::managed_documents
