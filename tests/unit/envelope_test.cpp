#include "envelope.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/task.hpp"
#include "support/timetext.hpp"
#include "support/valuetext.hpp"
#include "test_util.hpp"

using namespace orvella;
using namespace orvella::testing;

TEST(Envelope, EncodesFieldsInOrderAndLeavesEmptyOnesOut) {
  Message m;
  m.Type = "pong";
  m.Timestamp = *parseRFC3339("2026-12-15T14:03:07.5+01:00");
  const std::string ts = formatRFC3339Nano(m.Timestamp);
  EXPECT_EQ(encodeMessage(m), "{\"type\":\"pong\",\"timestamp\":\"" + ts + "\"}\n");

  m.Type = "ack";
  m.MessageID = "m<1>";
  m.Data = "{ \"a\" : [1, 2],\n \"s\": \"x & y\" }";
  m.Error = "bad";
  m.Success = true;
  EXPECT_EQ(encodeMessage(m), "{\"type\":\"ack\",\"timestamp\":\"" + ts +
                                  "\",\"messageId\":\"m\\u003c1\\u003e\",\"data\":{\"a\":[1,2],\"s\":\"x \\u0026 "
                                  "y\"},\"error\":\"bad\",\"success\":true}\n");

  // Line and paragraph separators inside a payload are escaped like in every other string.
  Message sep;
  sep.Type = "media_played";
  sep.Timestamp = m.Timestamp;
  sep.Data =
      "{\"s\":\"a\xE2\x80\xA8"
      "b\xE2\x80\xA9\"}";
  EXPECT_EQ(encodeMessage(sep),
            "{\"type\":\"media_played\",\"timestamp\":\"" + ts + "\",\"data\":{\"s\":\"a\\u2028b\\u2029\"}}\n");
}

TEST(Envelope, Decoding) {
  struct Case {
    const char* frame;
    bool ok;
    const char* type;
    const char* messageId;
    const char* data;
  };
  const Case cases[] = {
      {R"({"type":"ping","timestamp":"2026-12-15T14:03:07Z"})", true, "ping", "", ""},
      {R"({"TYPE":"command","MessageID":"m1","Data":{"type":"shell"}})", true, "command", "m1", R"({"type":"shell"})"},
      {R"({"type":"a"}{"type":"b"})", true, "a", "", ""},
      {R"({"type":"a","timestamp":null,"data":null,"extra":[1]} trailing)", true, "a", "", "null"},
      {R"({"type":"a","timestamp":"yesterday"})", false, "", "", ""},
      {R"({"type":"a","timestamp":12})", false, "", "", ""},
      {R"({"type":5})", false, "", "", ""},
      {R"({"type":"a","success":"yes"})", false, "", "", ""},
      {R"([1,2])", false, "", "", ""},
      {R"(not json)", false, "", "", ""},
      {R"({"type":"a")", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto m = decodeMessage(c.frame);
    ASSERT_EQ(m.has_value(), c.ok) << c.frame << (m ? "" : " -> " + m.error().text());
    if (!c.ok) continue;
    EXPECT_EQ(m->Type, c.type) << c.frame;
    EXPECT_EQ(m->MessageID, c.messageId) << c.frame;
    EXPECT_EQ(m->Data, c.data) << c.frame;
  }
}

TEST(Envelope, RoundTripKeepsPayload) {
  Message m = newMessage("command_result");
  m.Data = R"({"commandId":"c1","output":"<b>"})";
  auto back = decodeMessage(encodeMessage(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Type, "command_result");
  EXPECT_EQ(parseJSON(back->Data).value(), parseJSON(m.Data).value());
  EXPECT_EQ(back->Timestamp, m.Timestamp);
}

namespace {

std::string commandFrame(const std::string& data) {
  return R"({"type":"command","messageId":"m1","data":)" + data + "}\n";
}

}  // namespace

// The envelope counts as the first level: its "data" may nest one level less than the limit.
TEST(Envelope, NestingLimitIsADecodingError) {
  const std::size_t inside = kMaxJSONDepth - 1;
  struct Case {
    const char* name;
    std::string frame;
    std::string data;  // expected Data; empty: decoding fails with "exceeded max depth"
  };
  const std::string brackets = "\"" + std::string(100000, '[') + std::string(100000, '{') + "\"";
  const Case cases[] = {
      {"arrays 100000 deep", commandFrame(nestedArrays(100000)), ""},
      {"objects 100000 deep", commandFrame(nestedObjects(100000)), ""},
      {"arrays at the limit", commandFrame(nestedArrays(inside)), nestedArrays(inside)},
      {"objects at the limit", commandFrame(nestedObjects(inside)), nestedObjects(inside)},
      {"arrays one past", commandFrame(nestedArrays(inside + 1)), ""},
      {"objects one past", commandFrame(nestedObjects(inside + 1)), ""},
      {"deep in an unknown key", R"({"type":"ping","extra":)" + nestedArrays(100000) + "}", ""},
      {"brackets inside a string", commandFrame(brackets), brackets},
  };
  for (const auto& c : cases) {
    auto m = decodeMessage(c.frame);
    if (c.data.empty()) {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().text(), "exceeded max depth") << c.name;
    } else {
      ASSERT_TRUE(m) << c.name << ": " << m.error().text();
      EXPECT_EQ(m->Data, c.data) << c.name;
    }
  }
}

// Decoding, re-encoding and printing a payload at the limit fit in a task's stack.
TEST(Envelope, PayloadAtTheLimitFitsATaskStack) {
  const std::size_t inside = kMaxJSONDepth - 1;
  std::promise<std::string> done;
  ASSERT_TRUE(startTask("deep-envelope", [&] {
    std::string problems;
    for (const std::string& data : {nestedArrays(inside), nestedObjects(inside)}) {
      auto m = decodeMessage(commandFrame(data));
      if (!m) {
        problems += m.error().text() + "; ";
        continue;
      }
      auto again = decodeMessage(encodeMessage(*m));
      auto value = parseJSON(m->Data);
      if (!again || again->Data != data || !value) {
        problems += "round trip changed the payload; ";
        continue;
      }
      const json plain = json::parse(value->dump());
      if (encodeJSONIndent(plain).empty() || goJSONValue(plain).empty() || !(plain == json::parse(data)))
        problems += "re-encoding failed; ";
    }
    done.set_value(problems);
  }));
  auto result = done.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result.get(), "");
}
