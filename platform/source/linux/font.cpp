/*
 * Finds font faces, shapes text with HarfBuzz, breaks it into lines with ICU and draws FreeType
 * glyphs onto a surface. CreateFont picks a face source from registered memory or fontconfig;
 * DrawText and LayoutLines then go through CachedLayout, which decodes, shapes and wraps a text
 * once and reuses the result. One process-wide Library holds the FreeType handle, the sources, the
 * language and the line breaker, and its mutex is taken by the public functions that touch them.
 * Changing the fallback language raises a generation number, and a font drops its stale caches
 * when it next sees the new number. Sizes inside shaping are in 1/64 pixel, while line widths are
 * whole pixels.
 */
#include "platform/font.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <tuple>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H
#include <hb-ft.h>
#include <hb.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

namespace platform {

namespace {

// Lowers byte by byte. The cast to unsigned char is needed because tolower is undefined for the
// negative values that bytes from 0x80 up have as plain char.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Where a face's bytes come from: registered memory or a file on the system.
struct FaceSource {
    // Points at the caller's bytes and doesn't own them. When null, the face is read from path
    // instead.
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::string path;
    int index = 0;
    // Whether the face itself is bold. It decides between faces of one name and whether bold has
    // to be imitated.
    bool bold = false;
};

// State shared by the fonts, to be used with mutex held. Sources sit behind unique_ptr and are not
// removed once added, so a FaceSource pointer stays valid while the maps grow and can serve as a
// cache key.
struct Library {
    std::mutex mutex;
    FT_Library ft = nullptr;
    // Registered faces by lower-case face name.
    std::map<std::string, std::vector<std::unique_ptr<FaceSource>>> registered;
    // System files opened through fontconfig, by path and index.
    std::map<std::pair<std::string, int>, std::unique_ptr<FaceSource>> files;
    // Fallback choice per (language, character); null when nothing has it.
    std::map<std::pair<std::string, char32_t>, FaceSource*> fallback;
    std::string language;
    // The line breaker of the language; made again when the language changes.
    std::unique_ptr<icu::BreakIterator> breaker;
    unsigned generation = 0;  // changes with the language: cached glyphs may differ
    bool fontconfigReady = false;

    Library() { FT_Init_FreeType(&ft); }
    ~Library() {
        if (ft) FT_Done_FreeType(ft);
    }

    bool InitFontconfig() {
        // A failed start is tried again on the next call; after a success the work isn't repeated.
        if (!fontconfigReady) {
            fontconfigReady = FcInit() == FcTrue;
            // Releases fontconfig's caches at exit; nothing of it is kept past a call.
            if (fontconfigReady) std::atexit([] { FcFini(); });
        }
        return fontconfigReady;
    }

    FaceSource* File(const std::string& path, int index) {
        // One source per path and index: equal pointers mean the same face, which is what Shape
        // compares to find where a run ends.
        auto& slot = files[{path, index}];
        if (!slot) {
            slot = std::make_unique<FaceSource>();
            slot->path = path;
            slot->index = index;
        }
        return slot.get();
    }
};

Library& Lib() {
    static Library* lib = new Library;  // kept to the end: fonts may outlive statics
    return *lib;
}

// The caller owns the result and has to free it with FT_Done_Face. Null means that the bytes or
// the file couldn't be opened as a font.
FT_Face OpenFace(Library& lib, const FaceSource& src) {
    FT_Face face = nullptr;
    FT_Error err = src.data ? FT_New_Memory_Face(lib.ft, src.data, static_cast<FT_Long>(src.size), src.index, &face)
                            : FT_New_Face(lib.ft, src.path.c_str(), src.index, &face);
    if (err) return nullptr;
    // Without a charmap, character lookups give glyph 0, and Has would then report the face as
    // lacking everything.
    if (!face->charmap) FT_Select_Charmap(face, FT_ENCODING_UNICODE);
    return face;
}

// A system face of exactly this family, through fontconfig.
FaceSource* FindSystemFace(Library& lib, const std::string& family, bool bold, bool exact) {
    if (!lib.InitFontconfig()) return nullptr;
    FcPattern* pat = FcPatternCreate();
    FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(pat, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
    // The configured aliases and the defaults have to be filled in before matching; FcFontMatch
    // expects both steps.
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, pat, &result);
    FaceSource* found = nullptr;
    if (match) {
        FcChar8* fam = nullptr;
        FcChar8* file = nullptr;
        int index = 0, weight = 0;
        FcPatternGetInteger(match, FC_INDEX, 0, &index);
        FcPatternGetInteger(match, FC_WEIGHT, 0, &weight);
        // fontconfig returns its closest face even for an unknown family. With exact set, the name
        // is compared, so a substitute for the requested family counts as not found.
        bool same = FcPatternGetString(match, FC_FAMILY, 0, &fam) == FcResultMatch &&
                    Lower(reinterpret_cast<const char*>(fam)) == Lower(family);
        if ((same || !exact) && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
            found = lib.File(reinterpret_cast<const char*>(file), index);
            // Records what was found, not what was asked: a bold request answered by a regular
            // face leaves this false, and the font then thickens the glyphs itself.
            found->bold = weight >= FC_WEIGHT_DEMIBOLD;
        }
        // file and fam point into match, so it may be destroyed only after File has copied the
        // path.
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pat);
    return found;
}

// A system face that has every character of the set, at the weight asked for
// and preferring the fallback language, so a whole text keeps one design.
FaceSource* FindCoveringFace(Library& lib, const std::vector<char32_t>& chars, bool bold) {
    // An empty set would be covered by the first face in the list, which says nothing useful.
    if (chars.empty() || !lib.InitFontconfig()) return nullptr;
    FcPattern* pat = FcPatternCreate();
    FcCharSet* cs = FcCharSetCreate();
    for (char32_t c : chars) FcCharSetAddChar(cs, c);
    FcPatternAddCharSet(pat, FC_CHARSET, cs);
    FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
    FcPatternAddInteger(pat, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
    if (!lib.language.empty()) {
        FcLangSet* langs = FcLangSetCreate();
        FcLangSetAdd(langs, reinterpret_cast<const FcChar8*>(lib.language.c_str()));
        FcPatternAddLangSet(pat, FC_LANG, langs);
        // The pattern holds its own copy of the language set, so this one is released here.
        FcLangSetDestroy(langs);
    }
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult result;
    // FcFalse turns trimming off. Trimming drops faces that add no new characters to those before
    // them, which could remove one that covers the whole set alone.
    FcFontSet* set = FcFontSort(nullptr, pat, FcFalse, nullptr, &result);
    FaceSource* found = nullptr;
    if (set) {
        // The sort puts the best weight and language first among faces that
        // cover the whole set.
        for (int i = 0; i < set->nfont && !found; ++i) {
            FcCharSet* fcs = nullptr;
            FcChar8* file = nullptr;
            int index = 0, weight = 0;
            if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &fcs) != FcResultMatch) continue;
            // Counts the wanted characters that the face lacks. For the set {A, U+3042} and a face
            // with only A the count is 1, and the face is passed over.
            if (FcCharSetSubtractCount(cs, fcs) != 0) continue;
            if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
            FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, &index);
            FcPatternGetInteger(set->fonts[i], FC_WEIGHT, 0, &weight);
            found = lib.File(reinterpret_cast<const char*>(file), index);
            found->bold = weight >= FC_WEIGHT_DEMIBOLD;
        }
        FcFontSetDestroy(set);
    }
    FcCharSetDestroy(cs);
    FcPatternDestroy(pat);
    return found;
}

// A system face that has the character, preferring the fallback language.
FaceSource* FindFallbackFace(Library& lib, char32_t c, bool bold) {
    // The weight rides in the key's top bit, above every code point.
    auto key = std::make_pair(lib.language, bold ? c | 0x80000000u : c);
    auto it = lib.fallback.find(key);
    // A stored null is an answer too, so a character that no face has doesn't cost a new search
    // each time.
    if (it != lib.fallback.end()) return it->second;
    FaceSource* found = FindCoveringFace(lib, {c}, bold);
    lib.fallback[key] = found;
    return found;
}

// Turns UTF-8 into code points. E3 81 82 gives 3, then (3 << 6) | 1 = 0xC1, then (0xC1 << 6) | 2 =
// 0x3042. A byte that can't be decoded becomes U+FFFD and decoding goes on at the next byte, so
// bad input doesn't stop it.
void DecodeUtf8(std::string_view s, std::u32string& out) {
    out.clear();
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        char32_t c;
        std::size_t extra;
        if (b < 0x80) { c = b; extra = 0; }
        else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; extra = 1; }
        else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; extra = 2; }
        else if ((b & 0xF8) == 0xF0) { c = b & 0x07; extra = 3; }
        else { out.push_back(0xFFFD); ++i; continue; }
        // The whole sequence has to lie inside the text. E3 81 at the end fails here, and its two
        // bytes then give two U+FFFD.
        bool ok = i + extra < s.size();
        for (std::size_t k = 1; ok && k <= extra; ++k) {
            unsigned char n = static_cast<unsigned char>(s[i + k]);
            if ((n & 0xC0) != 0x80) ok = false;
            else c = (c << 6) | (n & 0x3F);
        }
        if (!ok || c > 0x10FFFF) { out.push_back(0xFFFD); ++i; continue; }
        out.push_back(c);
        i += extra + 1;
    }
}

// A rasterised glyph with one coverage byte per pixel, rows packed without padding. left and top
// place it relative to the pen and the baseline. coverage stays empty for a blank glyph or one
// that couldn't be rendered.
struct Glyph {
    std::vector<std::uint8_t> coverage;
    int width = 0, rows = 0, left = 0, top = 0;
};

// One glyph of a shaped text: which face, which glyph, the character it
// starts at, and its placement in 1/64 pixel.
struct PlacedGlyph {
    FaceSource* source;
    unsigned index;
    // Index into the whole text, not into the run, so that DrawText can tell which line the glyph
    // belongs to.
    std::size_t cluster;
    int advance, xOffset, yOffset;
};

struct Shaped {
    std::vector<PlacedGlyph> glyphs;
    // Advance of each character in pixels (a cluster's advance on its first
    // character, 0 on the rest), so a range of characters has a width.
    std::vector<int> advance;
    // Sums the half-open range [b, e). A range that starts or ends inside a cluster counts the
    // cluster's full advance or none of it, depending on whether its first character is in.
    int Width(std::size_t b, std::size_t e) const {
        int w = 0;
        for (std::size_t i = b; i < e && i < advance.size(); ++i) w += advance[i];
        return w;
    }
};

// Characters that steer the layout and need no glyph of their own, so ChooseFaces doesn't look for
// a face that has them.
bool IsLayoutControl(char32_t c) { return c == '\r' || c == '\n' || c == '\t'; }

struct Line {
    // Blanks and line breaks trimmed from a wrapped line's end lie outside this range, though the
    // next line starts after them.
    std::size_t begin, end;  // characters [begin, end)
    int width;
};

// A text after shortening, its glyphs and its lines.
struct LaidOut {
    std::u32string text;
    Shaped shaped;
    std::vector<Line> lines;
};
using LayoutKey = std::tuple<std::string, int, unsigned>;

}  // namespace

class FontImpl {
public:
    FontImpl(std::string face, int size, int weight, FaceSource* primary)
        : face_(std::move(face)), size_(size), weight_(weight), primary_(primary) {
        // primary may be null or fail to open. The font then still has a line height, equal to its
        // pixel size.
        FT_Face f = Sized(primary_);
        if (f) {
            // Metrics are in 1/64 pixel. An ascender of 1000 gives 1032 >> 6 = 16. The descender
            // is negative and goes downward: -250 gives -282 >> 6 = -5, so the line height is 21
            // and the descender isn't rounded short.
            ascender_ = static_cast<int>((f->size->metrics.ascender + 32) >> 6);
            descender_ = static_cast<int>((f->size->metrics.descender - 32) >> 6);
        } else {
            ascender_ = size;
            descender_ = 0;
        }
    }
    ~FontImpl() {
        // The HarfBuzz fonts free faces of their own, separate from those in faces_, so nothing is
        // freed twice.
        for (auto& [src, font] : hbFonts_)
            if (font) hb_font_destroy(font);
        for (auto& [src, face] : faces_)
            if (face) FT_Done_Face(face);
    }

    const std::string& Face() const { return face_; }
    int Size() const { return size_; }
    int Weight() const { return weight_; }
    int Ascender() const { return ascender_; }
    // The descender is zero or negative, so subtracting it adds the part below the baseline.
    int LineHeight() const { return ascender_ - descender_; }

    // Laid-out texts by (text, width, flags): a screen draws the same texts
    // frame after frame, and shaping and line breaking are the costly part.
    // Null when the text is not cached yet.
    const LaidOut* FindLayout(const LayoutKey& key) {
        // Runs before the lookup, as a layout made for the previous language may use other faces
        // and breaks.
        CheckGeneration();
        auto it = layouts_.find(key);
        return it == layouts_.end() ? nullptr : &it->second;
    }
    const LaidOut& StoreLayout(const LayoutKey& key, LaidOut laid) {
        // Bounded: a text that changes every frame (a percentage) must not grow it.
        if (layouts_.size() >= 64) layouts_.clear();
        // The reference stays valid until the cache is cleared by a later StoreLayout or a
        // language change, so it is to be used before another text is laid out.
        return layouts_[key] = std::move(laid);
    }

    // Shapes the text: the faces are chosen per text (one face that has every
    // character, so a line never mixes designs), else per script run.
    Shaped Shape(const std::u32string& s) {
        CheckGeneration();
        Shaped out;
        // One entry per character from the start, so characters whose run can't be shaped have
        // width 0.
        out.advance.assign(s.size(), 0);
        if (s.empty()) return out;
        std::vector<FaceSource*> faceOf(s.size(), primary_);
        ChooseFaces(s, faceOf);
        std::size_t runStart = 0;
        UScriptCode runScript = USCRIPT_COMMON;
        // Goes one step past the last character so that the final run is shaped by the same code.
        for (std::size_t i = 0; i <= s.size(); ++i) {
            UScriptCode script = USCRIPT_COMMON;
            if (i < s.size()) {
                UErrorCode err = U_ZERO_ERROR;
                script = uscript_getScript(static_cast<UChar32>(s[i]), &err);
                // Combining marks and characters without a script of their own are treated as
                // common, so they join the run they stand in.
                if (U_FAILURE(err) || script == USCRIPT_INHERITED) script = USCRIPT_COMMON;
            }
            // Digits, spaces and punctuation don't split a run. In "12 abc " followed by U+3042,
            // the run starts as common, becomes Latin at index 3 and ends at index 7, where the
            // Japanese character opens a new one.
            const bool scriptBreak = script != USCRIPT_COMMON && runScript != USCRIPT_COMMON && script != runScript;
            // The end test comes first, because faceOf has no entry at s.size().
            if (i == s.size() || faceOf[i] != faceOf[runStart] || scriptBreak) {
                ShapeRun(s, runStart, i, faceOf[runStart], runScript, out);
                runStart = i;
                runScript = USCRIPT_COMMON;
            }
            if (runScript == USCRIPT_COMMON) runScript = script;
        }
        return out;
    }

    // Returns the rasterised glyph, made on first use. The reference survives later insertions,
    // since std::map doesn't move its elements, but not a change of language.
    const Glyph& Render(FaceSource* src, unsigned index) {
        CheckGeneration();
        auto key = std::make_pair(src, index);
        auto it = glyphs_.find(key);
        if (it != glyphs_.end()) return it->second;
        // Entered before loading, so a glyph that fails stays as an empty entry and isn't tried
        // again for every frame.
        Glyph& g = glyphs_[key];
        FT_Face f = Sized(src);
        if (!f) return g;
        // The same load flags as in HbFont. If they differed, hinting could make the advances
        // disagree with the drawn shapes.
        if (FT_Load_Glyph(f, index, FT_LOAD_DEFAULT | FT_LOAD_TARGET_LIGHT | FT_LOAD_NO_BITMAP) != 0) return g;
        // Thickens the outline, so it has to come before the outline is rendered to pixels.
        if (WantsSyntheticBold(src, f)) FT_GlyphSlot_Embolden(f->glyph);
        if (FT_Render_Glyph(f->glyph, FT_RENDER_MODE_NORMAL) != 0) return g;
        const FT_Bitmap& bm = f->glyph->bitmap;
        g.width = static_cast<int>(bm.width);
        g.rows = static_cast<int>(bm.rows);
        g.left = f->glyph->bitmap_left;
        g.top = f->glyph->bitmap_top;
        g.coverage.resize(static_cast<std::size_t>(g.width) * g.rows);
        for (int y = 0; y < g.rows; ++y) {
            // FreeType rows are pitch bytes apart, which can be more than the width, so rows are
            // copied one at a time.
            const unsigned char* row = bm.buffer + static_cast<std::ptrdiff_t>(y) * bm.pitch;
            std::copy(row, row + g.width, g.coverage.begin() + static_cast<std::ptrdiff_t>(y) * g.width);
        }
        return g;
    }

private:
    // Drops what depends on the language. Opened faces depend on source and size alone and are
    // kept. References from Render, FindLayout or StoreLayout are dead after a clear.
    void CheckGeneration() {
        if (generation_ == Lib().generation) return;
        glyphs_.clear();
        covering_.clear();
        layouts_.clear();
        generation_ = Lib().generation;
    }

    bool WantsSyntheticBold(FaceSource* src, FT_Face f) const {
        // Either sign of boldness is enough: the style flag in the font or the weight fontconfig
        // reported. Weight 700 on a regular face is thickened, but a face that is bold already
        // isn't thickened twice.
        const bool faceBold = (f->style_flags & FT_STYLE_FLAG_BOLD) != 0 || src->bold;
        return weight_ >= 600 && !faceBold;
    }

    bool Has(FaceSource* src, char32_t c) {
        FT_Face f = Sized(src);
        // Glyph 0 is the "missing character" glyph, so it counts as not having the character.
        return f && FT_Get_Char_Index(f, c) != 0;
    }

    // faceOf comes in filled with the primary face and is changed only where that face falls
    // short.
    void ChooseFaces(const std::u32string& s, std::vector<FaceSource*>& faceOf) {
        std::vector<char32_t> missing, all;
        for (char32_t c : s) {
            // Spaces and invisible characters don't count; otherwise a lone joiner missing from
            // the primary face would move the whole text to another design.
            if (IsLayoutControl(c) || c == ' ' || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
                continue;
            all.push_back(c);
            if (!Has(primary_, c)) missing.push_back(c);
        }
        if (missing.empty()) return;
        // Sorted and without repeats, so texts made of the same characters share one cache entry
        // whatever their order.
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        Library& lib = Lib();
        // A reference to the map slot, so the search result is stored by the assignment. A null
        // result isn't taken as final and is searched for again when Shape next meets this set.
        FaceSource*& covering = covering_[std::u32string(all.begin(), all.end())];
        if (!covering) covering = FindCoveringFace(lib, all, weight_ >= 600);
        // The covering face takes the whole text, including characters that the primary face has.
        if (covering && Sized(covering)) {
            std::fill(faceOf.begin(), faceOf.end(), covering);
            return;
        }
        // No one face has them all: each character the face lacks comes from
        // a face that has it; marks stay with their base character.
        for (std::size_t i = 0; i < s.size(); ++i) {
            const char32_t c = s[i];
            const int8_t type = u_charType(static_cast<UChar32>(c));
            // A mark drawn from another face than its base couldn't be positioned on it, since the
            // two would be shaped in separate runs.
            if (i > 0 && (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK)) {
                faceOf[i] = faceOf[i - 1];
                continue;
            }
            if (IsLayoutControl(c) || Has(primary_, c) || c < 0x20) continue;
            FaceSource* fb = FindFallbackFace(lib, c, weight_ >= 600);
            // The opened face is asked again before it is used. If no face serves, the character
            // stays with the primary face and shows as its missing glyph.
            if (fb && Has(fb, c)) faceOf[i] = fb;
        }
    }

    // HarfBuzz gets a face of its own: it sets sizes and load options on the
    // face it holds, which must not change how the glyphs are rasterised.
    hb_font_t* HbFont(FaceSource* src) {
        // A null entry means that opening failed before, and it isn't tried again.
        auto it = hbFonts_.find(src);
        if (it != hbFonts_.end()) return it->second;
        FT_Face f = OpenFace(Lib(), *src);
        // A size of 0 is allowed by CreateFont but not useful to FreeType, so at least one pixel
        // is set. Sized does the same, which keeps shaping and drawing at one size.
        if (f && FT_Set_Pixel_Sizes(f, 0, static_cast<FT_UInt>(std::max(size_, 1))) != 0) {
            FT_Done_Face(f);
            f = nullptr;
        }
        // The font takes over the face and frees it with itself.
        hb_font_t* font = f ? hb_ft_font_create(f, [](void* face) { FT_Done_Face(static_cast<FT_Face>(face)); }) : nullptr;
        if (font) hb_ft_font_set_load_flags(font, FT_LOAD_DEFAULT | FT_LOAD_TARGET_LIGHT | FT_LOAD_NO_BITMAP);
        hbFonts_[src] = font;
        return font;
    }

    // Shapes characters [b, e) with one face, appends their glyphs to out and adds their advances.
    // If the face can't be opened, nothing is added and the characters take no room.
    void ShapeRun(const std::u32string& s, std::size_t b, std::size_t e, FaceSource* src, UScriptCode script,
                  Shaped& out) {
        if (b >= e) return;
        hb_font_t* font = HbFont(src);
        if (!font) return;

        hb_buffer_t* buf = hb_buffer_create();
        // Tabs and line breaks are laid out as blanks and nothing.
        std::u32string text(s);
        for (char32_t& c : text)
            if (c == '\t') c = ' ';
        // HarfBuzz gets the whole text with the run marked inside it. It can see the neighbours of
        // the run, which matters for joining scripts, and its cluster values are indexes into s.
        hb_buffer_add_utf32(buf, reinterpret_cast<const std::uint32_t*>(text.data()), static_cast<int>(text.size()),
                            static_cast<unsigned>(b), static_cast<int>(e - b));
        hb_buffer_set_direction(buf, HB_DIRECTION_LTR);
        if (script != USCRIPT_COMMON)
            hb_buffer_set_script(buf, hb_script_from_string(uscript_getShortName(script), -1));
        const std::string& language = Lib().language;
        if (!language.empty()) hb_buffer_set_language(buf, hb_language_from_string(language.c_str(), -1));
        // Fills in only what is still unset, such as the script of a run made of common
        // characters. The direction set above stays.
        hb_buffer_guess_segment_properties(buf);
        hb_shape(font, buf, nullptr, 0);
        unsigned count = 0;
        hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &count);
        hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &count);
        FT_Face f = Sized(src);
        // Has to agree with the test in Render, or the spacing would not fit the drawn shapes. For
        // a 24-pixel em the extra is 24 * 64 / 24 = 64, one whole pixel.
        const bool bold = f && WantsSyntheticBold(src, f);
        // Synthetic bold widens each glyph by the embolden strength.
        const int extra = bold ? static_cast<int>(FT_MulFix(f->units_per_EM, f->size->metrics.y_scale) / 24) : 0;
        std::vector<int> clusterAdvance;
        for (unsigned g = 0; g < count; ++g) {
            const std::size_t cluster = info[g].cluster;
            const char32_t c = cluster < s.size() ? s[cluster] : U' ';
            // Glyphs without an advance, such as marks placed on a base, get no extra either;
            // otherwise they would push the following text along.
            int adv = pos[g].x_advance + (pos[g].x_advance > 0 ? extra : 0);
            // A font may have a visible glyph with a width for control characters, so line breaks
            // are forced to take no room.
            if (c == '\n' || c == '\r') adv = 0;
            out.glyphs.push_back({src, info[g].codepoint, cluster, adv, pos[g].x_offset, pos[g].y_offset});
        }
        hb_buffer_destroy(buf);
        // Pixel advances per character, rounded from the running sum so a
        // line's width matches where its glyphs land.
        long long sum = 0;
        // Three advances of 100 (1.56 pixels) make running totals of 2, 3 and 5, so the characters
        // get 2, 1 and 2. Rounding each alone would give 6 pixels for a run that is 4.7 wide.
        int placed = 0;
        // out already holds the glyphs of earlier runs; only the last count glyphs belong to this
        // one.
        for (std::size_t g = out.glyphs.size() - count; g < out.glyphs.size(); ++g) {
            sum += out.glyphs[g].advance;
            const int total = static_cast<int>((sum + 32) >> 6);
            // Several glyphs of one cluster add up on its first character, as Shaped::advance
            // requires.
            if (out.glyphs[g].cluster < out.advance.size()) out.advance[out.glyphs[g].cluster] += total - placed;
            placed = total;
        }
    }

    // Gives the face used for metrics, character lookup and drawing at this font's size, opened on
    // first use and owned by faces_. Null stands for a missing source or one that failed before.
    FT_Face Sized(FaceSource* src) {
        if (!src) return nullptr;
        auto it = faces_.find(src);
        if (it != faces_.end()) return it->second;
        FT_Face f = OpenFace(Lib(), *src);
        if (f && FT_Set_Pixel_Sizes(f, 0, static_cast<FT_UInt>(std::max(size_, 1))) != 0) {
            FT_Done_Face(f);
            f = nullptr;
        }
        faces_[src] = f;
        return f;
    }

    std::string face_;
    int size_;
    int weight_;
    // Not owned: it points into the shared Library. Null when no face was found at all.
    FaceSource* primary_;
    int ascender_ = 0, descender_ = 0;
    std::map<FaceSource*, FT_Face> faces_;
    // Fonts with faces apart from those in faces_; null marks a source that couldn't be opened.
    std::map<FaceSource*, hb_font_t*> hbFonts_;
    std::map<std::pair<FaceSource*, unsigned>, Glyph> glyphs_;
    std::map<std::u32string, FaceSource*> covering_;
    std::map<LayoutKey, LaidOut> layouts_;
    unsigned generation_ = 0;
};

Font::Font(std::unique_ptr<FontImpl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting the implementation needs the full FontImpl, which only this place
// knows.
Font::~Font() = default;
const std::string& Font::Face() const { return impl_->Face(); }
int Font::PixelSize() const { return impl_->Size(); }
int Font::Weight() const { return impl_->Weight(); }
int Font::LineHeight() const { return impl_->LineHeight(); }

// Registers a font held in memory under faceName, or under its own family name if that is empty.
// The bytes aren't copied: they have to stay valid as long as fonts may use them. Fonts created
// earlier keep the faces they picked.
bool AddMemoryFont(const std::uint8_t* data, std::size_t size, const std::string& faceName) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    if (!lib.ft || !data || size == 0) return false;
    FaceSource probe;
    probe.data = data;
    probe.size = size;
    // Opened once to prove that the data is a font and to read its name and style, then closed
    // again. Fonts open the source for themselves later.
    FT_Face face = OpenFace(lib, probe);
    if (!face) return false;
    std::string name = faceName.empty() ? std::string(face->family_name ? face->family_name : "") : faceName;
    probe.bold = (face->style_flags & FT_STYLE_FLAG_BOLD) != 0;
    FT_Done_Face(face);
    if (name.empty()) return false;
    // Several files can share one name, for example a regular and a bold one; CreateFont then
    // chooses by the bold flag.
    lib.registered[Lower(name)].push_back(std::make_unique<FaceSource>(probe));
    return true;
}

bool IsFontInstalled(const std::string& face) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    if (lib.registered.count(Lower(face))) return true;
    // Asks for an exact match, so a substitute that fontconfig would offer doesn't count as
    // installed.
    return FindSystemFace(lib, face, false, true) != nullptr;
}

void SetFallbackLanguage(const std::string& language) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    // Setting the same language again keeps the caches; without this return each call would make
    // the fonts lay out their texts anew.
    if (lib.language == language) return;
    lib.language = language;
    lib.fallback.clear();
    lib.breaker.reset();
    // Tells existing fonts that their cached glyphs and layouts are out of date. They can't be
    // reached from here, so they compare this number themselves.
    ++lib.generation;
}

// Tries in order a registered face, a system face of that name, the registered body face and
// finally any sans-serif. A Font is returned even if none of them exists; it has metrics but draws
// nothing.
std::shared_ptr<Font> CreateFont(const std::string& face, int pixelSize, int weight) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    // The same limit of 600 as for synthetic bold, so a face chosen as not bold is thickened
    // later.
    bool bold = weight >= 600;
    FaceSource* src = nullptr;
    // Takes the first face with the wanted boldness, else the first one registered. front() needs
    // a list that isn't empty, which holds because AddMemoryFont adds a face whenever it makes a
    // list.
    auto pick = [bold](const std::vector<std::unique_ptr<FaceSource>>& list) {
        FaceSource* best = list.front().get();
        for (const auto& s : list)
            if (s->bold == bold) return s.get();
        return best;
    };
    auto it = lib.registered.find(Lower(face));
    if (it != lib.registered.end()) src = pick(it->second);
    if (!src) src = FindSystemFace(lib, face, bold, true);
    // An unknown face is drawn in the body face, as the system substitutes one.
    if (!src) {
        // Keys are stored in lower case, so the name has to be written that way here.
        auto body = lib.registered.find("noto sans");
        if (body != lib.registered.end()) src = pick(body->second);
    }
    if (!src) src = FindSystemFace(lib, "sans-serif", bold, false);
    pixelSize = std::clamp(pixelSize, 0, 1024);
    // Built while the lock is held, because the FontImpl constructor opens a face through the
    // shared FreeType library.
    return std::shared_ptr<Font>(new Font(std::make_unique<FontImpl>(face, pixelSize, weight, src)));
}

namespace {

// Covers the Hangul syllables, the jamo and the compatibility jamo.
bool IsHangul(char32_t c) {
    return (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F);
}

// Where a line may end: positions after which a line may break (the text's
// end included), and whether the break is forced.
struct BreakPoint {
    std::size_t position;
    bool hard;
};

// Returns the positions in rising order, ending with the length of the text. The caller has to
// hold the library mutex, since the shared breaker is given this text and stepped through it.
std::vector<BreakPoint> LineBreaks(const std::u32string& s) {
    std::vector<BreakPoint> out;
    Library& lib = Lib();
    if (!lib.breaker) {
        UErrorCode err = U_ZERO_ERROR;
        std::string tag = lib.language.empty() ? "en" : lib.language;
        // Japanese by its strict rules: no line starts with a small kana or
        // the long-vowel mark.
        if (tag.rfind("ja", 0) == 0) tag += "@lb=strict";
        lib.breaker.reset(icu::BreakIterator::createLineInstance(icu::Locale(tag.c_str()), err));
        if (U_FAILURE(err)) lib.breaker.reset();
    }
    // UTF-16 for ICU, with the character each code unit belongs to.
    icu::UnicodeString text;
    // ICU counts UTF-16 units, and characters above U+FFFF take two. For "a", U+1F600, "b" the
    // table is 0, 1, 1, 2 and the final 3, so a break at unit 3 lies before character 2.
    std::vector<std::size_t> charOf;
    for (std::size_t i = 0; i < s.size(); ++i) {
        text.append(static_cast<UChar32>(s[i]));
        while (charOf.size() < static_cast<std::size_t>(text.length())) charOf.push_back(i);
    }
    charOf.push_back(s.size());
    const bool korean = lib.language.rfind("ko", 0) == 0;
    // Without a breaker the text becomes one unbroken piece, and Wrap then puts it on a single
    // line.
    if (!lib.breaker) {
        out.push_back({s.size(), true});
        return out;
    }
    lib.breaker->setText(text);
    for (int32_t p = lib.breaker->next(); p != icu::BreakIterator::DONE; p = lib.breaker->next()) {
        const std::size_t at = charOf[static_cast<std::size_t>(p)];
        const bool hard = lib.breaker->getRuleStatus() >= UBRK_LINE_HARD;
        // Korean is broken between words, as it is written with spaces.
        if (korean && !hard && at > 0 && at < s.size() && IsHangul(s[at - 1]) && IsHangul(s[at])) continue;
        out.push_back({at, hard});
    }
    // Wrap relies on a break at the end of the text, so one is added if filtering or ICU left it
    // out.
    if (out.empty() || out.back().position != s.size()) out.push_back({s.size(), true});
    return out;
}

// The blanks at a line's end take no part in its width or its centring. 0x3000 is the ideographic
// space. It stops at b, so a line of blanks becomes empty.
std::size_t TrimEnd(const std::u32string& s, std::size_t b, std::size_t e) {
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\n' || s[e - 1] == '\r' || s[e - 1] == 0x3000)) --e;
    return e;
}

// Fills lines greedily. With 10 pixels per character and maxWidth 50, "ab cd ef" has breaks at 3,
// 6 and 8: up to 3 needs 20, up to 6 needs 50 without its blank, up to 8 needs 80. The first line
// is [0, 5), and the second starts at 6.
void Wrap(const Shaped& shaped, const std::u32string& s, int maxWidth, bool singleLine, bool wordBreak,
          std::vector<Line>& lines) {
    lines.clear();
    const std::size_t n = s.size();
    // An empty text still gives one line of width 0, so it has the height of a line.
    if (singleLine || n == 0) {
        lines.push_back({0, n, shaped.Width(0, n)});
        return;
    }
    const std::vector<BreakPoint> breaks = LineBreaks(s);
    // k isn't reset between lines. The break that didn't fit is looked at again for the next line,
    // and the scan stays linear.
    std::size_t start = 0, k = 0;
    while (start < n) {
        std::size_t chosen = std::u32string::npos;
        for (; k < breaks.size(); ++k) {
            const BreakPoint& bp = breaks[k];
            if (bp.position <= start) continue;
            // Without word wrapping, only forced breaks end a line, however wide it gets.
            if (!wordBreak && !bp.hard) continue;
            const std::size_t e = TrimEnd(s, start, bp.position);
            const bool fits = shaped.Width(start, e) <= maxWidth;
            if (!fits && chosen != std::u32string::npos) break;  // the last one that fitted
            chosen = bp.position;
            if (bp.hard || !fits) {
                ++k;
                break;  // forced, or one word wider than the box: it stands alone
            }
        }
        if (chosen == std::u32string::npos) chosen = n;
        const std::size_t e = TrimEnd(s, start, chosen);
        lines.push_back({start, e, shaped.Width(start, e)});
        // Starts after the break, past the trimmed blanks. A line break at the very end of the
        // text therefore adds no empty line.
        start = chosen;
    }
}

// Shortens the text in the middle so that it fits, keeping the last path
// element: "C:\Program Files\...\Ostrana".
void ApplyPathEllipsis(FontImpl& f, std::u32string& s, int maxWidth) {
    if (f.Shape(s).Width(0, s.size()) <= maxWidth) return;
    // Either slash counts. The tail keeps its separator and is not cut, so a last element wider
    // than the box still sticks out.
    std::size_t sep = s.find_last_of(U"\\/");
    std::size_t tailStart = sep == std::u32string::npos ? 0 : sep;
    std::u32string tail = s.substr(tailStart);
    std::u32string head = s.substr(0, tailStart);
    const std::u32string dots = U"...";
    // Measured as one text, since the dots and the tail are drawn next to each other.
    const int fixed = f.Shape(dots + tail).Width(0, dots.size() + tail.size());
    const Shaped shapedHead = f.Shape(head);
    // Drop characters from the end of the head until the whole fits; never
    // inside a cluster (its later characters have no advance of their own).
    std::size_t keep = head.size();
    int width = shapedHead.Width(0, keep);
    // With maxWidth 100, fixed 60 and a head of five characters of 10 pixels, one is dropped and
    // 40 + 60 fits. The second condition looks at the first dropped character: no advance means
    // that it belongs to the cluster before it, which then has to go too.
    while (keep > 0 && (width + fixed > maxWidth || (keep < head.size() && shapedHead.advance[keep] == 0))) {
        --keep;
        width -= shapedHead.advance[keep];
    }
    s = head.substr(0, keep) + dots + tail;
}

// Adds a glyph to the surface and clips it at the edges, so a pen position outside the target is
// allowed.
void Blit(Surface& target, const Glyph& g, int penX, int baseline) {
    // top counts upward from the baseline while rows count downward, hence the subtraction.
    int x0 = penX + g.left, y0 = baseline - g.top;
    for (int y = 0; y < g.rows; ++y) {
        int ty = y0 + y;
        if (ty < 0 || ty >= target.Height()) continue;
        std::uint8_t* row = target.Row(ty);
        const std::uint8_t* cov = g.coverage.data() + static_cast<std::size_t>(y) * g.width;
        for (int x = 0; x < g.width; ++x) {
            int tx = x0 + x;
            if (tx < 0 || tx >= target.Width() || cov[x] == 0) continue;
            std::uint8_t* p = row + static_cast<std::size_t>(tx) * 4;
            // Adds with a ceiling, so overlapping glyphs brighten each other: 200 + 100 stays at
            // 255 and doesn't wrap to 44. The first three bytes get the same value and the fourth
            // isn't touched.
            unsigned v = std::min(255u, static_cast<unsigned>(p[0]) + cov[x]);
            p[0] = p[1] = p[2] = static_cast<std::uint8_t>(v);
        }
    }
}

// The lines the text is drawn in; s holds the characters after shortening
// and shaped their glyphs.
void Layout(FontImpl& f, std::string_view utf8, int boxW, unsigned flags, std::u32string& s, Shaped& shaped,
            std::vector<Line>& lines) {
    using namespace text_flags;
    DecodeUtf8(utf8, s);
    bool single = (flags & kSingleLine) != 0;
    if (single) {
        // One line: line breaks are not drawn.
        s.erase(std::remove_if(s.begin(), s.end(), [](char32_t c) { return c == '\r' || c == '\n'; }), s.end());
    }
    // Shortening comes before shaping, as the glyphs have to belong to the text that is kept.
    if ((flags & kPathEllipsis) && single) ApplyPathEllipsis(f, s, boxW);
    shaped = f.Shape(s);
    Wrap(shaped, s, boxW, single, (flags & kWordBreak) != 0, lines);
    // With several lines, each one is shortened by itself after wrapping. The pieces are joined
    // into a new text and shaped again, because the old glyph clusters index the text before
    // shortening.
    if ((flags & kPathEllipsis) && !single) {
        std::u32string joined;
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
        for (const Line& l : lines) {
            std::u32string part = s.substr(l.begin, l.end - l.begin);
            ApplyPathEllipsis(f, part, boxW);
            std::size_t b = joined.size();
            joined += part;
            ranges.emplace_back(b, joined.size());
            // The line break separates the pieces for shaping. It lies outside the stored ranges,
            // so it isn't drawn or measured.
            joined += U'\n';
        }
        s = std::move(joined);
        shaped = f.Shape(s);
        lines.clear();
        for (auto [b, e] : ranges) lines.push_back({b, e, shaped.Width(b, e)});
    }
}

const LaidOut& CachedLayout(FontImpl& f, std::string_view utf8, int boxW, unsigned flags) {
    // kCalcRect is masked out because measuring and drawing need the same layout: a text that is
    // measured first is then drawn from the cache.
    LayoutKey key{std::string(utf8), boxW, flags & ~text_flags::kCalcRect};
    // The reference belongs to the font's cache; the caller has to hold the library mutex for as
    // long as it uses it.
    if (const LaidOut* found = f.FindLayout(key)) return *found;
    LaidOut laid;
    Layout(f, utf8, boxW, flags, laid.text, laid.shaped, laid.lines);
    return f.StoreLayout(key, std::move(laid));
}

// The reverse of DecodeUtf8: 0x3042 becomes 0xE0 | 3, 0x80 | 1 and 0x80 | 2, the bytes E3 81 82.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

// Gives the lines as DrawText would draw them for the same width and flags, with ellipses put in
// and trailing blanks removed.
std::vector<std::string> LayoutLines(std::string_view utf8, Font& font, int width, unsigned flags) {
    std::lock_guard<std::mutex> lock(Lib().mutex);
    const LaidOut& laid = CachedLayout(font.Impl(), utf8, width, flags);
    const std::u32string& s = laid.text;
    const std::vector<Line>& lines = laid.lines;
    std::vector<std::string> out;
    for (const Line& l : lines) {
        std::string line;
        for (std::size_t i = l.begin; i < l.end; ++i) AppendUtf8(line, s[i]);
        out.push_back(std::move(line));
    }
    return out;
}

// Returns the height of the laid-out text, whether or not anything is drawn. With kCalcRect it
// sets the right and bottom of rect to the measured size and leaves the surface alone.
int DrawText(Surface* target, std::string_view utf8, Font& font, TextRect& rect, unsigned flags) {
    using namespace text_flags;
    FontImpl& f = font.Impl();
    int boxW = rect.right - rect.left, boxH = rect.bottom - rect.top;
    bool single = (flags & kSingleLine) != 0;
    // Held to the end, because Render checks the generation: a language change in the middle would
    // clear the layout that this loop is reading.
    std::lock_guard<std::mutex> lock(Lib().mutex);
    const LaidOut& laid = CachedLayout(f, utf8, boxW, flags);
    const Shaped& shaped = laid.shaped;
    const std::vector<Line>& lines = laid.lines;
    int lh = f.LineHeight();
    int height = lh * static_cast<int>(lines.size());
    if (flags & kCalcRect) {
        int widest = 0;
        for (const Line& l : lines) widest = std::max(widest, l.width);
        rect.right = rect.left + widest;
        rect.bottom = rect.top + height;
        return height;
    }
    // A null target is a way to ask for the height without changing rect.
    if (!target) return height;
    int y = rect.top;
    // Vertical centring applies to single-line text only: a box of 40 and a line height of 20
    // start it 10 pixels down.
    if (single && (flags & kVCenter)) y = rect.top + (boxH - lh) / 2;
    for (const Line& l : lines) {
        int x = rect.left;
        // A line wider than the box gets a negative offset and sticks out on both sides.
        if (flags & kCenter) x = rect.left + (boxW - l.width) / 2;
        const int baseline = y + f.Ascender();
        long long pen = 0;  // 1/64 pixel from the line's start
        for (const PlacedGlyph& g : shaped.glyphs) {
            // The glyph list covers the whole text, so each line picks its own. Skipped glyphs
            // don't move the pen, which lets it start at 0 for every line.
            if (g.cluster < l.begin || g.cluster >= l.end) continue;
            const Glyph& bitmap = f.Render(g.source, g.index);
            // Rounds the exact pen position instead of adding up rounded advances, so errors don't
            // build up along the line.
            const int gx = x + static_cast<int>((pen + g.xOffset + 32) >> 6);
            // HarfBuzz offsets point upward and surface rows downward.
            const int gy = baseline - static_cast<int>((g.yOffset + 32) >> 6);
            if (!bitmap.coverage.empty()) Blit(*target, bitmap, gx, gy);
            // Also for glyphs without pixels, as a space still moves the text after it.
            pen += g.advance;
        }
        y += lh;
    }
    return height;
}

}  // namespace platform
