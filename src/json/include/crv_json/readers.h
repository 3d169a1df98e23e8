#pragma once
// Typed readers of one member of a JSON object. None of them throws for a
// missing member or a member of another kind: they return false and leave the
// output as it was, so a caller can pre-set a default and ignore the result.

#include <string>
#include <vector>

#include "crv_json/json.h"

namespace Bootstrapper {

bool JsonIsArray(const json::UnknownElement& e);
bool JsonIsObject(const json::UnknownElement& e);
bool JsonIsString(const json::UnknownElement& e);
bool JsonIsNumber(const json::UnknownElement& e);
bool JsonIsBool(const json::UnknownElement& e);

bool ReadJsonString(const json::Object& o, const std::string& name, std::string& out);
bool ReadJsonFloat(const json::Object& o, const std::string& name, float& out);
// Truncates toward zero; NaN and numbers outside the 32-bit range give INT32_MIN.
bool ReadJsonInt(const json::Object& o, const std::string& name, int& out);
bool ReadJsonDouble(const json::Object& o, const std::string& name, double& out);
bool ReadJsonBool(const json::Object& o, const std::string& name, bool& out);
bool ReadJsonFloatArray(const json::Object& o, const std::string& name, std::vector<float>& out);
bool ReadJsonBoolArray(const json::Object& o, const std::string& name, std::vector<bool>& out);

// A nested object: false when absent, Exception("Bad cast") when present but
// not an object.
bool ReadJsonObject(const json::Object& o, const std::string& name, json::Object& out);

// Conversions shared by readers of other records (64-bit fields of replies):
// truncation toward zero with NaN and out-of-range values mapped to the minimum.
int JsonNumberToInt32(double v);
// Rounds to float; beyond float's range gives the infinity of that sign.
float JsonNumberToFloat(double v);
long long JsonNumberToInt64(double v);

}  // namespace Bootstrapper
