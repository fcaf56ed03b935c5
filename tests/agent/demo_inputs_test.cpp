#include "agent/demo_inputs.hpp"

#include <gtest/gtest.h>

#include <string>

#include "protocol/json/writer.hpp"

namespace qm::agent {
namespace {

const std::string& text_of(const InputEvent& event) {
  return std::get<InputEvent::Text>(event.value).text;
}

TEST(DemoInputs, KeepTheLatestWithinTheByteBudgetInOrder) {
  DemoInputs record;
  for (char c = '0'; c <= '9'; ++c) {
    record.record(InputEvent{InputEvent::Text{std::string(std::size_t{1} << 20, c)}});
  }
  const auto kept = record.events();
  ASSERT_GE(kept.size(), 3u);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    bytes += demo_input_bytes(kept[i]);
    EXPECT_EQ(text_of(kept[i]).front(), static_cast<char>('9' - (kept.size() - 1 - i)));
  }
  EXPECT_LE(bytes, DEMO_INPUT_BYTES);
}

TEST(DemoInputs, AnEventLongerThanTheBudgetIsCutOrDropped) {
  // A text whose cut would fall inside a two-byte character.
  const std::size_t room = DEMO_INPUT_BYTES - sizeof(InputEvent);
  std::string text = "start";
  while (text.size() < DEMO_INPUT_BYTES + 10) text += "\u00e9";
  text += "end";
  if ((static_cast<unsigned char>(text[text.size() - room]) & 0xc0) != 0x80) text += "!";
  ASSERT_EQ(static_cast<unsigned char>(text[text.size() - room]) & 0xc0, 0x80);

  DemoInputs record;
  record.record(InputEvent{InputEvent::Key{"A", true}});
  record.record(InputEvent{InputEvent::Text{text}});
  auto kept = record.events();
  ASSERT_EQ(kept.size(), 1u);
  const std::string cut = text_of(kept[0]);
  EXPECT_EQ(cut.size(), room - 1);
  EXPECT_TRUE(text.ends_with(cut));
  EXPECT_TRUE(json::is_valid_utf8(cut));

  // A key name that long is no key: dropped, and what was kept stays.
  record.record(InputEvent{InputEvent::Key{std::string(DEMO_INPUT_BYTES, 'k'), true}});
  kept = record.events();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(text_of(kept[0]) == cut);
  // The cut text fills the budget: the next event takes its place.
  const InputEvent move{InputEvent::MouseMove{0.5, 0.5}};
  record.record(move);
  EXPECT_EQ(record.events(), std::vector<InputEvent>{move});
}

}  // namespace
}  // namespace qm::agent
