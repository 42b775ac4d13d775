// Times the rebuild of the sync state that every status request runs under the state's lock
// (initialize_project_snapshots, then status_from_runtime and its JSON), for a data root of
// registered projects whose activity journals are full: 100 records each, with as many evidence
// items (at most 24) as keep the journal under its 512 KiB cap. Beside it, the same journal files
// read and parsed with the strict JSON reader alone, which is the floor the rebuild cannot go
// below.
//
// Usage: sync_state_bench [projects] [rounds]   (default: 50 20)
// Both the first rebuild (from an empty state, as after start-up) and the steady rebuild (state
// already filled, as on every later request) are averaged over the rounds. The work folder is made
// under $TMPDIR (or /tmp), used as HOME, and removed at the end.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestravon/activity_journal/activity_journal.h"
#include "kestravon/data_root/data_root.h"
#include "kestravon/store/project_registry.h"
#include "kestravon/support/entropy.h"
#include "kestravon/support/files.h"
#include "kestravon/support/json.h"
#include "kestravon/sync/project_snapshots.h"
#include "kestravon/sync/status_view.h"

namespace {

using namespace kestravon;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    fmt::print(stderr, "sync_state_bench: {}\n", what);
    std::exit(1);
}

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A record as a sync cycle with a change review writes it, with as much evidence as lets 100
// such records fill one journal.
activity_journal::ActivityView full_record(const std::string& workspace, int project, int index) {
    activity_journal::ActivityView view;
    const std::uint64_t time = 1'700'000'000'000 + static_cast<std::uint64_t>(index) * 60'000 +
                               static_cast<std::uint64_t>(project);
    view.id = fmt::format("sync-{}", time);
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
    view.commit_id = fmt::format("{:040x}", time);
    view.occurred_at = time;
    view.evidence_total = 31;
    view.coverage = change_review::ReviewCoverage{31, 24, 7, 2, true, "部分文件只核对了元数据"};
    view.business_categories = {"合同", "报价", "客户"};
    view.sensitivity = change_review::SensitivityLevel::Confidential;
    constexpr std::size_t kRecordBudget =
        activity_journal::kMaxJournalBytes / activity_journal::kMaxJournalRecords - 8;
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
            view.evidence.pop_back();
            break;
        }
    }
    return view;
}

std::vector<std::string> make_projects(const std::filesystem::path& home, int count) {
    const std::filesystem::path data_root = data_root::data_root_for_home(home.string());
    store::ProjectRegistryStore registry(data_root);
    std::vector<std::string> ids;
    for (int project = 0; project < count; ++project) {
        auto mapping =
            store::WorkspaceMapping::create("files", store::WorkspaceMappingKind::SharedFiles,
                                            home / "folders" / std::to_string(project), "");
        if (!mapping) {
            die("mapping refused");
        }
        auto config = store::WorkspaceConfig::new_with_mappings(
            "octocat", 7, 1000 + project, fmt::format("octocat/project-{}", project), {*mapping});
        if (!config || !registry.save_workspace(*config, store::MakeActive::No)) {
            die("cannot register a project");
        }
        std::vector<activity_journal::ActivityView> journal;
        for (int index = 99; index >= 0; --index) {
            journal.push_back(full_record(config->workspace_id, project, index));
        }
        if (activity_journal::save(data_root, config->workspace_id, journal) !=
            activity_journal::JournalSave::Saved) {
            die("cannot write a journal");
        }
        ids.push_back(config->workspace_id);
    }
    return ids;
}

// What one status request costs: the rebuild under the lock, then the view and its JSON.
std::size_t status_request(sync::SyncEnablement& enablement) {
    if (!sync::initialize_project_snapshots(enablement)) {
        die("the rebuild failed");
    }
    auto view = sync::status_from_runtime(enablement);
    if (!view) {
        die("no status view");
    }
    return support::json::write_compact(sync::to_json(*view)).value().size();
}

// The floor: each journal read and parsed, nothing else.
std::size_t parse_journals(const std::filesystem::path& data_root,
                           const std::vector<std::string>& ids) {
    std::size_t elements = 0;
    for (const std::string& id : ids) {
        auto text = support::read_regular_file(*activity_journal::journal_path(data_root, id),
                                               activity_journal::kMaxJournalBytes);
        if (!text) {
            die("a journal cannot be read");
        }
        auto parsed = support::json::parse_strict(*text);
        if (!parsed) {
            die("a journal does not parse");
        }
        elements += parsed->size();
    }
    return elements;
}

}  // namespace

int main(int argc, char** argv) {
    const int projects = argc > 1 ? std::atoi(argv[1]) : 50;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    if (projects < 1 || projects > 50 || rounds < 1) {
        die("usage: sync_state_bench [projects 1-50] [rounds]");
    }
    const char* tmp = std::getenv("TMPDIR");
    auto suffix = support::entropy::hex_id(6);
    if (!suffix) {
        die("no entropy");
    }
    const std::filesystem::path home =
        std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
        ("kestravon-bench-" + *suffix);
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);

    fmt::print(stderr, "writing {} projects with full journals...\n", projects);
    const std::vector<std::string> ids = make_projects(home, projects);
    const std::filesystem::path data_root = data_root::data_root_for_home(home.string());
    std::uintmax_t journal_bytes = 0;
    for (const std::string& id : ids) {
        journal_bytes += std::filesystem::file_size(*activity_journal::journal_path(data_root, id));
    }

    // First rebuilds: each round starts from an empty state, as after start-up.
    std::size_t status_bytes = 0;
    auto start = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        sync::SyncEnablement fresh;
        status_bytes = status_request(fresh);
    }
    const double first = milliseconds_since(start) / rounds;

    sync::SyncEnablement enablement;
    (void)status_request(enablement);
    start = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        (void)status_request(enablement);
    }
    const double steady = milliseconds_since(start) / rounds;

    start = Clock::now();
    std::size_t records = 0;
    for (int round = 0; round < rounds; ++round) {
        records = parse_journals(data_root, ids);
    }
    const double parse = milliseconds_since(start) / rounds;

    std::error_code ec;
    std::filesystem::remove_all(home, ec);

    fmt::print("{} projects, {} records, {:.1f} MiB of journals, status view {} bytes\n", projects,
               records, static_cast<double>(journal_bytes) / (1024.0 * 1024.0), status_bytes);
    if (records != static_cast<std::size_t>(projects) * activity_journal::kMaxJournalRecords) {
        die("the journals are not full");
    }
    fmt::print("{:<28} {:>10}  {:<22} {:>10}  {:>7}\n", "ours", "ms", "baseline", "ms", "ratio");
    fmt::print("{:<28} {:>10.2f}  {:<22} {:>10.2f}  {:>7.2f}\n", "first rebuild + status", first,
               "strict parse of files", parse, first / parse);
    fmt::print("{:<28} {:>10.2f}  {:<22} {:>10.2f}  {:>7.2f}\n", "steady rebuild + status", steady,
               "strict parse of files", parse, steady / parse);
    return 0;
}
