#include "kestravon/change_review/classify.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestravon::change_review {
namespace {

struct ClassifyCase {
    std::string text;
    std::vector<std::string> categories;
    SensitivityLevel level;
};

TEST(Classify, Table) {
    using enum SensitivityLevel;
    using V = std::vector<std::string>;
    const std::vector<ClassifyCase> cases = {
        {"", {}, Normal},
        {"notes/weekly.md", {}, Normal},
        {"合同与报价.xlsx", V{"合同法务", "定价财务"}, Confidential},
        {"Team Roadmap.md", V{"产品规划"}, Normal},
        {"three.txt", V{"人事薪酬"}, Confidential},  // "hr" inside "three"
        {"my_secretary.doc", V{"安全合规"}, Restricted},
        {"API_KEY.txt", {}, Restricted},
        {"薪资表.xlsx", V{"人事薪酬"}, Restricted},
        {"安全手册.pdf", V{"安全合规"}, Normal},
        {"PRICING.xlsx", V{"定价财务"}, Confidential},
        {"品牌宣传/官网改版.pptx", V{"市场品牌"}, Normal},
        {"商标注册与专利.pdf", V{"知识产权"}, Confidential},
        {"公司注册/章程.docx", V{"公司治理"}, Confidential},
        {"客户交付/验收单.docx", V{"客户交付"}, Confidential},
        {"config ghp_0123456789abcdef", {}, Restricted},
        {"GITHUB_PAT_11AAAA", {}, Restricted},
        {"key.pem -----BEGIN RSA PRIVATE KEY-----", V{}, Restricted},
        {"docs/Private Key backup.txt", {}, Restricted},
        {"护照扫描.jpg", {}, Restricted},
        {"银行账户.xlsx", V{"定价财务"}, Restricted},
        // Every category at once comes back in byte order.
        {"产品 人事 公司注册 合同 安全 定价 客户 品牌 专利",
         V{"产品规划", "人事薪酬", "公司治理", "合同法务", "安全合规", "定价财务", "客户交付",
           "市场品牌", "知识产权"},
         Confidential},
        {"ÜBER-CONTRACT.md", V{"合同法务"}, Confidential},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_domains(c.text), c.categories) << c.text;
        EXPECT_EQ(classify_sensitivity(c.text), c.level) << c.text;
    }
}

TEST(Classify, UsesTheFullUnicodeLowerCase) {
    // The Kelvin sign lower-cases to an ASCII "k".
    EXPECT_EQ(classify_sensitivity("TO\u212AEN.txt"), SensitivityLevel::Restricted);
    // A capital I with dot above becomes "i" and a combining dot, so it no longer spells "price".
    EXPECT_EQ(classify_domains("PR\u0130CE.xlsx"), std::vector<std::string>{});
    // Full-width letters have full-width lower cases, never ASCII ones.
    EXPECT_EQ(classify_domains("\uFF30\uFF32\uFF29\uFF23\uFF25"), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestravon::change_review
