/*
 * Checks how POSIX locale names become Windows language identifiers, first by direct calls on a
 * table of names, then through the environment variables that choose the user's language. The
 * second test changes the environment of the whole process, so a scoped guard for each variable
 * puts the old value back.
 */
#include "platform/locale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

TEST(LocaleTest, MapsPosixNamesToLanguageIdentifiers)
{
    struct Case {
        const char* name;
        std::uint16_t id;
    };
    // The low ten bits are the language and the rest the region's variant: de_DE is 0x0407 and
    // de_AT 0x0c07, both language 7. Encoding and modifier suffixes don't count, nor does letter
    // case, and an unknown name gives US English.
    const Case cases[] = {
        {"en_US.UTF-8", 0x0409}, {"en_GB.UTF-8", 0x0809}, {"en", 0x0409},
        {"de_DE.UTF-8", 0x0407}, {"de_AT", 0x0c07}, {"es_MX.UTF-8", 0x080a},
        {"es_ES", 0x0c0a}, {"pt_PT.UTF-8", 0x0816}, {"pt_BR", 0x0416},
        {"zh_HK.UTF-8", 0x0c04}, {"zh_SG", 0x1004}, {"zh_CN.GB18030", 0x0804},
        {"zh_TW.UTF-8", 0x0404}, {"be_BY.UTF-8", 0x0423}, {"th_TH", 0x041e},
        {"nl_NL.UTF-8", 0x0413}, {"ru_RU.KOI8-R", 0x0419}, {"ja_JP.eucJP", 0x0411},
        {"fr_FR@euro", 0x040c}, {"EN_gb", 0x0809}, {"pt-BR", 0x0416},
        {"C", 0x0409}, {"POSIX", 0x0409}, {"C.UTF-8", 0x0409}, {"", 0x0409}, {"xx_YY", 0x0409},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::LangIdFromLocaleName(c.name), c.id) << c.name;
    }
}

class ScopedEnv {
public:
    explicit ScopedEnv(const char* name) : name_(name)
    {
        if (const char* v = std::getenv(name)) {
            saved_ = v;
        }
    }
    ~ScopedEnv()
    {
        if (saved_) {
            setenv(name_, saved_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    // Null removes the variable, while "" leaves it set but empty; the precedence test needs both.
    void Set(const char* value) { value ? setenv(name_, value, 1) : unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

TEST(LocaleTest, UserLanguageFollowsLocaleVariablePrecedence)
{
    ScopedEnv all("LC_ALL"), messages("LC_MESSAGES"), lang("LANG");
    all.Set(nullptr);
    messages.Set(nullptr);
    lang.Set(nullptr);
    EXPECT_EQ(platform::GetUserDefaultLangID(), 0x0409);
    lang.Set("de_DE.UTF-8");
    EXPECT_EQ(platform::GetUserDefaultLangID(), 0x0407);
    messages.Set("fr_CA.UTF-8");
    EXPECT_EQ(platform::GetUserDefaultLangID(), 0x0c0c);
    all.Set("");  // empty counts as unset
    EXPECT_EQ(platform::GetUserDefaultLangID(), 0x0c0c);
    all.Set("pt_PT.UTF-8");
    EXPECT_EQ(platform::GetUserDefaultLangID(), 0x0816);
}

}  // namespace
