/*
 * Looks up one member of a JSON object by name and converts its value to a C++ type. The scalar
 * and array readers go through FindOfKind, which treats a missing member and one of another kind
 * alike, so the cast that follows it cannot throw. The float and int readers then narrow the
 * double with the JsonNumberTo functions. No state is kept between calls.
 */
#include "crv_json/readers.h"

#include <climits>
#include <cmath>
#include <limits>

namespace Bootstrapper {

bool JsonIsArray(const json::UnknownElement& e) { return e.IsArray(); }
bool JsonIsObject(const json::UnknownElement& e) { return e.IsObject(); }
bool JsonIsString(const json::UnknownElement& e) { return e.IsString(); }
bool JsonIsNumber(const json::UnknownElement& e) { return e.IsNumber(); }
bool JsonIsBool(const json::UnknownElement& e) { return e.IsBool(); }

int JsonNumberToInt32(double v) {
    // A plain cast of NaN or an out-of-range double is undefined; keep the
    // result the hardware conversion gives.
    if (!(v > -2147483649.0 && v < 2147483648.0)) return INT_MIN;
    // Both bounds above are exclusive and one past the int range, so -2147483648.5 passes and
    // truncates to -2147483648.
    return static_cast<int>(v);
}

float JsonNumberToFloat(double v) {
    // A double beyond float's range has no defined float; give the infinity
    // that the hardware rounding gives.
    if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (v < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    // NaN fails both comparisons above and stays NaN through the cast.
    return static_cast<float>(v);
}

long long JsonNumberToInt64(double v) {
    // The lower bound is inclusive because no double lies between -2^63 - 1 and -2^63; the negated
    // test also catches NaN.
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return LLONG_MIN;
    return static_cast<long long>(v);
}

namespace {

// Only the first member with the name is tested: for {"a": "x", "a": 1} a number test gives
// nullopt, though the second member would pass.
template <typename Test>
std::optional<json::UnknownElement> FindOfKind(const json::Object& o, const std::string& name, Test test) {
    auto e = o.Find(name);
    if (!e || !test(*e)) return std::nullopt;
    return e;
}

}  // namespace

bool ReadJsonString(const json::Object& o, const std::string& name, std::string& out) {
    auto e = FindOfKind(o, name, JsonIsString);
    if (!e) return false;
    out = e->AsString();
    return true;
}

bool ReadJsonFloat(const json::Object& o, const std::string& name, float& out) {
    auto e = FindOfKind(o, name, JsonIsNumber);
    if (!e) return false;
    out = JsonNumberToFloat(e->AsNumber());
    return true;
}

bool ReadJsonInt(const json::Object& o, const std::string& name, int& out) {
    auto e = FindOfKind(o, name, JsonIsNumber);
    if (!e) return false;
    out = JsonNumberToInt32(e->AsNumber());
    return true;
}

bool ReadJsonDouble(const json::Object& o, const std::string& name, double& out) {
    auto e = FindOfKind(o, name, JsonIsNumber);
    if (!e) return false;
    out = e->AsNumber();
    return true;
}

bool ReadJsonBool(const json::Object& o, const std::string& name, bool& out) {
    auto e = FindOfKind(o, name, JsonIsBool);
    if (!e) return false;
    out = e->AsBool();
    return true;
}

namespace {

template <typename T, typename Test, typename Convert>
bool ReadArray(const json::Object& o, const std::string& name, std::vector<T>& out, Test test,
               Convert convert) {
    auto e = FindOfKind(o, name, JsonIsArray);
    if (!e) return false;
    json::Array a = e->AsArray();
    out.clear();
    for (std::size_t i = 0; i < a.Size(); ++i) {
        json::UnknownElement item = a[i];
        if (test(item)) out.push_back(convert(item));
    }
    // An empty array succeeds, but one whose elements were all skipped fails: ["a"] read as floats
    // returns false with out already cleared.
    return a.Empty() || !out.empty();
}

}  // namespace

bool ReadJsonFloatArray(const json::Object& o, const std::string& name, std::vector<float>& out) {
    return ReadArray(o, name, out, JsonIsNumber,
                     [](const json::UnknownElement& e) { return JsonNumberToFloat(e.AsNumber()); });
}

bool ReadJsonBoolArray(const json::Object& o, const std::string& name, std::vector<bool>& out) {
    return ReadArray(o, name, out, JsonIsBool, [](const json::UnknownElement& e) { return e.AsBool(); });
}

// Calls Find rather than FindOfKind so that a present member of another kind, null included,
// reaches the cast and throws. The throw comes before the assignment, so out keeps its value.
bool ReadJsonObject(const json::Object& o, const std::string& name, json::Object& out) {
    auto e = o.Find(name);
    if (!e) return false;
    out = e->AsObject();  // throws "Bad cast" for another kind
    return true;
}

}  // namespace Bootstrapper
