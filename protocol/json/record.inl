#pragma once
// Template bodies of the record helpers declared in reader.hpp.

namespace qm::json {

template <class ReadField>
Result<void> read_record(Reader& reader, std::string_view expecting, std::span<const Field> fields,
                         std::size_t min_elements, ReadField&& read_field) {
  QM_TRY_ASSIGN(Kind kind, reader.peek());
  if (kind == Kind::Object) {
    QM_TRY(reader.begin_object());
    std::vector<bool> seen(fields.size(), false);
    while (true) {
      QM_TRY_ASSIGN(std::optional<std::string> key, reader.next_key());
      if (!key) break;
      std::size_t index = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == *key) {
          index = i;
          break;
        }
      }
      if (index == fields.size()) {
        QM_TRY(reader.skip_value());
        continue;
      }
      if (seen[index]) return duplicate_field(fields[index].name);
      seen[index] = true;
      QM_TRY(read_field(index));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && !fields[i].may_be_absent) return missing_field(fields[i].name);
    }
    return {};
  }
  if (kind == Kind::Array) {
    QM_TRY(reader.begin_array());
    std::size_t count = 0;
    while (true) {
      QM_TRY_ASSIGN(bool more, reader.next_element());
      if (!more) break;
      if (count == fields.size()) {
        // Count the rest so the refusal says how long the array was.
        std::size_t total = count;
        QM_TRY(reader.skip_value());
        ++total;
        while (true) {
          QM_TRY_ASSIGN(bool again, reader.next_element());
          if (!again) break;
          QM_TRY(reader.skip_value());
          ++total;
        }
        return invalid_length(total, std::string(expecting) + " with " +
                                         std::to_string(fields.size()) +
                                         (fields.size() == 1 ? " element" : " elements"));
      }
      QM_TRY(read_field(count));
      ++count;
    }
    if (count < min_elements) {
      return invalid_length(count, std::string(expecting) + " with " +
                                       std::to_string(fields.size()) +
                                       (fields.size() == 1 ? " element" : " elements"));
    }
    return {};
  }
  return invalid_type(reader.describe_next(), expecting);
}

}  // namespace qm::json
