# Every outside library the folders link, found once. scripts/deps installs them all.
pkg_check_modules(sodium REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(xcb REQUIRED IMPORTED_TARGET
  xcb xcb-shm xcb-randr xcb-damage xcb-xfixes xcb-xtest xcb-xkb xkbcommon xkbcommon-x11)
pkg_check_modules(pulse REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(secret REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(png REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(fontconfig REQUIRED IMPORTED_TARGET fontconfig)
pkg_check_modules(freetype REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(sdl2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(x264 REQUIRED IMPORTED_TARGET x264)
pkg_check_modules(avcodec REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
pkg_check_modules(opus REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(turbojpeg REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(tiff REQUIRED IMPORTED_TARGET libtiff-4)
pkg_check_modules(imgui_pc REQUIRED imgui)
pkg_check_modules(qrencode REQUIRED IMPORTED_TARGET libqrencode)

find_package(OpenGL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)

# libyuv ships a static library and headers without a pkg-config file.
find_library(YUV_LIBRARY NAMES libyuv.a yuv REQUIRED)
find_path(YUV_INCLUDE_DIR libyuv.h REQUIRED)
add_library(PkgConfig::yuv INTERFACE IMPORTED)
target_link_libraries(PkgConfig::yuv INTERFACE ${YUV_LIBRARY})
target_include_directories(PkgConfig::yuv SYSTEM INTERFACE ${YUV_INCLUDE_DIR})

# Debian's Dear ImGui is one static library with its SDL2, OpenGL 3 and FreeType backends.
find_library(IMGUI_LIBRARY NAMES libimgui.a imgui REQUIRED)
add_library(qm_imgui INTERFACE IMPORTED)
target_link_libraries(qm_imgui INTERFACE ${IMGUI_LIBRARY} stb PkgConfig::sdl2 PkgConfig::freetype)
target_include_directories(qm_imgui SYSTEM INTERFACE ${imgui_pc_INCLUDE_DIRS})

if(QM_TESTS OR QM_BENCH)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
  include(GoogleTest)
  # Reads back the QR codes the viewer draws.
  pkg_check_modules(zbar REQUIRED IMPORTED_TARGET zbar)
endif()

# Keeping awake: the screen saver and display power while a viewer watches, logind's locks.
pkg_check_modules(xcb_awake REQUIRED IMPORTED_TARGET xcb-screensaver xcb-dpms)
pkg_check_modules(gio REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
