/*
 * Builds one ChangeReview from a list of file changes by fixed rules. A deletion and an addition
 * with the same content are first merged into a move, and the merged list is then tallied. Each
 * remaining change gets either content evidence from the worker or one metadata item, while its
 * path and content texts feed a shared set of categories and a sensitivity that can only rise.
 * Importance, title, summary, impact and risk are worked out last, because they read the tallies,
 * categories, coverage and sensitivity collected before them.
 */
#include "kestravon/change_review/build_review.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kestravon/change_review/classify.h"
#include "kestravon/change_review/commit_message.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/store/mapping_kind_labels.h"
#include "kestravon/store/workspace_config.h"
#include "kestravon/support/ascii.h"
#include "unicode_text.h"

namespace kestravon::change_review {

namespace {

// The wording used in evidence items, in the summary, and in the title of a single change that has
// no category; the titles for several changes use review_title_word instead.
constexpr std::string_view review_area_word(store::WorkspaceMappingKind kind) {
    return store::mapping_kind_label(kind, store::MappingLabelPlace::Area);
}
constexpr std::string_view review_title_word(store::WorkspaceMappingKind kind) {
    return store::mapping_kind_label(kind, store::MappingLabelPlace::ReviewTitle);
}

// One row of the lookup done by file_format_of. The extension has no dot and must be lower-case,
// since it is compared with an already folded one.
struct FormatEntry {
    std::string_view extension;
    std::string_view word;
    FormatClass format_class;
};

// Readable files may go to the worker. Unsupported ones are counted separately in the coverage
// when only metadata is used. Neither gives a metadata item without that count.
constexpr auto R = FormatClass::Readable;
constexpr auto U = FormatClass::Unsupported;
constexpr auto X = FormatClass::Neither;

// Only the part after the last dot is looked up, so "backup.tar.gz" is found under "gz", and
// "app.db-wal" needs its own row "db-wal". An extension without a row becomes "unknown" and
// Unsupported, which means that leaving out a row also changes the coverage counts.
constexpr std::array format_table = {
    FormatEntry{"md", "markdown", R},
    FormatEntry{"markdown", "markdown", R},
    FormatEntry{"js", "text", R},
    FormatEntry{"ts", "text", R},
    FormatEntry{"py", "text", R},
    FormatEntry{"sh", "text", R},
    FormatEntry{"txt", "text", R},
    FormatEntry{"yml", "text", R},
    FormatEntry{"xml", "text", R},
    FormatEntry{"css", "text", R},
    FormatEntry{"tsx", "text", R},
    FormatEntry{"sql", "text", R},
    FormatEntry{"ini", "text", R},
    FormatEntry{"log", "text", R},
    FormatEntry{"json", "text", R},
    FormatEntry{"yaml", "text", R},
    FormatEntry{"toml", "text", R},
    FormatEntry{"html", "text", R},
    FormatEntry{"java", "text", R},
    FormatEntry{"conf", "text", R},
    FormatEntry{"astro", "text", R},
    FormatEntry{"svelte", "text", R},
    FormatEntry{"csv", "csv", R},
    FormatEntry{"tsv", "csv", R},
    FormatEntry{"pdf", "pdf", R},
    FormatEntry{"xlsx", "xlsx", R},
    FormatEntry{"docx", "docx", R},
    FormatEntry{"pptx", "pptx", R},
    FormatEntry{"png", "image", X},
    FormatEntry{"jpg", "image", X},
    FormatEntry{"gif", "image", X},
    FormatEntry{"svg", "image", X},
    FormatEntry{"jpeg", "image", X},
    FormatEntry{"webp", "image", X},
    FormatEntry{"heic", "image", X},
    FormatEntry{"tiff", "image", X},
    FormatEntry{"canvas", "knowledge_map", X},
    FormatEntry{"excalidraw", "knowledge_map", X},
    FormatEntry{"xls", "xls", U},
    FormatEntry{"doc", "doc", U},
    FormatEntry{"ppt", "presentation", U},
    FormatEntry{"key", "presentation", U},
    FormatEntry{"ai", "design", U},
    FormatEntry{"psd", "design", U},
    FormatEntry{"fig", "design", U},
    FormatEntry{"dwg", "design", U},
    FormatEntry{"dxf", "design", U},
    FormatEntry{"sketch", "design", U},
    FormatEntry{"mp3", "audio", U},
    FormatEntry{"wav", "audio", U},
    FormatEntry{"m4a", "audio", U},
    FormatEntry{"aac", "audio", U},
    FormatEntry{"flac", "audio", U},
    FormatEntry{"mp4", "video", U},
    FormatEntry{"mov", "video", U},
    FormatEntry{"mkv", "video", U},
    FormatEntry{"avi", "video", U},
    FormatEntry{"webm", "video", U},
    FormatEntry{"7z", "archive", U},
    FormatEntry{"gz", "archive", U},
    FormatEntry{"zip", "archive", U},
    FormatEntry{"rar", "archive", U},
    FormatEntry{"tar", "archive", U},
    FormatEntry{"eml", "email", U},
    FormatEntry{"msg", "email", U},
    FormatEntry{"db", "database", U},
    FormatEntry{"sqlite", "database", U},
    FormatEntry{"sqlite3", "database", U},
    FormatEntry{"db-wal", "database", U},
    FormatEntry{"db-journal", "database", U},
};

// Location names in the order they are shown, with their labels.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> location_labels = {{
    {"sheet", "工作表"},
    {"cell", "单元格"},
    {"page", "页"},
    {"slide", "幻灯片"},
    {"heading", "章节"},
    {"paragraph", "段落"},
    {"table", "表格"},
    {"row", "行"},
    {"column", "列"},
    {"before_lines", "原行"},
    {"after_lines", "新行"},
}};

// Substrings that keep a path from being a knowledge candidate, whatever keywords it also holds.
// They are compared with the lower-cased path, so a new entry must be lower-case.
constexpr std::array<std::string_view, 13> ignored_markers = {
    "worklog", "task.md", "goal.md",  "agents.md", "readme.md", "/inbox/", "/tmp/",
    "/temp/",  "/logs/",  "/skills/", "运行记录",  "临时",      "草稿"};

// These make a path a knowledge candidate in any area, unless an ignored marker is present.
constexpr std::array<std::string_view, 23> candidate_keywords = {
    "定价",     "价格",       "报价",     "合同",     "客户案例", "决策",     "路线图",    "政策",
    "标准",     "白皮书",     "商业计划", "品牌授权", "验收",     "pricing",  "price",     "quote",
    "contract", "case-study", "decision", "roadmap",  "policy",   "standard", "whitepaper"};

// These count only for files of the knowledge base area: "certification" in a shared folder's path
// does not make a candidate by itself.
constexpr std::array<std::string_view, 8> knowledge_keywords = {
    "商业计划", "产品定价", "客户案例", "知识产权",
    "核心团队", "公司注册", "白皮书",   "certification"};

// A review that touches one of these is at least Important. Categories are compared as whole
// strings, so the spelling must equal what classify_domains returns. 产品规划 and 市场品牌 have a sentence
// below but are not listed here, so on their own they leave a review Routine.
constexpr std::array<std::string_view, 7> important_categories = {
    "合同法务", "定价财务", "客户交付", "公司治理", "知识产权", "人事薪酬", "安全合规"};

struct CategorySentence {
    std::string_view category;
    std::string_view sentence;
};

// Looked up by exact category name in business_impact_of. A category without a row here adds no
// sentence and raises no error.
constexpr std::array<CategorySentence, 9> category_sentences = {{
    {"合同法务", "合同、法律责任或签署依据发生变化"},
    {"定价财务", "报价、成本、付款或财务依据发生变化"},
    {"客户交付", "客户承诺、方案或交付依据发生变化"},
    {"产品规划", "产品方案、需求或路线规划发生变化"},
    {"公司治理", "公司登记、治理或股权依据发生变化"},
    {"知识产权", "商标、专利或品牌权利材料发生变化"},
    {"人事薪酬", "人员、薪酬或用工材料发生变化"},
    {"市场品牌", "市场、品牌或对外传播材料发生变化"},
    {"安全合规", "安全、身份或合规材料发生变化"},
}};

// Plain byte search without word boundaries. An empty needle would be found in any text, so the
// lists must not hold one.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view needle) {
        return text.find(needle) != std::string_view::npos;
    });
}

// Whole-string equality, unlike contains_any.
template <std::size_t N>
bool is_one_of(std::string_view value, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Returns a view into the given path, valid only as long as that path's storage. "a/b/c.md" gives
// "c.md", a path without a slash is returned whole, and one ending in a slash gives an empty name.
std::string_view file_name_of(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Walks the label list rather than the object, so the parts come out in the fixed order: a page
// stands before a row even if the object names the row first. Names without a label are skipped,
// and an object holding only such names gives an empty text, not nullopt.
std::optional<std::string> location_text(const support::json::Value& location) {
    if (!location.is_object() || location.empty()) {
        return std::nullopt;
    }
    std::string text;
    for (const auto& [name, label] : location_labels) {
        const support::json::Value* value = support::json::find_member(location, name);
        if (value == nullptr) {
            continue;
        }
        if (!text.empty()) {
            text += " · ";
        }
        text += fmt::format("{} {}", label, review_text::value_text(*value));
    }
    return text;
}

// Percent, rounded half away from zero, limited to 0..100; not a number gives 0.
std::uint8_t confidence_percent(double confidence) {
    double percent = std::round(confidence * 100.0);
    // Written as a negated comparison because NaN fails any ordered comparison; "percent < 0.0"
    // would let it through to the cast.
    if (!(percent >= 0.0)) {
        return 0;
    }
    // The limit has to come before the cast, since converting a double that does not fit the
    // integer type is undefined. 0.875 gives 87.5 and then 88; 1.7 gives 100.
    return static_cast<std::uint8_t>(std::min(percent, 100.0));
}

// Decides by format and area only. The caller also requires both versions of the file and a free
// place under the limit of worker calls.
bool worker_may_read(const ChangeFact& fact, const FileFormat& format) {
    if (format.format_class != FormatClass::Readable) {
        return false;
    }
    if (fact.area == store::WorkspaceMappingKind::SharedFiles) {
        // Office and PDF files of shared folders are never handed to the worker.
        return format.word == "csv" || format.word == "text" || format.word == "markdown";
    }
    return true;
}

// Fills what both sorts of evidence share. Kind, parser, location and confidence keep their
// initial values from ChangeEvidence unless worker_evidence sets them.
ChangeEvidence evidence_base(const ChangeFact& fact, const FileFormat& format) {
    ChangeEvidence evidence;
    evidence.mapping_id = fact.mapping_id;
    evidence.area = std::string(review_area_word(fact.area));
    evidence.path = fact.path;
    evidence.previous_path = fact.previous_path;
    evidence.operation = fact.operation;
    evidence.origin = fact.origin;
    evidence.file_format = std::string(format.word);
    return evidence;
}

// The redacted flag comes from the caller, which derives it from the sensitivity of the whole
// review so far, not from this item alone.
ChangeEvidence worker_evidence(const ChangeFact& fact, const FileFormat& format,
                               const document_review::DocumentEvidence& item, bool redacted) {
    ChangeEvidence evidence = evidence_base(fact, format);
    evidence.kind = item.kind;
    evidence.parser = item.parser;
    evidence.location = location_text(item.location);
    const Redacted shown = redacted ? Redacted::Yes : Redacted::No;
    evidence.before = display_value(item.before, shown);
    evidence.after = display_value(item.after, shown);
    evidence.confidence = confidence_percent(item.confidence);
    evidence.redacted = redacted;
    return evidence;
}

// Shows the file sizes as "before" and "after". Here redaction depends on the path alone, not on
// the sensitivity reached by the review.
ChangeEvidence metadata_evidence(const ChangeFact& fact, const FileFormat& format) {
    ChangeEvidence evidence = evidence_base(fact, format);
    // Must be set before size_text runs, because the lambda reads the flag through its reference
    // to evidence.
    evidence.redacted = classify_sensitivity(fact.path) == SensitivityLevel::Restricted;
    auto size_text = [&](const std::optional<FileVersion>& version) -> std::optional<std::string> {
        if (!version) {
            return std::nullopt;
        }
        if (evidence.redacted) {
            return std::string(hidden_content_marker);
        }
        return format_bytes(version->size);
    };
    evidence.before = size_text(fact.before);
    evidence.after = size_text(fact.after);
    return evidence;
}

// Sides without a value stay empty, so a hidden item still shows whether there was a "before" and
// an "after". Calling it again changes nothing.
void redact(ChangeEvidence& evidence) {
    evidence.redacted = true;
    if (evidence.before) {
        evidence.before = std::string(hidden_content_marker);
    }
    if (evidence.after) {
        evidence.after = std::string(hidden_content_marker);
    }
}

// Ignored markers are tested first and win. "Docs/Pricing.xlsx" is a candidate through "pricing",
// while "docs/pricing/README.md" is not, because its lower-cased path holds "readme.md".
bool is_knowledge_candidate(const ChangeFact& fact) {
    std::string lower = review_text::lower_case(fact.path);
    if (contains_any(lower, ignored_markers)) {
        return false;
    }
    return contains_any(lower, candidate_keywords) ||
           (fact.area == store::WorkspaceMappingKind::KnowledgeBase &&
            contains_any(lower, knowledge_keywords));
}

// Relies on each file being counted as either content_reviewed or metadata_only, with unsupported
// as a part of metadata_only. The order of the cases matters: with 2 files read, 1 zip and 2
// images, the second case applies and the note names the 2 and the 1 but not the images.
std::string coverage_note(const ReviewCoverage& coverage) {
    if (coverage.metadata_only == 0) {
        return "已读取全部变化文件的结构化内容。";
    }
    if (coverage.content_reviewed > 0 && coverage.unsupported > 0) {
        return fmt::format("已读取 {} 个文件的内容；{} 个文件格式暂不支持内容解析。",
                           coverage.content_reviewed, coverage.unsupported);
    }
    if (coverage.content_reviewed > 0) {
        return fmt::format("已读取 {} 个文件的内容；其余 {} 个变化依据元数据审阅。",
                           coverage.content_reviewed, coverage.metadata_only);
    }
    if (coverage.unsupported > 0) {
        return fmt::format("本次仅生成元数据审阅；其中 {} 个文件格式暂不支持内容解析。",
                           coverage.unsupported);
    }
    return "本次仅依据文件路径、类型和大小生成审阅。";
}

// Each change adds to one area counter and to at most one of the operation counters; additions and
// modifications have no counter of their own.
struct Tallies {
    std::size_t shared_files = 0;
    std::size_t knowledge_base = 0;
    std::size_t code_context = 0;
    std::size_t deleted = 0;
    std::size_t conflicted = 0;
    std::size_t renamed = 0;
};

// Expects the list after pair_moves, so that a moved file counts once as renamed and not as a
// deletion.
Tallies count(const std::vector<ChangeFact>& facts) {
    Tallies tallies;
    for (const auto& fact : facts) {
        switch (fact.area) {
            case store::WorkspaceMappingKind::SharedFiles:
                ++tallies.shared_files;
                break;
            case store::WorkspaceMappingKind::KnowledgeBase:
                ++tallies.knowledge_base;
                break;
            case store::WorkspaceMappingKind::CodeContext:
                ++tallies.code_context;
                break;
        }
        tallies.deleted += fact.operation == ChangeOperation::Deleted ? 1 : 0;
        tallies.conflicted += fact.operation == ChangeOperation::Conflicted ? 1 : 0;
        tallies.renamed += fact.operation == ChangeOperation::Renamed ? 1 : 0;
    }
    return tallies;
}

// The first matching case wins: staged changes, a single change, a single category, a single area,
// then the general wording. Three changes that touch only 定价财务 give "更新定价财务：3 项内容".
std::string title_of(const std::vector<ChangeFact>& facts, const Tallies& tallies,
                     const std::vector<std::string>& categories, StagedChanges staged) {
    const std::size_t n = facts.size();
    if (staged == StagedChanges::Yes) {
        return fmt::format("发现需要核对的项目变化：{} 项", n);
    }
    if (n == 1) {
        const ChangeFact& fact = facts.front();
        // With several categories the first in byte order is named, since the list arrives sorted;
        // the order says nothing about weight.
        std::string_view name =
            categories.empty() ? review_area_word(fact.area) : std::string_view(categories.front());
        return fmt::format("{}{}：{}", change_operation_label(fact.operation), name,
                           file_name_of(fact.path));
    }
    if (categories.size() == 1) {
        return fmt::format("更新{}：{} 项内容", categories.front(), n);
    }
    const std::array<std::pair<std::size_t, std::string_view>, 3> areas = {{
        {tallies.shared_files, review_title_word(store::WorkspaceMappingKind::SharedFiles)},
        {tallies.knowledge_base, review_title_word(store::WorkspaceMappingKind::KnowledgeBase)},
        {tallies.code_context, review_title_word(store::WorkspaceMappingKind::CodeContext)},
    }};
    // Reached with no category or with more than one. The title then names the area only if the
    // changes all lie in one.
    auto non_zero =
        std::count_if(areas.begin(), areas.end(), [](const auto& area) { return area.first > 0; });
    if (non_zero == 1) {
        auto area = std::find_if(areas.begin(), areas.end(),
                                 [](const auto& entry) { return entry.first > 0; });
        return fmt::format("更新{}：{} 项内容", area->second, n);
    }
    return fmt::format("同步项目上下文：{} 项变化", n);
}

// Joins the areas that have changes, what was read, and whether the result is staged or already a
// version. Areas without changes are left out.
std::string summary_of(const Tallies& tallies, const ReviewCoverage& coverage,
                       std::uint64_t evidence_total, StagedChanges staged) {
    std::vector<std::string> parts;
    if (tallies.shared_files > 0) {
        parts.push_back(fmt::format("{} {} 项",
                                    review_area_word(store::WorkspaceMappingKind::SharedFiles),
                                    tallies.shared_files));
    }
    if (tallies.knowledge_base > 0) {
        parts.push_back(fmt::format("{} {} 项",
                                    review_area_word(store::WorkspaceMappingKind::KnowledgeBase),
                                    tallies.knowledge_base));
    }
    if (tallies.code_context > 0) {
        parts.push_back(fmt::format("{} {} 项",
                                    review_area_word(store::WorkspaceMappingKind::CodeContext),
                                    tallies.code_context));
    }
    // evidence_total covers more than the stored items: it also counts metadata items and those
    // dropped at the evidence limit, so it can exceed the size of the evidence list.
    std::string reading = coverage.content_reviewed > 0
                              ? fmt::format("识别 {} 处可追溯差异", evidence_total)
                              : std::string("已核对文件属性");
    std::string_view state =
        staged == StagedChanges::Yes ? "已安全暂存，尚未覆盖本地内容" : "已生成可追溯版本";
    return fmt::format("{}；{}；{}。", fmt::join(parts, "、"), reading, state);
}

// Changes in code context alone have no business impact text. Otherwise the sentences follow the
// order of the given categories, not that of the table.
std::optional<std::string> business_impact_of(const Tallies& tallies,
                                              const std::vector<std::string>& categories) {
    if (tallies.shared_files == 0 && tallies.knowledge_base == 0) {
        return std::nullopt;
    }
    if (categories.empty()) {
        return std::string("项目资料已更新，后续工作应以本次同步后的版本为准。");
    }
    std::vector<std::string_view> sentences;
    for (const auto& category : categories) {
        for (const auto& entry : category_sentences) {
            if (entry.category == category) {
                sentences.push_back(entry.sentence);
            }
        }
    }
    return fmt::format("{}；建议由对应负责人确认。", fmt::join(sentences, "；"));
}

// Only one risk is reported, so the order of the tests is a ranking: unresolved conflicts,
// restricted material, removals, then moves. A review with a deletion and restricted content
// mentions only the latter.
std::optional<std::string> risk_of(const Tallies& tallies, SensitivityLevel sensitivity,
                                   StagedChanges staged) {
    if (staged == StagedChanges::Yes || tallies.conflicted > 0) {
        return std::string("两端变化尚未自动合并，Kestravon 已暂停覆盖并保留待核对版本。");
    }
    if (sensitivity == SensitivityLevel::Restricted) {
        return std::string(
            "本次涉及身份、账户、凭据或其他严格敏感材料；内容证据已隐藏，请核对仓库访问范围。");
    }
    if (tallies.deleted > 0) {
        return std::string("本次包含文件移除，请确认内容不再作为项目依据。");
    }
    if (tallies.renamed > 0) {
        return std::string("本次识别到文件移动或重命名，请确认引用路径已同步更新。");
    }
    return std::nullopt;
}

}  // namespace

// The returned word refers to a string literal, so it outlives the path. "Report.PDF" gives "pdf"
// as Readable, "notes.abc" gives "unknown" as Unsupported.
FileFormat file_format_of(std::string_view path) {
    std::string_view name = file_name_of(path);
    std::size_t dot = name.rfind('.');
    // A dot at the start marks a hidden file, not an extension, so ".env" is extensionless.
    // "notes." ends up the same way through the empty extension below.
    if (dot == std::string_view::npos || dot == 0) {
        return {"extensionless", FormatClass::Neither};
    }
    std::string_view extension = name.substr(dot + 1);
    if (extension.empty() || !domain::utf8::is_valid(extension)) {
        return {"extensionless", FormatClass::Neither};
    }
    const std::string folded = support::ascii_lower(extension);
    for (const auto& entry : format_table) {
        if (entry.extension == folded) {
            return {entry.word, entry.format_class};
        }
    }
    return {"unknown", FormatClass::Unsupported};
}

// Replaces a deletion and an addition by one Renamed change when both belong to the same mapping
// and have the same content hash. The moves come first, in the order of their deletions, followed
// by the unpaired changes in their given order. The search compares each deletion with the list,
// so the cost grows with deletions times changes.
std::vector<ChangeFact> pair_moves(std::span<const ChangeFact> facts) {
    std::vector<bool> paired(facts.size(), false);
    std::vector<ChangeFact> reviewed;
    for (std::size_t i = 0; i < facts.size(); ++i) {
        const ChangeFact& deleted = facts[i];
        // Without a previous version there is no hash to match, so such a deletion stays as it is.
        if (deleted.operation != ChangeOperation::Deleted || !deleted.before) {
            continue;
        }
        for (std::size_t j = 0; j < facts.size(); ++j) {
            const ChangeFact& added = facts[j];
            // An addition can be used once. If two deleted files had the same content and one file
            // was added, the first deletion becomes the move and the second remains a deletion.
            if (paired[j] || added.operation != ChangeOperation::Added ||
                added.mapping_id != deleted.mapping_id || !added.after ||
                added.after->hash != deleted.before->hash) {
                continue;
            }
            // The move takes its path, area and origin from the addition; the deletion supplies
            // only the previous path and the old version.
            ChangeFact move;
            move.mapping_id = added.mapping_id;
            move.path = added.path;
            move.previous_path = deleted.path;
            move.area = added.area;
            move.operation = ChangeOperation::Renamed;
            move.origin = added.origin;
            move.before = deleted.before;
            move.after = added.after;
            reviewed.push_back(std::move(move));
            paired[i] = true;
            paired[j] = true;
            // Ends the search after the first match; going on would pair this deletion with
            // further copies of the same content.
            break;
        }
    }
    // Both halves of a move are marked, so neither appears again beside it.
    for (std::size_t i = 0; i < facts.size(); ++i) {
        if (!paired[i]) {
            reviewed.push_back(facts[i]);
        }
    }
    return reviewed;
}

// Returns nullopt for an empty list. An empty worker function is allowed; each change then gets a
// metadata item.
std::optional<ChangeReview> build_change_review_with(std::span<const ChangeFact> facts,
                                                     StagedChanges staged,
                                                     const ReviewWorker& worker) {
    if (facts.empty()) {
        return std::nullopt;
    }
    // From here on the merged list is used, so a moved file is one change in the counts, the title
    // and the importance rule.
    const std::vector<ChangeFact> reviewed = pair_moves(facts);
    const Tallies tallies = count(reviewed);

    ChangeReview review;
    std::set<std::string> categories;  // std::string orders by bytes
    auto classify = [&](std::string_view text) {
        for (auto& category : classify_domains(text)) {
            categories.insert(std::move(category));
        }
        // Takes the maximum, so a later harmless text cannot lower the level. This needs the
        // enumerators to ascend from Normal through Confidential to Restricted.
        review.sensitivity = std::max(review.sensitivity, classify_sensitivity(text));
    };
    // Past the limit an item is dropped, but it is still counted in evidence_total and marks the
    // coverage as truncated.
    auto keep = [&](ChangeEvidence evidence) {
        if (review.evidence.size() < max_review_evidence) {
            review.evidence.push_back(std::move(evidence));
        } else {
            review.coverage.truncated = true;
        }
        ++review.evidence_total;
    };

    std::size_t worker_calls = 0;
    for (const ChangeFact& fact : reviewed) {
        const FileFormat format = file_format_of(fact.path);
        classify(fact.path);

        std::optional<document_review::DocumentDiff> diff;
        // Both versions are needed for a comparison, so additions and deletions, which lack one
        // side, are covered by metadata.
        if (worker_may_read(fact, format) && worker_calls < max_review_worker_calls &&
            fact.before && fact.after) {
            // Counted before the call and whatever its outcome, so the limit bounds attempts, not
            // successful answers.
            ++worker_calls;
            if (worker) {
                auto answer = worker(fact.before->file_path, fact.after->file_path, fact.path);
                // An answer without evidence is treated like no answer. The file then gets a
                // metadata item instead of leaving no trace in the review.
                if (answer && !answer->evidence.empty()) {
                    diff = std::move(*answer);
                }
            }
        }

        if (diff) {
            ++review.coverage.content_reviewed;
            if (diff->truncated) {
                review.coverage.truncated = true;
            }
            // Marks where this file's items begin, for the redaction pass after the loop. If the
            // evidence list is already full, that range is empty.
            const std::size_t first_item = review.evidence.size();
            for (const auto& item : diff->evidence) {
                // Classification uses the item's values themselves, not the result of
                // display_value, which is cut after 240 characters.
                std::string text = fact.path + " ";
                if (item.before) {
                    text += review_text::compact_text(*item.before);
                }
                if (item.after) {
                    text += review_text::compact_text(*item.after);
                }
                // Must run before keep, because the redaction flag passed there reads the
                // sensitivity that this call may just have raised.
                classify(text);
                keep(worker_evidence(fact, format, item,
                                     review.sensitivity == SensitivityLevel::Restricted));
            }
            // Restricted content found late in a document must not leave its earlier items
            // readable in the commit message.
            if (review.sensitivity == SensitivityLevel::Restricted) {
                for (std::size_t i = first_item; i < review.evidence.size(); ++i) {
                    redact(review.evidence[i]);
                }
            }
        } else {
            // Also reached by Readable files that were not compared: one side missing, the call
            // limit used up, or no usable answer.
            ++review.coverage.metadata_only;
            // Counted in addition to metadata_only, not instead of it.
            if (format.format_class == FormatClass::Unsupported) {
                ++review.coverage.unsupported;
            }
            keep(metadata_evidence(fact, format));
        }
    }

    // The set delivers the categories sorted and without repetition, which title_of relies on when
    // it names the first or tests for a single one.
    review.business_categories.assign(categories.begin(), categories.end());
    // One candidate is enough, and it outranks the Important rules, which are then not evaluated.
    const bool knowledge_candidate =
        std::any_of(reviewed.begin(), reviewed.end(), is_knowledge_candidate);
    if (knowledge_candidate) {
        review.importance = ChangeImportance::KnowledgeCandidate;
        review.knowledge_status = KnowledgeStatus::Suggested;
    } else {
        // Size counts from the fourth change: three modified shared files without an important
        // category are Routine, four are Important. Code context changes, deletions, conflicts and
        // moves are Important even alone.
        bool important =
            tallies.code_context > 0 || tallies.deleted > 0 || tallies.conflicted > 0 ||
            tallies.renamed > 0 || reviewed.size() > 3 ||
            std::any_of(review.business_categories.begin(), review.business_categories.end(),
                        [](const std::string& c) { return is_one_of(c, important_categories); });
        review.importance = important ? ChangeImportance::Important : ChangeImportance::Routine;
        review.knowledge_status = KnowledgeStatus::NotApplicable;
    }

    review.coverage.total_files = reviewed.size();
    // Needs the final counters, so it has to stay after the loop over the changes.
    review.coverage.note = coverage_note(review.coverage);
    review.title = title_of(reviewed, tallies, review.business_categories, staged);
    review.summary = summary_of(tallies, review.coverage, review.evidence_total, staged);
    review.business_impact = business_impact_of(tallies, review.business_categories);
    if (tallies.code_context > 0) {
        review.engineering_impact =
            std::string("检测到旧版代码快照变化；新版本应通过关联源定位原始工程仓库。");
    }
    review.risk = risk_of(tallies, review.sensitivity, staged);
    review.generator = "rules_v2";
    return review;
}

}  // namespace kestravon::change_review
