// Every case of the URL Standard's conformance data (tests/data/urltestdata.json).

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <variant>
#include <vector>

#include "url/url.hpp"
#include "utf8/utf8.hpp"

namespace korvel::url {
namespace {

// Just enough JSON for the data file: objects, arrays, strings, literals. Lone surrogates in
// strings become U+FFFD, as they do when such a string reaches a URL parser.
struct Json;
using JsonObject = std::map<std::string, Json>;
using JsonArray = std::vector<Json>;
struct Json {
  std::variant<std::nullptr_t, bool, std::string, JsonArray, JsonObject> v;
  const std::string* str() const { return std::get_if<std::string>(&v); }
  const JsonObject* obj() const { return std::get_if<JsonObject>(&v); }
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}
  Json value() {
    ws();
    if (peek() == '{') return object();
    if (peek() == '[') return array();
    if (peek() == '"') return Json{string()};
    for (const auto& [word, value] : {std::pair<std::string_view, Json>{"true", Json{true}},
                                      {"false", Json{false}}, {"null", Json{nullptr}}}) {
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return value;
      }
    }
    throw std::runtime_error("unexpected JSON at " + std::to_string(i_));
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void ws() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  void expect(char c) {
    ws();
    if (peek() != c) throw std::runtime_error(std::string("expected ") + c + " at " + std::to_string(i_));
    ++i_;
  }
  // After the opening bracket: true when the container ends here, else reads a separator.
  bool closes(char close, bool first) {
    ws();
    if (peek() == close) {
      ++i_;
      return true;
    }
    if (!first) expect(',');
    return false;
  }
  Json object() {
    JsonObject o;
    expect('{');
    for (bool first = true; !closes('}', first); first = false) {
      ws();
      std::string k = string();
      expect(':');
      o.emplace(std::move(k), value());
    }
    return Json{std::move(o)};
  }
  Json array() {
    JsonArray a;
    expect('[');
    for (bool first = true; !closes(']', first); first = false) a.push_back(value());
    return Json{std::move(a)};
  }
  unsigned hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(s_.at(i_++));
      v = v * 16 + static_cast<unsigned>(std::isdigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  }
  std::string string() {
    expect('"');
    std::string out;
    for (;;) {
      const char c = s_.at(i_++);
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      const char e = s_.at(i_++);
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          char32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
            const auto save = i_;
            i_ += 2;
            const unsigned lo = hex4();
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              i_ = save;
            }
          }
          utf8::append(out, cp);  // a lone surrogate appends U+FFFD
          break;
        }
        default: out += e; break;
      }
    }
  }
  std::string_view s_;
  std::size_t i_ = 0;
};

std::string read_data() {
  std::ifstream f(std::string(KORVEL_TEST_DATA_DIR) + "/urltestdata.json", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string field(const JsonObject& o, const char* k) {
  const auto it = o.find(k);
  return it != o.end() && it->second.str() ? *it->second.str() : std::string();
}

TEST(UrlConformance, EveryCaseOfTheStandardsData) {
  const std::string text = read_data();
  ASSERT_FALSE(text.empty()) << "tests/data/urltestdata.json is missing";
  const Json root = JsonReader(text).value();
  const auto& cases = std::get<JsonArray>(root.v);
  int total = 0, passed = 0;
  for (const auto& item : cases) {
    const JsonObject* o = item.obj();
    if (o == nullptr) continue;  // comments
    ++total;
    const std::string input = field(*o, "input");
    std::unique_ptr<Url> base;
    const auto b = o->find("base");
    if (b != o->end() && b->second.str()) {
      auto pb = parse(*b->second.str());
      ASSERT_TRUE(pb.ok()) << "base " << *b->second.str();
      base = std::make_unique<Url>(std::move(pb).value());
    }
    const auto got = parse(input, base.get());
    std::string problem;
    if (o->contains("failure")) {
      if (got.ok()) problem = "accepted as " + got->href();
    } else if (!got.ok()) {
      problem = "refused: " + std::string(got.reason());
    } else {
      const auto& u = *got;
      const std::pair<const char*, std::string> parts[] = {
          {"href", u.href()},         {"protocol", u.protocol()}, {"username", u.username()},
          {"password", u.password()}, {"host", u.host()},         {"hostname", u.hostname()},
          {"port", u.port_text()},    {"pathname", u.pathname()}, {"search", u.search()},
          {"hash", u.hash()},
      };
      for (const auto& [name, value] : parts) {
        if (field(*o, name) != value) problem += std::string(name) + "=" + value + " (want " + field(*o, name) + ") ";
      }
      if (o->contains("origin") && field(*o, "origin") != u.origin())
        problem += "origin=" + u.origin() + " (want " + field(*o, "origin") + ")";
      // What the parser writes reads back as itself.
      const auto again = parse(u.href());
      if (!again.ok() || again->href() != u.href()) problem += "href does not read back as itself";
    }
    if (problem.empty()) {
      ++passed;
    } else {
      ADD_FAILURE() << "input " << input << " base " << (base ? base->href() : "-") << ": " << problem;
    }
  }
  EXPECT_GT(total, 600);
  std::cout << "url conformance: " << passed << " of " << total << " cases pass\n";
}

}  // namespace
}  // namespace korvel::url
