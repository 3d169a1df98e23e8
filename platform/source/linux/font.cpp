#include "platform/font.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H

namespace platform {

namespace {

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Where a face's bytes come from: registered memory or a file on the system.
struct FaceSource {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::string path;
    int index = 0;
    bool bold = false;
};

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
    unsigned generation = 0;  // changes with the language: cached glyphs may differ
    bool fontconfigReady = false;

    Library() { FT_Init_FreeType(&ft); }
    ~Library() {
        if (ft) FT_Done_FreeType(ft);
    }

    bool InitFontconfig() {
        if (!fontconfigReady) {
            fontconfigReady = FcInit() == FcTrue;
            // Releases fontconfig's caches at exit; nothing of it is kept past a call.
            if (fontconfigReady) std::atexit([] { FcFini(); });
        }
        return fontconfigReady;
    }

    FaceSource* File(const std::string& path, int index) {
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

FT_Face OpenFace(Library& lib, const FaceSource& src) {
    FT_Face face = nullptr;
    FT_Error err = src.data ? FT_New_Memory_Face(lib.ft, src.data, static_cast<FT_Long>(src.size), src.index, &face)
                            : FT_New_Face(lib.ft, src.path.c_str(), src.index, &face);
    if (err) return nullptr;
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
        bool same = FcPatternGetString(match, FC_FAMILY, 0, &fam) == FcResultMatch &&
                    Lower(reinterpret_cast<const char*>(fam)) == Lower(family);
        if ((same || !exact) && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
            found = lib.File(reinterpret_cast<const char*>(file), index);
            found->bold = weight >= FC_WEIGHT_DEMIBOLD;
        }
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pat);
    return found;
}

// A system face that has the character, preferring the fallback language.
FaceSource* FindFallbackFace(Library& lib, char32_t c) {
    auto key = std::make_pair(lib.language, c);
    auto it = lib.fallback.find(key);
    if (it != lib.fallback.end()) return it->second;
    FaceSource* found = nullptr;
    if (lib.InitFontconfig()) {
        FcPattern* pat = FcPatternCreate();
        FcCharSet* cs = FcCharSetCreate();
        FcCharSetAddChar(cs, c);
        FcPatternAddCharSet(pat, FC_CHARSET, cs);
        FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
        FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
        if (!lib.language.empty()) {
            FcLangSet* langs = FcLangSetCreate();
            FcLangSetAdd(langs, reinterpret_cast<const FcChar8*>(lib.language.c_str()));
            FcPatternAddLangSet(pat, FC_LANG, langs);
            FcLangSetDestroy(langs);
        }
        FcConfigSubstitute(nullptr, pat, FcMatchPattern);
        FcDefaultSubstitute(pat);
        FcResult result;
        FcFontSet* set = FcFontSort(nullptr, pat, FcFalse, nullptr, &result);
        if (set) {
            for (int i = 0; i < set->nfont && !found; ++i) {
                FcCharSet* fcs = nullptr;
                FcChar8* file = nullptr;
                int index = 0;
                if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &fcs) != FcResultMatch ||
                    !FcCharSetHasChar(fcs, c))
                    continue;
                if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
                FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, &index);
                found = lib.File(reinterpret_cast<const char*>(file), index);
            }
            FcFontSetDestroy(set);
        }
        FcCharSetDestroy(cs);
        FcPatternDestroy(pat);
    }
    lib.fallback[key] = found;
    return found;
}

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

bool BreaksAnywhere(char32_t c) {
    // Scripts written without spaces may wrap between any two characters.
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x0E00 && c <= 0x0E7F);
}

struct Glyph {
    std::vector<std::uint8_t> coverage;
    int width = 0, rows = 0, left = 0, top = 0, advance = 0;
};

}  // namespace

class FontImpl {
public:
    FontImpl(std::string face, int size, int weight, FaceSource* primary)
        : face_(std::move(face)), size_(size), weight_(weight), primary_(primary) {
        FT_Face f = Sized(primary_);
        if (f) {
            ascender_ = static_cast<int>((f->size->metrics.ascender + 32) >> 6);
            descender_ = static_cast<int>((f->size->metrics.descender - 32) >> 6);
        } else {
            ascender_ = size;
            descender_ = 0;
        }
    }
    ~FontImpl() {
        for (auto& [src, face] : faces_)
            if (face) FT_Done_Face(face);
    }

    const std::string& Face() const { return face_; }
    int Size() const { return size_; }
    int Weight() const { return weight_; }
    int Ascender() const { return ascender_; }
    int LineHeight() const { return ascender_ - descender_; }

    // The glyph of a character, from the face or a fallback; cached.
    const Glyph& Get(char32_t c) {
        if (generation_ != Lib().generation) {
            glyphs_.clear();
            generation_ = Lib().generation;
        }
        auto it = glyphs_.find(c);
        if (it != glyphs_.end()) return it->second;
        Glyph& g = glyphs_[c];
        Library& lib = Lib();
        FaceSource* src = primary_;
        FT_Face f = Sized(src);
        FT_UInt index = f ? FT_Get_Char_Index(f, c) : 0;
        if (index == 0 && c >= 0x20) {
            FaceSource* fb = FindFallbackFace(lib, c);
            FT_Face ff = fb ? Sized(fb) : nullptr;
            if (ff) {
                FT_UInt fi = FT_Get_Char_Index(ff, c);
                if (fi) {
                    f = ff;
                    index = fi;
                    src = fb;
                }
            }
        }
        if (!f) return g;
        if (FT_Load_Glyph(f, index, FT_LOAD_DEFAULT | FT_LOAD_TARGET_LIGHT | FT_LOAD_NO_BITMAP) != 0) return g;
        bool wantBold = weight_ >= 600;
        bool faceBold = (f->style_flags & FT_STYLE_FLAG_BOLD) != 0 || src->bold;
        if (wantBold && !faceBold) FT_GlyphSlot_Embolden(f->glyph);
        if (FT_Render_Glyph(f->glyph, FT_RENDER_MODE_NORMAL) != 0) return g;
        const FT_Bitmap& bm = f->glyph->bitmap;
        g.width = static_cast<int>(bm.width);
        g.rows = static_cast<int>(bm.rows);
        g.left = f->glyph->bitmap_left;
        g.top = f->glyph->bitmap_top;
        g.advance = static_cast<int>((f->glyph->advance.x + 32) >> 6);
        g.coverage.resize(static_cast<std::size_t>(g.width) * g.rows);
        for (int y = 0; y < g.rows; ++y) {
            const unsigned char* row = bm.buffer + static_cast<std::ptrdiff_t>(y) * bm.pitch;
            std::copy(row, row + g.width, g.coverage.begin() + static_cast<std::ptrdiff_t>(y) * g.width);
        }
        return g;
    }

private:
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
    FaceSource* primary_;
    int ascender_ = 0, descender_ = 0;
    std::map<FaceSource*, FT_Face> faces_;
    std::unordered_map<char32_t, Glyph> glyphs_;
    unsigned generation_ = 0;
};

Font::Font(std::unique_ptr<FontImpl> impl) : impl_(std::move(impl)) {}
Font::~Font() = default;
const std::string& Font::Face() const { return impl_->Face(); }
int Font::PixelSize() const { return impl_->Size(); }
int Font::Weight() const { return impl_->Weight(); }
int Font::LineHeight() const { return impl_->LineHeight(); }

bool AddMemoryFont(const std::uint8_t* data, std::size_t size, const std::string& faceName) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    if (!lib.ft || !data || size == 0) return false;
    FaceSource probe;
    probe.data = data;
    probe.size = size;
    FT_Face face = OpenFace(lib, probe);
    if (!face) return false;
    std::string name = faceName.empty() ? std::string(face->family_name ? face->family_name : "") : faceName;
    probe.bold = (face->style_flags & FT_STYLE_FLAG_BOLD) != 0;
    FT_Done_Face(face);
    if (name.empty()) return false;
    lib.registered[Lower(name)].push_back(std::make_unique<FaceSource>(probe));
    return true;
}

bool IsFontInstalled(const std::string& face) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    if (lib.registered.count(Lower(face))) return true;
    return FindSystemFace(lib, face, false, true) != nullptr;
}

void SetFallbackLanguage(const std::string& language) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    if (lib.language == language) return;
    lib.language = language;
    ++lib.generation;
}

std::shared_ptr<Font> CreateFont(const std::string& face, int pixelSize, int weight) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    bool bold = weight >= 600;
    FaceSource* src = nullptr;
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
        auto body = lib.registered.find("noto sans");
        if (body != lib.registered.end()) src = pick(body->second);
    }
    if (!src) src = FindSystemFace(lib, "sans-serif", bold, false);
    pixelSize = std::clamp(pixelSize, 0, 1024);
    return std::shared_ptr<Font>(new Font(std::make_unique<FontImpl>(face, pixelSize, weight, src)));
}

namespace {

struct Line {
    std::size_t begin, end;  // characters [begin, end)
    int width;
};

int Advance(FontImpl& f, char32_t c) {
    if (c == '\r' || c == '\n') return 0;
    if (c == '\t') c = ' ';
    return f.Get(c).advance;
}

int Width(FontImpl& f, const std::u32string& s, std::size_t b, std::size_t e) {
    int w = 0;
    for (std::size_t i = b; i < e; ++i) w += Advance(f, s[i]);
    return w;
}

// Shortens the text in the middle so that it fits, keeping the last path
// element: "C:\Program Files\...\Ostrana".
void ApplyPathEllipsis(FontImpl& f, std::u32string& s, int maxWidth) {
    if (Width(f, s, 0, s.size()) <= maxWidth) return;
    std::size_t sep = s.find_last_of(U"\\/");
    std::size_t tailStart = sep == std::u32string::npos ? 0 : sep;
    std::u32string tail = s.substr(tailStart);
    std::u32string head = s.substr(0, tailStart);
    const std::u32string dots = U"...";
    int fixed = Width(f, dots, 0, dots.size()) + Width(f, tail, 0, tail.size());
    // Drop characters from the end of the head until the whole fits.
    std::vector<int> prefix(head.size() + 1, 0);
    for (std::size_t i = 0; i < head.size(); ++i) prefix[i + 1] = prefix[i] + Advance(f, head[i]);
    std::size_t keep = head.size();
    while (keep > 0 && prefix[keep] + fixed > maxWidth) --keep;
    s = head.substr(0, keep) + dots + tail;
}

int TrimmedWidth(FontImpl& f, const std::u32string& s, std::size_t b, std::size_t& e) {
    while (e > b && s[e - 1] == ' ') --e;
    return Width(f, s, b, e);
}

void Wrap(FontImpl& f, const std::u32string& s, int maxWidth, bool singleLine, bool wordBreak,
          std::vector<Line>& lines) {
    lines.clear();
    const std::size_t n = s.size();
    if (singleLine) {
        lines.push_back({0, n, Width(f, s, 0, n)});
        return;
    }
    auto emit = [&](std::size_t b, std::size_t e) {
        int w = TrimmedWidth(f, s, b, e);
        lines.push_back({b, e, w});
    };
    std::size_t start = 0;
    for (;;) {
        int width = 0;
        std::size_t breakEnd = std::u32string::npos, breakResume = 0;
        std::size_t i = start;
        bool done = true;
        for (; i < n; ++i) {
            char32_t c = s[i];
            if (c == '\n' || c == '\r') {
                emit(start, i);
                start = i + 1;
                if (c == '\r' && start < n && s[start] == '\n') ++start;
                done = false;
                break;
            }
            int a = Advance(f, c);
            if (wordBreak && i > start && c != ' ' && width + a > maxWidth) {
                std::size_t end = std::u32string::npos, resume = 0;
                if (BreaksAnywhere(c)) {
                    end = i;
                    resume = i;
                } else if (breakEnd != std::u32string::npos) {
                    end = breakEnd;
                    resume = breakResume;
                }
                if (end != std::u32string::npos) {
                    emit(start, end);
                    start = resume;
                    while (start < n && s[start] == ' ') ++start;
                    done = false;
                    break;
                }
            }
            if (c == ' ') {
                breakEnd = i;
                breakResume = i + 1;
            } else if (BreaksAnywhere(c)) {
                breakEnd = i + 1;
                breakResume = i + 1;
            }
            width += a;
        }
        if (done) {
            emit(start, n);
            break;
        }
        if (start >= n) break;
    }
}

void Blit(Surface& target, const Glyph& g, int penX, int baseline) {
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
            unsigned v = std::min(255u, static_cast<unsigned>(p[0]) + cov[x]);
            p[0] = p[1] = p[2] = static_cast<std::uint8_t>(v);
        }
    }
}

}  // namespace

namespace {

// The lines the text is drawn in; s holds the characters after shortening.
void Layout(FontImpl& f, std::string_view utf8, int boxW, unsigned flags, std::u32string& s, std::vector<Line>& lines) {
    using namespace text_flags;
    DecodeUtf8(utf8, s);
    bool single = (flags & kSingleLine) != 0;
    if (single) {
        // One line: line breaks are not drawn.
        s.erase(std::remove_if(s.begin(), s.end(), [](char32_t c) { return c == '\r' || c == '\n'; }), s.end());
    }
    if ((flags & kPathEllipsis) && single) ApplyPathEllipsis(f, s, boxW);
    Wrap(f, s, boxW, single, (flags & kWordBreak) != 0, lines);
    if ((flags & kPathEllipsis) && !single) {
        std::u32string joined;
        std::vector<Line> shortened;
        for (const Line& l : lines) {
            std::u32string part = s.substr(l.begin, l.end - l.begin);
            ApplyPathEllipsis(f, part, boxW);
            std::size_t b = joined.size();
            joined += part;
            shortened.push_back({b, joined.size(), Width(f, joined, b, joined.size())});
        }
        s = std::move(joined);
        lines = std::move(shortened);
    }
}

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

std::vector<std::string> LayoutLines(std::string_view utf8, Font& font, int width, unsigned flags) {
    std::lock_guard<std::mutex> lock(Lib().mutex);
    std::u32string s;
    std::vector<Line> lines;
    Layout(font.Impl(), utf8, width, flags, s, lines);
    std::vector<std::string> out;
    for (const Line& l : lines) {
        std::string line;
        for (std::size_t i = l.begin; i < l.end; ++i) AppendUtf8(line, s[i]);
        out.push_back(std::move(line));
    }
    return out;
}

int DrawText(Surface* target, std::string_view utf8, Font& font, TextRect& rect, unsigned flags) {
    using namespace text_flags;
    FontImpl& f = font.Impl();
    int boxW = rect.right - rect.left, boxH = rect.bottom - rect.top;
    bool single = (flags & kSingleLine) != 0;
    std::lock_guard<std::mutex> lock(Lib().mutex);
    std::u32string s;
    std::vector<Line> lines;
    Layout(f, utf8, boxW, flags, s, lines);
    int lh = f.LineHeight();
    int height = lh * static_cast<int>(lines.size());
    if (flags & kCalcRect) {
        int widest = 0;
        for (const Line& l : lines) widest = std::max(widest, l.width);
        rect.right = rect.left + widest;
        rect.bottom = rect.top + height;
        return height;
    }
    if (!target) return height;
    int y = rect.top;
    if (single && (flags & kVCenter)) y = rect.top + (boxH - lh) / 2;
    for (const Line& l : lines) {
        int x = rect.left;
        if (flags & kCenter) x = rect.left + (boxW - l.width) / 2;
        int baseline = y + f.Ascender();
        for (std::size_t i = l.begin; i < l.end; ++i) {
            char32_t c = s[i] == '\t' ? U' ' : s[i];
            const Glyph& g = f.Get(c);
            if (!g.coverage.empty()) Blit(*target, g, x, baseline);
            x += g.advance;
        }
        y += lh;
    }
    return height;
}

}  // namespace platform
