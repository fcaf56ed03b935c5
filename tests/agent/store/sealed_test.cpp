#include "agent/store/sealed.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <string>

#include "agent/store/certificate_pair.hpp"
#include "agent/store/files.hpp"
#include "tools/scratch_folder.hpp"

namespace qm::store {
namespace {

using testing::read_bytes;
using testing::ScratchFolder;
using testing::write_bytes;

// A small record standing in for the program's settings records.
struct Note {
  std::string name;
  std::uint64_t count = 0;

  static Result<Note> read(json::Reader& reader) {
    static constexpr std::array<json::Field, 2> kFields{{{"name"}, {"count"}}};
    Note note;
    QM_TRY(json::read_record(reader, "struct Note", kFields, 2, [&](std::size_t i) -> Result<void> {
      if (i == 0) {
        QM_TRY_ASSIGN(note.name, reader.read_string());
      } else {
        QM_TRY_ASSIGN(note.count, reader.read_u64());
      }
      return {};
    }));
    return note;
  }
  void write(json::Writer& writer) const {
    writer.begin_object();
    writer.key("name");
    writer.string(name);
    writer.key("count");
    writer.u64(count);
    writer.end_object();
  }
};

constexpr std::string_view kNoteText = "{\n  \"name\": \"desk\",\n  \"count\": 3\n}";

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

vault::Key key_of(std::uint8_t fill) {
  vault::Key key;
  key.fill(fill);
  return key;
}

Result<std::optional<Note>> load_note(const std::filesystem::path& path, const VaultSlot& slot) {
  return load_sealed<Note>(path, &Note::read, slot);
}

Result<void> save_note(const std::filesystem::path& path, const Note& note, const VaultSlot& slot) {
  return save_sealed(
      path, [&](json::Writer& w) { note.write(w); }, slot);
}

class SealedTest : public ::testing::Test {
 protected:
  SealedTest() { sealed_.install(Vault(key_of(7))); }
  ScratchFolder folder_;
  VaultSlot plain_;
  VaultSlot sealed_;
};

TEST_F(SealedTest, RoundTripsPlainAndSealed) {
  Note note{"desk", 3};
  auto path = folder_ / "machines.json";

  ASSERT_TRUE(save_note(path, note, plain_));
  EXPECT_EQ(as_text(read_bytes(path)), kNoteText);
  auto plain = load_note(path, plain_);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->value().name, "desk");

  ASSERT_TRUE(save_note(path, note, sealed_));
  Bytes content = read_bytes(path);
  EXPECT_EQ(content.size(), kNoteText.size() + 37);
  EXPECT_EQ(as_text(ByteView(content).first(9)), "solvarin1");
  EXPECT_EQ(as_text(content).find("desk"), std::string_view::npos);
  auto opened = load_note(path, sealed_);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->value().count, 3u);

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SealedTest, EveryWriteTakesAFreshNonce) {
  auto path = folder_ / "account.json";
  ASSERT_TRUE(save_note(path, {"a", 1}, sealed_));
  Bytes first = read_bytes(path);
  ASSERT_TRUE(save_note(path, {"a", 1}, sealed_));
  EXPECT_NE(first, read_bytes(path));
}

TEST_F(SealedTest, MissingFileIsNone) {
  for (const VaultSlot* slot : {&plain_, &sealed_}) {
    auto loaded = load_note(folder_ / "machines.json", *slot);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_FALSE(loaded->has_value());
  }
}

TEST_F(SealedTest, RefusalsName) {
  auto path = folder_ / "machines.json";
  std::string p = path.string();
  ASSERT_TRUE(save_note(path, {"desk", 3}, sealed_));
  Bytes sealed = read_bytes(path);

  struct Case {
    std::string what;
    Bytes content;
    const VaultSlot* slot;
    std::string error;
  };
  auto cut = [&](std::size_t n) { return Bytes(sealed.begin(), sealed.begin() + n); };
  Bytes flipped = sealed;
  flipped[30] ^= 1;
  std::vector<Case> cases = {
      {"sealed, vault empty", sealed, &plain_, "these settings are locked"},
      {"magic only", cut(9), &sealed_, p + " can't be unlocked: too short"},
      {"20 bytes", cut(20), &sealed_, p + " can't be unlocked: too short"},
      {"21 bytes, no tag", cut(21), &sealed_, p + " can't be unlocked: wrong key"},
      {"tag cut short", cut(sealed.size() - 1), &sealed_, p + " can't be unlocked: wrong key"},
      {"one bit changed", flipped, &sealed_, p + " can't be unlocked: wrong key"},
      {"empty, vault empty", {}, &plain_, p + " is damaged: "},
      {"empty, vault set", {}, &sealed_, p + " was changed by something else"},
      {"8 bytes of magic", cut(8), &sealed_, p + " was changed by something else"},
      {"plain, vault set", bytes_of(kNoteText), &sealed_, p + " was changed by something else"},
      {"not the record", Bytes{'[', ']'}, &plain_, p + " is damaged: "},
      {"trailing text", bytes_of(std::string(kNoteText) + " x"), &plain_, p + " is damaged: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(path, c.content);
    auto loaded = load_note(path, *c.slot);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().text().starts_with(c.error)) << loaded.error().text();
    // A refused file is never touched.
    EXPECT_EQ(read_bytes(path), c.content);
  }
}

TEST_F(SealedTest, SealedFileOpensOnlyUnderItsOwnName) {
  ASSERT_TRUE(save_note(folder_ / "machines.json", {"desk", 3}, sealed_));
  write_bytes(folder_ / "account.json", read_bytes(folder_ / "machines.json"));
  auto loaded = load_note(folder_ / "account.json", sealed_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(),
            (folder_ / "account.json").string() + " can't be unlocked: wrong key");

  VaultSlot other;
  other.install(Vault(key_of(8)));
  auto wrong = load_note(folder_ / "machines.json", other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().root().message(), "wrong key");
}

TEST_F(SealedTest, ReadFailureNamesThePath) {
  std::filesystem::create_directory(folder_ / "sharing.json");
  auto loaded = load_note(folder_ / "sharing.json", plain_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "reading " + (folder_ / "sharing.json").string());
  EXPECT_NE(loaded.error().cause(), nullptr);
}

TEST_F(SealedTest, SaveCreatesMissingParents) {
  auto path = folder_ / "a" / "b" / "sharing.json";
  ASSERT_TRUE(save_note(path, {"x", 1}, sealed_));
  EXPECT_TRUE(load_note(path, sealed_));
}

TEST_F(SealedTest, CertificatePairIsAnArrayOfTwoTexts) {
  auto path = folder_ / "browser-tls.json";
  CertificatePair pair{"-----BEGIN CERTIFICATE-----\nAA==\n", "-----BEGIN PRIVATE KEY-----\n"};
  ASSERT_TRUE(save_certificate_pair(path, pair, plain_));
  EXPECT_EQ(
      as_text(read_bytes(path)),
      "[\n  \"-----BEGIN CERTIFICATE-----\\nAA==\\n\",\n  \"-----BEGIN PRIVATE KEY-----\\n\"\n]");
  auto loaded = load_certificate_pair(path, plain_);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(**loaded, pair);

  ASSERT_TRUE(save_certificate_pair(path, pair, sealed_));
  auto opened = load_certificate_pair(path, sealed_);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(**opened, pair);

  for (std::string_view text : {"[\"one\"]", "[\"a\",\"b\",\"c\"]", "{\"a\":\"b\"}", "[1,\"b\"]"}) {
    SCOPED_TRACE(text);
    write_bytes(path, as_bytes(text));
    auto bad = load_certificate_pair(path, plain_);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), path.string() + " is damaged");
  }
}

TEST(LabelTest, IsTheFileName) {
  EXPECT_EQ(label("/x/y/machines.json"), "machines.json");
  EXPECT_EQ(label("machines.json"), "machines.json");
  EXPECT_EQ(label("/x/y/"), "");
  EXPECT_EQ(label(std::string("/x/a\xff.json")), "a\xEF\xBF\xBD.json");
}

}  // namespace
}  // namespace qm::store
