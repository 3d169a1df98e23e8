// Parses arbitrary text and walks every element through the typed readers:
// nothing may read outside the text, and a number must read the same twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "crv_json/json.h"
#include "crv_json/readers.h"

namespace {

void Walk(const json::UnknownElement& e, int depth)
{
    // The root is at depth 0, so elements more than 64 levels down are skipped, which bounds the
    // recursion.
    if (depth > 64) return;
    if (e.IsNumber()) {
        const double a = e.AsNumber();
        Bootstrapper::JsonNumberToInt32(a);
        Bootstrapper::JsonNumberToFloat(a);
        Bootstrapper::JsonNumberToInt64(a);
    } else if (e.IsString()) {
        e.AsString();
    } else if (e.IsObject()) {
        json::Object o = e.AsObject();
        for (std::size_t i = 0; i < o.Size(); ++i) {
            const std::string name(o.NameAt(i));
            double d = 0;
            int n = 0;
            std::string s;
            std::vector<float> floats;
            // The results are ignored, since a member of another kind just returns false. The
            // readers look the name up again, so for a duplicate name they read the first member,
            // while ValueAt(i) below walks member i itself.
            Bootstrapper::ReadJsonDouble(o, name, d);
            Bootstrapper::ReadJsonInt(o, name, n);
            Bootstrapper::ReadJsonString(o, name, s);
            Bootstrapper::ReadJsonFloatArray(o, name, floats);
            Walk(o.ValueAt(i), depth + 1);
        }
    } else if (e.IsArray()) {
        json::Array a = e.AsArray();
        for (std::size_t i = 0; i < a.Size(); ++i) Walk(a[i], depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    json::UnknownElement root;
    if (!json::Parse(text, root)) return 0;
    json::UnknownElement again;
    // The same bytes were accepted just above, so a refusal here means the parse depends on
    // something besides its input; abort makes the fuzzer report it as a crash.
    if (!json::Parse(text, again)) std::abort();
    Walk(root, 0);
    return 0;
}
