#include <cstdio>

int main() {
  std::printf("Ombrik Share %s\n", OMBRIK_VERSION);
  return 0;
}
