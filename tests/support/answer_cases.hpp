#pragma once
// The answer cases of tests/cases/answers.json, which the wire tests read as well: requests and
// the exact answers they get. The file is JSON; this reads the part of JSON it uses (objects,
// arrays, strings, whole numbers, true and false) and throws std::runtime_error, naming the
// offset, on anything else. See the file's "about" for what its fields mean.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http_exchange.hpp"
#include "platform/text/ascii.hpp"
#include "tests/support/masked_dates.hpp"

namespace kestrin::test_support {

struct JsonValue {
  enum class Kind : std::uint8_t { Object, Array, String, Number, Boolean };
  Kind kind = Kind::Object;
  std::string text;         // a String's bytes
  std::uint64_t number = 0;  // a Number
  bool boolean = false;
  std::vector<JsonValue> items;                            // an Array's
  std::vector<std::pair<std::string, JsonValue>> members;  // an Object's, in the file's order
};

class JsonReader {
 public:
  // A string's characters are bytes: printable ASCII, or escapes, \u00XX standing for the byte XX.
  static JsonValue parse(std::string_view text) {
    JsonReader reader(text);
    JsonValue value = reader.value(0);
    reader.skipSpace();
    if (reader.at_ != text.size()) reader.fail("text after the value");
    return value;
  }

 private:
  explicit JsonReader(std::string_view text) noexcept : text_(text) {}

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("JSON at offset " + std::to_string(at_) + ": " + what);
  }
  void skipSpace() noexcept {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
      ++at_;
  }
  bool take(char c) {
    skipSpace();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!take(c)) fail(std::string("expected '") + c + "'");
  }
  bool takeWord(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  JsonValue value(int depth) {
    if (depth > 16) fail("nested too deeply");
    skipSpace();
    if (at_ == text_.size()) fail("expected a value");
    JsonValue v;
    const char c = text_[at_];
    if (c == '{') {
      ++at_;
      if (take('}')) return v;
      do {
        skipSpace();
        std::string key = string();
        expect(':');
        v.members.emplace_back(std::move(key), value(depth + 1));
      } while (take(','));
      expect('}');
    } else if (c == '[') {
      ++at_;
      v.kind = JsonValue::Kind::Array;
      if (take(']')) return v;
      do v.items.push_back(value(depth + 1));
      while (take(','));
      expect(']');
    } else if (c == '"') {
      v.kind = JsonValue::Kind::String;
      v.text = string();
    } else if (text::ascii::isDigit(c)) {
      v.kind = JsonValue::Kind::Number;
      v.number = number();
    } else if (takeWord("true") || takeWord("false")) {
      v.kind = JsonValue::Kind::Boolean;
      v.boolean = c == 't';
    } else {
      fail("expected a value");
    }
    return v;
  }

  std::uint64_t number() {
    std::uint64_t n = 0;
    const std::size_t start = at_;
    while (at_ < text_.size() && text::ascii::isDigit(text_[at_])) {
      if (n > (UINT64_MAX - 9) / 10) fail("number too large");
      n = n * 10 + static_cast<std::uint64_t>(text_[at_++] - '0');
    }
    if (at_ - start > 1 && text_[start] == '0') fail("number with a leading zero");
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) fail("not a whole number");
    return n;
  }


  std::string string() {
    if (at_ == text_.size() || text_[at_] != '"') fail("expected a string");
    ++at_;
    std::string out;
    for (;;) {
      if (at_ == text_.size()) fail("string not ended");
      const char c = text_[at_++];
      if (c == '"') return out;
      if (c < 0x20 || c > 0x7E) fail("byte outside printable ASCII in a string: write it as \\u00XX");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_ == text_.size()) fail("string not ended");
      const char e = text_[at_++];
      switch (e) {
        case '"': case '\\': case '/': out.push_back(e); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned code = 0;
          for (int i = 0; i < 4; ++i) {
            const int digit = at_ < text_.size() ? text::ascii::hexValue(text_[at_++]) : -1;
            if (digit < 0) fail("\\u without four hexadecimal digits");
            code = code * 16 + static_cast<unsigned>(digit);
          }
          if (code > 0xFF) fail("\\u escape above 00FF: strings here are bytes");
          out.push_back(static_cast<char>(code));
          break;
        }
        default: fail(std::string("unknown escape \\") + e);
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

struct AnswerCase {
  std::string name;
  std::string request;
  std::string answer;  // Date values as datePlaceholder, the handler's body in place
  http::HttpExchange::Next next = http::HttpExchange::Next::Read;  // what follows the answer
  bool endInput = false;  // the peer ends its sending side once the request is out
};

struct AnswerCases {
  std::vector<std::pair<std::string, std::uint64_t>> limits;  // the figures the cases are written for
  std::vector<AnswerCase> cases;
};

namespace answer_cases_detail {

[[noreturn]] inline void fail(const std::string& where, const std::string& what) {
  throw std::runtime_error(where + ": " + what);
}

inline const JsonValue* member(const JsonValue& object, std::string_view name) {
  for (const auto& [key, value] : object.members)
    if (key == name) return &value;
  return nullptr;
}

// A misspelt member would otherwise be ignored without a word.
inline void onlyMembers(const JsonValue& object, const std::string& where, std::initializer_list<std::string_view> names) {
  if (object.kind != JsonValue::Kind::Object) fail(where, "not an object");
  for (const auto& [key, value] : object.members) {
    bool known = false;
    for (std::string_view name : names) known = known || key == name;
    if (!known) fail(where, "unknown member \"" + key + "\"");
  }
}

inline const JsonValue& required(const JsonValue& object, const std::string& where, std::string_view name,
                                 JsonValue::Kind kind) {
  const JsonValue* value = member(object, name);
  if (value == nullptr) fail(where, "no \"" + std::string(name) + "\"");
  if (value->kind != kind) fail(where, "\"" + std::string(name) + "\" of the wrong kind");
  return *value;
}

// A string, or a list of parts: strings and {"repeat": string, "times": count}.
inline std::string bytes(const JsonValue& value, const std::string& where) {
  if (value.kind == JsonValue::Kind::String) return value.text;
  if (value.kind != JsonValue::Kind::Array) fail(where, "neither a string nor a list of parts");
  std::string out;
  for (const JsonValue& part : value.items) {
    if (part.kind == JsonValue::Kind::String) {
      out += part.text;
      continue;
    }
    onlyMembers(part, where, {"repeat", "times"});
    const std::string& unit = required(part, where, "repeat", JsonValue::Kind::String).text;
    const std::uint64_t times = required(part, where, "times", JsonValue::Kind::Number).number;
    if (unit.empty() || times > (std::uint64_t{64} << 20) / unit.size()) fail(where, "repeat of more than 64 MiB");
    out.reserve(out.size() + unit.size() * times);
    for (std::uint64_t i = 0; i < times; ++i) out += unit;
  }
  return out;
}

inline void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace answer_cases_detail

// Reads the cases the unit tests can check (all but those marked "only": "wire"), with the
// identification placeholder of the answers replaced by identification.
inline AnswerCases readAnswerCases(const std::string& path, std::string_view identification) {
  using namespace answer_cases_detail;
  using Kind = JsonValue::Kind;
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path, "cannot be read");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  JsonValue file;
  try {
    file = JsonReader::parse(text);
  } catch (const std::runtime_error& error) {
    fail(path, error.what());
  }
  onlyMembers(file, path, {"about", "placeholders", "limits", "groups"});

  const JsonValue& placeholders = required(file, path, "placeholders", Kind::Object);
  onlyMembers(placeholders, path + ": placeholders", {"date", "identification"});
  if (required(placeholders, path, "date", Kind::String).text != datePlaceholder)
    fail(path, "the date placeholder is not \"" + std::string(datePlaceholder) + "\", the one maskDates writes");
  const std::string& idPlaceholder = required(placeholders, path, "identification", Kind::String).text;
  if (idPlaceholder.empty()) fail(path, "empty identification placeholder");

  AnswerCases result;
  for (const auto& [name, value] : required(file, path, "limits", Kind::Object).members) {
    if (value.kind != Kind::Number) fail(path + ": limits", name + " is not a number");
    result.limits.emplace_back(name, value.number);
  }

  for (const JsonValue& group : required(file, path, "groups", Kind::Array).items) {
    onlyMembers(group, path + ": group", {"about", "cases"});
    for (const JsonValue& entry : required(group, path + ": group", "cases", Kind::Array).items) {
      onlyMembers(entry, path + ": case", {"name", "request", "answer", "connection", "end_input", "only", "note"});
      AnswerCase c;
      c.name = required(entry, path + ": case", "name", Kind::String).text;
      const std::string where = path + ": case \"" + c.name + "\"";
      for (const AnswerCase& earlier : result.cases)
        if (earlier.name == c.name) fail(where, "a second case of that name");
      if (const JsonValue* only = member(entry, "only")) {
        if (only->kind != Kind::String || (only->text != "unit" && only->text != "wire"))
          fail(where, "only is neither \"unit\" nor \"wire\"");
        if (only->text == "wire") continue;
      }
      const JsonValue* request = member(entry, "request");
      const JsonValue* answer = member(entry, "answer");
      if (request == nullptr || answer == nullptr) fail(where, "no request or no answer");
      c.request = bytes(*request, where);
      c.answer = bytes(*answer, where);
      replaceAll(c.answer, idPlaceholder, identification);
      const std::string& connection = required(entry, where, "connection", Kind::String).text;
      if (connection == "open") {
        c.next = http::HttpExchange::Next::Read;
      } else if (connection == "close") {
        c.next = http::HttpExchange::Next::Close;
      } else if (connection == "linger") {
        c.next = http::HttpExchange::Next::CloseAfterLinger;
      } else {
        fail(where, "connection is \"" + connection + "\", not open, close or linger");
      }
      if (const JsonValue* end = member(entry, "end_input")) {
        if (end->kind != Kind::Boolean) fail(where, "end_input is not true or false");
        c.endInput = end->boolean;
      }
      result.cases.push_back(std::move(c));
    }
  }
  return result;
}

}  // namespace kestrin::test_support
