#include "support/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "test_util.hpp"

using namespace orvella;
using namespace orvella::testing;

TEST(EncodeJSON, EscapesForHTMLAndJavaScript) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"tab\t nl\n cr\r bs\\ bell\x07 esc\x1b", R"("tab\t nl\n cr\r bs\\ bell\u0007 esc\u001b")"},
      {std::string_view("nul\0", 4), R"("nul\u0000")"},
      {"del\x7f Grüße 😀", "\"del\x7f Grüße 😀\""},
      // Bad bytes become U+FFFD one by one instead of failing the whole document.
      {"a\xFF\x62\xE2\x82", R"("a\ufffdb\ufffd\ufffd")"},  // "a", bad, "b", truncated
  };
  for (auto [in, want] : cases) {
    EXPECT_EQ(encodeJSON(ordered_json(std::string(in))), want);
    // Keys follow the same rules.
    EXPECT_EQ(encodeJSON(json{{std::string(in), 1}}), "{" + std::string(want) + ":1}");
  }
}

TEST(EncodeJSON, RecordsKeepFieldOrderMapsSortByBytes) {
  ordered_json record;
  record["type"] = "heartbeat";
  record["timestamp"] = "t";
  record["data"] = ordered_json::object();
  record["Success"] = true;
  EXPECT_EQ(encodeJSON(record), R"({"type":"heartbeat","timestamp":"t","data":{},"Success":true})");

  json map;
  map["success"] = false;
  map["commandId"] = "c1";
  map["Zeta"] = 1;
  map["\xC3\xA4"] = 2;  // bytes above ASCII sort last
  map["executedAt"] = nullptr;
  map["nested"] = json{{"b", 1}, {"a", 2}};
  EXPECT_EQ(encodeJSON(map),
            "{\"Zeta\":1,\"commandId\":\"c1\",\"executedAt\":null,\"nested\":{\"a\":2,\"b\":1},\"success\":false,"
            "\"\xC3\xA4\":2}");
}

TEST(EncodeJSON, NumbersInShortestFormWithoutForcedFraction) {
  ordered_json v;
  v["int"] = 42;
  v["float42"] = 42.0;
  v["half"] = 2.5;
  v["neg"] = -5;
  v["u64"] = std::numeric_limits<uint64_t>::max();
  v["i64"] = std::numeric_limits<int64_t>::min();
  v["million"] = 1e6;
  v["big"] = 1e21;
  v["tiny"] = 1e-7;
  v["pct"] = 12.345678901234567;
  v["nan"] = std::nan("");
  EXPECT_EQ(encodeJSON(v),
            R"({"int":42,"float42":42,"half":2.5,"neg":-5,"u64":18446744073709551615,"i64":-9223372036854775808,)"
            R"("million":1000000,"big":1e+21,"tiny":1e-7,"pct":12.345678901234567,"nan":null})");
  // A value read from text is written back unchanged where the text was already shortest.
  auto parsed = parseJSON(R"({"a":[1,2.5,-0.001,1e+21],"b":"x"})");
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(encodeJSON(*parsed), R"({"a":[1,2.5,-0.001,1e+21],"b":"x"})");
}

TEST(EncodeJSONIndent, TwoSpacesColonBlankNoFinalLineFeed) {
  ordered_json v;
  v["gatewayUrl"] = "wss://gw<1>";
  v["list"] = {1, "two"};
  v["empty"] = ordered_json::object();
  v["none"] = ordered_json::array();
  v["obj"] = ordered_json{{"k", true}};
  EXPECT_EQ(encodeJSONIndent(v),
            "{\n"
            "  \"gatewayUrl\": \"wss://gw\\u003c1\\u003e\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"two\"\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"obj\": {\n"
            "    \"k\": true\n"
            "  }\n"
            "}");
  EXPECT_EQ(encodeJSONIndent(json{{"b", 1}, {"a", 2}}), "{\n  \"a\": 2,\n  \"b\": 1\n}");
  EXPECT_EQ(encodeJSONIndent(ordered_json::object()), "{}");
}

TEST(FindKey, MatchesAnyLetterCaseLastOneWins) {
  auto doc = parseJSON(R"({"Type":"a","messageId":"m","TYPE":"b","other":1})");
  ASSERT_TRUE(doc);
  const ordered_json* type = findKey(*doc, "type");
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(*type, "b");
  ASSERT_NE(findKey(*doc, "MESSAGEID"), nullptr);
  EXPECT_EQ(*findKey(*doc, "MESSAGEID"), "m");
  EXPECT_EQ(findKey(*doc, "missing"), nullptr);
  EXPECT_EQ(findKey(*doc, "typ"), nullptr);
  EXPECT_EQ(findKey(ordered_json::array({1}), "type"), nullptr);
  EXPECT_EQ(findKey(ordered_json("type"), "type"), nullptr);
  EXPECT_TRUE(equalFoldASCII("gatewayURL", "GatewayUrl"));
  EXPECT_FALSE(equalFoldASCII("\xC3\xA4", "\xC3\x84"));  // only ASCII letters fold
}

TEST(ParseFirstJSONValue, TakesTheFirstValueAndIgnoresTheRest) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"type":"ping"}{"type":"pong"})", R"({"type":"ping"})"},
      {"{\"a\":1}\n", R"({"a":1})"},
      {R"(  {"a":"}{]["} trailing garbage)", R"({"a":"}{]["})"},
      {R"({"a":"quote \" and } inside"}x)", R"({"a":"quote \" and } inside"})"},
      {R"([1,[2,{"b":[]}]],[3])", R"([1,[2,{"b":[]}]])"},
      {R"("str"xyz)", R"("str")"},
      {"true false", "true"},
      {"truex", "true"},
      {"null,", "null"},
      {"12abc", "12"},
      {"-1.5e3]", "-1500"},
      {"0123", "0"},
  };
  for (auto [text, want] : cases) {
    auto v = parseFirstJSONValue(text);
    ASSERT_TRUE(v) << text << ": " << v.error().text();
    EXPECT_EQ(encodeJSON(*v), want) << text;
  }
  for (std::string_view bad :
       {"", "   ", R"({"a":1)", R"({"a":"open)", "[1,2", "tru", "1.", "-", "{]", "xyz {}", R"({"a" 1})"}) {
    EXPECT_FALSE(parseFirstJSONValue(bad)) << bad;
  }
}

TEST(ParseJSON, WholeDocumentOnly) {
  EXPECT_TRUE(parseJSON(" {\"a\":1} \n"));
  auto twice = parseJSON(R"({"a":1}{"b":2})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().text().find("syntax error"), std::string::npos) << twice.error().text();
  EXPECT_FALSE(parseJSON("not json"));
}

TEST(ParseJSON, InvalidUTF8IsReplacedNotRejected) {
  auto v = parseJSON("{\"title\":\"Caf\xE9 \xFF\xFE ok\"}");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((*v)["title"], "Caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD ok");
  auto first = parseFirstJSONValue("{\"t\":\"\xC0\x80\"} rest");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ((*first)["t"], "\xEF\xBF\xBD\xEF\xBF\xBD");
  // Outside strings a bad byte is still a syntax error.
  EXPECT_FALSE(parseJSON("{\"a\":1\xFF}"));
}

TEST(Decode, TypedLookUpsReportTypeMismatches) {
  auto doc =
      parseJSON(R"({"s":"x","n":5,"f":2.5,"whole":5.0,"b":true,"z":null,"big":5000000000,"neg":-1,"o":{},"a":[]})");
  ASSERT_TRUE(doc);
  const ordered_json& o = *doc;

  EXPECT_EQ(decodeString(o, "S", "Rec").value(), "x");
  EXPECT_EQ(decodeString(o, "missing", "Rec").value(), std::nullopt);
  EXPECT_EQ(decodeString(o, "z", "Rec").value(), std::nullopt);
  EXPECT_EQ(decodeBool(o, "b", "Rec").value(), true);
  EXPECT_EQ(decodeInt32(o, "n", "Rec").value(), 5);
  EXPECT_EQ(decodeInt32(o, "neg", "Rec").value(), -1);
  EXPECT_EQ(decodeInt32(o, "z", "Rec").value(), std::nullopt);
  EXPECT_EQ(decodeInt64(o, "big", "Rec").value(), 5000000000);
  EXPECT_EQ(decodeDouble(o, "n", "Rec").value(), 5.0);
  EXPECT_EQ(decodeDouble(o, "f", "Rec").value(), 2.5);

  const std::pair<Result<bool>, std::string_view> errors[] = {
      {decodeString(o, "n", "Rec").map([](auto) { return true; }),
       "json: cannot unmarshal number into Rec field n of type string"},
      {decodeString(o, "o", "Rec").map([](auto) { return true; }),
       "json: cannot unmarshal object into Rec field o of type string"},
      {decodeBool(o, "s", "Rec").map([](auto) { return true; }),
       "json: cannot unmarshal string into Rec field s of type bool"},
      {decodeInt32(o, "big", "Rec").map([](auto) { return true; }),
       "json: cannot unmarshal number 5000000000 into Rec field big of type int32"},
      {decodeInt32(o, "f", "Rec").map([](auto) { return true; }),
       "json: cannot unmarshal number 2.5 into Rec field f of type int32"},
      {decodeInt32(o, "whole", "Rec").map([](auto) { return true; }),
       "json: cannot unmarshal number 5.0 into Rec field whole of type int32"},
      {decodeInt32(o, "a", "Rec").map([](auto) { return true; }),
       "json: cannot unmarshal array into Rec field a of type int32"},
      {decodeInt64(o, "b", "Rec").map([](auto) { return true; }),
       "json: cannot unmarshal bool into Rec field b of type int64"},
      {decodeDouble(o, "s", "Rec").map([](auto) { return true; }),
       "json: cannot unmarshal string into Rec field s of type float64"},
  };
  for (const auto& [result, want] : errors) {
    ASSERT_FALSE(result) << want;
    EXPECT_EQ(result.error().text(), want);
  }
}

// Record decoding: absent and null members leave their fields alone; the first member of the wrong
// type ends it with that member's error, the fields before it set and the ones after it untouched.
TEST(Decode, FieldsInOrderUntilTheFirstWrongType) {
  auto doc = parseJSON(R"({"Name":"x","count":7,"gone":null,"flag":"yes","late":9})");
  ASSERT_TRUE(doc);
  std::string name = "default", gone = "kept", missing = "kept";
  int32_t count = 0;
  bool flag = false;
  int64_t late = -1;
  auto st = decodeFields(*doc, "Rec",
                         {{"name", &name},
                          {"count", &count},
                          {"gone", &gone},
                          {"missing", &missing},
                          {"flag", &flag},
                          {"late", &late}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: cannot unmarshal string into Rec field flag of type bool");
  EXPECT_EQ(name, "x");  // keys match without regard to case
  EXPECT_EQ(count, 7);
  EXPECT_EQ(gone, "kept");
  EXPECT_EQ(missing, "kept");
  EXPECT_FALSE(flag);
  EXPECT_EQ(late, -1);

  double ratio = 0;
  EXPECT_TRUE(decodeFields(*doc, "Rec", {{"late", &late}, {"count", &ratio}}));
  EXPECT_EQ(late, 9);
  EXPECT_EQ(ratio, 7.0);
}

namespace {}  // namespace

TEST(ParseJSON, NestingLimit) {
  const std::size_t limit = kMaxJSONDepth;
  const std::string opened600(600, '[');
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: decodes, and encodes back to text
  };
  const Case cases[] = {
      {"arrays at the limit", nestedArrays(limit), ""},
      {"objects at the limit", nestedObjects(limit), ""},
      {"mixed at the limit", "[" + nestedObjects(limit - 2) + ",[" + nestedArrays(limit - 2) + "]]", ""},
      {"arrays one past", nestedArrays(limit + 1), "exceeded max depth"},
      {"objects one past", nestedObjects(limit + 1), "exceeded max depth"},
      {"arrays 100000 deep", nestedArrays(100000), "exceeded max depth"},
      {"objects 100000 deep", nestedObjects(100000), "exceeded max depth"},
      {"never closed", std::string(100000, '['), "exceeded max depth"},
      // Brackets inside strings are text, however many.
      {"brackets in a string", "[\"" + std::string(100000, '[') + std::string(100000, '{') + "\"]", ""},
      {"brackets after an escaped quote", "[\"\\\"" + opened600 + "\"]", ""},
      // An escaped backslash ends before the quote: what follows is outside the string again.
      {"brackets after an escaped backslash", "[\"\\\\\"," + nestedArrays(limit) + "]", "exceeded max depth"},
      // Whichever error comes first in the text is the one reported.
      {"syntax error before the depth", "[1 2," + opened600, "syntax error"},
      {"depth before the syntax error", opened600 + "1 2", "exceeded max depth"},
      {"deep garbage after a whole document", "{} " + opened600, "syntax error"},
  };
  for (const auto& c : cases) {
    auto v = parseJSON(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << c.name << ": " << v.error().text();
      EXPECT_EQ(encodeJSON(*v), c.text) << c.name;
    } else {
      ASSERT_FALSE(v) << c.name;
      if (c.error == "syntax error") {
        EXPECT_NE(v.error().text().find("syntax error"), std::string::npos) << c.name << ": " << v.error().text();
      } else {
        EXPECT_EQ(v.error().text(), c.error) << c.name;
      }
    }
  }

  // Only the first value counts; deep text after it is never read.
  auto first = parseFirstJSONValue("{\"a\":1} " + nestedArrays(100000));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(encodeJSON(*first), R"({"a":1})");
  auto deepFirst = parseFirstJSONValue(nestedObjects(100000) + " rest");
  ASSERT_FALSE(deepFirst);
  EXPECT_EQ(deepFirst.error().text(), "exceeded max depth");
  std::string openObjects;
  for (int i = 0; i < 100000; ++i) openObjects += "{\"k\":";
  auto unclosed = parseFirstJSONValue(openObjects);
  ASSERT_FALSE(unclosed);
  EXPECT_EQ(unclosed.error().text(), "exceeded max depth");
}
