#pragma once
// The words a mapping's kind goes by, for every place that shows one. The texts name a kind
// differently by place: an area of the project in a review, a commit message or the page
// ("历史快照" for the old code context, which is only kept as history now); a size failure,
// which names the folder the user mapped ("代码上下文"); the title of a review whose changes
// all lie in one area ("共享材料"); and the instructions handed to an agent, which must not
// take the old snapshot for a folder of today ("旧版代码快照"); and the project's documents,
// which describe each area to its readers ("历史代码快照").
//
// One row per kind, in the enumeration's order, beginning with the kind's stored word. The
// page's table is generated from these rows at every build (the web interface's
// scripts/generate-from-backend.mjs), so the two languages cannot drift apart; keep each row
// on one line of string literals for that reader.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kestravon/store/workspace_config.h"

namespace kestravon::store {

enum class MappingLabelPlace : std::uint8_t {
    Area,
    SizeFailure,
    ReviewTitle,
    AgentPrompt,
    ProjectDocuments,
};

struct MappingKindLabelRow {
    std::string_view word;
    std::string_view area;
    std::string_view size_failure;
    std::string_view review_title;
    std::string_view agent_prompt;
    std::string_view project_documents;
};

// clang-format off
inline constexpr std::array<MappingKindLabelRow, 3> kMappingKindLabels = {{
    {"shared_files", "项目资料", "项目资料", "共享材料", "项目资料", "项目资料"},
    {"knowledge_base", "项目知识", "项目知识", "项目知识", "项目知识", "项目知识"},
    {"code_context", "历史快照", "代码上下文", "历史快照", "旧版代码快照", "历史代码快照"},
}};
// clang-format on

[[nodiscard]] constexpr const MappingKindLabelRow& mapping_kind_labels(WorkspaceMappingKind kind) {
    switch (kind) {
        case WorkspaceMappingKind::SharedFiles:
            return kMappingKindLabels[0];
        case WorkspaceMappingKind::KnowledgeBase:
            return kMappingKindLabels[1];
        case WorkspaceMappingKind::CodeContext:
            return kMappingKindLabels[2];
    }
    return kMappingKindLabels[0];
}

[[nodiscard]] constexpr std::string_view mapping_kind_label(WorkspaceMappingKind kind,
                                                            MappingLabelPlace place) {
    const MappingKindLabelRow& row = mapping_kind_labels(kind);
    switch (place) {
        case MappingLabelPlace::Area:
            return row.area;
        case MappingLabelPlace::SizeFailure:
            return row.size_failure;
        case MappingLabelPlace::ReviewTitle:
            return row.review_title;
        case MappingLabelPlace::AgentPrompt:
            return row.agent_prompt;
        case MappingLabelPlace::ProjectDocuments:
            return row.project_documents;
    }
    return row.area;
}

}  // namespace kestravon::store
