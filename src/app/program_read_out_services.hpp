#pragma once
// The read-out's services as the program has them: the sweep's reclaim of the run's family, the
// publication lease of the run root, the base test as publishing defines it and the sweep's
// examination of a run clone. Built here, the one module that reaches all of them.

#include "branch_locate/read_out_services.hpp"

namespace korvel::app {

branch_locate::ReadOutServices read_out_services();

}  // namespace korvel::app
