/*
 * Pins the JSON form of ViewerMessage and Greeting. The writer is held to exact text, while the
 * reader also takes other forms of the same value, so separate tables cover what is written and
 * what is merely accepted. Refusals are checked at three depths: the full error text, a part of
 * it, or just the failure. A new message variant needs a row in every_variant by hand, and it also
 * changes the list of names in the expected error texts.
 */
#include "protocol/viewer_message.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/protocol/message_test_support.hpp"

namespace qm {
namespace {

using testing::error_text;
using ::testing::HasSubstr;
using VM = ViewerMessage;
using IE = InputEvent;

std::string serialized(const ViewerMessage& message) {
  std::string out;
  ViewerMessage::serialize(message, out);
  return out;
}

// Meant for literals in the tables: text that does not parse is a mistake in the test and trips
// the assertion.
SocketAddress addr(std::string_view text) {
  Result<SocketAddress> address = SocketAddress::parse(text);
  QM_ASSERT(address.has_value());
  return *address;
}

struct Written {
  ViewerMessage message;
  std::string json;
};

// Whole texts are compared, so a change in field names, order or defaults shows up. Fields left at
// their default are still written: the first View gives video and scaled as false, and a FileGot
// without an error gives null. Variants without fields are bare strings. The large numbers are the
// tops of their ranges, 4294967295 for 32 bits and 18446744073709551615 for 64, and 1.0 keeps its
// decimal point.
std::vector<Written> every_variant() {
  return {
      {VM::Ack{.seq = 5}, R"({"Ack":{"seq":5}})"},
      {VM::View{.active = true, .max_width = 1280, .display = std::nullopt},
       R"({"View":{"active":true,"max_width":1280,"display":null,"video":false,"scaled":false}})"},
      {VM::View{
           .active = false, .max_width = 0, .display = 4294967295u, .video = true, .scaled = true},
       R"({"View":{"active":false,"max_width":0,"display":4294967295,"video":true,"scaled":true}})"},
      {VM::Wake{{"aa:bb:cc:dd:ee:ff", "11:22:33:44:55:66"}},
       R"({"Wake":{"targets":["aa:bb:cc:dd:ee:ff","11:22:33:44:55:66"]}})"},
      {VM::Wake{}, R"({"Wake":{"targets":[]}})"},
      {VM::Direct{{addr("10.0.0.2:5000"), addr("[2001:db8::1]:5000"), addr("[fe80::2%7]:1")}},
       R"({"Direct":{"candidates":["10.0.0.2:5000","[2001:db8::1]:5000","[fe80::2%7]:1"]}})"},
      {VM::Direct{}, R"({"Direct":{"candidates":[]}})"},
      {VM::Clipboard{"line\nnext \"q\""}, R"({"Clipboard":{"text":"line\nnext \"q\""}})"},
      {VM::Input{IE::MouseMove{.x = 0.25, .y = 1.0}},
       R"({"Input":{"MouseMove":{"x":0.25,"y":1.0}}})"},
      {VM::Input{IE::MouseButton{.button = MouseButton::Left, .pressed = true}},
       R"({"Input":{"MouseButton":{"button":"Left","pressed":true}}})"},
      {VM::Input{IE::MouseButton{.button = MouseButton::Middle, .pressed = false}},
       R"({"Input":{"MouseButton":{"button":"Middle","pressed":false}}})"},
      {VM::Input{IE::MouseButton{.button = MouseButton::Right, .pressed = false}},
       R"({"Input":{"MouseButton":{"button":"Right","pressed":false}}})"},
      {VM::Input{IE::MouseScroll{.dx = -1.5, .dy = 3.0}},
       R"({"Input":{"MouseScroll":{"dx":-1.5,"dy":3.0}}})"},
      {VM::Input{IE::Key{.code = "Shift", .pressed = true}},
       R"({"Input":{"Key":{"code":"Shift","pressed":true}}})"},
      {VM::Input{IE::Text{"h\xc3\xa9llo"}}, "{\"Input\":{\"Text\":{\"text\":\"h\xc3\xa9llo\"}}}"},
      {VM::Listen{.on = true}, R"({"Listen":{"on":true}})"},
      {VM::File{.id = 3, .name = "n.txt", .size = 4, .offset = 0, .data = "AAECAw=="},
       R"({"File":{"id":3,"name":"n.txt","size":4,"offset":0,"data":"AAECAw=="}})"},
      {VM::FetchCopied{}, R"("FetchCopied")"},
      {VM::FileGot{.id = 1, .upto = 18446744073709551615u},
       R"({"FileGot":{"id":1,"upto":18446744073709551615,"error":null}})"},
      {VM::FileGot{.id = 1, .upto = 2, .error = "No room"},
       R"({"FileGot":{"id":1,"upto":2,"error":"No room"}})"},
      {VM::Pulse{}, R"("Pulse")"},
      {VM::StopProgram{.id = 77}, R"({"StopProgram":{"id":77}})"},
  };
}

TEST(ViewerMessageSerialize, WritesEveryVariantExactlyAndReadsItBack) {
  for (const Written& w : every_variant()) {
    EXPECT_EQ(serialized(w.message), w.json);
    Result<ViewerMessage> back = ViewerMessage::deserialize(w.json);
    ASSERT_TRUE(back) << w.json << ": " << back.error().text();
    EXPECT_TRUE(*back == w.message) << w.json;
  }
}

TEST(ViewerMessageSerialize, AppendsToTheBuffer) {
  // The x shows that existing content is kept. Nothing is put between two messages, neither comma
  // nor line end, so separating them is left to the caller.
  std::string out = "x";
  ViewerMessage::serialize(VM::Pulse{}, out);
  ViewerMessage::serialize(VM::Ack{.seq = 1}, out);
  EXPECT_EQ(out, R"(x"Pulse"{"Ack":{"seq":1}})");
}

TEST(ViewerMessageSerialize, CoordinatesReadBackExactlyAndNonFiniteOnesAreRefused) {
  // 0.1 and a third have no exact binary form, and 5e-324 is the smallest positive double. Each
  // value must come back exactly, not just closely, so the writer has to give enough digits.
  const std::vector<double> values = {0.1, 1.0 / 3.0, -0.0, 1e300, 5e-324, -123456789.125};
  for (double v : values) {
    const ViewerMessage message = VM::Input{IE::MouseScroll{.dx = v, .dy = -v}};
    Result<ViewerMessage> back = ViewerMessage::deserialize(serialized(message));
    ASSERT_TRUE(back) << v;
    // Two variants are nested here: the message holds an Input, whose event holds the scroll.
    // std::get throws if either one is of another kind.
    const auto& scroll = std::get<IE::MouseScroll>(std::get<VM::Input>(back->value).event.value);
    EXPECT_EQ(scroll.dx, v);
    // -0.0 equals 0.0, so the comparison above would miss a lost sign.
    EXPECT_EQ(std::signbit(scroll.dx), std::signbit(v));
  }
  // Written as null, which no agent takes: senders keep coordinates finite.
  const ViewerMessage nan =
      VM::Input{IE::MouseMove{.x = std::numeric_limits<double>::quiet_NaN(), .y = 0.5}};
  // JSON has no NaN. The bad coordinate alone turns into null and the rest is written as usual, so
  // the failure appears only on reading.
  EXPECT_EQ(serialized(nan), R"({"Input":{"MouseMove":{"x":null,"y":0.5}}})");
  EXPECT_FALSE(ViewerMessage::deserialize(serialized(nan)));
}

TEST(ViewerMessageDeserialize, AcceptsTheOtherForms) {
  struct Case {
    std::string json;
    ViewerMessage expected;
  };
  // A variant without fields may be an object with null, one with fields may be an array in field
  // order, and an unknown field is skipped with all it holds. A View object may leave out display,
  // but an array has to reach it: [true,1280,null] passes and [true,1280] does not. Elements after
  // it take their defaults. The two escapes in the Text row join into one character of four UTF-8
  // bytes.
  const std::vector<Case> cases = {
      {R"({"Pulse":null})", VM::Pulse{}},
      {R"( {"FetchCopied" : null} )", VM::FetchCopied{}},
      {"\"Pulse\"\r\n", VM::Pulse{}},
      {R"({"Ack":{"seq":5,"note":{"deep":[[[]]]}}})", VM::Ack{.seq = 5}},
      {R"({"Ack":[18446744073709551615]})", VM::Ack{.seq = 18446744073709551615u}},
      {R"({"View":{"active":true,"max_width":1280,"display":2}})",
       VM::View{.active = true, .max_width = 1280, .display = 2}},
      {R"({"View":{"max_width":1,"active":false}})", VM::View{.max_width = 1}},
      {R"({"View":[true,1280,null]})", VM::View{.active = true, .max_width = 1280}},
      {R"({"View":[true,1280,3,true]})",
       VM::View{.active = true, .max_width = 1280, .display = 3, .video = true}},
      {R"({"Input":{"MouseMove":{"x":1,"y":-2E-1}}})",
       VM::Input{IE::MouseMove{.x = 1.0, .y = -0.2}}},
      {R"({"Input":{"MouseMove":[0.5,0.25]}})", VM::Input{IE::MouseMove{.x = 0.5, .y = 0.25}}},
      {R"({"Input":{"MouseButton":{"button":{"Middle":null},"pressed":true}}})",
       VM::Input{IE::MouseButton{.button = MouseButton::Middle, .pressed = true}}},
      {R"({"Input":{"MouseButton":["Right",false]}})",
       VM::Input{IE::MouseButton{.button = MouseButton::Right}}},
      {R"({"Input":{"Key":{"pressed":true,"code":"A"}}})",
       VM::Input{IE::Key{.code = "A", .pressed = true}}},
      {R"({"Input":{"Text":["\ud83d\ude00"]}})", VM::Input{IE::Text{"\xf0\x9f\x98\x80"}}},
      {R"({"FileGot":{"id":1,"upto":2}})", VM::FileGot{.id = 1, .upto = 2}},
      {R"({"FileGot":[1,2,null]})", VM::FileGot{.id = 1, .upto = 2}},
      {R"({"File":[1,"n",2,0,"AA=="]})",
       VM::File{.id = 1, .name = "n", .size = 2, .offset = 0, .data = "AA=="}},
      {R"({"Direct":{"candidates":["[::]:0","[::1%0]:2"]}})",
       VM::Direct{{addr("[::]:0"), addr("[::1]:2")}}},
  };
  for (const Case& c : cases) {
    Result<ViewerMessage> message = ViewerMessage::deserialize(c.json);
    ASSERT_TRUE(message) << c.json << ": " << message.error().text();
    EXPECT_TRUE(*message == c.expected) << c.json;
  }
  // The byte form reads the same text.
  EXPECT_TRUE(ViewerMessage::deserialize(as_bytes(R"("Pulse")")));
}

TEST(ViewerMessageDeserialize, RefusesWithTheRecordsTexts) {
  struct Case {
    std::string json;
    std::string error;
  };
  // A length error names the full element count even where fewer are enough: View asks for 5,
  // although arrays of 3 and 4 are accepted. FileGot may leave out error in an object but not in
  // an array, hence its 3. Variant names are matched by case, so left is not Left.
  const std::vector<Case> cases = {
      {R"({"Ack":{"seq":5,"seq":6}})", "duplicate field `seq`"},
      {R"({"View":{"active":true,"display":null}})", "missing field `max_width`"},
      {R"({"FileGot":{"id":1}})", "missing field `upto`"},
      {R"({"View":[true,1280]})",
       "invalid length 2, expected struct variant ViewerMessage::View with 5 elements"},
      {R"({"Ack":[]})",
       "invalid length 0, expected struct variant ViewerMessage::Ack with 1 element"},
      {R"({"FileGot":[1,2]})",
       "invalid length 2, expected struct variant ViewerMessage::FileGot with 3 elements"},
      {R"({"File":[1,"n",2,0]})",
       "invalid length 4, expected struct variant ViewerMessage::File with 5 elements"},
      {R"({"Input":{"Key":["A"]}})",
       "invalid length 1, expected struct variant InputEvent::Key with 2 elements"},
      {R"("Hello")",
       "unknown variant `Hello`, expected one of `Ack`, `View`, `Wake`, `Direct`, `Clipboard`, "
       "`Input`, `Listen`, `File`, `FetchCopied`, `FileGot`, `Pulse`, `StopProgram`"},
      {R"({"Input":{"Scroll":[1,2]}})",
       "unknown variant `Scroll`, expected one of `MouseMove`, `MouseButton`, `MouseScroll`, "
       "`Key`, `Text`"},
      {R"({"Input":{"MouseButton":{"button":"left","pressed":true}}})",
       "unknown variant `left`, expected one of `Left`, `Right`, `Middle`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(ViewerMessage::deserialize(c.json)), c.error) << c.json;
  }
}

TEST(ViewerMessageDeserialize, RefusalsNameWhatWasExpected) {
  struct Case {
    std::string json;
    std::string expecting;
  };
  // A bare string names a variant but carries no content, so Ack and Input are refused in that
  // form. Input is the newtype case because it wraps one event, whereas Ack and MouseMove have
  // named fields.
  const std::vector<Case> cases = {
      {R"("Ack")", "struct variant"},
      {R"("Input")", "newtype variant"},
      {R"({"Input":"MouseMove"})", "struct variant"},
      {R"({"Ack":5})", "struct variant ViewerMessage::Ack"},
      {R"({"View":"x"})", "struct variant ViewerMessage::View"},
      {R"({"Input":{"Text":null}})", "struct variant InputEvent::Text"},
      {R"({"StopProgram":true})", "struct variant ViewerMessage::StopProgram"},
      {R"({"Direct":{"candidates":[1]}})", "socket address"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(error_text(ViewerMessage::deserialize(c.json)), HasSubstr(c.expecting)) << c.json;
  }
}

TEST(ViewerMessageDeserialize, RefusesMalformedShapesAndValues) {
  // Many rows sit one step from an accepted form. Integers take neither 1.0 nor -0, though
  // coordinates take a plain 1, and 18446744073709551616 and 4294967296 are one past the 64-bit
  // and 32-bit limits. display may be null, but video may only be left out. The outer object holds
  // exactly one variant, so a second key is refused there, whereas an unknown key inside a variant
  // is skipped.
  const std::vector<std::string> refused = {
      "",
      " ",
      R"({"Pulse":{}})",
      R"({"Pulse":[]})",
      R"({"FetchCopied":false})",
      R"({"Pulse":null,"Ack":{"seq":1}})",
      R"({"Ack":{"seq":1},"note":1})",
      R"({"Ack":{"seq":1.0}})",
      R"({"Ack":{"seq":-0}})",
      R"({"Ack":{"seq":18446744073709551616}})",
      R"({"View":{"active":true,"max_width":1,"display":4294967296}})",
      R"({"View":{"active":true,"max_width":1,"display":-1}})",
      R"({"View":{"active":true,"max_width":1,"video":null}})",
      R"({"View":[true,1,null,false,false,false]})",
      R"({"Input":{"MouseMove":{"x":null,"y":0}}})",
      R"({"Input":{"MouseMove":{"x":"1","y":0}}})",
      R"({"Input":{"MouseMove":{"x":1}}})",
      R"({"Input":{"MouseButton":{"button":{"Middle":{}},"pressed":true}}})",
      R"({"Input":{"MouseButton":{"button":null,"pressed":true}}})",
      R"({"Input":{"Text":{"text":"a"},"Key":{"code":"A","pressed":true}}})",
      R"({"Input":null})",
      R"({"Input":["Text",["a"]]})",
      R"({"Wake":{"targets":null}})",
      R"({"Wake":{"targets":[1]}})",
      R"({"Direct":{"candidates":["10.0.0.1:1","not an address"]}})",
      R"({"Direct":{"candidates":["[]:5"]}})",
      R"({"Direct":{"candidates":["[fe80::1%x]:5"]}})",
      R"({"Clipboard":{"text":null}})",
      R"({"StopProgram":{}})",
      R"("Pulse" x)",
      R"("Pulse""Pulse")",
      "\xef\xbb\xbf\"Pulse\"",
  };
  for (const std::string& json : refused) {
    EXPECT_FALSE(ViewerMessage::deserialize(json)) << json;
  }
}

TEST(Greeting, ReadsCodeOrCredential) {
  // The line end after the object counts as white space and is accepted.
  Result<Greeting> code = Greeting::deserialize("{\"code\":\"K7PM3XQD\"}\n");
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, Greeting(Greeting::Code{"K7PM3XQD"}));

  std::string key_json = "[";
  Credential credential{.id = "00112233445566778899aabbccddeeff"};
  // The bytes run down from 255 to 224 and all differ, so a key read in another order would not
  // compare equal. The same loop builds the JSON array in decimal, with a comma before each number
  // but the first.
  for (int i = 0; i < 32; ++i) {
    credential.key[i] = static_cast<std::uint8_t>(255 - i);
    key_json += (i ? "," : "") + std::to_string(255 - i);
  }
  key_json += "]";
  // Here key comes before id, which shows that the fields are found by name and not by position.
  Result<Greeting> with_credential = Greeting::deserialize(
      R"( {"credential":{"key":)" + key_json + R"(,"id":"00112233445566778899aabbccddeeff"}} )");
  ASSERT_TRUE(with_credential) << with_credential.error().text();
  EXPECT_EQ(*with_credential, Greeting(Greeting::Credential{credential}));

  for (const Greeting& greeting : {*code, *with_credential}) {
    std::string text;
    Greeting::serialize(greeting, text);
    EXPECT_EQ(Greeting::deserialize(text).value(), greeting) << text;
  }
  std::string text;
  Greeting::serialize(*code, text);
  EXPECT_EQ(text, R"({"code":"K7PM3XQD"})");
}

TEST(Greeting, RefusesOtherShapes) {
  struct Case {
    std::string text;
    std::string error;  // a part of the refusal
  };
  // The names are lower case here, unlike the variants of ViewerMessage. A greeting holds one
  // choice, so a second key is refused even when its value is null.
  const std::vector<Case> cases = {
      {R"({"Code":"K7PM3XQD"})", "unknown variant `Code`, expected `code` or `credential`"},
      {R"("code")", "newtype variant"},
      {R"({"code":"K7PM3XQD"}x)", "trailing characters"},
      {R"({"code":"K7PM3XQD","credential":null})", ""},
      {R"({"code":null})", ""},
      {R"({"code":7})", ""},
      {R"({"credential":{"id":"x"}})", "missing field `key`"},
      {R"({})", ""},
  };
  for (const Case& c : cases) {
    Result<Greeting> greeting = Greeting::deserialize(c.text);
    // Stops the test before error() is called on a result that holds a value.
    ASSERT_FALSE(greeting) << c.text;
    EXPECT_THAT(greeting.error().text(), HasSubstr(c.error)) << c.text;
  }
}

}  // namespace
}  // namespace qm
