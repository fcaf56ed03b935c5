#pragma once
// Compares our JSON tokenizer's accept/refuse decision with nlohmann-json's on syntax alone.
// Header-only so that the fuzz targets, which link only qm_protocol, can use it too.

#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json/reader.hpp"

namespace qm::testing {

// Whether skip_value takes the whole text as one value.
inline bool skip_accepts(std::string_view text) {
  json::Reader reader(text);
  return reader.skip_value() && reader.finish();
}

// Whether the pull calls (begin_object, next_key, read_string, ...) take the whole text,
// walked with a stack of our own and no nesting limit to speak of.
inline bool walk_accepts(std::string_view text) {
  json::Reader reader(text, std::numeric_limits<int>::max());
  std::vector<json::Kind> open;
  auto value = [&]() -> Result<void> {
    QM_TRY_ASSIGN(json::Kind kind, reader.peek());
    switch (kind) {
      case json::Kind::Object:
        QM_TRY(reader.begin_object());
        open.push_back(kind);
        return {};
      case json::Kind::Array:
        QM_TRY(reader.begin_array());
        open.push_back(kind);
        return {};
      case json::Kind::String:
        QM_TRY(reader.read_string());
        return {};
      case json::Kind::Number:
        // Syntax only: reading it as a double would also judge its range.
        return reader.skip_value();
      case json::Kind::Bool:
        QM_TRY(reader.read_bool());
        return {};
      case json::Kind::Null: {
        QM_TRY_ASSIGN(bool null, reader.read_null());
        if (!null) return fail("not null");
        return {};
      }
    }
    return {};
  };
  auto walk = [&]() -> Result<void> {
    while (true) {
      QM_TRY(value());
      // Step to the next value, closing the containers that end first.
      bool more = false;
      while (!open.empty() && !more) {
        if (open.back() == json::Kind::Object) {
          QM_TRY_ASSIGN(std::optional<std::string> key, reader.next_key());
          more = key.has_value();
        } else {
          QM_TRY_ASSIGN(more, reader.next_element());
        }
        if (!more) open.pop_back();
      }
      if (!more) return reader.finish();
    }
  };
  return static_cast<bool>(walk());
}

// nlohmann's decision, with the message of its refusal.
struct TheirDecision {
  bool accepts = true;
  std::string error;
};

class RecordingSax {
 public:
  using json = nlohmann::json;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    decision.accepts = false;
    decision.error = error.what();
    return false;
  }
  TheirDecision decision;
};

inline TheirDecision nlohmann_decides(std::string_view text) {
  RecordingSax sax;
  bool accepted = nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
  if (!accepted) sax.decision.accepts = false;
  return sax.decision;
}

// Empty when both readers agree on the text or differ only for a known reason; otherwise
// what differs.
inline std::string disagreement(std::string_view text) {
  // nlohmann skips a byte order mark at the start; we refuse it, as JSON texts sent between
  // programs must not begin with one (RFC 8259 section 8.1).
  if (text.substr(0, 3) == "\xef\xbb\xbf") return {};
  TheirDecision theirs = nlohmann_decides(text);
  bool skipped = skip_accepts(text);
  bool walked = walk_accepts(text);
  if (skipped != walked) {
    return std::string("skip_value ") + (skipped ? "accepts" : "refuses") +
           " what the pull calls " + (walked ? "accept" : "refuse");
  }
  if (skipped == theirs.accepts) return {};
  // nlohmann refuses a number whose value overflows a double even where the grammar allows
  // it; our tokenizer judges syntax alone and leaves range to the reader of the value.
  if (skipped && theirs.error.find("number overflow") != std::string::npos) return {};
  // nlohmann takes a zero byte between tokens as the end of the input, so it accepts a value
  // followed by a zero byte and anything at all; we refuse those trailing characters. (A
  // zero byte inside a string or a value it refuses, so the first one it accepts follows the
  // value.) Then the text before that byte must be accepted by us.
  std::size_t zero = text.find('\0');
  if (!skipped && theirs.accepts && zero != std::string_view::npos) {
    std::string_view value = text.substr(0, zero);
    if (skip_accepts(value) && walk_accepts(value)) return {};
  }
  // Neither reader limits nesting when walking a value (nlohmann's parser is iterative, and
  // so are ours here), duplicate keys pass both tokenizers (the record readers refuse them),
  // and lone or unpaired surrogate escapes are refused by both: none needs an exclusion.
  return std::string("ours ") + (skipped ? "accepts" : "refuses") + ", nlohmann " +
         (theirs.accepts ? "accepts" : "refuses: " + theirs.error);
}

}  // namespace qm::testing
