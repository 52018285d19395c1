#include "driver/driver.hpp"

#include "config/run_exit.hpp"

namespace tw {

// Mapping is not built yet: say so and stop without claiming success.
void alignment_SW(Parameters, std::vector<std::string>, std::vector<std::string>,
                  std::vector<std::string>, std::vector<std::string>) {
  say("The mapping driver is not part of this build yet; start-up finished, nothing was mapped.");
  end_run(kExitError);
}

}  // namespace tw
