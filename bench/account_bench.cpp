// The account's synced list: sealing and opening a list of 100 computers (the plaintext
// written and read, the box in hex) beside the floor, the raw AEAD of the same bytes; and one
// steady merge of 16 saved computers (nothing changed, this computer's own id read from its
// settings as every run does) beside a bare copy of the account's entries.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "agent/saved.hpp"
#include "client/account/account.hpp"
#include "tools/scratch_folder.hpp"
#include "viewer/app/app.hpp"
#include "viewer/desk_sync.hpp"

namespace {

using namespace qm;

// The ids run from machine-1000 to machine-1099, so the hundred map keys are distinct and no entry
// replaces another.
account::Items hundred() {
  account::Items items;
  for (int i = 0; i < 100; ++i) {
    account::Entry e;
    e.machine_id = "machine-" + std::to_string(1000 + i);
    e.name = "Computer number " + std::to_string(i);
    e.os = i % 2 ? "macos" : "linux";
    // The index stays below 100, so the cast to one address byte loses nothing.
    e.address = SocketAddress::v4({192, 168, 1, static_cast<std::uint8_t>(i)}, 47800);
    e.relay_id = std::string(64, 'a');
    e.wake = {"aa:bb:cc:dd:ee:ff"};
    e.credential.id = std::string(32, 'c');
    e.credential.key.fill(static_cast<std::uint8_t>(i));
    items[e.machine_id] = account::Item{1'766'000'000'000u + static_cast<std::uint64_t>(i), e};
  }
  return items;
}

// The list and the cipher are made once before the loop, so a pass pays for sealing and opening
// but not for building entries or preparing the key.
void BM_AccountVaultSealOpen(benchmark::State& state) {
  const account::Items items = hundred();
  account::Key key{};
  key.fill(7);
  const account::Cipher cipher = account::cipher(key);
  for (auto _ : state) {
    auto box = account::seal_items(cipher, items);
    auto back = account::open_vault(cipher, *box);
    benchmark::DoNotOptimize(back);
  }
  // Counts the plaintext of one list per pass, not the longer hex box, so the rate compares
  // directly with the floor's. The plaintext is written again here, after the timed loop.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(account::vault_plaintext(items).size()));
  state.SetLabel("100 entries: write, seal, hex, unhex, open, read");
}
BENCHMARK(BM_AccountVaultSealOpen);

// The plaintext is written and both buffers are allocated before the loop, which leaves only the
// two libsodium calls to be timed.
void BM_AccountVaultRawAeadFloor(benchmark::State& state) {
  const std::string plain = account::vault_plaintext(hundred());
  aead::Key key{};
  key.fill(7);
  // The sealed form is the ciphertext, as long as the plaintext, followed by the tag.
  std::vector<unsigned char> box(plain.size() + aead::kTagSize);
  std::vector<unsigned char> back(plain.size());
  // The first byte is 1 and the rest are zero. Opening needs the same nonce that sealed, so one
  // value serves both calls in every pass.
  unsigned char nonce[aead::kNonceSize] = {1};
  // Passed as associated data: it is authenticated but not stored in the box, so both calls must
  // give the same label or the opening fails.
  const ByteView label = as_bytes(account::label(account::BoxKind::Vault));
  for (auto _ : state) {
    unsigned long long n = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(
        box.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
        label.data(), label.size(), nullptr, nonce, key.data());
    // A nonzero result means the tag did not verify. The break is needed because SkipWithError
    // does not leave the loop by itself.
    if (crypto_aead_chacha20poly1305_ietf_decrypt(back.data(), &n, nullptr, box.data(), box.size(),
                                                  label.data(), label.size(), nonce,
                                                  key.data()) != 0) {
      state.SkipWithError("the box did not open");
      break;
    }
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(plain.size()));
  state.SetLabel("floor: raw ChaCha20-Poly1305 seal and open of the same plaintext");
}
BENCHMARK(BM_AccountVaultRawAeadFloor);

// A viewer of 16 computers that all agree with the account.
struct SteadyDesk {
  // Declared before the app because members are destroyed in reverse order: the folder must
  // outlast the app that keeps its data there.
  qm::testing::ScratchFolder scratch;
  std::unique_ptr<viewer::ViewerApp> app;

  // Builds the app, stores its own id, attaches an account and adds the computers, in that order,
  // then merges once so that later merges find nothing to change.
  SteadyDesk() {
    const auto data = (scratch / "data").string();
    viewer::AppServices services;
    // Captures the path by value, since the callback may be called after this constructor's local
    // is gone. Other variables read as unset, whatever the real environment holds.
    services.environment = [data](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_DATA_HOME") return data;
      return std::nullopt;
    };
    services.browser = [](window::Handle) -> Result<std::unique_ptr<viewer::NearbyBrowser>> {
      return fail("none");
    };
    services.probe_motion = false;
    services.report = [](std::string_view) {};
    services.screen_granted = [] { return true; };
    services.control_granted = [] { return true; };
    app = std::move(*viewer::ViewerApp::create({}, window::Handle(), services));
    // Saved into the app's folder, so this has to follow create. The id differs from m0 to m15, so
    // none of the added computers is taken for this one.
    agent::Saved own;
    own.machine_id = "this-one";
    (void)agent::save_saved(app->folder, own);
    // Marked loaded and synced by hand, so no server is needed. The pointer is kept here as well,
    // to reach the outgoing queue below.
    auto shared = std::make_shared<account::Shared>();
    shared->state.loaded = true;
    shared->state.status = account::SyncStatus::Synced;
    app->accounts.account.emplace(account::Session{"t", {}}, shared, account::TaskHandle());
    for (int i = 0; i < 16; ++i) {
      viewer::SavedMachine m;
      m.name = "Computer " + std::to_string(i);
      m.os = "linux";
      m.machine_id = "m" + std::to_string(i);
      m.addr = SocketAddress::v4({10, 0, 0, static_cast<std::uint8_t>(i)}, 47800);
      m.credential.id = "cred-" + std::to_string(i);
      app->add_machine(m);
    }
    app->merge_synced();  // publishes all 16 once
    // Drops what the first merge queued, so the timed merges do not start with those changes still
    // waiting.
    shared->outgoing->take_all();
  }
};

void BM_AccountSteadyMerge16(benchmark::State& state) {
  SteadyDesk desk;
  for (auto _ : state) desk.app->merge_synced();
  state.SetLabel("16 computers, nothing changed, own id read from sharing.json");
}
BENCHMARK(BM_AccountSteadyMerge16);

// Uses the same desk as the merge benchmark, so both work on the same 16 entries.
void BM_AccountEntriesCopyFloor(benchmark::State& state) {
  SteadyDesk desk;
  for (auto _ : state) benchmark::DoNotOptimize(desk.app->accounts.account->entries());
  state.SetLabel("floor: copying the account's 16 entries under its lock");
}
BENCHMARK(BM_AccountEntriesCopyFloor);

}  // namespace
