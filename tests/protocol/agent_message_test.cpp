/*
 * Pins down the bytes of AgentMessage on the wire and what decoding makes of them. A packet is a
 * four-byte big-endian length, that many bytes of JSON, then a payload that runs to the end of the
 * input. The encode tests compare output with exact text and read it back, while the decode tests
 * feed in hand-written JSON, or raw bytes where the framing itself matters. The tables share the
 * sample builders, so changing a sample value means changing the JSON written out beside it as
 * well.
 */
#include "protocol/agent_message.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/protocol/message_test_support.hpp"

namespace qm {
namespace {

using testing::decode_json;
using testing::error_text;
using testing::framed;
using ::testing::HasSubstr;
using testing::json_of;

// The text must be a valid address with a port. The assertion stops a mistyped literal here,
// before the dereference below.
SocketAddress addr(std::string_view text) {
  Result<SocketAddress> address = SocketAddress::parse(text);
  QM_ASSERT(address.has_value());
  return *address;
}

// The two strips tile the picture from top to bottom, 0 to 400 and 400 to 800, which matches the
// height. Their len values add up to 3 + 2 = 5, the size of the payload sent with this header in
// FramePayloadIsCopiedWhole.
FrameHeader sample_header() {
  return FrameHeader{
      .seq = 7,
      .width = 1280,
      .height = 800,
      .encoding = Encoding::H264,
      .strips = {{.y = 0, .height = 400, .len = 3}, {.y = 400, .height = 400, .len = 2}},
      .inputs = 12,
  };
}

// Leaves relay_id and the strain's problem empty while filling the other optional fields, so one
// message shows both a written value and an explicit null.
AgentState sample_state() {
  return AgentState{
      .control_allowed = true,
      .problem = "No screen",
      .displays = {{.id = 1, .name = "Built-in"}, {.id = 2, .name = "Left"}},
      .machine_id = "0123456789abcdef0123456789abcdef",
      .relay_id = std::nullopt,
      .wake = {"aa:bb:cc:dd:ee:ff"},
      .can_wake = true,
      .can_hear = false,
      .can_share_files = true,
      .can_meet = false,
      .strain = Strain{.id = 9, .program = "Mail", .megabytes = 2048, .can_stop = true},
      .can_pulse = true,
  };
}

// Every variant, with its exact compact JSON.
struct Written {
  AgentMessage message;
  // Compared byte for byte, so the order of keys and the absence of spaces are part of the
  // expectation.
  std::string json;
};

// Variants without fields are written as a bare string, such as "Sound", while Direct with no
// candidates still writes its object and an empty list. The file id 18446744073709551615 is the
// largest 64-bit value, which would lose digits if it passed through a double. A new variant needs
// a row here to be covered in both directions.
std::vector<Written> every_variant() {
  return {
      {AgentMessage::Hello{{.protocol_version = 4, .machine_name = "Study", .os = "linux"}},
       R"({"Hello":{"protocol_version":4,"machine_name":"Study","os":"linux"}})"},
      {AgentMessage::State{sample_state()},
       R"({"State":{"control_allowed":true,"problem":"No screen","displays":[{"id":1,"name":"Built-in"},{"id":2,"name":"Left"}],"machine_id":"0123456789abcdef0123456789abcdef","relay_id":null,"wake":["aa:bb:cc:dd:ee:ff"],"can_wake":true,"can_hear":false,"can_share_files":true,"can_meet":false,"strain":{"id":9,"program":"Mail","megabytes":2048,"can_stop":true,"problem":null},"can_pulse":true}})"},
      {AgentMessage::Clipboard{.text = std::nullopt, .files = 3},
       R"({"Clipboard":{"text":null,"files":3}})"},
      {AgentMessage::Clipboard{.text = "copied", .files = 0},
       R"({"Clipboard":{"text":"copied","files":0}})"},
      {AgentMessage::Frame{sample_header()},
       R"({"Frame":{"seq":7,"width":1280,"height":800,"encoding":"H264","strips":[{"y":0,"height":400,"len":3},{"y":400,"height":400,"len":2}],"inputs":12}})"},
      {AgentMessage::Frame{FrameHeader{.seq = 1, .encoding = Encoding::Jpeg}},
       R"({"Frame":{"seq":1,"width":0,"height":0,"encoding":"Jpeg","strips":[],"inputs":0}})"},
      {AgentMessage::Sound{}, R"("Sound")"},
      {AgentMessage::File{.id = 18446744073709551615u, .name = "a.txt", .size = 10, .offset = 5},
       R"({"File":{"id":18446744073709551615,"name":"a.txt","size":10,"offset":5}})"},
      {AgentMessage::NoFile{"Nothing copied"}, R"({"NoFile":{"why":"Nothing copied"}})"},
      {AgentMessage::FileGot{.id = 2, .upto = 100, .error = std::nullopt},
       R"({"FileGot":{"id":2,"upto":100,"error":null}})"},
      {AgentMessage::FileGot{.id = 2, .upto = 0, .error = "Disk full"},
       R"({"FileGot":{"id":2,"upto":0,"error":"Disk full"}})"},
      {AgentMessage::Direct{}, R"({"Direct":{"candidates":[]}})"},
      {AgentMessage::Direct{{addr("192.168.1.5:47800"), addr("[fe80::1]:9"), addr("[fe80::1%3]:9"),
                             addr("[::ffff:10.0.0.1]:1")}},
       R"({"Direct":{"candidates":["192.168.1.5:47800","[fe80::1]:9","[fe80::1%3]:9","[::ffff:10.0.0.1]:1"]}})"},
      {AgentMessage::Pulse{}, R"("Pulse")"},
  };
}

TEST(AgentMessageEncode, WritesEveryVariantExactlyAndReadsItBack) {
  for (const Written& w : every_variant()) {
    EXPECT_EQ(json_of(w.message), w.json);
    // Reads the expected text rather than the encoder's output, so a fault in writing and a fault
    // in reading show up separately.
    Result<AgentMessage> back = decode_json(w.json);
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(back) << w.json << ": " << back.error().text();
    EXPECT_TRUE(*back == w.message) << w.json;
  }
}

// The length prefix takes 4 bytes and the word with its two quotes takes 7, which makes 11. The
// prefix counts the JSON alone, neither itself nor the payload.
TEST(AgentMessageEncode, PulseIsElevenBytes) {
  Result<Bytes> bytes = AgentMessage::encode(AgentMessage::Pulse{}, {});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (Bytes{0, 0, 0, 7, '"', 'P', 'u', 'l', 's', 'e', '"'}));
  Result<AgentMessage::Decoded> decoded = AgentMessage::decode(*bytes);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(std::holds_alternative<AgentMessage::Pulse>(decoded->message.value));
  EXPECT_TRUE(decoded->payload.empty());
}

// The payload carries no length of its own: it is whatever follows the JSON, here three bytes
// including a zero that must not end it early.
TEST(AgentMessageEncode, SoundPayloadFollowsAndDecodesAsAViewIntoTheInput) {
  const Bytes packet{0xfc, 0x00, 0x7f};
  Result<Bytes> bytes = AgentMessage::encode(AgentMessage::Sound{}, packet);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (Bytes{0, 0, 0, 7, '"', 'S', 'o', 'u', 'n', 'd', '"', 0xfc, 0x00, 0x7f}));
  Result<AgentMessage::Decoded> decoded = AgentMessage::decode(*bytes);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(std::holds_alternative<AgentMessage::Sound>(decoded->message.value));
  ASSERT_EQ(decoded->payload.size(), 3u);
  // Comparing addresses proves that nothing was copied: the payload starts at 4 + 7 = 11 bytes
  // into the encoded buffer. A decoded payload is therefore valid only as long as the input bytes
  // live.
  EXPECT_EQ(decoded->payload.data(), bytes->data() + 11);
}

TEST(AgentMessageEncode, FramePayloadIsCopiedWhole) {
  Bytes strips(5);
  // Fills the payload with 1 to 5, so a lost, shifted or zeroed byte changes the comparison.
  for (std::size_t i = 0; i < strips.size(); ++i) strips[i] = static_cast<std::uint8_t>(i + 1);
  const AgentMessage message = AgentMessage::Frame{sample_header()};
  Result<Bytes> bytes = AgentMessage::encode(message, strips);
  ASSERT_TRUE(bytes);
  Result<AgentMessage::Decoded> decoded = AgentMessage::decode(*bytes);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->message == message);
  // The payload is a view, so its range is copied into a Bytes value before the two are compared.
  EXPECT_EQ(Bytes(decoded->payload.begin(), decoded->payload.end()), strips);
}

TEST(AgentMessageEncode, EscapesTextAndLeavesTheRestAsUtf8) {
  // Mixes characters that need escaping with some that don't. Each hex escape here is followed by
  // a character that is not a hex digit, since otherwise the compiler would read that character as
  // part of the escape.
  const AgentMessage message = AgentMessage::NoFile{"q\"b\\t\t\x1f/\xc3\xa9\x0b"};
  const std::string json = json_of(message);
  EXPECT_EQ(json, "{\"NoFile\":{\"why\":\"q\\\"b\\\\t\\t\\u001f/\xc3\xa9\\u000b\"}}");
  Result<AgentMessage> back = decode_json(json);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == message);
}

TEST(AgentMessageDecode, RefusesShortFraming) {
  struct Case {
    Bytes bytes;
    std::string error;
  };
  // The first two inputs are too short to hold the four-byte prefix. The other two hold it but
  // promise more JSON than follows: the third claims 9 bytes and has 7.
  const std::vector<Case> cases = {
      {{}, "truncated message"},
      {{0, 0, 7}, "truncated message"},
      {{0, 0, 0, 9, '"', 'P', 'u', 'l', 's', 'e', '"'}, "truncated header"},
      // A huge claimed length must not be trusted, let alone allocated.
      {{0xff, 0xff, 0xff, 0xff, '"'}, "truncated header"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(AgentMessage::decode(c.bytes)), c.error);
  }
  // No JSON at all is the reader's to refuse.
  EXPECT_FALSE(AgentMessage::decode(Bytes{0, 0, 0, 0}));
}

TEST(AgentMessageDecode, TakesOnlyTheStatedLengthAsJson) {
  // The payload begins right after n bytes, even when it looks like JSON.
  Bytes bytes = framed(R"("Pulse")", " x");
  // The view in the result points into bytes, so the packet is kept in a named variable rather
  // than passed as a temporary.
  Result<AgentMessage::Decoded> decoded = AgentMessage::decode(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(as_text(decoded->payload), " x");

  // White space around the value is fine inside the stated length, but other text there is
  // refused. The same " x" that counts as payload above would be an error if the length covered
  // it.
  EXPECT_TRUE(decode_json(" \"Pulse\" \n\t\r"));
  EXPECT_TRUE(decode_json("{ \"Pulse\" :\nnull }"));
  EXPECT_THAT(error_text(decode_json("\"Pulse\" x")), HasSubstr("trailing characters"));
}

// A record may come as an object with keys in any order or as an array in field order, and the two
// forms can be mixed within one message. A variant without fields may also be written as an object
// holding null.
TEST(AgentMessageDecode, AcceptsTheOtherFormsOfRecords) {
  struct Case {
    std::string json;
    AgentMessage expected;
  };
  // The expected value for headers that leave out inputs, which then reads as 0 instead of being
  // refused.
  FrameHeader no_inputs = sample_header();
  no_inputs.inputs = 0;
  const std::vector<Case> cases = {
      {R"({"Pulse":null})", AgentMessage::Pulse{}},
      {R"({"Sound":null})", AgentMessage::Sound{}},
      {R"({"Frame":{"seq":7,"width":1280,"height":800,"encoding":"H264","strips":[{"y":0,"height":400,"len":3},{"y":400,"height":400,"len":2}]}})",
       AgentMessage::Frame{no_inputs}},
      // Keys in any order, unknown keys skipped whatever they hold.
      {R"({"Frame":{"inputs":12,"note":{"a":[1,{"b":null}]},"strips":[[0,400,3],{"len":2,"height":400,"y":400}],"encoding":{"H264":null},"height":800,"width":1280,"seq":7}})",
       AgentMessage::Frame{sample_header()}},
      {R"({"Frame":[7,1280,800,"H264",[[0,400,3],[400,400,2]]]})", AgentMessage::Frame{no_inputs}},
      {R"({"Frame":[7,1280,800,"H264",[[0,400,3],[400,400,2]],12]})",
       AgentMessage::Frame{sample_header()}},
      {R"({"Clipboard":{}})", AgentMessage::Clipboard{}},
      {R"({"Clipboard":[null]})", AgentMessage::Clipboard{}},
      {R"({"Clipboard":["x",2]})", AgentMessage::Clipboard{.text = "x", .files = 2}},
      {R"({"File":{"id":1,"name":"n","size":2,"offset":0,"note":"x"}})",
       AgentMessage::File{.id = 1, .name = "n", .size = 2, .offset = 0}},
      {R"({"FileGot":{"id":1,"upto":2}})", AgentMessage::FileGot{.id = 1, .upto = 2}},
      {R"({"FileGot":[1,2,null]})", AgentMessage::FileGot{.id = 1, .upto = 2}},
      {R"({"Hello":[4,"m","linux"]})",
       AgentMessage::Hello{{.protocol_version = 4, .machine_name = "m", .os = "linux"}}},
      {R"({"Clipboard":{"text":"a\u0001b"}})", AgentMessage::Clipboard{.text = std::string("a\x01"
                                                                                           "b")}},
      {R"({"NoFile":{"why":"\u00e9\ud83d\ude00\/"}})",
       AgentMessage::NoFile{"\xc3\xa9\xf0\x9f\x98\x80/"}},
      {R"({"Frame":{"seq":0,"width":4294967295,"height":0,"encoding":"Jpeg","strips":[]}})",
       AgentMessage::Frame{FrameHeader{.width = 4294967295u}}},
  };
  for (const Case& c : cases) {
    Result<AgentMessage> message = decode_json(c.json);
    ASSERT_TRUE(message) << c.json << ": " << message.error().text();
    EXPECT_TRUE(*message == c.expected) << c.json;
  }
}

// Compares whole error texts, so any change of wording in the decoder has to be repeated here.
TEST(AgentMessageDecode, RefusesWithTheRecordsTexts) {
  struct Case {
    std::string json;
    std::string error;
  };
  const std::string frame_start = R"({"Frame":{"seq":1,"height":2,"encoding":"Jpeg","strips":[],)";
  // For arrays that are too short the text gives the length found and the full count of fields,
  // even where fewer would do: Frame accepts 5 elements, yet a refusal of 4 speaks of 6. A
  // repeated key is refused rather than letting the later value win.
  const std::vector<Case> cases = {
      {R"({"Frame":{"seq":1,"width":2,"height":2,"encoding":"Jpeg"}})", "missing field `strips`"},
      {R"({"File":{"id":1,"id":2,"name":"n","size":2,"offset":0}})", "duplicate field `id`"},
      {R"({"File":{"id":1,"name":"n","size":2}})", "missing field `offset`"},
      {R"({"Hello":{"protocol_version":4,"machine_name":"m"}})", "missing field `os`"},
      {R"({"NoFile":{}})", "missing field `why`"},
      {R"({"FileGot":{"upto":1}})", "missing field `id`"},
      {R"({"Direct":{}})", "missing field `candidates`"},
      {R"("Ack")",
       "unknown variant `Ack`, expected one of `Hello`, `State`, `Clipboard`, `Frame`, `Sound`, "
       "`File`, `NoFile`, `FileGot`, `Direct`, `Pulse`"},
      {R"({"Frame":[1,2,3,"Png",[]]})", "unknown variant `Png`, expected `Jpeg` or `H264`"},
      {R"({"Frame":[1,2,3,"Jpeg"]})",
       "invalid length 4, expected struct FrameHeader with 6 elements"},
      {R"({"Clipboard":[]})",
       "invalid length 0, expected struct variant AgentMessage::Clipboard with 2 elements"},
      {R"({"FileGot":[1,2]})",
       "invalid length 2, expected struct variant AgentMessage::FileGot with 3 elements"},
      {R"({"Frame":[1,2,3,"Jpeg",[[0,1]]]})",
       "invalid length 2, expected struct Strip with 3 elements"},
      {R"({"Hello":[4,"m"]})", "invalid length 2, expected struct Hello with 3 elements"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(decode_json(c.json)), c.error) << c.json;
  }
}

TEST(AgentMessageDecode, RefusesMalformedShapesAndValues) {
  // The numbers sit just past their limits: 4294967296 is 2^32 and 18446744073709551616 is 2^64.
  // Values such as 1.0 and 1e3 are whole but are refused for having a fraction or an exponent. The
  // rows with a raw 0x01 or 0xff byte use ordinary literals, because a raw string would keep the
  // backslash as text.
  const std::vector<std::string> refused = {
      R"({"Pulse":{}})",
      R"({"Pulse":false})",
      R"("Hello")",
      R"("Frame")",
      R"({"Hello":{"protocol_version":4,"machine_name":"m","os":"o"},"State":{"control_allowed":true,"displays":[]}})",
      R"({"Pulse":null,"Sound":null})",
      R"({})",
      R"([])",
      R"(null)",
      R"({"Frame":null})",
      R"({"NoFile":"why"})",
      // Numbers that are not u32.
      R"({"Frame":{"seq":1,"width":1.0,"height":2,"encoding":"Jpeg","strips":[]}})",
      R"({"Frame":{"seq":1,"width":-1,"height":2,"encoding":"Jpeg","strips":[]}})",
      R"({"Frame":{"seq":1,"width":4294967296,"height":2,"encoding":"Jpeg","strips":[]}})",
      R"({"Frame":{"seq":1,"width":1e3,"height":2,"encoding":"Jpeg","strips":[]}})",
      R"({"Frame":{"seq":18446744073709551616,"width":1,"height":2,"encoding":"Jpeg","strips":[]}})",
      R"({"Frame":{"seq":1,"width":01,"height":2,"encoding":"Jpeg","strips":[]}})",
      R"({"Frame":{"seq":1,"width":1,"height":2,"encoding":"Jpeg","strips":null}})",
      R"({"Frame":{"seq":null,"width":1,"height":2,"encoding":"Jpeg","strips":[]}})",
      R"({"Frame":{"seq":1,"width":1,"height":2,"encoding":{"Jpeg":{}},"strips":[]}})",
      R"({"Frame":[1,2,3,"Jpeg",[],0,0]})",
      R"({"Clipboard":{"files":4294967296}})",
      "{\"Clipboard\":{\"text\":\"a\x01\"}}",
      "{\"Clipboard\":{\"text\":\"\xff\"}}",
      R"({"Clipboard":{"text":"\ud800"}})",
      // Candidates that are not socket addresses.
      R"({"Direct":{"candidates":["1.2.3.4"]}})",
      R"({"Direct":{"candidates":["[]:1"]}})",
      R"({"Direct":{"candidates":[" 1.2.3.4:5"]}})",
      R"({"Direct":{"candidates":["1.2.3.4:65536"]}})",
      R"({"Direct":{"candidates":[12]}})",
      R"({"Direct":{"candidates":null}})",
  };
  for (const std::string& json : refused) {
    // Only the refusal counts here, so the wording of these errors can change freely.
    EXPECT_FALSE(decode_json(json)) << json;
  }
}

// A number in the list must yield an error that says what was expected in its place.
TEST(AgentMessageDecode, CandidateThatIsNotAStringNamesASocketAddress) {
  EXPECT_THAT(error_text(decode_json(R"({"Direct":{"candidates":[12]}})")),
              HasSubstr("socket address"));
}

// Wraps inner in depth pairs of brackets, so nested(2, "x") gives [[x]]. The depth must not be
// negative, as it is converted to an unsigned string length.
std::string nested(int depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// The nested value comes before the required key, so the reader has to leave all 100000 levels at
// the right place to find why. Skipping with one recursive call for each level could exhaust the
// stack.
TEST(AgentMessageDecode, SkipsDeeplyNestedUnknownValues) {
  // A skipped value may nest deeper than any limit without harm.
  EXPECT_TRUE(decode_json(R"({"NoFile":{"note":)" + nested(100000, "") + R"(,"why":"x"}})"));
}

}  // namespace
}  // namespace qm
