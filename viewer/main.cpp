#include <cstdio>

int main(int, char**) {
  std::puts("Quillmere: the window is not built yet; this build has the protocol core only.");
  return 0;
}
