/*
 * Gives tests a fixed English and Japanese string table and a catalogue of fifteen locales.
 * UseLocale is the entry point: it registers fonts, fills the catalogue and points the global text
 * and image resolvers at Resolve, which looks keys up in Texts. This state is global and stays
 * until the next call, so UseLocale has to run before a screen is loaded.
 */
#pragma once
// Fixture texts and locales standing in for the string table, and a helper
// that builds a shipped screen the way the controller shows it.

#include <map>
#include <memory>
#include <string>

#include "platform/font.h"
#include "ui/screen_builder.h"

namespace fixture {

// Any locale but jaJP gets the English texts. The maps are static, so the returned reference stays
// valid after the call.
inline const std::map<std::string, std::string>& Texts(const std::string& locale) {
    static const std::map<std::string, std::string> kEnglish = {
        {"Btn_Cancel", "Cancel"},
        {"Btn_Close", "Close"},
        {"Btn_Continue", "Continue"},
        {"Error_Footer",
         "Click the link above for more information. If the problem persists, please contact customer support."},
        {"Error_Link_Label", "More help"},
        {"Game_Required_Space_Description_GVRX", "*Additional space will be needed to install the game"},
        {"Initializing", "Initializing"},
        {"Install_Header_GVRX", "Varkesh Sundrel Installation"},
        {"Installing_App", "Installing Ostrana... (%d%%)"},
        {"Downloading_Setup", "Downloading new files"},
        {"Options_Link_Change", "Change"},
        {"Options_Location_Header", "Install Location"},
        {"Options_RunOnStartup_Header", "Launch Ostrana when you start your computer"},
        {"PRODUCT_ART_GVRX", "sundrel_background.png"},
        {"Select_Language", "Select a Language"},
        {"Uninstall_Header", "(placeholder)"},
        {"Uninstall_Description_Win", "(placeholder)"},
    };
    // Same keys as the English map. There is no fallback to English for a single key: one missing
    // here would appear on screen in its braces.
    static const std::map<std::string, std::string> kJapanese = {
        {"Btn_Cancel", "キャンセル"},
        {"Btn_Close", "閉じる"},
        {"Btn_Continue", "続行"},
        {"Error_Footer",
         "詳しくは上のリンクをクリックしてください。問題が解決しない場合は、カスタマーサポートにお問い合わせください。"},
        {"Error_Link_Label", "ヘルプ"},
        {"Game_Required_Space_Description_GVRX", "*ゲームのインストールには追加の空き容量が必要です"},
        {"Initializing", "初期化しています"},
        {"Install_Header_GVRX", "Varkesh Sundrel のインストール"},
        {"Installing_App", "Ostrana をインストールしています... (%d%%)"},
        {"Downloading_Setup", "新しいファイルをダウンロードしています"},
        {"Options_Link_Change", "変更"},
        {"Options_Location_Header", "インストール先"},
        {"Options_RunOnStartup_Header", "コンピューターの起動時に Ostrana を起動する"},
        {"PRODUCT_ART_GVRX", "sundrel_background_jaJP.png"},
        {"Select_Language", "言語を選択"},
        {"Uninstall_Header", "(placeholder)"},
        {"Uninstall_Description_Win", "(placeholder)"},
    };
    return locale == "jaJP" ? kJapanese : kEnglish;
}

// "{key}" through the resource map and then the texts; other text as is.
inline std::string Resolve(const std::string& locale, const std::string& text, int depth = 0) {
    // The depth limit ends the recursion if resource map entries ever point at one another.
    if (text.size() < 2 || text.front() != '{' || text.back() != '}' || depth > 8) return text;
    std::string key = text.substr(1, text.size() - 2);
    static const std::map<std::string, std::string> kResourceMap = {
        {"Game_Required_Space_Description", "{Game_Required_Space_Description_GVRX}"},
        {"Install_Header", "{Install_Header_GVRX}"},
        {"PRODUCT_ART", "{PRODUCT_ART_GVRX}"},
    };
    // The resource map goes first. For jaJP, {PRODUCT_ART} becomes {PRODUCT_ART_GVRX} at depth 1
    // and then sundrel_background_jaJP.png. A text found below is final and is not resolved again.
    if (auto it = kResourceMap.find(key); it != kResourceMap.end()) return Resolve(locale, it->second, depth + 1);
    const auto& texts = Texts(locale);
    if (auto it = texts.find(key); it != texts.end()) return it->second;
    // An unknown key keeps its braces, which makes it visible in a drawn screen.
    return text;
}

inline void InstallLocales() {
    ui::LocaleCatalog& c = ui::Locales();
    // The language screen has one button per tag, and its test expects these to fill 3 columns of
    // 5 rows.
    c.locales = {"deDE", "enGB", "enUS", "esES", "esMX", "frFR", "itIT", "jaJP",
                 "koKR", "plPL", "ptBR", "ruRU", "thTH", "zhCN", "zhTW"};
    // The name shown on the button comes first, then the English accessible name.
    c.names = {
        {"deDE", {"Deutsch", "German"}},
        {"enGB", {"English (UK)", "English (United Kingdom)"}},
        {"enUS", {"English (US)", "English (United States)"}},
        {"esES", {"Español (EU)", "Spanish (Spain)"}},
        {"esMX", {"Español (AL)", "Latin American Spanish"}},
        {"frFR", {"Français", "French"}},
        {"itIT", {"Italiano", "Italian"}},
        {"jaJP", {"日本語", "Japanese"}},
        {"koKR", {"한국어", "Korean"}},
        {"plPL", {"Polski", "Polish"}},
        {"ptBR", {"Português", "Portuguese"}},
        {"ruRU", {"Русский", "Russian"}},
        {"thTH", {"ภาษาไทย", "Thai"}},
        {"zhCN", {"简体中文", "Simplified Chinese"}},
        {"zhTW", {"繁體中文", "Traditional Chinese"}},
    };
    // None of the system fonts the string table names exists here.
    c.localeFont = [](const std::string&) { return std::string(); };
}

inline void UseLocale(const std::string& locale) {
    ui::RegisterEmbeddedFonts();
    InstallLocales();
    // The lambdas copy locale, because they outlive this call and its argument may be a temporary.
    ui::Locales().currentLocale = [locale] { return locale; };
    ui::TextResolver = [locale](const std::string& t) { return Resolve(locale, t); };
    ui::ImageNameResolver = ui::TextResolver;
    platform::SetFallbackLanguage(locale == "jaJP" ? "ja" : "en");
    // Runs last, once the fonts, the catalogue and the fallback language are set.
    ui::UpdateDefaultFace();
}

}  // namespace fixture
