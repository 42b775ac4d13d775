// The data root the status benchmarks read: registered projects whose activity journals are
// full, 100 records each, with as many evidence items (at most 24) as keep a journal under its
// 512 KiB cap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestravon/activity_journal/activity_journal.h"
#include "kestravon/data_root/data_root.h"
#include "kestravon/store/project_registry.h"
#include "kestravon/support/files.h"
#include "kestravon/support/json.h"

namespace kestravon::bench {

// A record as a sync cycle with a change review writes it, with as much evidence as lets 100
// such records fill one journal.
inline activity_journal::ActivityView full_record(const std::string& workspace, int project,
                                                  int index) {
    // Every field is derived from the arguments or fixed, so the same workspace, project and index
    // give the same record on each run.
    activity_journal::ActivityView view;
    // Times step by one minute per index, and the project number is added in milliseconds. Index 2
    // of project 3 gives 1700000120003, so projects numbered below 60000 never share a time, nor
    // the id and commit id derived from it.
    const std::uint64_t time = 1'700'000'000'000 + static_cast<std::uint64_t>(index) * 60'000 +
                               static_cast<std::uint64_t>(project);
    view.id = fmt::format("sync-{}", time);
    // Indexes 0, 7, 14 up to 98 become "sync_checked", which is 15 records in a journal of 100;
    // the other 85 are "sync_completed".
    view.kind = index % 7 == 0 ? "sync_checked" : "sync_completed";
    view.workspace_id = workspace;
    view.title = fmt::format("更新了 {} 个项目文件", 24 + index % 5);
    view.summary = "报价单、合同与会议纪要已同步到 GitHub，知识库新增两篇说明。";
    view.importance = change_review::ChangeImportance::Important;
    view.knowledge_status = change_review::KnowledgeStatus::Suggested;
    view.business_impact = "影响本季度报价与合同条款";
    view.engineering_impact = "无代码变更";
    view.risk = "包含客户名称，注意权限";
    view.generated_by = "rules_v2";
    // The time in hex, padded with zeros to 40 digits, has the length of a Git SHA-1 and differs
    // wherever the time does.
    view.commit_id = fmt::format("{:040x}", time);
    view.occurred_at = time;
    // The total stays at 31, equal to the 24 reviewed and 7 metadata-only files below, however
    // many evidence items the budget lets in.
    view.evidence_total = 31;
    view.coverage = change_review::ReviewCoverage{.total_files = 31,
                                                  .content_reviewed = 24,
                                                  .metadata_only = 7,
                                                  .unsupported = 2,
                                                  .truncated = true,
                                                  .note = "部分文件只核对了元数据"};
    view.business_categories = {"合同", "报价", "客户"};
    view.sensitivity = change_review::SensitivityLevel::Confidential;
    // An equal share of the journal's cap, less 8 bytes for what joins the records. With 512 KiB
    // and 100 records that is 5242 - 8 = 5234 bytes, and 100 such records leave 888 bytes of the
    // cap over.
    constexpr std::size_t kRecordBudget =
        activity_journal::kMaxJournalBytes / activity_journal::kMaxJournalRecords - 8;
    // The whole record is serialized again after each item, because the budget covers the fixed
    // fields too and the Chinese text takes several bytes per character.
    for (int item = 0; item < 24; ++item) {
        change_review::ChangeEvidence evidence;
        evidence.mapping_id = "files";
        evidence.area = "项目资料";
        evidence.path = fmt::format("合同/客户-{:02}/报价-{}.xlsx", item, index);
        evidence.operation = change_review::ChangeOperation::Modified;
        evidence.origin = change_review::ChangeOrigin::Local;
        evidence.kind = "spreadsheet_cells";
        evidence.file_format = "xlsx";
        evidence.location = "报价 · B12";
        evidence.before = "1200";
        evidence.after = "1350";
        evidence.confidence = 90;
        evidence.parser = "xlsx_cells";
        view.evidence.push_back(std::move(evidence));
        if (support::json::write_compact(activity_journal::to_json(view)).value().size() >
            kRecordBudget) {
            // The item that went over the budget is taken out again, so the record ends within it;
            // if even the first item were too much, the evidence would stay empty.
            view.evidence.pop_back();
            break;
        }
    }
    return view;
}

// Registers `count` projects under the data root of `home` and writes each a journal of 100
// records. The workspace ids come back in project order, ready for parse_journals; the first
// refusal throws, and a count of zero gives an empty list.
inline std::vector<std::string> make_projects(const std::filesystem::path& home, int count) {
    const std::filesystem::path data_root = data_root::data_root_for_home(home.string());
    store::ProjectRegistryStore registry(data_root);
    std::vector<std::string> ids;
    for (int project = 0; project < count; ++project) {
        auto mapping =
            store::WorkspaceMapping::create("files", store::WorkspaceMappingKind::SharedFiles,
                                            home / "folders" / std::to_string(project), "");
        if (!mapping) {
            throw std::runtime_error("mapping refused");
        }
        // The project number goes into both the numeric argument and the repository name, so no
        // two projects are registered with the same values: project 2 gets 1002 and
        // "octocat/project-2".
        auto config = store::WorkspaceConfig::new_with_mappings(
            "octocat", 7, 1000 + project, fmt::format("octocat/project-{}", project), {*mapping});
        if (!config || !registry.save_workspace(*config, store::MakeActive::No)) {
            throw std::runtime_error("cannot register a project");
        }
        std::vector<activity_journal::ActivityView> journal;
        // Counting down puts the newest record first, since a higher index has a later time.
        for (int index = 99; index >= 0; --index) {
            journal.push_back(full_record(config->workspace_id, project, index));
        }
        // Any result but Saved ends the set-up, so a benchmark never measures a data root with a
        // journal left out.
        if (activity_journal::save(data_root, config->workspace_id, journal) !=
            activity_journal::JournalSave::Saved) {
            throw std::runtime_error("cannot write a journal");
        }
        ids.push_back(config->workspace_id);
    }
    return ids;
}

// The floor of a status read: each journal read and parsed with the strict reader, nothing
// else; answers the number of records.
inline std::size_t parse_journals(const std::filesystem::path& data_root,
                                  const std::vector<std::string>& ids) {
    std::size_t elements = 0;
    for (const std::string& id : ids) {
        // The ids are expected to be those make_projects returned. The read is held to the same
        // cap that the record budget was worked out from.
        auto text = support::read_regular_file(*activity_journal::journal_path(data_root, id),
                                               activity_journal::kMaxJournalBytes);
        if (!text) {
            throw std::runtime_error("a journal cannot be read");
        }
        auto parsed = support::json::parse_strict(*text);
        if (!parsed) {
            throw std::runtime_error("a journal does not parse");
        }
        // size() counts the top-level elements, so three journals of 100 records add up to 300.
        elements += parsed->size();
    }
    return elements;
}

}  // namespace kestravon::bench
