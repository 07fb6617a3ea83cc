// The program's entry; the installation run is wired in as it is built.
#include <string>
#include <vector>

#include "common/app/app.h"

int main() {
  (void)common::app::Create([](const std::vector<std::string>&) { return common::base::Error(); });
  return 0;
}
