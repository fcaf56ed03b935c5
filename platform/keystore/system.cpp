/*
 * Picks a key store once and opens the same one on later runs, going by a word kept in a record
 * file. open_system supplies the real backends and the record's path, while open_recorded reaches
 * them only through callbacks, so others can take their place. The Secret Service is probed only
 * when there is no record.
 */
#include "platform/keystore/system.hpp"

#include <system_error>

#include "platform/keystore/key_file.hpp"
#include "platform/keystore/secret_service.hpp"
#include "platform/write_replace.hpp"

namespace qm::keystore {
namespace {

// Existing records hold these words; changing one would turn such a record into an error.
constexpr std::string_view kSecretServiceWord = "secret-service";
constexpr std::string_view kKeyFileWord = "key-file";

}  // namespace

Result<std::unique_ptr<KeyStore>> open_recorded(const std::filesystem::path& record,
                                                const Backends& backends) {
  auto read = read_file(record);
  if (!read) return std::move(read).error().context("reading " + record.string());
  if (*read) {
    std::string_view word = as_text(**read);
    while (!word.empty() && (word.back() == '\n' || word.back() == ' ')) word.remove_suffix(1);
    if (word == kSecretServiceWord) return backends.secret_service();
    if (word == kKeyFileWord) return backends.key_file();
    return fail(record.string() + " names no key store this program knows");
  }

  QM_TRY_ASSIGN(bool answers, backends.secret_service_answers());
  std::string_view word = answers ? kSecretServiceWord : kKeyFileWord;
  std::error_code error;
  std::filesystem::create_directories(record.parent_path(), error);
  if (error) return Error(record.parent_path().string(), Error(error.message()));
  std::string text = std::string(word) + "\n";
  // Written before a store is opened, so a failed write ends here and no key goes into a store
  // that the next run wouldn't find recorded.
  QM_TRY(write_replace(record, as_bytes(text)));
  return answers ? backends.secret_service() : backends.key_file();
}

Result<std::unique_ptr<KeyStore>> open_system(const std::filesystem::path& settings_folder) {
  QM_TRY_ASSIGN(std::filesystem::path key_folder, KeyFile::default_folder());
  Backends backends{
      .secret_service_answers = [] { return secret_service_answers(); },
      .secret_service = [] { return std::make_unique<SecretService>(); },
      .key_file = [key_folder] { return std::make_unique<KeyFile>(key_folder); },
  };
  return open_recorded(settings_folder / kRecordName, backends);
}

}  // namespace qm::keystore
