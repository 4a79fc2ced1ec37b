// Just enough of a JSON reader to check the tool's output field by field.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::testing {

struct JsonValue {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    double number = 0;
    std::string text;  // the number's own digits, or the string
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;
    std::vector<std::string> keyOrder;

    bool has(const std::string& key) const { return members.count(key) != 0; }
    const JsonValue& operator[](const std::string& key) const;
    const JsonValue& operator[](std::size_t i) const { return items.at(i); }
    int asInt() const;
};

// Throws std::runtime_error on anything that is not one complete JSON value.
JsonValue parseJson(const std::string& text);

}  // namespace velmora::testing
