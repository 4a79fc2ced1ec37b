/*
 * Parses JSON text in one forward pass by recursive descent and gives lookups that throw instead
 * of returning a default. A single cursor is shared by the parsing methods: each starts where the
 * last one stopped, and value() calls itself for the contents of arrays and objects. The parser is
 * stricter than a lenient reader, refusing duplicate keys and surrogate escapes, so that a test
 * notices odd output.
 */
#include "mini_json.h"

#include <cmath>
#include <cstdlib>

namespace velmora::testing {
namespace {

class Reader {
public:
    explicit Reader(const std::string& s) : s_(s) {}

    // Text left over after the first value is an error, so "1 2" is refused.
    JsonValue document() {
        JsonValue v = value();
        space();
        if (i_ != s_.size()) fail("text after the value");
        return v;
    }

private:
    // The offset is the cursor's, which inside a string is already one past the offending
    // character.
    [[noreturn]] void fail(const std::string& why) const {
        throw std::runtime_error("JSON: " + why + " at offset " + std::to_string(i_));
    }
    void space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    // Skips white space even when the character does not match; only a match is consumed.
    bool take(char c) {
        space();
        if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
        return false;
    }
    void expect(char c) {
        if (!take(c)) fail(std::string("expected '") + c + "'");
    }
    void literal(const char* word) {
        const std::string w(word);
        // compare() stops at the end of the text, so a cut-off "tru" is merely unequal.
        if (s_.compare(i_, w.size(), w) != 0) fail("bad literal");
        i_ += w.size();
    }

    JsonValue value() {
        space();
        if (i_ >= s_.size()) fail("unexpected end");
        JsonValue v;
        const char c = s_[i_];
        if (c == '{') {
            v.type = JsonValue::Type::Object;
            ++i_;
            // The empty object is settled before the loop, which then demands a key after each
            // comma: {"a":1,} fails in string().
            if (take('}')) return v;
            do {
                space();
                const std::string key = string();
                expect(':');
                if (v.members.count(key)) fail("duplicate key " + key);
                // The map sorts its keys, so the order in the text is kept separately.
                v.keyOrder.push_back(key);
                v.members[key] = value();
            } while (take(','));
            expect('}');
        } else if (c == '[') {
            v.type = JsonValue::Type::Array;
            ++i_;
            if (take(']')) return v;
            do v.items.push_back(value());
            while (take(','));
            expect(']');
        } else if (c == '"') {
            v.type = JsonValue::Type::String;
            v.text = string();
        } else if (c == 't') {
            literal("true");
            v.type = JsonValue::Type::Bool;
            v.boolean = true;
        } else if (c == 'f') {
            literal("false");
            v.type = JsonValue::Type::Bool;
        } else if (c == 'n') {
            // A new JsonValue already has type Null.
            literal("null");
        } else {
            // Any other character lands here too, and is refused by digits() when it cannot start
            // a number.
            v.type = JsonValue::Type::Number;
            const std::size_t start = i_;
            if (s_[i_] == '-') ++i_;
            auto digits = [this] {
                const std::size_t from = i_;
                while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
                if (i_ == from) fail("expected a digit");
            };
            // A leading zero stands alone: "012" yields 0 and leaves "12", which the caller
            // rejects.
            if (i_ < s_.size() && s_[i_] == '0') ++i_;
            else digits();
            if (i_ < s_.size() && s_[i_] == '.') ++i_, digits();
            if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
                ++i_;
                if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
                digits();
            }
            // The spelling is kept beside the double, so asInt() can tell 3 from 3.0.
            v.text = s_.substr(start, i_ - start);
            v.number = std::strtod(v.text.c_str(), nullptr);
        }
        return v;
    }

    // Must be called with the cursor on the opening quote, as it skips no white space itself.
    std::string string() {
        if (i_ >= s_.size() || s_[i_] != '"') fail("expected a string");
        ++i_;
        std::string out;
        for (;;) {
            if (i_ >= s_.size()) fail("unterminated string");
            // Unsigned, or bytes of UTF-8 from 0x80 up could be negative and fail the control
            // character check below.
            const auto c = static_cast<unsigned char>(s_[i_++]);
            if (c == '"') return out;
            if (c < 0x20) fail("raw control character in a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (i_ >= s_.size()) fail("unterminated escape");
            const char e = s_[i_++];
            switch (e) {
                case '"': case '\\': case '/': out += e; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    if (i_ + 4 > s_.size()) fail("short \\u escape");
                    const unsigned cp = std::stoul(s_.substr(i_, 4), nullptr, 16);
                    i_ += 4;
                    if (cp >= 0xD800 && cp <= 0xDFFF) fail("surrogates are not expected here");
                    if (cp < 0x80) {
                        out += static_cast<char>(cp);
                    } else if (cp < 0x800) {
                        out += static_cast<char>(0xC0 | (cp >> 6));
                        out += static_cast<char>(0x80 | (cp & 0x3F));
                    } else {
                        out += static_cast<char>(0xE0 | (cp >> 12));
                        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                        out += static_cast<char>(0x80 | (cp & 0x3F));
                    }
                    break;
                }
                default: fail("bad escape");
            }
        }
    }

    // A reference, so the text must outlive the Reader.
    const std::string& s_;
    std::size_t i_ = 0;
};

}  // namespace

// Uses find() because the map's own operator[] would insert a missing key. Values that are not
// objects have no members and throw as well.
const JsonValue& JsonValue::operator[](const std::string& key) const {
    const auto it = members.find(key);
    if (it == members.end()) throw std::runtime_error("JSON: no member " + key);
    return it->second;
}

// Judges by spelling, so 3.0 and 1e3 are refused although their values are whole; std::stoi throws
// if the number does not fit an int.
int JsonValue::asInt() const {
    if (type != Type::Number || text.find_first_of(".eE") != std::string::npos)
        throw std::runtime_error("JSON: not an integer: " + text);
    return std::stoi(text);
}

// The result owns copies of its strings and does not refer to the text.
JsonValue parseJson(const std::string& text) { return Reader(text).document(); }

}  // namespace velmora::testing
