/*
 * Keeps a certificate and its private key in a file as a JSON array of exactly two strings.
 * `load_sealed` opens the file and runs `read` on its text; `save_sealed` stores what `write`
 * emits. Only position tells the two strings apart, so reading and writing must keep the same
 * order.
 */
#include "agent/store/certificate_pair.hpp"

#include "agent/store/sealed.hpp"

namespace qm::store {

Result<CertificatePair> CertificatePair::read(json::Reader& reader) {
  QM_TRY_ASSIGN(json::Kind kind, reader.peek());
  if (kind != json::Kind::Array)
    return json::invalid_type(reader.describe_next(), "a tuple of size 2");
  QM_TRY(reader.begin_array());
  CertificatePair pair;
  std::string* parts[] = {&pair.certificate, &pair.private_key};
  std::size_t count = 0;
  while (true) {
    QM_TRY_ASSIGN(bool more, reader.next_element());
    if (!more) break;
    if (count < 2) {
      QM_TRY_ASSIGN(*parts[count], reader.read_string());
    } else {
      // Extra elements are skipped but still counted: ["a","b",7] leaves the loop with count 3 and
      // is refused for its length, not for the type of its third element.
      QM_TRY(reader.skip_value());
    }
    ++count;
  }
  if (count != 2) return json::invalid_length(count, "a tuple of size 2");
  return pair;
}

void CertificatePair::write(json::Writer& writer) const {
  writer.begin_array();
  writer.string(certificate);
  writer.string(private_key);
  writer.end_array();
}

Result<std::optional<CertificatePair>> load_certificate_pair(const std::filesystem::path& path,
                                                             const VaultSlot& slot) {
  return load_sealed<CertificatePair>(path, &CertificatePair::read, slot);
}

Result<void> save_certificate_pair(const std::filesystem::path& path, const CertificatePair& pair,
                                   const VaultSlot& slot) {
  return save_sealed(
      path, [&](json::Writer& writer) { pair.write(writer); }, slot);
}

}  // namespace qm::store
