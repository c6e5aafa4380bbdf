// Placeholder: writes zero weights (replaced by the real generator).
#include <cstdio>
#include <vector>
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::vector<char> zeros(256293152, 0);
  FILE* f = std::fopen(argv[1], "wb");
  if (!f) return 1;
  std::fwrite(zeros.data(), 1, zeros.size(), f);
  return std::fclose(f) == 0 ? 0 : 1;
}
