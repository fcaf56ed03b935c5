// A QR code drawn every frame, as the sign-in card and the share tab do: drawing from the
// kept grid against the floor of encoding the same link once per frame (the raw
// libqrencode call alone, before any drawing).
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <qrencode.h>

#include <string>

#include "platform/window/window.hpp"
#include "viewer/draw/qr_code.hpp"
#include "viewer/look/fonts.hpp"

namespace {

using namespace qm;

std::string sign_in_link() {
  std::string link = "https://join.quillmere.example/sign-in?device=";
  while (link.size() < 300) link += "K7PM3XQD";
  return link;
}

void BM_QrDrawFromKeptGrid(benchmark::State& state) {
  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(800, 600);
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  const std::string link = sign_in_link();
  look::Fonts fonts;
  window::Input input;
  window::Record record;
  for (auto _ : state) {
    io.DeltaTime = 1 / 60.f;
    ImGui::NewFrame();
    ImGui::Begin("card");
    window::Frame frame{input, nullptr, record};
    draw::Ui ui{frame, fonts};
    benchmark::DoNotOptimize(draw::qr_code(ui, link, 190));
    ImGui::End();
    ImGui::Render();
  }
  state.SetLabel("one frame drawing the code of a 300-character link from the kept grid");
  ImGui::DestroyContext(context);
}
BENCHMARK(BM_QrDrawFromKeptGrid);

void BM_QrEncodeFloor(benchmark::State& state) {
  const std::string link = sign_in_link();
  int modules = 0;
  for (auto _ : state) {
    QRcode* code = QRcode_encodeString(link.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    modules += code ? code->width : 0;
    QRcode_free(code);
  }
  benchmark::DoNotOptimize(modules);
  state.SetLabel("floor: one libqrencode encode of the same link, as encoding every frame costs");
}
BENCHMARK(BM_QrEncodeFloor);

}  // namespace
