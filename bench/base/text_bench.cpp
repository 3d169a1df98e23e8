// UTF-8 <-> UTF-16 of a 64 MiB mixed-script text against glibc iconv on the
// same data, and the printf engine against snprintf on the same formats.
// Each side checks its output: the conversions against iconv's, the engine's
// text against snprintf's.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/text/format.h"
#include "base/text/utf.h"

namespace {

// Latin, accented Latin, Cyrillic, Greek, CJK, Thai, emoji and markup.
const std::string& MixedText() {
  // Built once, on the first call, and shared from then on. Each conversion benchmark calls this
  // before its loop, so making the text is not part of a measured time.
  static const std::string text = [] {
    const char* pieces[] = {
        "Download progress: 42% of 1.5 GB ",
        "T\u00e9l\u00e9chargement termin\u00e9 ",
        "\xD0\x97\xD0\xB0\xD0\xB3\xD1\x80\xD1\x83\xD0\xB7\xD0\xBA\xD0\xB0 ",
        "\xCE\x95\xCE\xBD\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCF\x89\xCF\x83\xCE\xB7 ",
        "\xE4\xB8\x8B\xE8\xBD\xBD\xE5\xAE\x8C\xE6\x88\x90 ",
        "\xE0\xB8\x94\xE0\xB8\xB2\xE0\xB8\xA7\xE0\xB8\x99\xE0\xB9\x8C\xE0\xB9\x82\xE0\xB8\xAB\xE0\xB8\xA5\xE0\xB8\x94 ",
        "\xF0\x9F\x98\x80\xF0\x9F\x8E\xAE ",
        "<a href=\"https://example.test/\">link</a>\n",
    };
    std::string out;
    const std::size_t target = 64u << 20;
    out.reserve(target + 64);
    // The size is tested only between whole rounds, so the text cannot end inside a multi-byte
    // sequence, which iconv would report as incomplete input. A round is 186 bytes: 360,800 rounds
    // fall 64 bytes short of the target, and one more ends at 67,108,986.
    while (out.size() < target) {
      for (const char* p : pieces) out += p;
    }
    return out;
  }();
  return text;
}

// Makes the text Utf8ToUtf16_Ours is judged by, and the input of both UTF-16 to UTF-8 runs. One
// unit per input byte is room enough: a sequence of one to three bytes gives one unit, and four
// bytes give a surrogate pair. Naming UTF-16LE rather than plain UTF-16 keeps a byte order mark
// out of the result.
std::vector<char16_t> ToUtf16Reference(const std::string& utf8) {
  std::vector<char16_t> out(utf8.size() + 1);
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  char* in = const_cast<char*>(utf8.data());
  std::size_t inLeft = utf8.size();
  char* o = reinterpret_cast<char*>(out.data());
  std::size_t outLeft = out.size() * 2;
  iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  // iconv leaves the number of unused bytes, so the units written are the difference halved. For a
  // two-byte letter and a space the buffer is 4 units, or 8 bytes; 4 bytes stay unused, and (8 -
  // 4) / 2 gives 2 units.
  out.resize((out.size() * 2 - outLeft) / 2);
  // The input length left the terminator out, so it is added here: Utf8ToUtf16_Ours compares it,
  // and Utf16ToUtf8_Iconv counts it in its input.
  out.push_back(0);
  return out;
}

void Utf8ToUtf16_Ours(benchmark::State& state) {
  const std::string& text = MixedText();
  std::vector<char16_t> out(text.size() + 1);
  for (auto _ : state) {
    if (Corvane::String::Utf8ToUtf16(out.data(), out.size(), text.c_str()) != 0) state.SkipWithError("conversion");
    benchmark::DoNotOptimize(out.data());
  }
  // Made after the loop, so it costs no measured time. The comparison runs over the reference's
  // full length, terminator included, and ignores the rest of the larger buffer.
  const std::vector<char16_t> reference = ToUtf16Reference(text);
  if (!std::equal(reference.begin(), reference.end(), out.begin())) state.SkipWithError("differs from iconv");
  // All four conversions count the UTF-8 bytes, whichever way they go, so their rates can be set
  // side by side.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void Utf8ToUtf16_Iconv(benchmark::State& state) {
  const std::string& text = MixedText();
  std::vector<char16_t> out(text.size() + 1);
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  for (auto _ : state) {
    // The descriptor is opened once, outside the loop; this call with null buffers puts it back in
    // its initial state before each pass.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // iconv moves both pointers and lowers both counts as it works, so all four are set again for
    // each pass.
    char* in = const_cast<char*>(text.c_str());
    std::size_t inLeft = text.size() + 1;  // the terminator too, like ours
    char* o = reinterpret_cast<char*>(out.data());
    std::size_t outLeft = out.size() * 2;
    if (iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<std::size_t>(-1) || inLeft != 0)
      state.SkipWithError("iconv stopped");
    benchmark::DoNotOptimize(out.data());
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void Utf16ToUtf8_Ours(benchmark::State& state) {
  const std::string& text = MixedText();
  const std::vector<char16_t> wide = ToUtf16Reference(text);
  std::vector<char> out(text.size() + 1);
  for (auto _ : state) {
    if (Corvane::String::Utf16ToUtf8(out.data(), out.size(), wide.data(), -1, nullptr) != 0)
      state.SkipWithError("conversion");
    benchmark::DoNotOptimize(out.data());
  }
  // The wide text was made from this same UTF-8, so a correct conversion gives back identical
  // bytes, with the terminator.
  if (std::memcmp(out.data(), text.c_str(), text.size() + 1) != 0) state.SkipWithError("round trip differs");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void Utf16ToUtf8_Iconv(benchmark::State& state) {
  const std::string& text = MixedText();
  const std::vector<char16_t> wide = ToUtf16Reference(text);
  std::vector<char> out(text.size() + 1);
  iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
  for (auto _ : state) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = reinterpret_cast<char*>(const_cast<char16_t*>(wide.data()));
    // iconv counts bytes, not units. The terminator is among them, so the output takes exactly
    // text.size() + 1 bytes, the whole buffer.
    std::size_t inLeft = wide.size() * 2;
    char* o = out.data();
    std::size_t outLeft = out.size();
    if (iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<std::size_t>(-1) || inLeft != 0)
      state.SkipWithError("iconv stopped");
    benchmark::DoNotOptimize(out.data());
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(Utf8ToUtf16_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(Utf8ToUtf16_Iconv)->Unit(benchmark::kMillisecond);
BENCHMARK(Utf16ToUtf8_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(Utf16ToUtf8_Iconv)->Unit(benchmark::kMillisecond);

// The same formats and values through both.
enum FormatCase { kShortText, kLogLine, kPointers, kPositional, kDoubles };
// Indexed by the enum's values, so the order must match it. A new case also needs a branch in
// FormatOne and a wider range in both registrations.
const char* const kNames[] = {"short_text", "log_line", "pointers_64bit", "positional", "doubles"};

// Ours is fixed at compile time, so each instance runs just one of the two calls in a branch. The
// engine has to return what snprintf does, the length without the terminator, because FormatCase
// compares the counts too.
template <bool Ours>
std::size_t FormatOne(int which, char* buf, std::size_t size, const void* p) {
  switch (which) {
    case kShortText:
      return Ours ? Corvane::String::Format(buf, size, "%s-%d", "abcdef", 5)
                  : static_cast<std::size_t>(std::snprintf(buf, size, "%s-%d", "abcdef", 5));
    case kLogLine:
      return Ours ? Corvane::String::Format(buf, size, "Win32 Read (%d) - %s %u %u", 5, "C:/Games/data/file.idx", 4096u,
                                            123456u)
                  : static_cast<std::size_t>(std::snprintf(buf, size, "Win32 Read (%d) - %s %u %u", 5,
                                                           "C:/Games/data/file.idx", 4096u, 123456u));
    // 1LL << 40 is 1099511627776, whose low 32 bits are all zero: an argument read at half its
    // width would print 0.
    case kPointers:
      // The engine prints a pointer as the system's own printf does: 16 upper-case digits, no "0x".
      return Ours ? Corvane::String::Format(buf, size, "%d %p %lld %s", 7, p, 1LL << 40, "x")
                  : static_cast<std::size_t>(std::snprintf(buf, size, "%d %016llX %lld %s", 7,
                                                           static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)),
                                                           1LL << 40, "x"));
    // The arguments are taken by number, not in order: the text is "hello world 0000beef".
    case kPositional:
      return Ours ? Corvane::String::Format(buf, size, "%2$s %1$s %3$08x", "world", "hello", 48879)
                  : static_cast<std::size_t>(std::snprintf(buf, size, "%2$s %1$s %3$08x", "world", "hello", 48879));
    // Gives "42.50% of 1536.0 MB at 1.25e+06/s"; %g turns to an exponent here because 1.25e6 has
    // more than six digits before the point.
    case kDoubles:
      return Ours ? Corvane::String::Format(buf, size, "%.2f%% of %.1f MB at %g/s", 42.5, 1536.0, 1.25e6)
                  : static_cast<std::size_t>(std::snprintf(buf, size, "%.2f%% of %.1f MB at %g/s", 42.5, 1536.0, 1.25e6));
  }
  return 0;
}

template <bool Ours>
void FormatCase(benchmark::State& state) {
  char buf[512];
  // Both sides must print this one address, even when the second writes into another buffer, or
  // the pointer case would differ.
  const void* p = &buf;
  const int which = static_cast<int>(state.range(0));
  state.SetLabel(kNames[which]);
  std::size_t n = 0;
  for (auto _ : state) {
    n = FormatOne<Ours>(which, buf, sizeof buf, p);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
  char other[512];
  const std::size_t m = FormatOne<!Ours>(which, other, sizeof other, p);
  if (n != m || std::strcmp(buf, other) != 0) state.SkipWithError("the engine and snprintf wrote different texts");
}

void Format_Ours(benchmark::State& state) { FormatCase<true>(state); }
void Format_Snprintf(benchmark::State& state) { FormatCase<false>(state); }
// DenseRange includes both ends, so 0 to 4 covers the five cases.
BENCHMARK(Format_Ours)->DenseRange(0, 4);
BENCHMARK(Format_Snprintf)->DenseRange(0, 4);

}  // namespace

BENCHMARK_MAIN();
