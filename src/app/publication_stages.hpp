#pragma once
// The stages a publication asks of the layers above publishing, as the program answers them: the
// status read that records a merge the host reports, and the head a change request was last
// recorded carrying.

#include "publish/request.hpp"

namespace korvel::app {

// `given` with each of those stages it leaves empty put in.
publish::PublicationStages with_program_stages(publish::PublicationStages given = {});

}  // namespace korvel::app
