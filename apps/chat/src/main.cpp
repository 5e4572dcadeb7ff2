#include <cstdio>

// The program's entry point. The chat window is not built yet; until it is,
// the program says so and exits with a non-zero status.
int main() {
  std::fputs("zarn-chat: the chat window is not built yet; run scripts/test for the libraries.\n",
             stderr);
  return 2;
}
