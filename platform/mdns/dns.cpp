/*
 * Turns multicast DNS packets into `Message` values and back. `parse` walks the packet front to
 * back with one `Reader`, whose cursor `read_record` and `read_data` share, so each step must
 * leave it exactly where the next item begins. A read past the end gives nothing, and the first
 * failure discards the whole message. `encode` only appends, except for each record's data length,
 * which is filled in once the data is written. Names travel between the two as lists of labels, so
 * a dot inside a label survives.
 */
#include "platform/mdns/dns.hpp"

#include <algorithm>

namespace qm::mdns {
namespace {

// Folds the 26 ASCII capitals only, whatever the locale: 'A' (65) becomes 'a' (97), and bytes of
// UTF-8 sequences pass unchanged.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// A cursor over bytes it doesn't own, so the packet must outlive it. `at_` never passes the
// packet's end, which keeps the subtraction in `left()` from wrapping around. A failed `u8`,
// `u16`, `skip` or `name` leaves the cursor where it was.
class Reader {
 public:
  explicit Reader(ByteView packet) : p_(packet) {}

  std::size_t at() const { return at_; }
  std::size_t left() const { return p_.size() - at_; }

  std::optional<std::uint8_t> u8() {
    if (left() < 1) return std::nullopt;
    return p_[at_++];
  }
  std::optional<std::uint16_t> u16() {
    if (left() < 2) return std::nullopt;
    // Network order, high byte first: 0x01 0x02 reads as 258.
    const auto v = static_cast<std::uint16_t>(p_[at_] << 8 | p_[at_ + 1]);
    at_ += 2;
    return v;
  }
  // With two or three bytes left the high half is consumed before the low half fails, so a caller
  // must give up on failure rather than read on.
  std::optional<std::uint32_t> u32() {
    const auto high = u16();
    const auto low = u16();
    if (!high || !low) return std::nullopt;
    return std::uint32_t{*high} << 16 | *low;
  }
  bool skip(std::size_t n) {
    if (left() < n) return false;
    at_ += n;
    return true;
  }

  // A name at the current place, following compression pointers only to earlier bytes.
  std::optional<Name> name() {
    Name out;
    std::size_t wire = 1;  // the root label
    std::size_t pos = at_;
    // Where reading goes on after the name, set at the first pointer only: later jumps happen
    // elsewhere in the packet and say nothing about where the field ended.
    std::optional<std::size_t> resume;
    // Every pointer must go before the start of the labels that led to it.
    std::size_t floor = at_;
    int jumps = 0;
    while (true) {
      if (pos >= p_.size()) return std::nullopt;
      const std::uint8_t length = p_[pos];
      if ((length & 0xc0) == 0xc0) {
        if (pos + 1 >= p_.size()) return std::nullopt;
        // The low six bits of the first byte and all of the second form an offset from the
        // packet's start: 0xc0 0x0c points to byte 12.
        const std::size_t target = std::size_t{length & 0x3fu} << 8 | p_[pos + 1];
        // Since `floor` drops with each jump, a chain of pointers can't loop. A name starting at
        // 40 may jump to 12, and from there only below 12. The seventeenth jump is refused even
        // when it goes backwards.
        if (target >= floor || ++jumps > kJumpLimit) return std::nullopt;
        if (!resume) resume = pos + 2;
        floor = target;
        pos = target;
        continue;
      }
      if ((length & 0xc0) != 0) return std::nullopt;  // the reserved label kinds
      if (length == 0) {
        at_ = resume ? *resume : pos + 1;
        return out;
      }
      if (length > kLabelLimit || pos + 1 + length > p_.size()) return std::nullopt;
      // Counts labels reached through pointers too, so the limit holds for the expanded name and
      // bounds how much a small packet can make this allocate.
      wire += 1 + length;
      if (wire > kNameLimit) return std::nullopt;
      out.emplace_back(reinterpret_cast<const char*>(p_.data() + pos + 1), length);
      pos += 1 + length;
    }
  }

  // Neither moves the cursor nor checks `n`: callers first make sure the bytes are there, and call
  // `skip` afterwards.
  ByteView view(std::size_t n) const { return p_.subspan(at_, n); }

 private:
  ByteView p_;
  std::size_t at_ = 0;
};

// Needs `length` to be no more than `r.left()`, which `read_record` checks beforehand; the raw
// views taken below rely on it.
std::optional<Data> read_data(Reader& r, std::uint16_t type, std::size_t length) {
  const std::size_t end = r.at() + length;
  auto done = [&](Data data) -> std::optional<Data> {
    // A name is read without regard to `end`, so this is what catches one that runs over or stops
    // short. A PTR of length 5 holding just a two-byte pointer leaves three bytes and is refused.
    if (r.at() != end) return std::nullopt;  // the data must fill its length exactly
    return data;
  };
  switch (type) {
    case kTypePtr: {
      auto target = r.name();
      if (!target) return std::nullopt;
      return done(Ptr{std::move(*target)});
    }
    case kTypeSrv: {
      auto priority = r.u16();
      auto weight = r.u16();
      auto port = r.u16();
      if (!priority || !weight || !port) return std::nullopt;
      auto target = r.name();
      if (!target) return std::nullopt;
      return done(Srv{*priority, *weight, *port, std::move(*target)});
    }
    case kTypeTxt: {
      Txt txt;
      // A length of zero gives no strings at all, while a single zero byte gives one empty string.
      while (r.at() < end) {
        auto size = r.u8();
        if (!size || r.at() + *size > end) return std::nullopt;
        const ByteView bytes = r.view(*size);
        txt.strings.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        r.skip(*size);
      }
      return done(std::move(txt));
    }
    case kTypeA: {
      if (length != 4) return std::nullopt;
      A a;
      const ByteView bytes = r.view(4);
      std::copy(bytes.begin(), bytes.end(), a.address.begin());
      r.skip(4);
      return done(a);
    }
    default: {
      // Types not known here are kept as raw bytes, so any name inside them stays undecoded.
      const ByteView bytes = r.view(length);
      Other other{Bytes(bytes.begin(), bytes.end())};
      r.skip(length);
      return done(std::move(other));
    }
  }
}

// One record; `keep` is false for a record of another class, which is read past and dropped.
std::optional<std::pair<Record, bool>> read_record(Reader& r) {
  // The fields are read in wire order and checked together. Reads after a failed one may return
  // misplaced values, but they stay within the packet and are dropped with it.
  auto name = r.name();
  auto type = r.u16();
  auto klass = r.u16();
  auto ttl = r.u32();
  auto length = r.u16();
  if (!name || !type || !klass || !ttl || !length || r.left() < *length) return std::nullopt;
  Record record;
  record.name = std::move(*name);
  record.type = *type;
  // A class of 0x8001 is IN with the flush bit set; the bit is masked off before the class is
  // compared below.
  record.cache_flush = (*klass & 0x8000) != 0;
  record.ttl = *ttl;
  if ((*klass & 0x7fff) != kClassIn) {
    r.skip(*length);
    return std::pair{std::move(record), false};
  }
  auto data = read_data(r, *type, *length);
  if (!data) return std::nullopt;
  record.data = std::move(*data);
  return std::pair{std::move(record), true};
}

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// Cuts a label at 63 bytes, because a length byte with either of its top two bits set would be
// read as a pointer or a reserved kind. Labels must not be empty: a zero length ends the name.
void put_name(Bytes& out, const Name& name) {
  for (const std::string& label : name) {
    const std::size_t size = std::min(label.size(), kLabelLimit);
    out.push_back(static_cast<std::uint8_t>(size));
    out.insert(out.end(), label.begin(), label.begin() + static_cast<std::ptrdiff_t>(size));
  }
  out.push_back(0);
}

void put_record(Bytes& out, const Record& record) {
  put_name(out, record.name);
  put16(out, record.type);
  put16(out, static_cast<std::uint16_t>(kClassIn | (record.cache_flush ? 0x8000 : 0)));
  put32(out, record.ttl);
  // Kept as an index, not a pointer, because the appends that follow may move the vector's
  // storage.
  const std::size_t length_at = out.size();
  put16(out, 0);
  std::visit(
      [&](const auto& data) {
        using T = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<T, Ptr>) {
          put_name(out, data.target);
        } else if constexpr (std::is_same_v<T, Srv>) {
          put16(out, data.priority);
          put16(out, data.weight);
          put16(out, data.port);
          put_name(out, data.target);
        } else if constexpr (std::is_same_v<T, Txt>) {
          for (const std::string& s : data.strings) {
            const std::size_t size = std::min<std::size_t>(s.size(), 255);
            out.push_back(static_cast<std::uint8_t>(size));
            out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(size));
          }
          if (data.strings.empty()) out.push_back(0);  // an empty TXT holds one empty string
        } else if constexpr (std::is_same_v<T, A>) {
          out.insert(out.end(), data.address.begin(), data.address.end());
        } else {
          out.insert(out.end(), data.data.begin(), data.data.end());
        }
      },
      record.data);
  // The 2 is the length field itself, which doesn't count: an A record gives 4.
  const std::size_t length = out.size() - length_at - 2;
  out[length_at] = static_cast<std::uint8_t>(length >> 8);
  out[length_at + 1] = static_cast<std::uint8_t>(length);
}

}  // namespace

// "a.b." and "a.b" both give two labels, with a wire size of 1 + 2 + 2 = 5. An empty string or a
// lone "." gives the root, a name without labels. "a.." loses one dot here and is refused in the
// loop for the other.
std::optional<Name> name_from(std::string_view dotted) {
  if (dotted.ends_with('.')) dotted.remove_suffix(1);
  Name out;
  std::size_t wire = 1;
  while (!dotted.empty()) {
    const std::size_t dot = dotted.find('.');
    const std::string_view label = dotted.substr(0, dot);
    if (label.empty() || label.size() > kLabelLimit) return std::nullopt;
    wire += 1 + label.size();
    out.emplace_back(label);
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
    if (dotted.empty()) return std::nullopt;  // ".." at the end
  }
  if (wire > kNameLimit) return std::nullopt;
  return out;
}

std::string name_text(const Name& name) {
  std::string out;
  for (const std::string& label : name) out += label + ".";
  return out.empty() ? "." : out;
}

// Compares label by label, so one label "a.b" differs from the two labels "a" and "b", though
// `name_text` shows both alike.
bool same_name(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (std::size_t j = 0; j < a[i].size(); ++j)
      if (lower(a[i][j]) != lower(b[i][j])) return false;
  }
  return true;
}

// Bytes left over after the last counted record are ignored.
std::optional<Message> parse(ByteView packet) {
  Reader r(packet);
  auto id = r.u16();
  auto flags = r.u16();
  auto qd = r.u16();
  auto an = r.u16();
  auto ns = r.u16();
  auto ar = r.u16();
  if (!id || !flags || !qd || !an || !ns || !ar) return std::nullopt;
  // A question takes at least 5 bytes and a record 11: counts the packet can't hold are lies.
  if (std::size_t{*qd} * 5 + (std::size_t{*an} + *ns + *ar) * 11 > r.left()) return std::nullopt;
  Message m;
  m.id = *id;
  m.response = (*flags & 0x8000) != 0;
  for (unsigned i = 0; i < *qd; ++i) {
    auto name = r.name();
    auto type = r.u16();
    auto klass = r.u16();
    if (!name || !type || !klass) return std::nullopt;
    // The question has been read in full by now, so dropping it leaves the cursor on the next one.
    // The top bit is the unicast wish and takes no part in the comparison.
    if ((*klass & 0x7fff) != kClassIn && (*klass & 0x7fff) != 255) continue;
    m.questions.push_back(Question{std::move(*name), *type, (*klass & 0x8000) != 0});
  }
  // The sections follow one another in this order on the wire, and `encode` writes them in the
  // same order.
  for (auto [count, into] :
       {std::pair{*an, &m.answers}, std::pair{*ns, &m.authority}, std::pair{*ar, &m.additional}}) {
    for (unsigned i = 0; i < count; ++i) {
      auto record = read_record(r);
      if (!record) return std::nullopt;
      if (record->second) into->push_back(std::move(record->first));
    }
  }
  return m;
}

Bytes encode(const Message& m) {
  Bytes out;
  put16(out, m.id);
  put16(out, m.response ? 0x8400 : 0);  // a response is authoritative
  put16(out, static_cast<std::uint16_t>(m.questions.size()));
  put16(out, static_cast<std::uint16_t>(m.answers.size()));
  put16(out, static_cast<std::uint16_t>(m.authority.size()));
  put16(out, static_cast<std::uint16_t>(m.additional.size()));
  for (const Question& q : m.questions) {
    put_name(out, q.name);
    put16(out, q.type);
    put16(out, static_cast<std::uint16_t>(kClassIn | (q.unicast ? 0x8000 : 0)));
  }
  for (const auto* list : {&m.answers, &m.authority, &m.additional})
    for (const Record& record : *list) put_record(out, record);
  return out;
}

// The first string with a matching key wins, and keys match without regard to ASCII case. The
// split is at the first "=", so "a=b=c" under "a" gives "b=c".
std::optional<std::string> txt_value(const Txt& txt, std::string_view key) {
  for (const std::string& s : txt.strings) {
    const std::size_t eq = s.find('=');
    const std::string_view k = std::string_view(s).substr(0, eq);
    // The sizes are compared first because `std::equal` with three iterators reads as many bytes
    // of `key` as `k` has.
    if (k.size() != key.size() || !std::equal(k.begin(), k.end(), key.begin(),
                                              [](char a, char b) { return lower(a) == lower(b); }))
      continue;
    return eq == std::string::npos ? std::string() : s.substr(eq + 1);
  }
  return std::nullopt;
}

}  // namespace qm::mdns
