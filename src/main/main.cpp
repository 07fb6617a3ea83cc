// The program's entry.
#include "src/main/entry.h"

int main() {
  return entry::Main();
}
