/*
 * Sorts a text into business domains and a sensitivity level by plain substring search in fixed
 * keyword tables. Both public functions lower-case the text first and share one domain lookup, so
 * a hit in a confidential domain also raises the sensitivity. The search knows no word boundaries:
 * "hr" also hits inside "three", so a short keyword reaches further than it looks.
 */
#include "kestravon/change_review/classify.h"

#include <algorithm>
#include <array>
#include <vector>

#include "unicode_text.h"

namespace kestravon::change_review {

namespace {

struct DomainRule {
    std::string_view category;
    // The searched text has been lower-cased, so a keyword holding a capital letter could not
    // match.
    std::vector<std::string_view> keywords;  // lower case
};

// Fixed order; each category matches when any of its keywords occurs.
const std::array<DomainRule, 9> domain_rules = {{
    {"合同法务",
     {"合同", "协议", "法务", "律师", "条款", "签署", "contract", "agreement", "legal"}},
    {"定价财务",
     {"定价", "报价", "价格", "财务", "发票", "报销", "预算", "成本", "付款", "收款", "银行", "税",
      "price", "pricing", "quote", "invoice", "budget", "payment", "finance"}},
    {"客户交付",
     {"客户", "交付", "验收", "销售", "商机", "渠道", "案例", "customer", "delivery", "proposal",
      "sales"}},
    {"产品规划", {"产品", "需求", "路线图", "方案", "prd", "roadmap", "requirement", "product"}},
    {"公司治理",
     {"公司注册", "股权", "董事", "章程", "工商", "治理", "股东", "corporate", "governance",
      "equity"}},
    {"知识产权",
     {"知识产权", "商标", "专利", "著作权", "版权", "trademark", "patent", "copyright"}},
    {"人事薪酬",
     {"人事", "员工", "招聘", "薪资", "工资", "社保", "个税", "hr", "payroll", "salary",
      "employee"}},
    {"市场品牌",
     {"宣传", "品牌", "营销", "媒体", "官网", "路演", "marketing", "brand", "media", "website"}},
    {"安全合规",
     {"安全", "合规", "隐私", "身份", "身份证", "密码", "密钥", "私钥", "token", "secret",
      "credential", "security", "privacy"}},
}};

// In the order they are tested. The last three mark secrets pasted into a file: GitHub's
// classic and fine-grained personal access tokens and the opening line of a PEM block.
constexpr std::array<std::string_view, 18> restricted_keywords = {
    "身份证",   "护照",   "银行卡",      "银行账户", "工资",        "薪资",
    "password", "密码",   "private key", "私钥",     "api_key",     "apikey",
    "token",    "secret", "credential",  "ghp_",     "github_pat_", "-----begin"};

// These must equal the category strings of domain_rules byte for byte; a category renamed in one
// table alone would stop counting as confidential.
constexpr std::array<std::string_view, 6> confidential_categories = {
    "合同法务", "定价财务", "客户交付", "公司治理", "知识产权", "人事薪酬"};

// Expects text that is already lower-cased. The result comes back in byte order, not in the order
// of the table.
std::vector<std::string> domains_of_lower(std::string_view lower) {
    std::vector<std::string> categories;
    for (const auto& rule : domain_rules) {
        bool hit =
            std::any_of(rule.keywords.begin(), rule.keywords.end(), [&](std::string_view keyword) {
                return lower.find(keyword) != std::string_view::npos;
            });
        if (hit) {
            categories.emplace_back(rule.category);
        }
    }
    // std::string compares by bytes (char_traits<char> compares as unsigned char).
    std::sort(categories.begin(), categories.end());
    // std::unique drops adjacent repeats only, so it depends on the sort above.
    categories.erase(std::unique(categories.begin(), categories.end()), categories.end());
    return categories;
}

}  // namespace

std::vector<std::string> classify_domains(std::string_view text) {
    return domains_of_lower(review_text::lower_case(text));
}

SensitivityLevel classify_sensitivity(std::string_view text) {
    std::string lower = review_text::lower_case(text);
    // Tested before the domains because the tables overlap: "工资" is here and also a keyword of
    // 人事薪酬, and such a text must come out as Restricted, not Confidential.
    for (std::string_view keyword : restricted_keywords) {
        if (lower.find(keyword) != std::string::npos) {
            return SensitivityLevel::Restricted;
        }
    }
    for (const auto& category : domains_of_lower(lower)) {
        if (std::find(confidential_categories.begin(), confidential_categories.end(), category) !=
            confidential_categories.end()) {
            return SensitivityLevel::Confidential;
        }
    }
    return SensitivityLevel::Normal;
}

}  // namespace kestravon::change_review
